/*
 * These tests build netlink replies byte by byte (message headers, attributes, inet_diag_msg
 * records) and feed them to SockDiagParser. The parser adds each socket to SockCounters: one count
 * in states for a known state, and one in ports for each of its two ports. The tests check the
 * request SockDiagRequest builds, and how well-formed, cut, broken and randomly damaged dumps end
 * and what they count. They also check how TopPorts ranks port counts, and finish with a real
 * kernel dump over loopback sockets the test opens.
 */
#include "collectors/sock_diag.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace hb::collectors {
namespace {

using Bytes = std::vector<std::byte>;
// Sequence number every parser here expects; messages carrying another one are skipped.
constexpr uint32_t kSeq = 77;

template <class T>
void Append(Bytes& b, const T& v) {
  // Copies the value's bytes in host order, the order the kernel writes netlink fields in.
  const auto* p = reinterpret_cast<const std::byte*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

void Pad4(Bytes& b) {
  while (b.size() % 4) b.push_back(std::byte{0});
}

// One netlink message: header, then the payload; `len` overrides the
// length the header claims.
Bytes Message(uint16_t type, const Bytes& payload, uint32_t seq = kSeq, std::optional<uint32_t> len = {}) {
  Bytes b;
  nlmsghdr h{};
  // An overriding length lets a test build headers that claim more or less than they carry.
  h.nlmsg_len = len ? *len : static_cast<uint32_t>(sizeof h + payload.size());
  h.nlmsg_type = type;
  // NLM_F_MULTI marks one part of a multi-message dump.
  h.nlmsg_flags = NLM_F_MULTI;
  h.nlmsg_seq = seq;
  Append(b, h);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes Attribute(uint16_t type, const Bytes& payload, std::optional<uint16_t> len = {}) {
  Bytes b;
  nlattr a{};
  // nla_len counts header and payload, but not the padding Pad4 adds after them.
  a.nla_len = len ? *len : static_cast<uint16_t>(sizeof a + payload.size());
  a.nla_type = type;
  Append(b, a);
  b.insert(b.end(), payload.begin(), payload.end());
  Pad4(b);
  return b;
}

// The INET_DIAG_INFO attribute: struct tcp_info begins with the state.
Bytes Info(uint8_t state) {
  // Only the first byte matters to these tests; the other seven stay zero.
  Bytes info(8, std::byte{0});
  info[0] = std::byte{state};
  return Attribute(INET_DIAG_INFO, info);
}

Bytes SocketMessage(uint16_t sport, uint16_t dport, const Bytes& attributes, uint32_t seq = kSeq) {
  inet_diag_msg m{};
  m.idiag_family = AF_INET;
  m.id.idiag_sport = htons(sport);
  m.id.idiag_dport = htons(dport);
  Bytes payload;
  Append(payload, m);
  payload.insert(payload.end(), attributes.begin(), attributes.end());
  // Type 18 is the same message type the request carries.
  return Message(18, payload, seq);
}

// A done message with a four-byte payload.
Bytes Done(uint32_t seq = kSeq) { return Message(NLMSG_DONE, Bytes(4, std::byte{0}), seq); }

Bytes Error(int32_t code, uint32_t len = sizeof(nlmsghdr) + sizeof(nlmsgerr)) {
  Bytes payload;
  nlmsgerr e{};
  e.error = code;
  Append(payload, e);
  // A total length below the full size cuts the error record: 35 bytes leave it one byte short of
  // its 20.
  payload.resize(len - sizeof(nlmsghdr));
  return Message(NLMSG_ERROR, payload);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) {
    b.insert(b.end(), p.begin(), p.end());
    // Padding after each part keeps the next message aligned, as in the kernel's datagrams.
    Pad4(b);
  }
  return b;
}

// Feeds the datagrams in order, each in a buffer of exactly its size (so
// that AddressSanitizer sees a read past it); the end code, if any came.
std::optional<int> Feed(SockCounters& c, const std::vector<Bytes>& datagrams) {
  SockDiagParser parser(c, kSeq);
  for (const Bytes& d : datagrams) {
    // Exactly the datagram's size, so a read even one byte past it lands outside the buffer.
    auto exact = std::make_unique<std::byte[]>(d.size());
    if (!d.empty()) std::memcpy(exact.get(), d.data(), d.size());
    // The first end code stops the feed, and later datagrams are not given.
    if (std::optional<int> code = parser.Feed(std::span<const std::byte>(exact.get(), d.size()))) return code;
  }
  return std::nullopt;
}

TEST(SockDiag, RequestAsksForEveryIpv4TcpSocketWithItsInfo) {
  const Bytes r = SockDiagRequest(0x01020304);
  // 16 bytes of netlink header and 60 of inet_diag_req.
  ASSERT_EQ(r.size(), 76u);
  auto u32 = [&](std::size_t at) {
    uint32_t v;
    std::memcpy(&v, r.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    uint16_t v;
    std::memcpy(&v, r.data() + at, 2);
    return v;
  };
  EXPECT_EQ(u32(0), 76u);
  EXPECT_EQ(u16(4), 18);
  // NLM_F_REQUEST | NLM_F_ROOT, a dump of the whole table.
  EXPECT_EQ(u16(6), 0x0101);
  EXPECT_EQ(u32(8), 0x01020304u);
  EXPECT_EQ(u32(12), 0u);
  // Family AF_INET (2), no prefix lengths, and extension mask 2, which asks for INET_DIAG_INFO.
  EXPECT_EQ(std::to_integer<int>(r[16]), 2);
  EXPECT_EQ(std::to_integer<int>(r[17]), 0);
  EXPECT_EQ(std::to_integer<int>(r[18]), 0);
  EXPECT_EQ(std::to_integer<int>(r[19]), 2);
  for (std::size_t i = 20; i < 68; ++i) EXPECT_EQ(std::to_integer<int>(r[i]), 0) << "socket id byte " << i;
  // 0xFFF sets one bit for each of the twelve states 0 to 11.
  EXPECT_EQ(u32(68), 0xFFFu);
  EXPECT_EQ(u32(72), 0u);
}

TEST(SockDiag, CountsStatesAndPortsAsTheDumpStreams) {
  SockCounters c;
  const std::vector<Bytes> dump{
      Cat({SocketMessage(5432, 0, Info(10)), SocketMessage(5432, 40000, Info(1)),
           // The attribute holding the state need not come first.
           SocketMessage(40000, 5432, Cat({Attribute(1, Bytes(16, std::byte{0})), Info(1)}))}),
      // Time-wait sockets come without INET_DIAG_INFO.
      Cat({SocketMessage(5432, 40001, {}), Done()}),
  };
  SockDiagParser parser(c, kSeq);
  // The first datagram has no done message, so the parser returns nothing yet.
  EXPECT_EQ(parser.Feed(dump[0]), std::nullopt) << "no end before the done message";
  EXPECT_EQ(parser.Feed(dump[1]), sockdiag::kDone);
  std::array<uint32_t, 11> states{};
  states[0] = 2;  // established
  states[5] = 1;  // time_wait
  states[9] = 1;  // listen
  EXPECT_EQ(c.states, states);
  // Port 5432 is the source of three sockets and the destination of one. Each socket adds both its
  // ports: 4 sockets times 2 gives 8.
  EXPECT_EQ(c.ports[5432], 4u);
  EXPECT_EQ(c.ports[40000], 2u);
  EXPECT_EQ(c.ports[40001], 1u);
  EXPECT_EQ(c.ports[0], 1u) << "the listener's unset peer port";
  EXPECT_EQ(std::accumulate(c.ports.begin(), c.ports.end(), 0u), 8u);
}

// Dumps the kernel never sends, and what they must end with: a clear code,
// or nothing yet (the real dump then times out), and counts only of whole
// socket messages.
TEST(SockDiag, BrokenDumpsEndClearlyWithoutCorruptingCounts) {
  const Bytes established = SocketMessage(80, 50000, Info(1));
  struct Case {
    const char* what;
    std::vector<Bytes> datagrams;
    std::optional<int> code;
    uint32_t established = 0;
    uint32_t timeWait = 0;
    uint32_t sockets = 0;  // messages whose ports were counted
  };
  Bytes overrunFirst = established;
  // The length's first byte set to 0xff makes the message claim more than the datagram holds.
  overrunFirst[0] = std::byte{0xff};  // claims 255 + ... bytes
  Bytes tail10 = Cat({established});
  // Ten zero bytes follow a whole message, too few for another header.
  tail10.resize(tail10.size() + 10);
  // A dump that ends with a done message is expected to return 0. An error message -16 gives 16007
  // and -1 gives 1007: minus the error, times 1000, plus 7. A positive 3 therefore gives -2993,
  // and INT32_MIN gives INT32_MAX.
  const std::vector<Case> cases{
      {"first message claims more than the datagram: datagram passed over", {overrunFirst, Done()}, 0},
      {"second message overruns: the rest of the datagram passed over",
       {Cat({established, Message(18, Bytes(80, std::byte{0}), kSeq, 4000)}), Done()},
       0, 1, 0, 1},
      {"message claims less than a header", {Cat({Message(18, {}, kSeq, 8), established}), Done()}, 0},
      {"datagram shorter than a header", {Bytes(15, std::byte{1}), Cat({established, Done()})}, 0, 1, 0, 1},
      {"empty datagram", {Bytes{}, Done()}, 0},
      {"trailing bytes shorter than a header", {tail10, Done()}, 0, 1, 0, 1},
      {"error in mid-dump", {Cat({established}), Cat({Error(-16)})}, 16007, 1, 0, 1},
      {"error of -1", {Cat({Error(-1)})}, 1007},
      {"error message too short for its code", {Cat({established, Error(-16, 35)})}, sockdiag::kShortError, 1, 0, 1},
      {"error code beyond any errno", {Cat({Error(INT32_MIN)})}, INT32_MAX},
      {"positive error code", {Cat({Error(3)})}, -2993},
      {"no done message", {Cat({established, established})}, std::nullopt, 2, 0, 2},
      {"socket message too short for its record",
       {Cat({established, Message(18, Bytes(20, std::byte{0}))}), Done()}, sockdiag::kShortSocketMessage, 1, 0, 1},
      {"replies to another request are skipped",
       {Cat({Done(kSeq + 1), SocketMessage(1, 2, Info(1), kSeq + 1), established}), Done()}, 0, 1, 0, 1},
      {"attribute longer than its message: time-wait",
       {Cat({SocketMessage(80, 1, Attribute(INET_DIAG_INFO, Bytes(4, std::byte{1}), 200)), Done()})}, 0, 0, 1, 1},
      {"attribute shorter than its header: time-wait",
       {Cat({SocketMessage(80, 1, Attribute(INET_DIAG_INFO, Bytes(4, std::byte{1}), 3)), Done()})}, 0, 0, 1, 1},
      {"state attribute without a state byte: time-wait",
       {Cat({SocketMessage(80, 1, Attribute(INET_DIAG_INFO, {})), Done()})}, 0, 0, 1, 1},
      {"state attribute cut by the end of its message",
       {Cat({SocketMessage(80, 1, Bytes{std::byte{8}, std::byte{0}, std::byte{2}}), Done()})}, 0, 0, 1, 1},
      {"state 0: ports counted, no state", {Cat({SocketMessage(80, 1, Info(0)), Done()})}, 0, 0, 0, 1},
      {"state 12: ports counted, no state", {Cat({SocketMessage(80, 1, Info(12)), Done()})}, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SockCounters counters;
    // Each case starts from zeroed counters.
    EXPECT_EQ(Feed(counters, c.datagrams), c.code) << c.what;
    EXPECT_EQ(counters.states[0], c.established) << c.what;
    EXPECT_EQ(counters.states[5], c.timeWait) << c.what;
    EXPECT_EQ(std::accumulate(counters.states.begin(), counters.states.end(), 0u), c.established + c.timeWait)
        << c.what;
    // Each counted socket adds two ports.
    EXPECT_EQ(std::accumulate(counters.ports.begin(), counters.ports.end(), 0u), 2 * c.sockets) << c.what;
  }
}

// Every cut of a good dump and random damage to it: never a read outside
// the buffer (AddressSanitizer watches), and never a count the whole dump
// does not have.
TEST(SockDiag, CutAndDamagedDumpsNeverCountMoreThanTheDumpHolds) {
  // Five sockets: a listener, two established, one without INFO and one in state 8, giving ten
  // port counts.
  const Bytes whole = Cat({SocketMessage(22, 0, Info(10)), SocketMessage(22, 50000, Info(1)),
                           SocketMessage(50000, 22, Cat({Attribute(1, Bytes(12, std::byte{0})), Info(1)})),
                           SocketMessage(22, 50001, {}), SocketMessage(443, 50002, Info(8)), Done()});
  SockCounters full;
  ASSERT_EQ(Feed(full, {whole}), sockdiag::kDone);

  auto noMore = [&](const SockCounters& c, const std::string& what) {
    for (std::size_t i = 0; i < c.states.size(); ++i) EXPECT_LE(c.states[i], full.states[i]) << what;
    for (uint16_t p : {0, 22, 443, 50000, 50001, 50002}) EXPECT_LE(c.ports[p], full.ports[p]) << what;
  };
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    SockCounters c;
    // Every prefix of the dump, from empty to one byte short, each as a single datagram.
    const std::optional<int> code = Feed(c, {Bytes(whole.begin(), whole.begin() + static_cast<long>(cut))});
    EXPECT_NE(code, std::optional<int>(sockdiag::kDone)) << "a dump cut at " << cut << " cannot be complete";
    noMore(c, "cut at " + std::to_string(cut));
  }
  // A fixed seed, so a failing round repeats the same way.
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = whole;
    // One to four random bytes are overwritten per round.
    for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
      damaged[random() % damaged.size()] = std::byte(random() & 0xff);
    }
    SockCounters c;
    // Damage may turn a socket into a foreign or an unknown message, never
    // into more sockets; it may move them between states and ports, so only
    // the totals are bounded.
    Feed(c, {damaged, Done()});
    // The whole dump holds five sockets and ten port counts.
    EXPECT_LE(std::accumulate(c.states.begin(), c.states.end(), 0u), 5u) << "round " << round;
    EXPECT_LE(std::accumulate(c.ports.begin(), c.ports.end(), 0u), 10u) << "round " << round;
  }
}

TEST(SockDiag, TopPortsFollowTheCountsAndDropATiedTail) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint16_t, uint32_t>> counts;
    int topN;
    std::vector<TopPort> top;
  };
  // Gives consecutive ports, starting at 1000, the listed counts.
  auto ports = [](std::initializer_list<uint32_t> counts, uint16_t first = 1000) {
    std::vector<std::pair<uint16_t, uint32_t>> v;
    for (uint32_t c : counts) v.emplace_back(first++, c);
    return v;
  };
  // Worked case: ports at 50, 40, 30, 20, 10 and seven at 5 would fill ten places with five of the
  // 5s. All of those are expected gone, which leaves five. Ports counted fewer than three times
  // never appear, and neither does port 0.
  const std::vector<Case> cases{
      {"nothing", {}, 10, {}},
      {"fewer than 3 never count", {{80, 2}, {443, 1}}, 10, {}},
      {"port 0 never counts", {{0, 50}, {80, 3}}, 10, {{80, 3}}},
      {"decreasing order", {{10, 3}, {20, 9}, {30, 5}}, 10, {{20, 9}, {30, 5}, {10, 3}}},
      {"no top list wanted", {{80, 9}}, 0, {}},
      {"tied tail of a full list dropped",
       ports({50, 40, 30, 20, 10, 5, 5, 5, 5, 5, 5, 5}),
       10,
       {{1000, 50}, {1001, 40}, {1002, 30}, {1003, 20}, {1004, 10}}},
      {"only the last place at the smallest count: all kept",
       ports({50, 40, 30, 20, 10, 9, 8, 7, 6, 5, 5, 5}),
       10,
       {{1000, 50}, {1001, 40}, {1002, 30}, {1003, 20}, {1004, 10}, {1005, 9}, {1006, 8}, {1007, 7}, {1008, 6},
        {1009, 5}}},
      {"all equal: the first ones kept, later ports first (a tie with the largest leads)",
       ports({4, 4, 4, 4}),
       3,
       {{1002, 4}, {1001, 4}, {1000, 4}}},
      {"ties below the largest keep the earlier port first",
       {{10, 9}, {20, 5}, {30, 5}, {40, 7}},
       10,
       {{10, 9}, {40, 7}, {20, 5}, {30, 5}}},
      {"a full list pushes its smallest out", ports({3, 4, 5, 6}), 3, {{1003, 6}, {1002, 5}, {1001, 4}}},
      {"two places tied at the tail of three", ports({9, 5, 5}), 3, {{1000, 9}}},
  };
  for (const Case& c : cases) {
    // One count for each possible 16-bit port.
    std::vector<uint32_t> counts(65536);
    for (auto [p, n] : c.counts) counts[p] = n;
    EXPECT_EQ(TopPorts(counts, c.topN), c.top) << c.what;
  }
}

