// SOCKS version 5 client (RFC 1928) with user name and password
// authentication (RFC 1929).
#pragma once

#include <optional>
#include <string>

#include "net/dialer.hpp"

namespace hb::net {

// SOCKS5 credentials.
struct Auth {
  std::string User;
  std::string Password;
};

// Reaches destinations through a SOCKS5 proxy at `addr`, which it connects to
// through `forward` over `network` ("tcp").
class socks5 : public Dialer {
 public:
  socks5(std::string network, std::string addr, const std::optional<Auth>& auth, DialerPtr forward);

  // Returns the connection to the proxy, which then carries the stream to
  // `address`. Failures close that connection.
  asio::awaitable<DialResult> Dial(std::string network, std::string address) override;

  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& Network() const { return network_; }
  const std::string& Addr() const { return addr_; }
  const DialerPtr& Forward() const { return forward_; }

 private:
  asio::awaitable<Error> connect(asio::ip::tcp::socket& conn, const std::string& target);

  std::string user_;
  std::string password_;
  std::string network_;
  std::string addr_;
  DialerPtr forward_;
};

// A SOCKS5 dialer for the proxy at `addr` ("host:port").
DialerPtr NewSOCKS5(std::string network, std::string addr, const std::optional<Auth>& auth,
                    DialerPtr forward);

}  // namespace hb::net
