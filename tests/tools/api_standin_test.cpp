// hb-api-standin as a program: started as a child process and spoken to with
// a small hand-written HTTP/1.1 client over plain TCP and TLS.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/gzip.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

using hb::testing::ChildProcess;
using hb::testing::TempDir;

// A running hb-api-standin.
class Standin {
 public:
  // HB_API_STANDIN_PATH, defined by the build, names the program. ChildProcess runs it with args
  // and captures its standard output.
  explicit Standin(const std::vector<std::string>& args) : child_(HB_API_STANDIN_PATH, args) {}

  // The next line of standard output without its newline, "" at the end.
  std::string Line() {
    auto line = child_.StdoutLine();
    // Only one trailing newline is removed, and a last line without one is returned whole.
    if (line.ends_with('\n')) line.pop_back();
    return line;
  }

  // Reads the "listening" line; returns the port.
  uint16_t Listening(const std::string& scheme) {
    const auto line = Line();
    const std::string prefix = "listening " + scheme + "://127.0.0.1:";
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }

  // Request lines, up to the end of the output.
  std::vector<json> Requests() {
    std::vector<json> v;
    // The first empty line ends the list, so callers read it only once the output is finished, for
    // example after Wait.
    for (auto line = Line(); !line.empty(); line = Line()) v.push_back(json::parse(line));
    return v;
  }

  // Everything it printed so far.
  const std::string& Seen() const { return child_.Stdout(); }
  void Signal(int sig) { child_.Signal(sig); }
  int Wait() { return child_.Wait(); }

 private:
  ChildProcess child_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One HTTP/1.1 connection on which requests go one after the other.
template <class Stream>
class Conn {
 public:
  explicit Conn(Stream& s) : s_(s) {}

