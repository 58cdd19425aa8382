// The real agent sending to a receiver in the test, over a Unix socket and
// over UDP, decoded with the aggregator's own decoders.
#include "aggregator/wire.hpp"
#include "support/child_process.hpp"
#include "agent_command.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace hb::agent {
namespace {

namespace fs = std::filesystem;
using hb::testing::ChildProcess;
using ::testing::HasSubstr;

// /proc/stat now: the non-idle CPU time in microseconds and the per-CPU lines.
std::pair<double, int> ReadProcStat() {
  // Reads every line of the file and keeps two results: a busy total from the aggregate line and a
  // count of per-CPU lines.
  std::ifstream in("/proc/stat");
  std::string line;
  double busy = 0;
  int cores = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    // On the aggregate "cpu" line, every field except the fourth (idle) is added, each multiplied
    // by 10000, so one tick counts as 10000 microseconds. Iowait and the fields after it count as
    // busy. For example, "cpu 100 0 50 900" gives (100+0+50)*10000 = 1,500,000.
    if (first == "cpu") {
      double v;
      for (int j = 0; fields >> v; ++j)
        if (j != 3) busy += v * 10000;
    } else if (first.size() > 3 && first.rfind("cpu", 0) == 0) {
      ++cores;
    }
  }
  return {busy, cores};
}

// A value of a kernel file: on the line whose first, second or third field
// is key (":" counts as a blank), the column-th value after it; -1 when
// absent.
double KernelValue(const std::string& path, const std::string& key, int column) {
  // Scans the whole file and returns the value from the first line that matches. A non-numeric
  // value in the chosen column makes std::stod throw; nothing here catches it.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Turning colons into blanks lets keys like "MemTotal:" in /proc/meminfo and "lo:" in
    // /proc/net/dev, including the "lo:123" form with no space, split into a bare key and its
    // values.
    std::replace(line.begin(), line.end(), ':', ' ');
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // Keys are looked for among the first three fields because /proc/diskstats puts the device
    // name third, after major and minor.
    for (std::size_t k = 0; k < 3 && k < f.size(); ++k) {
      if (f[k] != key) continue;
      // Example: for a /proc/diskstats line "8 0 sda 500 10 9000", the key "sda" is at k=2 and
      // column 2 gives at=5, which is 9000, the sectors read. For "lo" in /proc/net/dev, column 0
      // is received bytes and column 9 is the second transmit field, packets.
      const std::size_t at = k + 1 + static_cast<std::size_t>(column);
      // A matching key on a line too short for the column returns -1 at once; later lines are not
      // searched.
      return at < f.size() ? std::stod(f[at]) : -1;
    }
  }
  return -1;
}

// The busiest whole disk of /proc/diskstats (most sectors read).
std::string BusiestDisk() {
  // Returns an empty string when no line qualifies. Callers use that empty string to skip the
  // per-disk metrics.
  std::ifstream in("/proc/diskstats");
  std::string line, best;
  double most = -1;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string major, minor, name;
    double reads, merges, sectors;
    // Streams into the fourth to sixth fields, so sectors holds the sectors-read column.
    fields >> major >> minor >> name >> reads >> merges >> sectors;
    const fs::path slaves = fs::path("/sys/block") / name / "slaves";
    // Partitions have no slaves directory, and devices built on other devices have a non-empty
    // one. Both are skipped, which leaves whole disks only.
    if (!fs::is_directory(slaves) || !fs::is_empty(slaves)) continue;
    // Starting from -1 lets a disk with zero sectors read still be chosen. The strict comparison
    // keeps the first disk when two disks tie.
    if (sectors > most) most = sectors, best = name;
  }
  return best;
}

