// Network counters: interface traffic from /proc/net/dev and chosen protocol
// counters from /proc/net/snmp and /proc/net/netstat, one sample per file and
// tick.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collectors/collector.hpp"
#include "collectors/file_reader.hpp"
#include "common/error.hpp"

namespace hb::collectors {

// The sixteen values after the ":" of a /proc/net/dev line, in order.
inline constexpr std::array<std::string_view, 16> kNetDevFields{
    "rx_bytes", "rx_packets", "rx_errs", "rx_drop", "rx_fifo", "rx_frame", "rx_compressed", "rx_multicast",
    "tx_bytes", "tx_packets", "tx_errs", "tx_drop", "tx_fifo", "tx_colls", "tx_carrier", "tx_compressed"};

// One interface of /proc/net/dev; `name` views the file's buffer.
struct NetInterface {
  std::string_view name;
  std::array<double, kNetDevFields.size()> values{};
  std::size_t count = 0;  // values present (at most sixteen are kept)
};

// What /proc/net/dev says, "veth" interfaces left out.
struct NetDev {
  std::vector<NetInterface> interfaces;
  std::array<double, kNetDevFields.size()> totals{};
};

std::pair<NetDev, hb::Error> parseProcNetDev(std::string_view text);

// The wanted columns of a protocol counters file: per section prefix as the
// kernel writes it ("Tcp: "), lower-case column name -> full metric name.
using NetCounterKeys = std::unordered_map<std::string_view, std::unordered_map<std::string, std::string>>;
const NetCounterKeys& snmpKeys();
const NetCounterKeys& netstatKeys();

// A wanted counter: its metric name (owned by the key set) and its value.
struct NetCounter {
  const std::string* name;
  double value;
};

// The metric name of each column of a section's header line (nothing for an
// unwanted column), kept from one read of a file to the next: the header
// rarely changes, so its names are looked up once.
struct NetHeaderNames {
  std::string header;
  std::vector<const std::string*> names;
};
using NetHeaderCache = std::unordered_map<std::string, NetHeaderNames>;

// Parses /proc/net/snmp or /proc/net/netstat. A wanted value that is not a
// 64-bit integer fails the whole file with "EOF", as does finding nothing.
// The cache, when given, must always be used with the same keys.
std::pair<std::vector<NetCounter>, hb::Error> parseProcNetCounters(std::string_view text, const NetCounterKeys& keys,
                                                                   NetHeaderCache* cache = nullptr);

// One tick of GetNetStatus: up to three samples (interfaces, snmp, netstat).
// A file that cannot be opened on its first attempt is never tried again;
// the collector gives up when none of the three could be opened.
class NetStatusCollector final : public Collector {
 public:
  NetStatusCollector(const CollectorContext& ctx, bool perInterface = true);
  // The interface sample of the tick.
  std::optional<Sample> CollectOnce(Time tick) override;
  TickOutcome Tick(Time tick) override;

 private:
  enum class FileStatus { Untried, Working, Disabled };
  struct File {
    std::string path;
    std::unique_ptr<ExpLogger> openLog;
    std::unique_ptr<ExpLogger> parseLog;
    FileStatus status = FileStatus::Untried;
  };
  // The file's content, or false after an open failure (logged, status
  // updated); always false for a disabled file.
  bool read(File& f, Time tick, std::string_view& content);
  Sample devSample(const NetDev& dev, Ts ts);
  // "os.net.<component>.<field>" of an interface, scrubbed once.
  const std::array<std::string, kNetDevFields.size()>& interfaceNames(std::string_view name);

  File dev_;
  File snmp_;
  File netstat_;
  NetHeaderCache snmpHeaders_;
  NetHeaderCache netstatHeaders_;
  FileReader reader_;
  uint64_t host_;
  bool perInterface_;
  std::unordered_map<std::string, std::array<std::string, kNetDevFields.size()>> names_;
};

}  // namespace hb::collectors
