// The real agent counting TCP sockets that the test holds on loopback in
// chosen states, read through hb-sink and compared with the kernel's count
// the test takes itself right after each sample arrives.
#include "agent_command.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace hb::agent {
namespace {

namespace fs = std::filesystem;
using hb::testing::ChildProcess;

// One IPv4 TCP socket as the kernel lists it.
struct Sock {
  std::string state;  // the agent's state name
  int local;
  int peer;
};

// The port after the last ":" ("*" is port 0).
int PortOf(const std::string& address) {
  const std::string p = address.substr(address.rfind(':') + 1);
  return p == "*" ? 0 : std::stoi(p);
}

// Through ss (netlink) when it is installed, else /proc/net/tcp.
std::vector<Sock> KernelSockets() {
  static const std::map<std::string, std::string> ssNames{
      {"ESTAB", "established"},    {"SYN-SENT", "syn_sent"},     {"SYN-RECV", "syn_recv"},
      {"FIN-WAIT-1", "fin_wait1"}, {"FIN-WAIT-2", "fin_wait2"},  {"TIME-WAIT", "time_wait"},
      {"UNCONN", "close"},         {"CLOSE-WAIT", "close_wait"}, {"LAST-ACK", "last_ack"},
      {"LISTEN", "listen"},        {"CLOSING", "closing"}};
  static const char* procNames[] = {"",      "established", "syn_sent",   "syn_recv", "fin_wait1", "fin_wait2",
                                    "time_wait", "close",   "close_wait", "last_ack", "listen",    "closing"};
  std::vector<Sock> socks;
  const bool haveSs = fs::exists("/usr/bin/ss") || fs::exists("/bin/ss") || fs::exists("/usr/sbin/ss");
  if (haveSs) {
    FILE* p = ::popen("ss -tan4 2>/dev/null", "r");
    char line[1024];
    while (p && std::fgets(line, sizeof line, p)) {
      std::istringstream f(line);
      std::string state, rq, sq, local, peer;
      if (!(f >> state >> rq >> sq >> local >> peer) || !ssNames.count(state)) continue;
      socks.push_back({ssNames.at(state), PortOf(local), PortOf(peer)});
    }
    if (p) ::pclose(p);
    return socks;
  }
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, peer, st;
    if (!(f >> sl >> local >> peer >> st)) continue;
    const int s = std::stoi(st, nullptr, 16);
    if (s < 1 || s > 11) continue;
    socks.push_back({procNames[s], std::stoi(local.substr(local.find(':') + 1), nullptr, 16),
                     std::stoi(peer.substr(peer.find(':') + 1), nullptr, 16)});
  }
  return socks;
}

std::map<std::string, double> StateCounts(const std::vector<Sock>& socks) {
  std::map<std::string, double> counts;
  for (const char* name : {"established", "syn_sent", "syn_recv", "fin_wait1", "fin_wait2", "time_wait", "close",
                           "close_wait", "last_ack", "listen", "closing"}) {
    counts[name] = 0;
  }
  for (const Sock& s : socks) ++counts[s.state];
  return counts;
}

// The busiest ports as the agent reports them: at least 3 sockets, not port
// 0, the ten busiest; when the last places of a full list tie (and not only
// the very last), none of the tied ports is reported.
std::map<int, double> BusiestPorts(const std::vector<Sock>& socks) {
  std::map<int, int> perPort;
  for (const Sock& s : socks) {
    ++perPort[s.local];
    ++perPort[s.peer];
  }
  std::vector<std::pair<int, int>> ranked;  // (count, port)
  for (auto [port, n] : perPort) {
    if (port != 0 && n >= 3) ranked.emplace_back(n, port);
  }
  std::sort(ranked.rbegin(), ranked.rend());
  if (ranked.size() > 10) ranked.resize(10);
  if (ranked.size() == 10 && ranked[8].first == ranked[9].first && ranked[0].first != ranked[9].first) {
    const int tail = ranked[9].first;
    std::erase_if(ranked, [tail](const auto& r) { return r.first == tail; });
  }
  std::map<int, double> top;
  for (auto [n, port] : ranked) top[port] = n;
  return top;
}

// Loopback sockets in chosen states, closed at the end.
class LoopbackSockets {
 public:
  ~LoopbackSockets() {
    for (int fd : fds_) ::close(fd);
  }
  int Listen() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    fds_.push_back(fd);
    listeners_[ntohs(addr.sin_port)] = fd;
    return ntohs(addr.sin_port);
  }
  // An established pair; returns the client's and the accepted end's fds.
  std::pair<int, int> Connect(int port) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(port);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int a = ::accept(listeners_.at(port), nullptr, nullptr);
    fds_.push_back(c);
    fds_.push_back(a);
    return {c, a};
  }
  // The client closes first and so keeps the connection in time-wait.
  void TimeWait(int port) {
    auto [c, a] = Connect(port);
    ::close(c);
    ::usleep(10000);
    ::close(a);
    std::erase(fds_, c);
    std::erase(fds_, a);
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }
  std::vector<int> fds_;
  std::map<int, int> listeners_;
};

