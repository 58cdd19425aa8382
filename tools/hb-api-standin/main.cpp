// hb-api-standin: a local stand-in for the monitoring service's HTTPS API, for
// trying the agent by hand and for end-to-end tests. It answers the requests
// the agent makes and prints each request it receives as one JSON line.
//
//   hb-api-standin [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE |
//                  --self-signed [--write-ca FILE]] [--token TOKEN]
//                  [--config FILE] [--status-for PATH=CODE]... [--fail PATH=N]...
//                  [--hang] [--no-gzip] [--count N] [--timeout SECONDS]
//
// Once listening it prints "listening http://HOST:PORT" (or https) on standard
// output, with the port actually bound (useful with the default port 0). Then
// one line per request:
//
//   {"method":"PUT","path":"/v2/hosts/7/agents/a/config/current","query":"version=1",
//    "headers":{"Content-Type":..,"Authorization":"Bearer <redacted>",..},
//    "auth_ok":true,"body":<JSON value | text | null>,"body_bytes":31,"status":200}
//
// "body" is the request body after gzip decoding: the JSON value it holds,
// else the text itself, null when empty; "body_bytes" counts the bytes as they
// came over the wire. A body that cannot be decoded gives "body":null, a
// "body_error" text and status 400. With --hang requests are read and printed
// with "status":null but never answered.
//
// Routes (all under /v2, after any prefix of the base URI's own): GET hosts/<id>/agents/<name>/config (the --config
// object, default {}), PUT .../config/current ({}), POST .../checkin,
// POST .../profiles/<name>, POST events, PUT hosts/<id>/variables,
// PUT hosts/<id>/tags, HEAD ping (all 200 with an empty body); anything else
// is 404 {"error":"not found"}. Every request needs "Authorization: Bearer
// ..." (with --token exactly that token), else 401. --status-for answers one
// path (without its query) with the given status and the body {}; --fail
// answers the first N requests of a path with 503 and the body {}, the later
// ones as usual.
//
// Like the service, the stand-in refuses with 400 {"error":...} a check-in
// that is no agent status (an object with numbers "pid", "started", "ts",
// texts "version", "sha" and a "tasks" list of objects with texts "name",
// "status", "event" and a number "ts"), an event without its texts "uuid",
// "type", "level" and numbers "host", "start", and host variables that are
// not an object of texts.
//
// Responses are gzip-compressed when the request accepts gzip and the body is
// not empty, unless --no-gzip. --count ends the program after N requests
// (status 0), --timeout after the time (status 0, or 1 when --count was given
// and not reached). SIGINT and SIGTERM end it with status 0.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "common/gzip.hpp"
#include "common/text.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using Json = nlohmann::ordered_json;

// Largest request body accepted, on the wire and after decompression.
constexpr std::size_t kMaxBody = 64 << 20;

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string tlsCert;
  std::string tlsKey;
  bool selfSigned = false;
  std::string writeCa;
  std::optional<std::string> token;
  std::string configFile;
  std::map<std::string, unsigned, std::less<>> statusFor;
  std::map<std::string, uint64_t, std::less<>> failFirst;
  bool hang = false;
  bool noGzip = false;
  uint64_t count = 0;  // 0: no limit
  double timeout = 0;  // seconds; 0: none
};

const char kUsage[] =
    "usage: hb-api-standin [options]\n"
    "  --listen HOST:PORT      address to listen on (default 127.0.0.1:0, a free port)\n"
    "  --tls-cert FILE         serve HTTPS with this certificate chain (PEM) ...\n"
    "  --tls-key FILE          ... and this private key (PEM)\n"
    "  --self-signed           serve HTTPS with a generated certificate for localhost and 127.0.0.1\n"
    "  --write-ca FILE         with --self-signed: write that certificate (PEM) to FILE\n"
    "  --token TOKEN           require \"Authorization: Bearer TOKEN\" (default: any bearer token)\n"
    "  --config FILE           JSON object returned by GET .../agents/<name>/config (default {})\n"
    "  --status-for PATH=CODE  answer PATH (without query) with CODE and {} (repeatable)\n"
    "  --fail PATH=N           answer the first N requests of PATH with 503 and {} (repeatable)\n"
    "  --hang                  read requests but never answer them\n"
    "  --no-gzip               never compress responses\n"
    "  --count N               exit after N requests\n"
    "  --timeout SECONDS       exit after this time (status 1 if --count was not reached)\n";

