// Shared pieces of the aggregator tests: temporary directories, samples,
// in-process receivers on loopback and Unix sockets, and captured log lines.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aggregator/wire.hpp"
#include "log/log.hpp"
#include "runtime/queue.hpp"
#include "support/captured_log.hpp"
#include "runtime/signal.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/sample.hpp"

namespace hb::aggregator::aggrtest {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Short paths: the tests put Unix sockets in them.
struct TempDir : hb::testing::TempDir {
  TempDir() : hb::testing::TempDir("hb-aggr") {}
};

// A sample of n metrics named "<prefix>.m<i>" with values i + 0.5, type "g".
inline Sample MakeSample(uint64_t host, Ts ts, int n, const std::string& prefix = "os.test.metric") {
  Sample s;
  s.Host = host;
  s.Timestamp = ts;
  for (int i = 0; i < n; ++i) s.Add(Specimen{prefix + ".m" + std::to_string(i), i + 0.5, kGaugeType});
  return s;
}

// Completion handler for helper tasks: a failure is a test failure, not a
// silent end.
inline void ReportFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    if (ex.code() == asio::error::operation_aborted) return;
    std::fprintf(stderr, "helper task failed: %s\n", ex.what());
    std::abort();
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "helper task failed: %s\n", ex.what());
    std::abort();
  }
}

// The next value of q, or nullopt when nothing came within the limit (a
// safety net against a hanging test, not a measurement).
template <class T>
awaitable<std::optional<T>> ReceiveWithin(Queue<T> q, std::chrono::nanoseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (q.Receive() || timer.async_wait(use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

// One frame as a receiver saw it.
struct Frame {
  std::size_t length = 0;
  std::vector<Observation> obs;
};

// An in-process aggregator on a Unix socket: accepts connections and puts
// every frame it reads on frames (a malformed frame as a frame of length 0,
// ending that connection). Connections are read only once `reading` is
// closed, so a test can play a stalled aggregator.
class FakeAggregator {
 public:
  FakeAggregator(const asio::any_io_executor& ex, std::string path, Queue<Frame> frames,
                 Signal reading = OpenedSignal())
      : s_(std::make_shared<State>(ex, std::move(path), std::move(frames), std::move(reading))) {
    asio::co_spawn(ex, AcceptLoop(s_), ReportFailure);
  }
  ~FakeAggregator() { Stop(); }

  // Goes away: listening socket, connections and the socket file.
  void Stop() {
    if (s_->stopped) return;
    s_->stopped = true;
    boost::system::error_code ignored;
    s_->acceptor.close(ignored);
    for (auto& c : s_->conns) c->close(ignored);
    ::unlink(s_->path.c_str());
  }

  std::size_t Connections() const { return s_->conns.size(); }
  uint64_t BytesRead() const { return s_->bytesRead; }

  static Signal OpenedSignal() {
    Signal s;
    s.Close();
    return s;
  }

 private:
  using stream = asio::local::stream_protocol;
  struct State {
    State(const asio::any_io_executor& ex, std::string p, Queue<Frame> f, Signal r)
        : acceptor(ex, stream::endpoint(p)), path(std::move(p)), frames(std::move(f)), reading(std::move(r)) {}
    stream::acceptor acceptor;
    std::string path;
    Queue<Frame> frames;
    Signal reading;
    std::vector<std::shared_ptr<stream::socket>> conns;
    uint64_t bytesRead = 0;
    bool stopped = false;
  };

  static awaitable<void> AcceptLoop(std::shared_ptr<State> s) {
    for (;;) {
      boost::system::error_code ec;
      auto sock = co_await s->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      auto conn = std::make_shared<stream::socket>(std::move(sock));
      s->conns.push_back(conn);
      asio::co_spawn(s->acceptor.get_executor(), ReadLoop(s, conn), ReportFailure);
    }
  }

  static awaitable<void> ReadLoop(std::shared_ptr<State> s, std::shared_ptr<stream::socket> sock) {
    co_await s->reading.Wait();
    std::vector<uint8_t> pending;
    std::vector<uint8_t> chunk(65536);
    for (;;) {
      boost::system::error_code ec;
      const auto n = co_await sock->async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      s->bytesRead += n;
      pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      std::size_t pos = 0;
      for (;;) {
        Frame f;
        auto r = decodeFrame(std::span<const uint8_t>(pending).subspan(pos), f.obs, kMaxStreamFrame);
        if (r.err) {
          Frame bad;  // not a braced temporary: g++ 12 would move it bitwise
          co_await s->frames.Send(std::move(bad));
          co_return;
        }
        if (r.length == 0) break;
        f.length = r.length;
        pos += r.length;
        co_await s->frames.Send(std::move(f));
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
    }
  }

  std::shared_ptr<State> s_;
};

// Puts every datagram received on datagrams until the socket is closed.
inline awaitable<void> ReadDatagrams(asio::ip::udp::socket* sock, Queue<std::string> datagrams) {
  std::vector<char> buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const auto n = co_await sock->async_receive_from(asio::buffer(buf), from, asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    co_await datagrams.Send(std::string(buf.data(), n));
  }
}

// A UDP socket on an ephemeral loopback port with a large receive buffer.
inline asio::ip::udp::socket LoopbackUdp(const asio::any_io_executor& ex) {
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  return s;
}

inline std::string UdpUri(const asio::ip::udp::socket& s) {
  return "127.0.0.1:" + std::to_string(s.local_endpoint().port());
}

using hb::testing::CapturedLog;

}  // namespace hb::aggregator::aggrtest