// Kernel counters read by the test right after a sample carrying them
// arrived, by metric name: (file, key, column).
struct KernelCounter {
  std::string path;
  std::string key;
  int column;
};
std::map<std::string, KernelCounter> KernelCounters() {
  std::map<std::string, KernelCounter> m = {
      {"os.net.lo.rx_bytes", {"/proc/net/dev", "lo", 0}},
      {"os.net.lo.tx_packets", {"/proc/net/dev", "lo", 9}},
      {"os.mem.pages_in", {"/proc/vmstat", "pgpgin", 0}},
      {"os.mem.page_faults", {"/proc/vmstat", "pgfault", 0}},
  };
  const std::string disk = BusiestDisk();
  // Column 2 after the device name is sectors read, as in the example for KernelValue.
  if (!disk.empty()) m["os.disk." + disk + ".read_sectors"] = {"/proc/diskstats", disk, 2};
  return m;
}

// Collects what arrives, from any thread.
struct Received {
  std::mutex mu;
  std::vector<Observation> obs;
  std::vector<std::size_t> sizes;          // frame or datagram sizes
  std::vector<std::string> badDatagrams;   // text datagrams over the bound
  // Keyed by the sample's timestamp. A later frame with the same timestamp overwrites the earlier
  // reading.
  std::map<uint32_t, double> procStatBusyAt;  // our own reading right after a sample
  // Built once per Received. Both the tests and AddFrames use it to decide which metrics get a
  // kernel reading.
  std::map<std::string, KernelCounter> counters = KernelCounters();
  std::map<std::string, std::map<uint32_t, double>> kernelAt;  // likewise for these counters
  std::string error;

  std::size_t Count() {
    std::lock_guard lock(mu);
    return obs.size();
  }
  std::set<uint32_t> SecondsWith(const std::string& name) {
    std::lock_guard lock(mu);
    std::set<uint32_t> ts;
    for (const auto& o : obs)
      if (o.Name == name) ts.insert(o.Timestamp.value);
    return ts;
  }
  // Decoded frames from bytes; remembers each frame's size.
  void AddFrames(std::vector<uint8_t>& pending) {
    // Decoding happens before the lock is taken. Only the shared vectors and maps are updated
    // under mu.
    std::vector<Observation> got;
    auto r = aggregator::decodeFrames(pending, got);
    std::lock_guard lock(mu);
    // Only the latest decode error is kept; an earlier one is overwritten.
    if (r.err) error = r.err.Text();
    std::size_t at = 0;
    for (std::size_t i = 0; i < r.frames; ++i) {
      // Each decoded frame starts with a two-byte big-endian length. The loop uses that length as
      // the step to the next frame's start.
      std::size_t len = (std::size_t(pending[at]) << 8) | pending[at + 1];
      sizes.push_back(len);
      at += len;
    }
    for (auto& o : got) {
      // The test's own reading is taken as soon as the sample is decoded, while mu is held. The
      // timing checks in the tests compare against these readings.
      if (o.Name == "os.cpu.total_us") procStatBusyAt[o.Timestamp.value] = ReadProcStat().first;
      if (auto c = counters.find(o.Name); c != counters.end()) {
        kernelAt[o.Name][o.Timestamp.value] = KernelValue(c->second.path, c->second.key, c->second.column);
      }
      obs.push_back(std::move(o));
    }
    // Only decoded bytes are dropped, so a partial frame at the end stays in pending for the next
    // read.
    pending.erase(pending.begin(), pending.begin() + r.consumed);
  }
};

bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
  // 20 polls of 50 ms each make up the given number of seconds; a final check runs after the last
  // sleep.
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    usleep(50000);
  }
  return done();
}

class UnixReceiver {
 public:
  UnixReceiver(std::string path, Received& into) : path_(std::move(path)), into_(into) { Listen(); }
  ~UnixReceiver() { Stop(); }

  void Listen() {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // Removes any leftover socket file so that bind does not fail on an existing path.
    unlink(path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0) {
      throw std::runtime_error("cannot listen on " + path_);
    }
    // Resetting stop_ lets Listen be called again after Stop, which AReCreatedSocketIsUsedAgain
    // relies on.
    stop_ = false;
    thread_ = std::thread([this] { Serve(); });
  }