[[noreturn]] void usageError(const std::string& why) { hb::tools::UsageError("hb-api-standin", kUsage, why); }

void complain(const std::string& what) { std::fprintf(stderr, "hb-api-standin: %s\n", what.c_str()); }

Options parseOptions(int argc, char** argv) {
  Options o;
  hb::tools::Args args(argc, argv, "hb-api-standin", kUsage);
  while (args.Next()) {
    const std::string& arg = args.Name();
    if (arg == "--listen") {
      o.listen = args.Value();
    } else if (arg == "--tls-cert") {
      o.tlsCert = args.Value();
    } else if (arg == "--tls-key") {
      o.tlsKey = args.Value();
    } else if (arg == "--self-signed") {
      o.selfSigned = true;
    } else if (arg == "--write-ca") {
      o.writeCa = args.Value();
    } else if (arg == "--token") {
      o.token = args.Value();
    } else if (arg == "--config") {
      o.configFile = args.Value();
    } else if (arg == "--status-for") {
      const auto v = args.Value();
      const auto eq = v.rfind('=');
      unsigned code = 0;
      if (eq == std::string::npos || eq == 0 || !hb::tools::Args::ParseNumber(v.substr(eq + 1), code) || code < 100 ||
          code > 599) {
        usageError("bad --status-for " + v + " (want PATH=CODE, CODE from 100 to 599)");
      }
      o.statusFor[v.substr(0, eq)] = code;
    } else if (arg == "--fail") {
      const auto v = args.Value();
      const auto eq = v.rfind('=');
      uint64_t n = 0;
      if (eq == std::string::npos || eq == 0 || !hb::tools::Args::ParseNumber(v.substr(eq + 1), n)) {
        usageError("bad --fail " + v + " (want PATH=N)");
      }
      o.failFirst[v.substr(0, eq)] = n;
    } else if (arg == "--hang") {
      o.hang = true;
    } else if (arg == "--no-gzip") {
      o.noGzip = true;
    } else if (arg == "--count") {
      o.count = args.Count();
    } else if (arg == "--timeout") {
      o.timeout = args.Seconds();
    } else {
      usageError("unknown option " + arg);
    }
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) usageError("--tls-cert and --tls-key go together");
  if (o.selfSigned && !o.tlsCert.empty()) usageError("--self-signed excludes --tls-cert");
  if (!o.writeCa.empty() && !o.selfSigned) usageError("--write-ca needs --self-signed");
  return o;
}

// ---- TLS ----

struct OpensslError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T>
T* check(T* p, const char* what) {
  if (p == nullptr) throw OpensslError(what);
  return p;
}
void check(int ok, const char* what) {
  if (ok <= 0) throw OpensslError(what);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

struct CertAndKey {
  std::string certPem;
  std::string keyPem;
};

// A fresh P-256 key and a self-signed certificate for localhost, 127.0.0.1
// and ::1, valid for a month. It is its own CA, so a client can trust it as
// a root.
CertAndKey makeSelfSigned() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(check(EVP_EC_gen("P-256"), "EC key generation"),
                                                          EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(check(X509_new(), "X509_new"), X509_free);
  check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");
  uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial), "RAND_bytes");
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1), "serial number");
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(cert.get(), key.get()), "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0),
        "subject name");
  check(X509_set_issuer_name(cert.get(), name), "issuer name");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = check(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), "certificate extension");
    const int ok = X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    check(ok, "X509_add_ext");
  }
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

  CertAndKey out;
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(check(BIO_new(BIO_s_mem()), "BIO_new"), BIO_free);
  check(PEM_write_bio_X509(certBio.get(), cert.get()), "PEM_write_bio_X509");
  out.certPem = bioText(certBio.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(check(BIO_new(BIO_s_mem()), "BIO_new"), BIO_free);
  check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PrivateKey");
  out.keyPem = bioText(keyBio.get());
  return out;
}

