#include "collectors/sock_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "common/fd.hpp"
#include "log/format.hpp"

namespace hb::collectors {

namespace {

// The legacy TCP dump request (TCPDIAG_GETSOCK with struct inet_diag_req)
// and the socket record that starts every answer.
constexpr uint16_t kTcpDiagGetSock = 18;
constexpr std::size_t kHeader = sizeof(nlmsghdr);
constexpr std::size_t kRequestSize = kHeader + sizeof(inet_diag_req);
constexpr std::size_t kAttributesAt = kHeader + sizeof(inet_diag_msg);
constexpr std::size_t kErrorSize = kHeader + sizeof(nlmsgerr);
static_assert(kHeader == 16 && kRequestSize == 76 && kAttributesAt == 88 && kErrorSize == 36);
static_assert(offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_sport) == 4);
constexpr uint32_t kAllStates = 0xFFF;
constexpr std::size_t kReadSize = 32768;

template <class T>
T Load(std::span<const std::byte> b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

constexpr std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// The length a message at `at` claims when it is a usable message there:
// a whole header that claims at least a header and no more than is left.
std::optional<std::size_t> MessageAt(std::span<const std::byte> d, std::size_t at) {
  if (at > d.size() || d.size() - at < kHeader) return std::nullopt;
  const uint32_t len = Load<uint32_t>(d, at);
  if (len < kHeader || len > d.size() - at) return std::nullopt;
  return len;
}

}  // namespace

void SockCounters::Clear() {
  states.fill(0);
  std::fill(ports.begin(), ports.end(), 0);
}

bool SockCounters::NoState() const {
  return std::all_of(states.begin(), states.end(), [](uint32_t n) { return n == 0; });
}

std::vector<std::byte> SockDiagRequest(uint32_t seq) {
  nlmsghdr h{};
  h.nlmsg_len = kRequestSize;
  h.nlmsg_type = kTcpDiagGetSock;
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT;
  h.nlmsg_seq = seq;
  inet_diag_req r{};
  r.idiag_family = AF_INET;
  r.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  r.idiag_states = kAllStates;
  std::vector<std::byte> out(kRequestSize);
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + kHeader, &r, sizeof r);
  return out;
}

std::optional<int> SockDiagParser::Feed(std::span<const std::byte> d) {
  std::size_t at = 0;
  for (std::optional<std::size_t> len = MessageAt(d, at); len; len = MessageAt(d, at)) {
    const std::span<const std::byte> msg = d.subspan(at, *len);
    at += Align4(*len);
    if (Load<uint32_t>(msg, offsetof(nlmsghdr, nlmsg_seq)) != seq_) continue;
    const uint16_t type = Load<uint16_t>(msg, offsetof(nlmsghdr, nlmsg_type));
    if (type == NLMSG_ERROR) {
      if (msg.size() < kErrorSize) return sockdiag::kShortError;
      return sockdiag::KernelError(Load<int32_t>(msg, kHeader));
    }
    if (type == NLMSG_DONE) return sockdiag::kDone;
    if (msg.size() < kAttributesAt) return sockdiag::kShortSocketMessage;
    countSocket(msg);
  }
  return std::nullopt;
}

void SockDiagParser::countSocket(std::span<const std::byte> msg) {
  const std::size_t id = kHeader + offsetof(inet_diag_msg, id);
  ++counters_.ports[ntohs(Load<uint16_t>(msg, id + offsetof(inet_diag_sockid, idiag_sport)))];
  ++counters_.ports[ntohs(Load<uint16_t>(msg, id + offsetof(inet_diag_sockid, idiag_dport)))];

  // The state is the first byte of INET_DIAG_INFO (struct tcp_info). A
  // socket without it (time-wait sockets have none), or with attributes
  // that do not add up, counts as time-wait.
  std::size_t at = kAttributesAt;
  while (msg.size() - at >= sizeof(nlattr)) {
    const uint16_t len = Load<uint16_t>(msg, at);
    const uint16_t type = Load<uint16_t>(msg, at + offsetof(nlattr, nla_type));
    if (len < sizeof(nlattr) || len > msg.size() - at) break;
    if (type == INET_DIAG_INFO) {
      if (len == sizeof(nlattr)) break;  // no state byte
      const auto state = std::to_integer<uint8_t>(msg[at + sizeof(nlattr)]);
      if (state >= 1 && state <= counters_.states.size()) ++counters_.states[state - 1];
      return;
    }
    at += Align4(len);
    if (at > msg.size()) break;
  }
  ++counters_.states[5];  // time_wait
}