  // Closes the socket and removes it, as a restarting aggregator would.
  void Stop() {
    // Makes Stop a no-op when nothing is serving, so the destructor after an explicit Stop does
    // nothing.
    if (!thread_.joinable()) return;
    stop_ = true;
    // Even without a wake-up from shutdown, Serve sees stop_ within one 100 ms poll timeout.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }

 private:
  // Serves one connection at a time. A new connection is accepted only after the current one
  // reaches end-of-file or an error, or stop is requested.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::vector<uint8_t> pending;
      uint8_t buf[65536];
      while (!stop_) {
        pollfd c{conn, POLLIN, 0};
        if (poll(&c, 1, 100) <= 0) continue;
        ssize_t n = read(conn, buf, sizeof buf);
        // Zero means the agent closed its end; a negative value is a read error. Either one ends
        // this connection.
        if (n <= 0) break;
        pending.insert(pending.end(), buf, buf + n);
        // Bytes accumulate in pending across reads, so frames split between reads are decoded once
        // they are complete.
        into_.AddFrames(pending);
      }
      close(conn);
    }
  }

  std::string path_;
  Received& into_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UdpReceiver {
 public:
  UdpReceiver(Received& into, bool text) : into_(into), text_(text) {
    // Binding to loopback with port 0 lets the kernel pick a free port, which getsockname then
    // reads back.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts only after port_ is set, so Port() is valid as soon as construction ends.
    thread_ = std::thread([this] { Serve(); });
  }
  ~UdpReceiver() {
    // The destructor waits at most about one 100 ms poll for Serve to notice stop_.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    uint8_t buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      if (text_) {
        std::string_view d(reinterpret_cast<char*>(buf), n);
        std::vector<Observation> got;
        // Text lines are decoded with the receive time as their default timestamp.
        aggregator::decodeTextLines(d, Ts::Now(), got);
        std::lock_guard lock(into_.mu);
        into_.sizes.push_back(n);
        // Datagrams that fail the aggregator's size bound are kept whole, so a failing test can
        // print one.
        if (!aggregator::textDatagramWithinBound(d)) into_.badDatagrams.emplace_back(d);
        for (auto& o : got) into_.obs.push_back(std::move(o));
      } else {
        // Each binary datagram is decoded on its own. Bytes left over after the last complete
        // frame are dropped with the local vector.
        std::vector<uint8_t> pending(buf, buf + n);
        into_.AddFrames(pending);
      }
    }
  }

  Received& into_;
  bool text_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AgentSending : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test gets the run directory for the aggregator socket and an empty JSON config file.
    fs::create_directories(dir / "run" / "hb-aggregator");
    std::ofstream(dir / "empty.conf") << "{}";
  }

  std::vector<std::string> Args(std::vector<std::string> extra) const { return OfflineAgentArgs(dir, std::move(extra)); }
  std::string Socket() const { return AggregatorSocket(dir); }

  hb::testing::TempDir tmp{"hb-metrics-e2e"};
  const fs::path dir = tmp.path();
};