// Written under a temporary name and renamed, so that whoever waits for the
// file never reads half of it.
void writeFileAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    f.flush();
    if (!f) throw std::runtime_error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error("cannot rename " + tmp + " to " + path);
  }
}

std::unique_ptr<ssl::context> makeTlsContext(const Options& o) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  if (o.selfSigned) {
    const auto pem = makeSelfSigned();
    ctx->use_certificate_chain(asio::buffer(pem.certPem));
    ctx->use_private_key(asio::buffer(pem.keyPem), ssl::context::pem);
    if (!o.writeCa.empty()) writeFileAtomically(o.writeCa, pem.certPem);
  } else {
    ctx->use_certificate_chain_file(o.tlsCert);
    ctx->use_private_key_file(o.tlsKey, ssl::context::pem);
  }
  return ctx;
}

// ---- requests ----

struct Server {
  Options opts;
  std::string configBody = "{}";
  std::unique_ptr<ssl::context> tls;  // null: plain HTTP
  asio::io_context* io = nullptr;
  uint64_t requests = 0;
  std::map<std::string, uint64_t, std::less<>> failed;  // --fail answers given, by path
  int status = 0;
};

void finish(Server& srv, int status) {
  srv.status = status;
  srv.io->stop();
}

void countRequest(Server& srv) {
  if (srv.opts.count != 0 && ++srv.requests >= srv.opts.count) finish(srv, 0);
}

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// HTTP's optional white space around list items and parameters.
std::string_view trim(std::string_view s) { return hb::text::Trim(s, " \t"); }