TEST(SocketsEndToEnd, AgentCountsStatesAndBusiestPortsAsTheKernelDoes) {
  LoopbackSockets held;
  const int busy = held.Listen();     // 1 + 5 x 2 = 11 sockets name it
  const int middle = held.Listen();   // 1 + 3 x 2 = 7
  const int closing = held.Listen();  // 1 listener + 4 in time-wait = 5
  for (int i = 0; i < 5; ++i) held.Connect(busy);
  for (int i = 0; i < 3; ++i) held.Connect(middle);
  for (int i = 0; i < 4; ++i) held.TimeWait(closing);
  // Nine ports of 3 sockets each fill the list's tail with a tie.
  std::set<int> tied;
  for (int i = 0; i < 9; ++i) {
    const int port = held.Listen();
    tied.insert(port);
    held.Connect(port);
  }

  hb::testing::TempDir tmp("hb-sock-e2e");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "run" / "hb-aggregator");
  std::ofstream(dir / "empty.conf") << "{}";
  const std::string socket = AggregatorSocket(dir);
  ChildProcess sink(HB_SINK_BINARY, {"--unix", socket, "--match", "^os\\.net\\.socket\\."});
  ASSERT_TRUE(sink.WaitForStderr("listening on unix")) << sink.Stderr();
  ChildProcess agent(HB_AGENT_BINARY, OfflineAgentArgs(dir, {}), {"PATH=/usr/bin:/bin"});

  // Samples by second: name -> value; the kernel's view taken as soon as
  // the sample's eleven states have arrived, and the one before it.
  std::map<uint32_t, std::map<std::string, double>> samples;
  std::map<uint32_t, std::vector<Sock>> kernelAfter;
  std::map<uint32_t, bool> stable;
  std::vector<Sock> previous = KernelSockets();
  for (int lines = 0; lines < 5000; ++lines) {
    const std::string line = sink.StdoutLine();
    if (line.empty()) break;
    std::istringstream f(line);
    uint32_t ts;
    uint64_t host;
    std::string name, type;
    double value;
    ASSERT_TRUE(f >> ts >> host >> name >> value >> type) << line;
    // Five samples, each with all its lines: a line of a later second ends it.
    if (kernelAfter.size() >= 5 && ts > kernelAfter.rbegin()->first) break;
    EXPECT_EQ(host, 4242u);
    EXPECT_EQ(type, "g") << name;
    samples[ts][name] = value;
    if (name.rfind("os.net.socket.state.", 0) != 0) continue;
    int states = 0;
    for (const auto& [n, v] : samples[ts]) states += n.rfind("os.net.socket.state.", 0) == 0;
    if (states != 11) continue;
    const std::vector<Sock> now = KernelSockets();
    kernelAfter[ts] = now;
    // Other programs on the machine open and close sockets too: the counts
    // must agree when the kernel's did not change around the sample.
    stable[ts] = StateCounts(now) == StateCounts(previous);
    previous = now;
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  sink.Signal(SIGTERM);
  sink.Wait();
  ASSERT_GE(kernelAfter.size(), 5u) << agent.Stderr();
  EXPECT_EQ(agent.Stderr().find("GetSocketStatus"), std::string::npos) << agent.Stderr();

  for (const auto& [ts, kernel] : kernelAfter) {
    // Let the sample's port lines in: they came with its states.
    std::map<std::string, double> states;
    std::map<int, double> ports;
    for (const auto& [name, v] : samples[ts]) {
      if (name.rfind("os.net.socket.state.", 0) == 0) states[name.substr(20)] = v;
      if (name.rfind("os.net.socket.port.p", 0) == 0) ports[std::stoi(name.substr(20))] = v;
    }
    // Our own sockets hold still: their states and ports are always there.
    EXPECT_GE(states["established"], 34) << ts;
    EXPECT_GE(states["listen"], 12) << ts;
    EXPECT_GE(states["time_wait"], 4) << ts;
    EXPECT_EQ(ports[busy], 11) << ts;
    EXPECT_EQ(ports[middle], 7) << ts;
    EXPECT_EQ(ports[closing], 5) << ts;
    for (int t : tied) EXPECT_EQ(ports.count(t), 0u) << "port " << t << " ties at the tail and must not be listed";
    // Other programs (tests running beside this one) open and close sockets
    // between the agent's count and the test's, even when the kernel's
    // counts before and after agree: a state taken for another, or a
    // socket counted twice or not at all, moves a count by far more than
    // that churn.
    if (stable[ts]) {
      const auto kernelStates = StateCounts(kernel);
      for (const auto& [state, n] : kernelStates) {
        EXPECT_NEAR(states[state], n, 3) << state << " at " << ts;
      }
    }
    if (StateCounts(kernel) != states) continue;  // the table moved meanwhile
    EXPECT_EQ(ports, BusiestPorts(kernel)) << ts;
  }
}

}  // namespace
}  // namespace hb::agent