TEST_F(AgentSending, EverySecondOneSamplePerCollectorOverTheUnixSocket) {
  Received got;
  UnixReceiver receiver(Socket(), got);
  ChildProcess agent(HB_AGENT_BINARY, Args({}), {"PATH=/usr/bin:/bin"});
  // Waits until loadavg samples span at least five distinct seconds.
  ASSERT_TRUE(WaitFor([&] { return got.SecondsWith("os.cpu.loadavg").size() >= 5; })) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_THAT(agent.Stderr(), HasSubstr("Using aggregator URI " + Socket()));

  std::lock_guard lock(got.mu);
  EXPECT_EQ(got.error, "");
  // Every frame must stay at or under 7735 bytes.
  for (auto size : got.sizes) EXPECT_LE(size, 7735u);

  // Names and types, and one sample per collector and second.
  const std::map<std::string, uint8_t> expected = {
      {"os.cpu.user_us", 'd'},   {"os.cpu.idle_us", 'd'},   {"os.cpu.total_us", 'd'},
      {"os.cpu.util_pml", 'g'},  {"os.cpu.cores.count", 'g'}, {"os.cpu.ctxt", 'd'},
      {"os.cpu.procs_running", 'g'}, {"os.cpu.freq_mhz", 'g'}, {"os.cpu.loadavg", 'g'},
      {"agents.hb_os_metrics.metrics_sent.count", 'c'}, {"os.net.socket.state.established", 'g'},
      {"agents.hb_os_metrics.dropped_ticks", 'c'}, {"agents.hb_os_metrics.api.total.req_count", 'd'}};
  std::map<std::string, std::map<uint32_t, int>> perSecond;
  std::map<uint32_t, double> totalAt;
  double cores = -1;
  for (const auto& o : got.obs) {
    EXPECT_EQ(o.Host, 4242u);
    if (auto it = expected.find(o.Name); it != expected.end()) {
      EXPECT_EQ(o.Type, it->second) << o.Name;
    }
    ++perSecond[o.Name][o.Timestamp.value];
    if (o.Name == "os.cpu.total_us") totalAt[o.Timestamp.value] = o.Value;
    if (o.Name == "os.cpu.cores.count") cores = o.Value;
  }
  for (const auto& [name, type] : expected) EXPECT_TRUE(perSecond.count(name)) << name;
  // These three collectors must appear exactly once per second; the other names are only checked
  // for presence.
  for (const char* name : {"os.cpu.total_us", "os.cpu.freq_mhz", "os.cpu.loadavg"})
    for (auto [ts, n] : perSecond[name]) EXPECT_EQ(n, 1) << name << " at " << ts;
  // At most one count of metrics sent per sample: processes, CPU time,
  // frequency and load, three network samples, disk I/O, disk space,
  // memory, socket states, API traffic and missed ticks.
  for (auto [ts, n] : perSecond["agents.hb_os_metrics.metrics_sent.count"]) EXPECT_LE(n, 13);

  // Whole, consecutive seconds.
  ASSERT_GE(totalAt.size(), 3u);
  uint32_t prev = 0;
  // prev starts at 0, so the first timestamp is not compared. Each later timestamp must be exactly
  // one second after the one before it.
  for (auto [ts, v] : totalAt) {
    if (prev) {
      EXPECT_EQ(ts, prev + 1);
    }
    prev = ts;
  }
  // The agent's core count must equal the number of per-CPU lines in /proc/stat.
  EXPECT_EQ(cores, ReadProcStat().second);
  // Our own reading, taken right after a sample arrived, is not older than
  // that second's value and not newer than a later tick's: the agent read
  // /proc/stat at its tick. (The next tick normally; the one after that
  // allows for a test thread held up on a loaded machine.)
  int checked = 0;
  for (auto [ts, ours] : got.procStatBusyAt) {
    // A reading at ts is checked only when the sample two seconds later arrived. For ts=100, it
    // must lie between the agent's values at 100 and 102.
    if (!totalAt.count(ts + 2)) continue;
    EXPECT_GE(ours, totalAt[ts]) << ts;
    EXPECT_LE(ours, totalAt[ts + 2]) << ts;
    ++checked;
  }
  // At least two seconds must have passed the check, so the bounds are really tested.
  EXPECT_GE(checked, 2);
}