// Whether an Accept-Encoding value admits gzip (and does not rule it out
// with q=0).
bool acceptsGzip(std::string_view value) {
  hb::text::Pieces items(value, ',');
  for (std::string_view piece; items.Next(piece);) {
    const std::string_view item = trim(piece);
    const auto semi = item.find(';');
    if (!iequals(trim(item.substr(0, semi)), "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = trim(item.substr(semi + 1));
    if (params.starts_with("q=") || params.starts_with("Q=")) {
      double q = 1;
      const auto qs = std::string(trim(params.substr(2)));
      if (hb::tools::Args::ParseNumber(qs, q) && q <= 0) return false;
    }
    return true;
  }
  return false;
}

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  if (path.starts_with('/')) path.remove_prefix(1);
  hb::text::Pieces pieces(path, '/');
  for (std::string_view seg; pieces.Next(seg);) segs.push_back(seg);
  return segs;
}

bool isId(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct Answer {
  http::status status = http::status::ok;
  std::string body;  // JSON text or empty
};

// Why the service would refuse the body of a request it routes; "" when it
// accepts it.
std::string badCheckin(const Json& b) {
  if (!b.is_object()) return "agent status: not an object";
  for (const char* key : {"pid", "started", "ts"}) {
    if (!b.contains(key) || !b[key].is_number_integer()) return std::string("agent status: no number ") + key;
  }
  if (!b.contains("version") || !b["version"].is_string()) return "agent status: no version";
  if (!b.contains("sha") || !b["sha"].is_string()) return "agent status: no sha";
  if (!b.contains("tasks") || !b["tasks"].is_array()) return "agent status: no tasks list";
  for (const auto& t : b["tasks"]) {
    if (!t.is_object()) return "agent status: task is not an object";
    for (const char* key : {"name", "status", "event"}) {
      if (!t.contains(key) || !t[key].is_string()) return std::string("agent status: task without ") + key;
    }
    if (!t.contains("ts") || !t["ts"].is_number_integer()) return "agent status: task without ts";
  }
  return "";
}

std::string badEvent(const Json& b) {
  if (!b.is_object()) return "event: not an object";
  for (const char* key : {"uuid", "type", "level"}) {
    if (!b.contains(key) || !b[key].is_string() || b[key].get<std::string>().empty()) {
      return std::string("event: no ") + key;
    }
  }
  for (const char* key : {"host", "start"}) {
    if (!b.contains(key) || !b[key].is_number_integer()) return std::string("event: no number ") + key;
  }
  return "";
}

std::string badVariables(const Json& b) {
  if (!b.is_object()) return "variables: not an object";
  for (const auto& [name, value] : b.items()) {
    if (!value.is_string()) return "variables: value of " + name + " is not a text";
  }
  return "";
}

Answer refuse(const std::string& why) { return {http::status::bad_request, Json{{"error", why}}.dump()}; }

Answer route(http::verb method, std::string_view path, const Json& body, const Server& srv) {
  auto segs = splitPath(path);
  const Answer notFound{http::status::not_found, R"({"error":"not found"})"};
  // The API's base URI may carry a path of its own ("/api/v2/..."): routes
  // start after the first "v2" segment.
  const auto v2 = std::find(segs.begin(), segs.end(), "v2");
  if (v2 == segs.end()) return notFound;
  segs.erase(segs.begin(), v2 + 1);
  // hosts/<id>/agents/<name>/...
  const bool agent = segs.size() >= 5 && segs[0] == "hosts" && isId(segs[1]) && segs[2] == "agents" &&
                     !segs[3].empty();
  const bool host = segs.size() == 3 && segs[0] == "hosts" && isId(segs[1]);
  using http::verb;
  if (method == verb::get && agent && segs.size() == 5 && segs[4] == "config") {
    return {http::status::ok, srv.configBody};
  }
  if (method == verb::put && agent && segs.size() == 6 && segs[4] == "config" && segs[5] == "current") {
    return {http::status::ok, "{}"};
  }
  if (method == verb::post && agent && segs.size() == 5 && segs[4] == "checkin") {
    if (auto why = badCheckin(body); !why.empty()) return refuse(why);
    return {};
  }
  if (method == verb::post && agent && segs.size() == 6 && segs[4] == "profiles" && !segs[5].empty()) return {};
  if (method == verb::post && segs.size() == 1 && segs[0] == "events") {
    if (auto why = badEvent(body); !why.empty()) return refuse(why);
    return {};
  }
  if (method == verb::put && host && segs[2] == "variables") {
    if (auto why = badVariables(body); !why.empty()) return refuse(why);
    return {};
  }
  if (method == verb::put && host && segs[2] == "tags") return {};
  if (method == verb::head && segs.size() == 1 && segs[0] == "ping") return {};
  return notFound;
}

// Headers shown in the request line; the token itself never is.
const char* const kShownHeaders[] = {"Content-Type", "Content-Encoding", "Accept",  "Accept-Encoding",
                                     "User-Agent",   "Cache-Control",    "Pragma", "Authorization"};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Decoded {
  std::string body;
  std::optional<std::string> error;
};

Decoded decodeBody(const Request& req) {
  Decoded d;
  const auto encoding = trim(req[http::field::content_encoding]);
  if (encoding.empty() || iequals(encoding, "identity")) {
    d.body = req.body();
  } else if (iequals(encoding, "gzip")) {
    auto [plain, err] = hb::common::Gunzip(req.body(), kMaxBody);
    if (err) {
      d.error = "request body: " + err.Text();
    } else {
      d.body = std::move(plain);
    }
  } else {
    d.error = "request body: unsupported Content-Encoding " + std::string(encoding);
  }
  return d;
}

bool authorized(const Request& req, const Options& o) {
  const auto it = req.find(http::field::authorization);
  if (it == req.end()) return false;
  const std::string_view value = it->value();
  if (o.token) return value == "Bearer " + *o.token;
  return value.starts_with("Bearer ") && value.size() > 7;
}

// The request's line on standard output; `status` empty when unanswered.
void printRequest(const Request& req, const Decoded& body, bool authOk, std::optional<unsigned> status) {
  const std::string_view target = req.target();
  const auto q = target.find('?');
  Json line;
  line["method"] = std::string(req.method_string());
  line["path"] = std::string(target.substr(0, q));
  line["query"] = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  Json headers = Json::object();
  for (const char* name : kShownHeaders) {
    const auto it = req.find(name);
    if (it == req.end()) continue;
    const std::string_view value = it->value();
    if (iequals(name, "Authorization")) {
      headers[name] = value.starts_with("Bearer ") ? "Bearer <redacted>" : "<redacted>";
    } else {
      headers[name] = std::string(value);
    }
  }
  line["headers"] = std::move(headers);
  line["auth_ok"] = authOk;
  if (body.error || body.body.empty()) {
    line["body"] = nullptr;
  } else {
    auto parsed = Json::parse(body.body, nullptr, false);
    if (parsed.is_discarded()) {
      line["body"] = body.body;
    } else {
      line["body"] = std::move(parsed);
    }
  }
  if (body.error) line["body_error"] = *body.error;
  line["body_bytes"] = req.body().size();
  if (status) {
    line["status"] = *status;
  } else {
    line["status"] = nullptr;
  }
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Response answer(const Request& req, Server& srv) {
  const auto decoded = decodeBody(req);
  const bool authOk = authorized(req, srv.opts);
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));

  Answer a;
  if (!authOk) {
    a = {http::status::unauthorized, R"({"error":"missing or wrong bearer token"})"};
  } else if (decoded.error) {
    a = {http::status::bad_request, Json{{"error", *decoded.error}}.dump()};
  } else if (auto it = srv.opts.statusFor.find(path); it != srv.opts.statusFor.end()) {
    a = {static_cast<http::status>(it->second), "{}"};
  } else if (auto f = srv.opts.failFirst.find(path); f != srv.opts.failFirst.end() && srv.failed[f->first] < f->second) {
    ++srv.failed[f->first];
    a = {http::status::service_unavailable, "{}"};
  } else {
    const auto body = decoded.body.empty() ? Json() : Json::parse(decoded.body, nullptr, false);
    a = route(req.method(), path, body, srv);
  }
  printRequest(req, decoded, authOk, static_cast<unsigned>(a.status));

  Response res{a.status, req.version()};
  res.set(http::field::server, "hb-api-standin");
  if (a.status == http::status::unauthorized) res.set(http::field::www_authenticate, "Bearer");
  if (req.method() != http::verb::head && !a.body.empty()) {
    res.set(http::field::content_type, "application/json");
    if (!srv.opts.noGzip && acceptsGzip(req[http::field::accept_encoding])) {
      auto [zipped, err] = hb::common::Gzip(a.body);
      if (!err) {
        a.body = std::move(zipped);
        res.set(http::field::content_encoding, "gzip");
      }
    }
    res.body() = std::move(a.body);
  }
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

bool quietEnd(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout;
}

// Requests one after the other on one connection, until it closes.
template <class Stream>
asio::awaitable<void> serveRequests(Stream* stream, Server* srv, std::string peer) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    boost::system::error_code ec;
    co_await http::async_read(*stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (!quietEnd(ec)) complain(peer + ": reading a request: " + ec.message());
      co_return;
    }
    const Request& req = parser.get();
    if (srv->opts.hang) {
      printRequest(req, decodeBody(req), authorized(req, srv->opts), std::nullopt);
      countRequest(*srv);
      continue;
    }
    Response res = answer(req, *srv);
    co_await http::async_write(*stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (!quietEnd(ec)) complain(peer + ": writing a response: " + ec.message());
      co_return;
    }
    countRequest(*srv);
    if (!res.keep_alive()) co_return;
  }
}

