// Transports to the aggregator: UDP datagrams or a Unix stream socket, behind
// one small interface. Both are asynchronous on the calling task's event
// loop: a slow aggregator makes the writing task wait, never the loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "runtime/queue.hpp"

namespace hb::aggregator {

namespace asio = boost::asio;

struct WriteResult {
  std::size_t Count = 0;  // bytes written
  Error Err;
};

class Client {
 public:
  virtual ~Client() = default;
  // The destination as text.
  virtual std::string Addr() const = 0;
  virtual Error Close() = 0;
  // Datagrams (each Write is one message) rather than a byte stream.
  virtual bool IsPacketOriented() const = 0;
  // Forgets the connection, if any, so that the next Write starts anew.
  virtual void Reset() = 0;
  // Sends the bytes; they must stay alive until the returned task completes.
  virtual asio::awaitable<WriteResult> Write(std::span<const uint8_t> data) = 0;
};

// A datagram client: an unconnected socket bound to an ephemeral port on all
// local addresses, sending each Write as one datagram to the aggregator.
class udpclient final : public Client {
 public:
  udpclient(asio::ip::udp::socket conn, asio::ip::udp::endpoint dst)
      : conn_(std::move(conn)), dst_(std::move(dst)) {}

  // "host:port", the IPv6 host in brackets.
  std::string Addr() const override;
  Error Close() override;
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  // One datagram, also when data is empty.
  asio::awaitable<WriteResult> Write(std::span<const uint8_t> data) override;

 private:
  asio::ip::udp::socket conn_;
  asio::ip::udp::endpoint dst_;
};

// A Unix stream-socket client: connects on the first Write and after every
// failed write or Reset, so an aggregator that restarted (its socket file
// re-created) is reached again on the next write.
//
// Writes are serialised among the tasks using the client (frames never
// interleave on the stream). Close and Reset act at once: a write in progress
// on the dropped connection fails. The client belongs to one event loop.
class unixclient final : public Client {
 public:
  explicit unixclient(std::string path);

  // The socket path, or "<nil>" after Close.
  std::string Addr() const override;
  // Closes the connection and forgets the path; never fails.
  Error Close() override;
  bool IsPacketOriented() const override { return false; }
  void Reset() override;
  // Connects first when there is no connection ("UnixClient.Write: cannot
  // connect"; "UnixClient.Write: closed" after Close). A failed write, or one
  // that wrote nothing of a non-empty buffer, drops the connection. An empty
  // write only connects.
  asio::awaitable<WriteResult> Write(std::span<const uint8_t> data) override;

 private:
  using Socket = asio::local::stream_protocol::socket;

  // mux: one Write at a time; a value in the queue means held.
  Queue<int> mux_{1};
  std::optional<std::string> dst_;  // the socket path
  std::shared_ptr<Socket> conn_;
};

// Opens the datagram socket for the network ("udp", "udp4" or "udp6") on port
// 0 of all local addresses and resolves address ("host:port"). The name is
// resolved off the loop. Either failure is returned.
asio::awaitable<std::pair<std::shared_ptr<udpclient>, Error>> UDPClient(std::string network,
                                                                        std::string address);

// Records the socket path; connects nothing yet.
std::shared_ptr<unixclient> UnixClient(std::string path);

// Network "auto" (an address beginning with "/" is "unix", anything else
// "udp"), "udp", "udp4", "udp6" or "unix". Any other network is a programming
// error: std::logic_error "unsupported network type: <network>".
asio::awaitable<std::pair<std::shared_ptr<Client>, Error>> NewClient(std::string network,
                                                                     std::string address);

}  // namespace hb::aggregator