TEST_F(AgentSending, SystemCollectorsAgreeWithTheKernelFiles) {
  Received got;
  UnixReceiver receiver(Socket(), got);
  ChildProcess agent(HB_AGENT_BINARY, Args({}), {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(WaitFor([&] { return got.SecondsWith("os.mem.bytes_total").size() >= 5; })) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);

  std::string rootDevice;  // the device mounted on "/", as the metric names it
  {
    std::ifstream mounts("/proc/mounts");
    std::string dev, mp;
    std::string rest;
    // Reads the device and mount point, then discards the rest of the line.
    while (mounts >> dev >> mp && std::getline(mounts, rest)) {
      if (mp == "/" && dev.rfind("/dev/", 0) == 0) {
        // "/dev/sda1" becomes "dev_sda1". The first root mount backed by a /dev device wins.
        rootDevice = "dev_" + dev.substr(5);
        break;
      }
    }
  }
  const std::string disk = BusiestDisk();

  std::lock_guard lock(got.mu);
  EXPECT_EQ(got.error, "");
  std::map<std::string, uint8_t> expected = {
      {"os.mem.bytes_total", 'g'},        {"os.mem.bytes_free", 'g'},         {"os.mem.bytes_used", 'g'},
      {"os.mem.percent_used", 'g'},       {"os.mem.percent_available", 'g'}, {"os.mem.bytes_swap_used", 'g'},
      {"os.mem.bytes_commited_as", 'g'},  {"os.mem.pages_swapped_in", 'd'},  {"os.mem.page_faults", 'd'},
      {"os.mem.pages_free", 'g'},         {"os.net.rx_bytes", 'd'},          {"os.net.tx_compressed", 'd'},
      {"os.net.lo.rx_bytes", 'd'},        {"os.net.lo.tx_packets", 'd'},     {"os.netstat.tcp.activeopens", 'd'},
      {"os.netstat.ip.inreceives", 'd'},  {"os.netstat.udp.indatagrams", 'd'}, {"os.netstat.tcpext.listendrops", 'd'},
      {"os.disk.tput", 'd'},              {"os.disk.read_us", 'd'},          {"os.disk.ios_in_progress", 'g'},
      {"os.disk.bytes_available", 'g'},   {"os.disk.reclaim_tput", 'd'},     {"os.disk.bytes_free", 'g'},
      {"os.disk.bytes_used", 'g'},        {"os.disk.fill_tput", 'd'},        {"os.disk.inode_free", 'g'},
  };
  // Per-disk names are expected only when BusiestDisk found a disk.
  if (!disk.empty()) {
    for (const char* suffix : {"read_tput", "read_sectors", "write_us", "total_io_us", "weighted_io_us", "tput"})
      expected["os.disk." + disk + "." + suffix] = 'd';
    expected["os.disk." + disk + ".ios_in_progress"] = 'g';
  }
  if (!rootDevice.empty()) {
    expected["os.disk." + rootDevice + ".percent_free"] = 'g';
    expected["os.disk." + rootDevice + ".bytes_used"] = 'g';
  }
  std::map<std::string, std::map<uint32_t, double>> values;
  for (const auto& o : got.obs) {
    if (auto it = expected.find(o.Name); it != expected.end()) {
      EXPECT_EQ(o.Type, it->second) << o.Name;
    }
    values[o.Name][o.Timestamp.value] = o.Value;
  }
  for (const auto& [name, type] : expected) EXPECT_TRUE(values.count(name)) << name;

  // Kilobytes became bytes; the filesystem's size is what statvfs says.
  for (auto [ts, v] : values["os.mem.bytes_total"]) EXPECT_EQ(v, KernelValue("/proc/meminfo", "MemTotal", 0) * 1024);
  struct statvfs root {};
  ASSERT_EQ(statvfs("/", &root), 0);
  if (!rootDevice.empty()) {
    for (auto [ts, used] : values["os.disk." + rootDevice + ".bytes_used"]) {
      // Used plus free at the same second must equal total blocks times fragment size.
      EXPECT_EQ(used + values["os.disk." + rootDevice + ".bytes_free"][ts],
                static_cast<double>(root.f_blocks) * root.f_frsize);
    }
  }
  // Counters: the test's own reading right after a sample is not older than
  // that second's value and not newer than the value two ticks later.
  for (const auto& [name, readings] : got.kernelAt) {
    int checked = 0;
    for (auto [ts, ours] : readings) {
      // Same two-tick window as the CPU check: the reading at ts must lie between the agent's
      // values at ts and ts+2.
      if (!values[name].count(ts + 2)) continue;
      EXPECT_GE(ours, values[name][ts]) << name << " at " << ts;
      EXPECT_LE(ours, values[name][ts + 2]) << name << " at " << ts;
      ++checked;
    }
    EXPECT_GE(checked, 2) << name;
  }
  // Every counter in KernelCounters must have received at least one reading.
  EXPECT_EQ(got.kernelAt.size(), got.counters.size());
}

TEST_F(AgentSending, FallsBackToUdpAndKeepsDatagramsSmall) {
  // Runs the same check twice: first in text mode, then in binary mode.
  for (bool binary : {false, true}) {
    Received got;
    UdpReceiver receiver(got, !binary);
    // The URI list puts a socket that does not exist before the UDP address, so the agent must
    // skip the first and use the second.
    std::string missing = (dir / "no-aggregator.sock").string();
    std::string udp = "127.0.0.1:" + std::to_string(receiver.Port());
    ChildProcess agent(HB_AGENT_BINARY,
                       Args({"-aggr-uri=" + missing + "," + udp, std::string("-aggr-bin-proto=") + (binary ? "true" : "false")}),
                       {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(WaitFor([&] { return got.SecondsWith("os.cpu.total_us").size() >= 2; })) << agent.Stderr();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    const auto& log = agent.Stderr();
    auto ignoring = log.find("Ignoring aggregator URI " + missing);
    auto using_ = log.find("Using aggregator URI " + udp);
    EXPECT_NE(ignoring, std::string::npos) << log;
    // The log must report skipping the missing socket before it reports using UDP.
    EXPECT_LT(ignoring, using_) << log;
    std::lock_guard lock(got.mu);
    EXPECT_EQ(got.error, "");
    // The message is streamed only when the check fails, so front() is called only on a non-empty
    // vector.
    EXPECT_TRUE(got.badDatagrams.empty()) << got.badDatagrams.front();
    if (binary) {
      // Binary datagrams must stay at or under 508 bytes. Text datagrams are checked against
      // textDatagramWithinBound instead.
      for (auto size : got.sizes) EXPECT_LE(size, 508u);
    }
  }
}

TEST_F(AgentSending, AReCreatedSocketIsUsedAgain) {
  Received got;
  UnixReceiver receiver(Socket(), got);
  ChildProcess agent(HB_AGENT_BINARY, Args({}), {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(WaitFor([&] { return got.SecondsWith("os.cpu.total_us").size() >= 2; })) << agent.Stderr();
  // Stop removes the socket file, so the agent's connection and path both disappear.
  receiver.Stop();  // the aggregator goes away, its socket file too
  uint32_t goneAt = Ts::Now().value;
  sleep(2);
  // The socket is re-created at the same path, and a new Serve thread accepts the agent's
  // reconnection.
  receiver.Listen();
  uint32_t backAt = Ts::Now().value;
  ASSERT_TRUE(WaitFor([&] {
    auto s = got.SecondsWith("os.cpu.total_us");
    // Waits for a sample at least two seconds after the socket came back.
    return s.size() >= 2 && *s.rbegin() >= backAt + 2;
  })) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  // Only the seconds around the outage may be missing.
  auto seconds = got.SecondsWith("os.cpu.total_us");
  for (uint32_t ts = *seconds.begin(); ts < *seconds.rbegin(); ++ts) {
    // Skips seconds from goneAt-1 through backAt+1. For example, with goneAt=100 and backAt=102,
    // seconds 99 to 103 may be missing; every other second between the first and last sample must
    // be present.
    if (ts + 1 >= goneAt && ts <= backAt + 1) continue;
    EXPECT_TRUE(seconds.count(ts)) << "lost second " << ts << " outside the outage " << goneAt << ".." << backAt;
  }
}

}  // namespace
}  // namespace hb::agent