asio::awaitable<void> servePlain(tcp::socket sock, Server* srv, std::string peer) {
  beast::tcp_stream stream(std::move(sock));
  co_await serveRequests(&stream, srv, peer);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serveTls(tcp::socket sock, Server* srv, std::string peer) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *srv->tls);
  boost::system::error_code ec;
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    if (!quietEnd(ec)) complain(peer + ": TLS handshake: " + ec.message());
    co_return;
  }
  beast::get_lowest_layer(stream).expires_never();
  co_await serveRequests(&stream, srv, peer);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
}

void reportFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    complain(std::string("failed: ") + ex.what());
  }
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

asio::awaitable<void> acceptLoop(tcp::acceptor* acceptor, Server* srv) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      complain("accept: " + ec.message());
      continue;
    }
    boost::system::error_code peerErr;
    const auto remote = sock.remote_endpoint(peerErr);
    std::string peer = peerErr ? std::string("connection") : endpointText(remote);
    if (srv->tls) {
      asio::co_spawn(acceptor->get_executor(), serveTls(std::move(sock), srv, std::move(peer)), reportFailure);
    } else {
      asio::co_spawn(acceptor->get_executor(), servePlain(std::move(sock), srv, std::move(peer)), reportFailure);
    }
  }
}

// Splits "host:port"; the IPv6 host may stand in brackets.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

