// TCP socket states and ports counted from the kernel's socket-diagnostics
// dump (NETLINK_SOCK_DIAG) while it streams: no per-socket record is kept,
// only the counters.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace hb::collectors {

// The kernel's TCP states, state number = position + 1.
inline constexpr std::array<const char*, 11> kTcpStateNames{
    "established", "syn_sent", "syn_recv", "fin_wait1", "fin_wait2", "time_wait",
    "close",       "close_wait", "last_ack", "listen",  "closing"};

struct SockCounters {
  std::array<uint32_t, kTcpStateNames.size()> states{};  // index = state number - 1
  std::vector<uint32_t> ports = std::vector<uint32_t>(65536);  // index = port number

  void Clear();
  bool NoState() const;
};

// What a dump ended with. Codes 1 to 7 - 1000 x errno follow the kernel
// answer; kShortSocketMessage is a socket message too short for its record.
namespace sockdiag {
inline constexpr int kDone = 0;
inline constexpr int kBadArrays = 1;
inline constexpr int kNoSocket = 2;
inline constexpr int kNoOption = 3;
inline constexpr int kSendFailed = 4;
inline constexpr int kReceiveFailed = 5;  // failed, timed out or ended early
inline constexpr int kShortError = 6;
// A kernel error message: 7 - 1000 x its (negative) error number, held
// within int's range for error numbers no kernel sends.
inline int KernelError(int32_t errorCode) {
  const int64_t code = 7 - 1000 * static_cast<int64_t>(errorCode);
  return static_cast<int>(std::clamp<int64_t>(code, INT32_MIN, INT32_MAX));
}
inline constexpr int kShortSocketMessage = 8;
}  // namespace sockdiag

// The request datagram: a dump of every IPv4 TCP socket in every state with
// its INET_DIAG_INFO attribute (which holds the state).
std::vector<std::byte> SockDiagRequest(uint32_t seq);

// Counts the sockets of a dump datagram by datagram, without reading a byte
// outside the datagram or outside the message it walks.
class SockDiagParser {
 public:
  SockDiagParser(SockCounters& counters, uint32_t seq) : counters_(counters), seq_(seq) {}

  // Feeds the next datagram. Returns the dump's end code once it is decided
  // (the done message, or an error message); nothing while more datagrams
  // are needed. A datagram, or the rest of one, whose next message does not
  // fit is passed over.
  std::optional<int> Feed(std::span<const std::byte> datagram);

 private:
  void countSocket(std::span<const std::byte> msg);

  SockCounters& counters_;
  uint32_t seq_;
};

// One dump over a fresh NETLINK_SOCK_DIAG socket (100 ms receive and send
// time-outs, a receive buffer of one page, at most 8192 bytes, read 32 KiB
// at a time). Blocks until the dump is read; counters are complete only
// when it returns kDone.
int GetSockCounters(SockCounters& counters);

// The ports with the most sockets, by decreasing count: ports with fewer
// than 3 sockets and port 0 never count; when the last places tie, the tied
// tail is dropped unless only the very last place has that count.
struct TopPort {
  uint16_t port;
  uint32_t count;
  bool operator==(const TopPort&) const = default;
};
std::vector<TopPort> TopPorts(std::span<const uint32_t> ports, int topN);

// "C.GetSockCounters <code>", the error of a failed dump, as monitoring of
// the agent's log knows it.
hb::Error SockCountersError(int code);

}  // namespace hb::collectors