int GetSockCounters(SockCounters& counters) {
  if (counters.ports.size() != 65536) return sockdiag::kBadArrays;
  counters.Clear();
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return sockdiag::kNoSocket;

  const timeval timeout{0, 100'000};
  const int bufferSize = static_cast<int>(std::min<long>(::sysconf(_SC_PAGESIZE), 8192));
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize) != 0) {
    return sockdiag::kNoOption;
  }

  // Any fixed number: replies to another request on this socket cannot come,
  // but the check costs nothing.
  constexpr uint32_t kSeq = 0x50434b54;
  const std::vector<std::byte> request = SockDiagRequest(kSeq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 1) {
    return sockdiag::kSendFailed;
  }

  // The kernel sizes each datagram of a dump to the largest read it has
  // seen, up to 32 KiB: one read of 32 KiB takes about a hundred sockets
  // where a page takes thirteen, which makes the whole count a third
  // cheaper. The socket's own receive buffer stays at a page.
  std::vector<std::byte> buffer(kReadSize);
  SockDiagParser parser(counters, kSeq);
  for (;;) {
    // MSG_TRUNC returns the datagram's real length: a datagram larger than
    // the buffer would lose sockets, which is a failed dump.
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<std::size_t>(n) > buffer.size()) return sockdiag::kReceiveFailed;
    if (std::optional<int> code = parser.Feed(std::span(buffer.data(), static_cast<std::size_t>(n)))) return *code;
  }
}

std::vector<TopPort> TopPorts(std::span<const uint32_t> ports, int topN) {
  if (topN < 1) return {};
  const std::size_t n = static_cast<std::size_t>(topN);
  std::vector<TopPort> slots;
  slots.reserve(n);
  uint32_t tpMax = 0;
  uint32_t tpMin = 0;
  const std::size_t count = std::min<std::size_t>(ports.size(), 65536);
  for (std::size_t p = 1; p < count; ++p) {
    const uint32_t c = ports[p];
    const bool full = slots.size() == n;
    if (c < 3 || (c <= tpMin && full)) continue;
    const TopPort entry{static_cast<uint16_t>(p), c};
    if (c >= tpMax) {
      // A tie with the largest goes first: the later port leads.
      if (full) slots.pop_back();
      slots.insert(slots.begin(), entry);
      tpMax = c;
      tpMin = slots.back().count;
    } else if (c > tpMin) {
      // Before the first smaller count: among equals the earlier port stays first.
      auto at = std::find_if(slots.begin() + 1, slots.end(), [c](const TopPort& t) { return t.count < c; });
      if (full) {
        slots.pop_back();
        slots.insert(at, entry);
        tpMin = slots.back().count;
      } else {
        slots.insert(at, entry);
      }
    } else {
      slots.push_back(entry);
      tpMin = c;
    }
  }
  // A full list whose last places tie: which of the tied ports make the cut
  // would be arbitrary, so none of them does, unless the tie is only on the
  // very last place.
  if (slots.size() == n && n >= 3 && tpMax != tpMin && slots[n - 2].count == tpMin) {
    while (!slots.empty() && slots.back().count == tpMin) slots.pop_back();
  }
  return slots;
}

hb::Error SockCountersError(int code) { return hb::Error(log::Sprintf("C.GetSockCounters %d", code)); }

}  // namespace hb::collectors
