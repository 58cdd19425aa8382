/*
 * Tests the aggregator clients against in-process peers. UnixClient connects lazily on Write,
 * gives up a dead connection and reconnects once the socket file exists again, drops its
 * connection on Reset and refuses writes after Close. Concurrent writes on one connection must
 * arrive as whole blocks. NewClient picks UDP or Unix from the network name and address. Each test
 * runs one coroutine with RunToCompletion, using sockets in a TempDir or on loopback.
 */
#include "aggregator/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "helpers.hpp"
#include "runtime/task.hpp"

namespace hb::aggregator {
namespace {

using namespace aggrtest;
using namespace ::testing;
using ::testing::HasSubstr;
using stream = asio::local::stream_protocol;

// The span borrows s's storage, so s must outlive the write; at the call sites s is a temporary of
// the same full expression, which spans the co_await.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads from sock until n bytes came or the peer closed.
awaitable<std::string> ReadN(stream::socket& sock, std::size_t n) {
  std::string data(n, '\0');
  boost::system::error_code ec;
  // redirect_error keeps end of file from throwing; got counts the bytes actually read, so a peer
  // that closes early yields a shorter string, or "" when it sent nothing.
  const auto got = co_await asio::async_read(sock, asio::buffer(data), asio::redirect_error(use_awaitable, ec));
  data.resize(got);
  co_return data;
}

TEST(UnixClient, ConnectsOnFirstWriteAndAfterTheSocketIsRecreated) {
  TempDir dir;
  const auto path = dir.File("ipc.gob");
  RunToCompletion([](std::string path) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = UnixClient(path);
    EXPECT_EQ(c->Addr(), path);
    EXPECT_FALSE(c->IsPacketOriented());

    // Nobody listens yet.
    auto r = co_await c->Write(AsBytes("hello"));
    EXPECT_EQ(r.Count, 0u);
    EXPECT_EQ(r.Err.Text(), "UnixClient.Write: cannot connect");

    {
      stream::acceptor acceptor(ex, stream::endpoint(path));
      // The write succeeds before async_accept: the kernel completes the connection in the listen
      // backlog and buffers the bytes.
      r = co_await c->Write(AsBytes("hello"));
      EXPECT_FALSE(r.Err) << r.Err.Text();
      EXPECT_EQ(r.Count, 5u);
      auto conn = co_await acceptor.async_accept(use_awaitable);
      EXPECT_EQ(co_await ReadN(conn, 5), "hello");
      // The aggregator goes away: connection and socket file.
      conn.close();
      acceptor.close();
      ::unlink(path.c_str());
    }
    // The first write meets the dead connection, the next finds no socket.
    r = co_await c->Write(AsBytes("lost"));
    EXPECT_TRUE(r.Err);
    // The failed write has dropped the connection, so this one tries to connect again and finds no
    // socket file.
    r = co_await c->Write(AsBytes("lost"));
    EXPECT_EQ(r.Err.Text(), "UnixClient.Write: cannot connect");

    // It comes back: the next write gets through on a new connection.
    stream::acceptor acceptor(ex, stream::endpoint(path));
    r = co_await c->Write(AsBytes("again"));
    EXPECT_FALSE(r.Err) << r.Err.Text();
    auto conn = co_await acceptor.async_accept(use_awaitable);
    EXPECT_EQ(co_await ReadN(conn, 5), "again");

    // Close returns no error, after which Addr reads "<nil>" and Write reports "closed" instead of
    // reconnecting.
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(c->Addr(), "<nil>");
    r = co_await c->Write(AsBytes("x"));
    EXPECT_EQ(r.Err.Text(), "UnixClient.Write: closed");
    // The connection was closed with the client.
    EXPECT_EQ(co_await ReadN(conn, 1), "");
  }(path));
}

TEST(UnixClient, EmptyWriteOnlyConnectsAndResetDropsTheConnection) {
  TempDir dir;
  const auto path = dir.File("s");
  RunToCompletion([](std::string path) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    stream::acceptor acceptor(ex, stream::endpoint(path));
    auto c = UnixClient(path);
    // An empty span is a pure connect: no error, Count 0, and the acceptor below sees the
    // connection.
    auto r = co_await c->Write({});
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Count, 0u);
    auto first = co_await acceptor.async_accept(use_awaitable);

    c->Reset();
    // Reset closed the client's end, so the peer reads end of file; the next write then opens the
    // second connection.
    EXPECT_EQ(co_await ReadN(first, 1), "");  // dropped
    r = co_await c->Write(AsBytes("b"));
    EXPECT_FALSE(r.Err);
    auto second = co_await acceptor.async_accept(use_awaitable);
    EXPECT_EQ(co_await ReadN(second, 1), "b");
    c->Close();
  }(path));
}

// data is taken by value so its bytes stay in the coroutine frame for as long as the write lasts.
awaitable<void> WriteBlock(std::shared_ptr<Client> c, std::string data, int* done) {
  auto r = co_await c->Write(AsBytes(data));
  EXPECT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Count, data.size());
  ++*done;
}