std::string loadConfig(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << f.rdbuf();
  auto j = Json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw std::runtime_error(path + " does not hold a JSON object");
  return j.dump();
}

}  // namespace

int main(int argc, char** argv) {
  Server srv;
  srv.opts = parseOptions(argc, argv);
  try {
    if (!srv.opts.configFile.empty()) srv.configBody = loadConfig(srv.opts.configFile);
    if (srv.opts.selfSigned || !srv.opts.tlsCert.empty()) srv.tls = makeTlsContext(srv.opts);
  } catch (const std::exception& e) {
    complain(e.what());
    return 2;
  }

  asio::io_context io(1);
  srv.io = &io;
  // Before anything is announced: a stop signal must find the handler.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&srv](const boost::system::error_code& ec, int) {
    if (!ec) finish(srv, 0);
  });
  std::signal(SIGPIPE, SIG_IGN);

  tcp::acceptor acceptor(io);
  try {
    std::string host, port;
    if (!splitHostPort(srv.opts.listen, host, port)) usageError("bad --listen address " + srv.opts.listen);
    tcp::resolver resolver(io);
    const auto ep = resolver.resolve(host, port, tcp::resolver::passive)->endpoint();
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  } catch (const std::exception& e) {
    complain("cannot listen on " + srv.opts.listen + ": " + e.what());
    return 2;
  }
  const std::string announce =
      std::string("listening ") + (srv.tls ? "https://" : "http://") + endpointText(acceptor.local_endpoint()) + "\n";
  std::fputs(announce.c_str(), stdout);
  std::fflush(stdout);

  asio::co_spawn(io, acceptLoop(&acceptor, &srv), reportFailure);

  asio::steady_timer deadline(io);
  if (srv.opts.timeout > 0) {
    deadline.expires_after(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(srv.opts.timeout)));
    deadline.async_wait([&srv](const boost::system::error_code& ec) {
      if (ec) return;
      if (srv.opts.count != 0) {
        complain("timed out after " + std::to_string(srv.requests) + " of " + std::to_string(srv.opts.count) +
                 " requests");
        finish(srv, 1);
      } else {
        finish(srv, 0);
      }
    });
  }

  io.run();
  std::fflush(stdout);
  return srv.status;
}
