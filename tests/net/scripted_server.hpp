// A loopback HTTP server for transport tests that answers with whatever raw
// bytes a test scripts, so broken and hostile responses can be produced.
// Runs on its own thread and event loop; plain TCP or TLS.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hb::testing {

class ScriptedServer {
 public:
  // Raw bytes to answer one request with. `close` ends the connection after
  // them; `hang` answers nothing and keeps the connection open.
  struct Reply {
    std::string bytes;
    bool close = false;
    bool hang = false;
  };
  using Script = std::function<Reply(const std::string& head, const std::string& body)>;

  // What happens once a request head has arrived, before its body is read:
  // a pause (a slow reader: the client's upload stalls once the socket
  // buffers are full), then either the body is read as usual or the
  // connection is closed with the body unread. A server with a head script
  // keeps small receive buffers, so that an upload stalls early.
  struct BeforeBody {
    std::chrono::milliseconds pause{0};
    bool close = false;
  };
  using HeadScript = std::function<BeforeBody(const std::string& head)>;

  explicit ScriptedServer(Script script, std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                          HeadScript onHead = nullptr)
      : script_(std::move(script)), onHead_(std::move(onHead)), tls_(std::move(tls)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    // Accepted connections inherit it.
    if (onHead_) acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(16 << 10));
    boost::asio::co_spawn(io_, acceptLoop(this), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedServer() {
    io_.stop();
    thread_.join();
  }

  unsigned short Port() const { return port_; }
  std::string Url(const std::string& path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Accepts() const { return accepts_; }
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

  // Plain HTTP/1.1 response text.
  static std::string Response(int code, const std::string& reason, const std::string& body,
                              const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  static boost::asio::awaitable<void> acceptLoop(ScriptedServer* self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ++self->accepts_;
      boost::asio::co_spawn(self->io_, serve(self, std::move(sock)), boost::asio::detached);
    }
  }

  template <class Stream>
  static boost::asio::awaitable<void> exchange(ScriptedServer* self, Stream& s) {
    std::string buf;
    for (;;) {
      size_t headEnd;
      while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
        buf.append(chunk, n);
      }
      std::string head = buf.substr(0, headEnd + 4);
      if (self->onHead_) {
        const BeforeBody next = self->onHead_(head);
        if (next.pause.count() > 0) {
          boost::asio::steady_timer t(s.get_executor(), next.pause);
          co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        if (next.close) co_return;
      }
      size_t length = 0;
      std::string lowerHead = head;
      for (char& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto p = lowerHead.find("\r\ncontent-length:"); p != std::string::npos) {
        length = std::stoul(head.substr(p + 17));
      }
      while (buf.size() < headEnd + 4 + length) {
        char chunk[4096];
        auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
        buf.append(chunk, n);
      }
      std::string body = buf.substr(headEnd + 4, length);
      buf.erase(0, headEnd + 4 + length);
      {
        std::lock_guard lock(self->mu_);
        self->heads_.push_back(head);
        self->bodies_.push_back(body);
      }
      Reply r = self->script_(head, body);
      if (r.hang) {
        boost::asio::steady_timer t(s.get_executor(), std::chrono::hours(1));
        co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return;
      }
      auto [ec, n] = co_await boost::asio::async_write(s, boost::asio::buffer(r.bytes), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec || r.close) co_return;
    }
  }

  static boost::asio::awaitable<void> serve(ScriptedServer* self, tcp::socket sock) {
    if (!self->tls_) {
      co_await exchange(self, sock);
      boost::system::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    boost::asio::ssl::stream<tcp::socket> s(std::move(sock), *self->tls_);
    auto [ec] = co_await s.async_handshake(boost::asio::ssl::stream_base::server, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    co_await exchange(self, s);
    boost::system::error_code ignored;
    s.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }

  Script script_;
  HeadScript onHead_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<int> accepts_{0};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

}  // namespace hb::testing