TEST(UnixClient, ConcurrentWritesNeverInterleave) {
  TempDir dir;
  const auto path = dir.File("s");
  RunToCompletion([](std::string path) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    stream::acceptor acceptor(ex, stream::endpoint(path));
    std::shared_ptr<Client> c = UnixClient(path);
    // Far more than the socket buffers hold, so both writes have to wait.
    constexpr std::size_t kSize = 4 << 20;
    int done = 0;
    asio::co_spawn(ex, WriteBlock(c, std::string(kSize, 'a'), &done), ReportFailure);
    asio::co_spawn(ex, WriteBlock(c, std::string(kSize, 'b'), &done), ReportFailure);
    auto conn = co_await acceptor.async_accept(use_awaitable);
    // 4 << 20 is 4194304 bytes per block, 8388608 in all; either order is accepted, as long as
    // each block arrives whole.
    const auto all = co_await ReadN(conn, 2 * kSize);
    EXPECT_EQ(all.size(), 2 * kSize);
    const char first = all[0];
    EXPECT_EQ(all.find_first_not_of(first), kSize);
    // From offset kSize on, only the other letter may appear, so neither block was split by the
    // other.
    EXPECT_EQ(all.find_first_not_of(first == 'a' ? 'b' : 'a', kSize), std::string::npos);
    EXPECT_EQ(done, 2);
    c->Close();
  }(path));
}

TEST(UdpClient, SendsEachWriteAsOneDatagram) {
  RunToCompletion([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = LoopbackUdp(ex);
    // "auto" with a host:port address gives a packet-oriented, that is UDP, client.
    auto [c, err] = co_await NewClient("auto", UdpUri(server));
    EXPECT_FALSE(err);
    EXPECT_TRUE(c->IsPacketOriented());
    EXPECT_EQ(c->Addr(), UdpUri(server));

    auto r = co_await c->Write(AsBytes("one datagram"));
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Count, 12u);
    // The empty datagram still goes out and arrives below as a 0-byte read.
    r = co_await c->Write({});  // the probe: an empty datagram
    EXPECT_FALSE(r.Err);
    c->Reset();  // nothing to reset

    std::array<char, 100> buf;
    asio::ip::udp::endpoint from;
    auto n = co_await server.async_receive_from(asio::buffer(buf), from, use_awaitable);
    EXPECT_EQ(std::string(buf.data(), n), "one datagram");
    EXPECT_EQ(from.address().to_string(), "127.0.0.1");
    n = co_await server.async_receive_from(asio::buffer(buf), from, use_awaitable);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(c->Close());
  }());
}

awaitable<void> AddressesAndNetworks() {
  // Nothing listens on 8034; creating a UDP client does not need a peer.
  auto [c4, e4] = co_await NewClient("udp4", "127.0.0.1:8034");
  EXPECT_FALSE(e4);
  if (c4) {
    EXPECT_EQ(c4->Addr(), "127.0.0.1:8034");
  }

  auto [c1, e1] = co_await NewClient("auto", "127.0.0.1");
  EXPECT_EQ(c1, nullptr);
  EXPECT_EQ(e1.Text(), "address 127.0.0.1: missing port in address");

  auto [c2, e2] = co_await NewClient("udp", "::1:80");
  EXPECT_THAT(e2.Text(), HasSubstr("too many colons"));

  auto [c3, e3] = co_await NewClient("udp4", "[::1]:80");  // no IPv4 address for it
  EXPECT_TRUE(e3);

  // "auto" with a path gives a Unix stream client; nothing needs to exist at the path, because
  // connecting waits for the first write.
  auto [u, eu] = co_await NewClient("auto", "/run/x/ipc.gob");
  EXPECT_FALSE(eu);
  EXPECT_FALSE(u->IsPacketOriented());
  EXPECT_EQ(u->Addr(), "/run/x/ipc.gob");
  auto [u2, eu2] = co_await NewClient("unix", "relative.sock");
  EXPECT_FALSE(u2->IsPacketOriented());
}


TEST(UdpClient, AddressesAndNetworks) { RunToCompletion(AddressesAndNetworks()); }

TEST(UdpClient, IPv6Loopback) {
  RunToCompletion([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    asio::ip::udp::socket server(ex);
    server.open(asio::ip::udp::v6(), ec);
    // Binding to port 0 takes an ephemeral port; hosts without an IPv6 loopback skip the test with
    // a note rather than failing it.
    if (!ec) server.bind(asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0), ec);
    if (ec) {
      std::fprintf(stderr, "no IPv6 loopback here (%s); skipped\n", ec.message().c_str());
      co_return;
    }
    const auto uri = "[::1]:" + std::to_string(server.local_endpoint().port());
    auto [c, err] = co_await NewClient("udp6", uri);
    EXPECT_FALSE(err) << err.Text();
    if (!c) co_return;
    EXPECT_EQ(c->Addr(), uri);
    EXPECT_FALSE((co_await c->Write(AsBytes("v6"))).Err);
    std::array<char, 10> buf;
    auto n = co_await server.async_receive(asio::buffer(buf), use_awaitable);
    EXPECT_EQ(std::string(buf.data(), n), "v6");
  }());
}

TEST(NewClient, UnknownNetworkIsAProgrammingError) {
  try {
    // The logic_error escapes through RunToCompletion to the test itself, rather than coming back
    // as an error value.
    RunToCompletion(NewClient("tcp", "127.0.0.1:1"));
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unsupported network type: tcp");
  }
}

}  // namespace
}  // namespace hb::aggregator
