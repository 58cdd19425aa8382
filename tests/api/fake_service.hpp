// A stand-in for the service: records every request the client would send
// and answers with canned responses, without any network.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "common/gzip.hpp"

namespace hb::api::testing {

namespace asio = boost::asio;
using net::http::Request;
using net::http::Response;

inline constexpr const char* kToken = "tok-7f3a9c-SECRET";
inline constexpr const char* kBase = "http://api.test/base";

struct FakeService {
  std::vector<Request> requests;
  // Answered in order; once empty, every request gets a 200 without body.
  std::deque<net::http::Result> replies;

  void Reply(int code, std::string status, std::string body, std::int64_t contentLength = -2,
             std::vector<net::http::Header> headers = {}) {
    Response r;
    r.statusCode = code;
    r.status = std::move(status);
    r.proto = "HTTP/1.1";
    r.contentLength = contentLength == -2 ? static_cast<std::int64_t>(body.size()) : contentLength;
    r.body = std::move(body);
    for (const auto& h : headers) r.headers.Add(h.name, h.value);
    replies.push_back(net::http::Result{std::move(r), Error()});
  }
  void Json(std::string body) { Reply(200, "200 OK", std::move(body)); }
  void Fail(std::string why) { replies.push_back(net::http::Result{std::nullopt, Error(std::move(why))}); }
};

inline asio::awaitable<net::http::Result> fakeDo(FakeService* service, Request req) {
  service->requests.push_back(req);
  if (service->replies.empty()) {
    Response r;
    r.statusCode = 200;
    r.status = "200 OK";
    r.contentLength = 0;
    co_return net::http::Result{std::move(r), Error()};
  }
  net::http::Result res = std::move(service->replies.front());
  service->replies.pop_front();
  co_return res;
}

inline Doer FakeDoer(FakeService* service) {
  return [service](Request req) { return fakeDo(service, std::move(req)); };
}

// Runs one operation to completion.
template <class T>
T Await(asio::awaitable<T> op) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return fut.get();
}

inline std::string Gunzipped(const std::string& data) {
  auto [plain, err] = common::Gunzip(data, 1 << 24);
  if (err) return "<gunzip: " + err.Text() + ">";
  return plain;
}

// A fresh client talking to `service`, with its warnings collected.
struct Fixture {
  FakeService service;
  std::vector<std::string> warnings;
  std::shared_ptr<Client> client;

  Fixture() {
    BaseURI() = kBase;
    client = NewClient(kToken);
    client->SetDoer(FakeDoer(&service));
    client->SetLog([this](const std::string& line) { warnings.push_back(line); });
  }
  ~Fixture() { BaseURI() = std::string(kDefaultBaseURI); }

  const Request& last() const { return service.requests.back(); }
  // The body of the last request, decompressed when it was sent gzip'ed.
  std::string lastBody() const {
    const Request& r = last();
    return r.headers.Get("Content-Encoding") == "gzip" ? Gunzipped(r.body) : r.body;
  }
};

}  // namespace hb::api::testing