// The kernel's own dump, with sockets this test holds open on loopback.
TEST(SockDiag, KernelDumpCountsLoopbackSockets) {
  // Bound to loopback with port 0, so the kernel picks the port, which getsockname reads back.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fds{listener};
  for (int i = 0; i < 3; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fds.push_back(c);
    // Each connect adds a client end and an accepted server end, both established.
    fds.push_back(::accept(listener, nullptr, nullptr));
  }
  SockCounters c;
  const int code = GetSockCounters(c);
  // Closed before the asserts, so a failing one leaves no sockets open.
  for (int fd : fds) ::close(fd);
  ASSERT_EQ(code, sockdiag::kDone);
  EXPECT_GE(c.states[9], 1u) << "listen";
  // Three client ends and three accepted ones; other sockets on the host may add more, hence the
  // lower bounds.
  EXPECT_GE(c.states[0], 6u) << "established";
  // The listener, three accepted ends and three peers name the port.
  EXPECT_EQ(c.ports[ntohs(addr.sin_port)], 7u);
  SockCounters wrong;
  // A ports array of the wrong size is refused with kBadArrays.
  wrong.ports.resize(100);
  EXPECT_EQ(GetSockCounters(wrong), sockdiag::kBadArrays);
}

}  // namespace
}  // namespace hb::collectors