  // Sends one request, then reads the head up to its blank line and a body of exactly
  // Content-Length bytes. Bytes read beyond that stay in buf_ for the next exchange on the same
  // connection.
  Reply Exchange(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                 const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    // Content-Length is sent only for a non-empty body, so an empty POST goes out without one.
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    asio::write(s_, asio::buffer(req));

    // read_until may pull body bytes past the head into buf_. They are used below instead of being
    // read again.
    const auto headLen = asio::read_until(s_, asio::dynamic_buffer(buf_), "\r\n\r\n");
    const std::string head = buf_.substr(0, headLen);
    buf_.erase(0, headLen);
    Reply r;
    // Offset 9 follows "HTTP/1.1 ", so "HTTP/1.1 503 ..." gives 503.
    r.status = std::stoi(head.substr(9, 3));
    // Walks each header line between the status line and the final CRLF. Names are lower-cased,
    // and a repeated name keeps its last value.
    for (auto pos = head.find("\r\n") + 2; pos < headLen - 2;) {
      const auto end = head.find("\r\n", pos);
      const auto line = head.substr(pos, end - pos);
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      pos = end + 2;
    }
    // A HEAD reply has no body whatever its Content-Length. Any other reply needs the header:
    // operator[] inserts "" when it is missing, and stoul on "" throws.
    const std::size_t length = method == "HEAD" ? 0 : std::stoul(r.headers["content-length"]);
    if (buf_.size() < length) {
      // Reads only the bytes that the head read left missing.
      asio::read(s_, asio::dynamic_buffer(buf_), asio::transfer_exactly(length - buf_.size()));
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

 private:
  // The stream is held by reference, so it must outlive the Conn.
  Stream& s_;
  std::string buf_;
};

tcp::endpoint Local(uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// A failure is reported as a test failure, but whatever output came back is still returned.
std::string Gzip(const std::string& text) {
  auto [out, err] = hb::common::Gzip(text);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

std::string Gunzip(const std::string& data) {
  auto [out, err] = hb::common::Gunzip(data, 1 << 20);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// --count 2 makes the child exit 0 after two requests, both sent on one kept-alive socket. Each
// printed line gives the headers as sent with the bearer token redacted, the body decoded from
// gzip to JSON, body_bytes as the size on the wire, and the status.
TEST(HbApiStandin, ServesConfigOnOneConnectionAndPrintsDecodedRequests) {
  TempDir dir;
  const json config = {{"interval", "10"}, {"note", "x<y"}};
  std::ofstream(dir.File("config.json")) << config.dump();
  Standin standin({"--token", "t0ken-secret", "--config", dir.File("config.json"), "--count", "2", "--timeout", "60"});
  const auto port = standin.Listening("http");

  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(Local(port));
  Conn conn(sock);
  const auto getBody = Gzip("{}");
  const auto got = conn.Exchange("GET", "/v2/hosts/7/agents/hb-os-metrics/config",
                                 {"Authorization: Bearer t0ken-secret", "Content-Type: application/json",
                                  "Content-Encoding: gzip", "Accept-Encoding: gzip", "User-Agent: test/1"},
                                 getBody);
  EXPECT_EQ(got.status, 200);
  // The GET asked for gzip, so the config comes back compressed. The PUT did not ask, so its reply
  // is plain.
  EXPECT_EQ(got.headers.at("content-encoding"), "gzip");
  EXPECT_EQ(json::parse(Gunzip(got.body)), config);

  // The same connection again: kept alive.
  const json report = {{"data", {{"a", "<&>"}}}, {"n", {1, 2.5}}};
  const auto putBody = Gzip(report.dump());
  const auto put = conn.Exchange("PUT", "/v2/hosts/7/agents/hb-os-metrics/config/current?version=1",
                                 {"Authorization: Bearer t0ken-secret", "Content-Encoding: gzip"}, putBody);
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.headers.count("content-encoding"), 0u);
  EXPECT_EQ(put.body, "{}");
  // Waiting first ensures that Requests reads to the true end of the output.
  EXPECT_EQ(standin.Wait(), 0);

  const auto lines = standin.Requests();
  ASSERT_EQ(lines.size(), 2u);
  // The printed headers hold those the client sent, apart from Host.
  EXPECT_EQ(lines[0], json::parse(R"({"method":"GET","path":"/v2/hosts/7/agents/hb-os-metrics/config","query":"",
      "headers":{"Content-Type":"application/json","Content-Encoding":"gzip","Accept-Encoding":"gzip",
                 "User-Agent":"test/1","Authorization":"Bearer <redacted>"},
      "auth_ok":true,"body":{},"body_bytes":)" + std::to_string(getBody.size()) + R"(,"status":200})"));
  EXPECT_EQ(lines[1]["query"], "version=1");
  EXPECT_EQ(lines[1]["body"], report);
  EXPECT_EQ(lines[1]["body_bytes"], putBody.size());
  EXPECT_EQ(standin.Seen().find("t0ken-secret"), std::string::npos) << "the token must never be printed";
}

// One connection carries every case, and each reply is matched with the one line printed for it.
// --status-for forces 503 on a path whatever its query. --fail path=2 fails the first two requests
// to that path. --no-gzip keeps replies uncompressed even when gzip is accepted.
TEST(HbApiStandin, AnswersByRouteTokenAndStatusOverride) {
  Standin standin({"--token", "tok", "--status-for", "/v2/hosts/7/agents/a/checkin=503", "--fail",
                   "/v2/hosts/8/variables=2", "--no-gzip", "--timeout", "60"});
  const auto port = standin.Listening("http");
  const std::string good = "Authorization: Bearer tok";
  const std::string notFound = R"({"error":"not found"})";
  const std::string checkin =
      R"({"pid":1,"version":"1.8.433","started":1,"sha":"abc","ts":2,"tasks":[{"name":"a","status":"OK","event":"","ts":1}]})";
  const std::string event = R"({"start":1,"uuid":"u1","host":7,"type":"Agent Startup","level":"info"})";
  const struct {
    std::string method, target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string answer;  // "*": not checked
  } cases[] = {
      {"GET", "/v2/hosts/7/agents/a/config", {"Authorization: Bearer wrong"}, "", 401, "*"},
      {"GET", "/v2/hosts/7/agents/a/config", {}, "", 401, "*"},
      {"GET", "/v2/hosts/7/agents/a/config", {good, "Accept-Encoding: gzip"}, "", 200, "{}"},
      {"POST", "/v2/hosts/7/agents/a/checkin", {good}, "{}", 503, "{}"},
      {"POST", "/v2/hosts/7/agents/a/checkin?x=1", {good}, "", 503, "{}"},
      {"POST", "/v2/hosts/7/agents/b/checkin", {good}, checkin, 200, ""},
      // What the service would refuse: no agent status, a task without its
      // state.
      {"POST", "/v2/hosts/7/agents/b/checkin", {good}, "", 400, R"({"error":"agent status: not an object"})"},
      {"POST", "/v2/hosts/7/agents/b/checkin", {good},
       R"({"pid":1,"version":"1","started":1,"sha":"","ts":2,"tasks":[{"name":"a","event":"","ts":1}]})", 400,
       R"({"error":"agent status: task without status"})"},
      {"POST", "/v2/events", {good, "Content-Encoding: gzip"}, Gzip(event), 200, ""},
      {"POST", "/v2/events", {good, "Content-Encoding: gzip"}, Gzip(R"({"type":"x"})"), 400,
       R"({"error":"event: no uuid"})"},
      {"POST", "/v2/events", {good, "Content-Encoding: gzip"}, "not gzip", 400, "*"},
      {"PUT", "/v2/hosts/7/variables", {good}, R"({"k":"v"})", 200, ""},
      {"PUT", "/v2/hosts/7/variables", {good}, R"({"k":1})", 400, R"({"error":"variables: value of k is not a text"})"},
      // --fail: the first two requests of the path fail, the third passes.
      {"PUT", "/v2/hosts/8/variables", {good}, R"({"k":"v"})", 503, "{}"},
      {"PUT", "/v2/hosts/8/variables?x=1", {good}, R"({"k":"v"})", 503, "{}"},
      {"PUT", "/v2/hosts/8/variables", {good}, R"({"k":"v"})", 200, ""},
      {"PUT", "/v2/hosts/7/tags", {good}, "{}", 200, ""},
      {"PUT", "/v2/hosts/abc/tags", {good}, "{}", 404, notFound},
      {"POST", "/v2/hosts/7/agents/a/profiles/cpu", {good}, R"("AAEC")", 200, ""},
      {"HEAD", "/v2/ping?auth=1", {good}, "", 200, ""},
      {"GET", "/v2/ping", {good}, "", 404, notFound},
      {"DELETE", "/v2/hosts/7", {good}, "", 404, notFound},
      {"GET", "/hosts/7/agents/a/config", {good}, "", 404, notFound},
  };
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(Local(port));
  Conn conn(sock);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    const auto r = conn.Exchange(tc.method, tc.target, tc.headers, tc.body);
    EXPECT_EQ(r.status, tc.status);
    if (tc.answer != "*") {
      EXPECT_EQ(r.body, tc.answer);
    }
    EXPECT_EQ(r.headers.count("content-encoding"), 0u);
    const auto line = json::parse(standin.Line());
    EXPECT_EQ(line["status"], tc.status);
    // Every case with headers puts Authorization first, so auth_ok must be true exactly when that
    // header carries the right token.
    EXPECT_EQ(line["auth_ok"], !tc.headers.empty() && tc.headers[0] == good);
    // body_bytes counts the bytes as sent, compressed for the gzip cases.
    EXPECT_EQ(line["body_bytes"], tc.body.size());
  }
  // Without --count the child runs until signalled and then exits 0.
  standin.Signal(SIGTERM);
  EXPECT_EQ(standin.Wait(), 0);
}

TEST(HbApiStandin, ServesHttpsWithASelfSignedCertificateAClientCanTrust) {
  TempDir dir;
  const auto ca = dir.File("ca.pem");
  Standin standin({"--self-signed", "--write-ca", ca, "--timeout", "60"});
  const auto port = standin.Listening("https");
  const struct {
    const char* name;
    bool trusted;
  } cases[] = {{"localhost", true}, {"127.0.0.1", true}, {"example.com", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(ca);
    ctx.set_verify_mode(ssl::verify_peer);
    ssl::stream<tcp::socket> stream(io, ctx);
    stream.set_verify_callback(ssl::host_name_verification(tc.name));
    // Server name indication carries only DNS names, so none is sent for the IP literal.
    if (std::string(tc.name) != "127.0.0.1") SSL_set_tlsext_host_name(stream.native_handle(), tc.name);
    stream.next_layer().connect(Local(port));
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    if (!tc.trusted) {
      // The untrusted name fails during the handshake with a verification error, and no request is
      // sent.
      EXPECT_NE(ec.message().find("certificate verify failed"), std::string::npos) << ec.message();
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    Conn conn(stream);
    // No --token was given, and any bearer token gets 200.
    EXPECT_EQ(conn.Exchange("HEAD", "/v2/ping", {"Authorization: Bearer any"}).status, 200);
    EXPECT_EQ(json::parse(standin.Line())["path"], "/v2/ping");
  }
  // SIGINT ends it with exit 0, as SIGTERM does.
  standin.Signal(SIGINT);
  EXPECT_EQ(standin.Wait(), 0);
}

// Three runs. The first, with --hang and --count 1, reads one request and exits 0 without
// answering, printing a null status, and the client then sees end of file. The second times out
// after 0.1 s with its count unmet and exits 1. The third is given a status of 99 and exits with
// code 2.
TEST(HbApiStandin, HangsWithoutAnsweringAndEndsByCountOrTimeout) {
  {
    Standin standin({"--hang", "--count", "1", "--timeout", "60"});
    const auto port = standin.Listening("http");
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(Local(port));
    asio::write(sock, asio::buffer(std::string("GET /v2/x HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer b\r\n\r\n")));
    EXPECT_EQ(standin.Wait(), 0);  // after the one request, unanswered
    const auto lines = standin.Requests();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0]["status"].is_null());
    char c;
    boost::system::error_code ec;
    EXPECT_EQ(sock.read_some(asio::buffer(&c, 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
  }
  {
    Standin standin({"--count", "3", "--timeout", "0.1"});
    standin.Listening("http");
    EXPECT_EQ(standin.Wait(), 1) << "the count was not reached";
  }
  {
    Standin standin({"--status-for", "/v2/x=99"});
    EXPECT_EQ(standin.Wait(), 2);
  }
}

}  // namespace
