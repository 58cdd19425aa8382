// GetSocketStatus: how many TCP sockets are in each state and which ports
// carry the most, from the kernel's socket-diagnostics dump; when that dump
// does not work at start, state counts from /proc/net/tcp and tcp6 for the
// collector's whole life. Paced by the adaptive throttler, not by every tick.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/collector.hpp"
#include "collectors/sock_diag.hpp"
#include "collectors/throttler.hpp"

namespace hb::collectors {

// A line of /proc/net/tcp that is not a socket row (9 fields or fewer).
struct TcpTableBadLine {
  std::size_t number;  // 1 = the first line after the header
  std::string_view line;
  std::vector<std::string_view> fields;
};

// The state counts of /proc/net/tcp or tcp6. A row counts when its fourth
// column is a state number as the kernel writes it (two upper-case
// hexadecimal digits, 01 to 0B); rows with more than the usual columns count
// too. Views point into the text.
struct TcpTable {
  std::array<uint32_t, kTcpStateNames.size()> states{};
  std::string_view header;
  std::vector<TcpTableBadLine> bad;
};

TcpTable parseProcNetTcp(std::string_view text);

// One dump of the kernel's socket table into the counters; its end code
// (sockdiag::kDone when complete). Blocks: the collector runs it off the
// event loop.
using SockDumpFunc = std::function<int(SockCounters&)>;

class SocketStatusCollector final : public Collector {
 public:
  static constexpr int kTopPorts = 10;

  // The kernel's dump when reading the live /proc; on a captured tree there
  // is nothing to dump, and the collector reads the tree's tcp files.
  explicit SocketStatusCollector(const CollectorContext& ctx);
  // `dump` empty: no dump at all.
  SocketStatusCollector(const CollectorContext& ctx, SockDumpFunc dump);

  // One run, the dump made on the calling thread.
  std::optional<Sample> CollectOnce(Time t) override;
  TickOutcome Tick(Time t) override;
  // One run, the dump made on a thread of its own pool.
  asio::awaitable<TickOutcome> Collect(Time t) override;
  MAThrottler* Throttler() override { return throttler_.get(); }

  enum class Mode { Undecided, Netlink, Fallback };
  Mode CurrentMode() const { return mode_; }

 private:
  // The outcome of a run whose dump ended with `code`; the first decides
  // the mode.
  TickOutcome afterDump(Time t, int code);
  TickOutcome fallback(Time t);
  // Adds the state counts of one table file; false when it cannot be read.
  bool addTable(const std::string& path, std::array<uint32_t, kTcpStateNames.size()>& states);

  uint64_t host_;
  std::string tcpPath_;
  std::string tcp6Path_;
  SockDumpFunc dump_;
  Mode mode_ = Mode::Undecided;
  SockCounters counters_;
  FileReader reader_;
  std::unique_ptr<MAThrottler> throttler_ = NewSecondMAThrottler();
};

}  // namespace hb::collectors
