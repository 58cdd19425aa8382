// hb-sink: a local stand-in for the aggregator. Listens where the aggregator
// would (a Unix stream socket, a UDP address or both), decodes binary frames
// and text lines, and prints one line per metric. Garbage is reported on
// standard error and the sink keeps serving.
//
//   hb-sink [--unix PATH] [--udp HOST:PORT] [--json] [--match REGEX]
//           [--count N] [--timeout SECONDS]
//
// Output, one metric a line: "<ts> <host> <name> <value> <type>", or with
// --json {"ts":..,"host":..,"name":..,"value":..,"type":".."} (a value that is
// not a finite number is written as the text "NaN", "+Inf" or "-Inf"). Text
// lines carry no time stamp: they get the time of receipt. A "t" value is in
// nanoseconds in both protocols.
//
// --match keeps only names in which the RE2 regular expression matches
// (anywhere; anchor it with ^ and $ for whole names). --count ends the sink
// after N printed metrics (status 0), --timeout after the time (status 0, or 1
// when --count was given and not reached). SIGINT and SIGTERM end it with
// status 0. The socket file is removed on the way out.
//
// Once listening, the sink writes "hb-sink: listening on unix PATH" and
// "hb-sink: listening on udp HOST:PORT" (the port actually bound, useful with
// port 0) to standard error.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "aggregator/wire.hpp"
#include "cli/args.hpp"

namespace {

namespace asio = boost::asio;
namespace agg = hb::aggregator;
using asio::use_awaitable;

struct Options {
  std::string unixPath;
  std::string udpAddr;
  bool json = false;
  std::string match;
  uint64_t count = 0;  // 0: no limit
  double timeout = 0;  // seconds; 0: none
};

const char kUsage[] =
    "usage: hb-sink [--unix PATH] [--udp HOST:PORT] [--json] [--match REGEX] [--count N] [--timeout SECONDS]\n"
    "  --unix PATH         listen on a Unix stream socket (binary frames)\n"
    "  --udp HOST:PORT     listen for UDP datagrams (binary frames or text lines)\n"
    "  --json              print JSON lines instead of text lines\n"
    "  --match REGEX       print only metrics whose name the RE2 expression matches\n"
    "  --count N           exit after printing N metrics\n"
    "  --timeout SECONDS   exit after this time (status 1 if --count was not reached)\n"
    "At least one of --unix and --udp is required.\n";

[[noreturn]] void usageError(const std::string& why) { hb::tools::UsageError("hb-sink", kUsage, why); }

Options parseOptions(int argc, char** argv) {
  Options o;
  hb::tools::Args args(argc, argv, "hb-sink", kUsage);
  while (args.Next()) {
    const std::string& arg = args.Name();
    if (arg == "--unix") {
      o.unixPath = args.Value();
    } else if (arg == "--udp") {
      o.udpAddr = args.Value();
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--match") {
      o.match = args.Value();
    } else if (arg == "--count") {
      o.count = args.Count();
    } else if (arg == "--timeout") {
      o.timeout = args.Seconds();
    } else {
      usageError("unknown option " + arg);
    }
  }
  if (o.unixPath.empty() && o.udpAddr.empty()) usageError("give --unix, --udp or both");
  return o;
}

// What the listeners share.
struct Sink {
  Options opts;
  std::unique_ptr<re2::RE2> re;
  asio::io_context* io = nullptr;
  uint64_t printed = 0;
  int status = 0;
  std::string out;  // lines of one batch, written at once
};

void finish(Sink& sink, int status) {
  sink.status = status;
  sink.io->stop();
}

void print(Sink& sink, const std::vector<hb::Observation>& obs) {
  sink.out.clear();
  bool done = false;
  for (const auto& o : obs) {
    if (sink.re && !re2::RE2::PartialMatch(o.Name, *sink.re)) continue;
    if (sink.opts.json) {
      nlohmann::json j;
      j["ts"] = o.Timestamp.value;
      j["host"] = o.Host;
      j["name"] = o.Name;
      if (std::isfinite(o.Value)) {
        j["value"] = o.Value;
      } else {
        j["value"] = agg::formatValue(o.Value);
      }
      j["type"] = std::string(1, static_cast<char>(o.Type));
      sink.out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      sink.out += std::to_string(o.Timestamp.value);
      sink.out += ' ';
      sink.out += std::to_string(o.Host);
      sink.out += ' ';
      sink.out += o.Name;
      sink.out += ' ';
      agg::appendValue(sink.out, o.Value);
      sink.out += ' ';
      sink.out.push_back(static_cast<char>(o.Type));
    }
    sink.out += '\n';
    if (sink.opts.count != 0 && ++sink.printed >= sink.opts.count) {
      done = true;
      break;
    }
  }
  std::fwrite(sink.out.data(), 1, sink.out.size(), stdout);
  std::fflush(stdout);
  if (done) finish(sink, 0);
}

void complain(const std::string& what) { std::fprintf(stderr, "hb-sink: %s\n", what.c_str()); }

// One connection to the Unix socket: frames back to back. A malformed frame
// leaves no way to find the next one, so the connection is dropped; the
// sender connects again when its next write fails.
asio::awaitable<void> serveStream(asio::local::stream_protocol::socket sock, uint64_t id, Sink* sink) {
  std::vector<uint8_t> pending;
  std::vector<uint8_t> chunk(65536);
  std::vector<hb::Observation> obs;
  uint64_t offset = 0;  // stream offset of pending[0]
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await sock.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (!pending.empty()) {
        complain("unix connection " + std::to_string(id) + ": stream ended inside a frame (" +
                 std::to_string(pending.size()) + " bytes left at offset " + std::to_string(offset) + ")");
      }
      if (ec != asio::error::eof) complain("unix connection " + std::to_string(id) + ": " + ec.message());
      co_return;
    }
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    obs.clear();
    auto r = agg::decodeFrames(pending, obs, agg::kMaxStreamFrame);
    print(*sink, obs);
    if (r.err) {
      complain("unix connection " + std::to_string(id) + ": bad frame at offset " +
               std::to_string(offset + r.consumed) + ": " + r.err.Text() + "; dropping the connection");
      co_return;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(r.consumed));
    offset += r.consumed;
  }
}

asio::awaitable<void> acceptLoop(asio::local::stream_protocol::acceptor* acceptor, Sink* sink) {
  for (uint64_t id = 1;; ++id) {
    auto sock = co_await acceptor->async_accept(use_awaitable);
    asio::co_spawn(acceptor->get_executor(), serveStream(std::move(sock), id, sink), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        complain(std::string("connection failed: ") + ex.what());
      }
    });
  }
}

void handleDatagram(std::span<const uint8_t> data, const std::string& from, Sink& sink) {
  if (data.empty()) return;  // the sender's probe
  std::vector<hb::Observation> obs;
  // A frame's length field is at most 508 here, so it starts with a byte
  // below 0x20; text lines start with a digit or a letter.
  if (data[0] < 0x20) {
    auto r = agg::decodeFrames(data, obs);
    print(sink, obs);
    if (r.err) {
      complain("datagram from " + from + ": bad frame at byte " + std::to_string(r.consumed) + ": " + r.err.Text());
    } else if (r.consumed < data.size()) {
      complain("datagram from " + from + ": truncated frame at byte " + std::to_string(r.consumed) + " of " +
               std::to_string(data.size()));
    }
    if (data.size() > agg::kMaxDatagram) {
      complain("datagram from " + from + " of " + std::to_string(data.size()) + " bytes exceeds " +
               std::to_string(agg::kMaxDatagram));
    }
    return;
  }
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto r = agg::decodeTextLines(text, hb::Ts::Now(), obs);
  print(sink, obs);
  for (const auto& err : r.errors) complain("datagram from " + from + ": " + err.Text());
  if (!agg::textDatagramWithinBound(text)) {
    complain("datagram from " + from + " holds more than " + std::to_string(agg::kMaxDatagram) +
             " bytes before its last line");
  }
}

asio::awaitable<void> udpLoop(asio::ip::udp::socket* sock, Sink* sink) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n =
        co_await sock->async_receive_from(asio::buffer(buf), from, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      complain("udp: " + ec.message());
      continue;
    }
    std::ostringstream who;
    who << from;
    handleDatagram(std::span<const uint8_t>(buf.data(), n), who.str(), *sink);
  }
}

void reportFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    complain(std::string("listener failed: ") + ex.what());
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

}  // namespace

int main(int argc, char** argv) {
  Sink sink;
  sink.opts = parseOptions(argc, argv);
  if (!sink.opts.match.empty()) {
    sink.re = std::make_unique<re2::RE2>(sink.opts.match, re2::RE2::Quiet);
    if (!sink.re->ok()) usageError("bad --match expression: " + sink.re->error());
  }

  asio::io_context io(1);
  sink.io = &io;
  // Before anything is announced: a stop signal must find the handler.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&sink](const boost::system::error_code& ec, int) {
    if (!ec) finish(sink, 0);
  });
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  struct stat ours {};  // identity of the socket file we created
  if (!sink.opts.unixPath.empty()) {
    const auto& path = sink.opts.unixPath;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        complain(path + " exists and is not a socket");
        return 2;
      }
      asio::local::stream_protocol::socket probe(io);
      boost::system::error_code ec;
      probe.connect(asio::local::stream_protocol::endpoint(path), ec);
      if (!ec) {
        complain(path + " is in use by a running listener");
        return 2;
      }
      ::unlink(path.c_str());  // left behind by a listener that died
    }
    std::error_code fsErr;
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, fsErr);
    try {
      acceptor.emplace(io, asio::local::stream_protocol::endpoint(path));
    } catch (const std::exception& e) {
      complain("cannot listen on " + path + ": " + e.what());
      return 2;
    }
    ::lstat(path.c_str(), &ours);
    complain("listening on unix " + path);
  }

  std::optional<asio::ip::udp::socket> udp;
  if (!sink.opts.udpAddr.empty()) {
    std::string host, port;
    if (!splitHostPort(sink.opts.udpAddr, host, port)) usageError("bad --udp address " + sink.opts.udpAddr);
    try {
      asio::ip::udp::resolver resolver(io);
      auto ep = resolver.resolve(host, port, asio::ip::udp::resolver::passive)->endpoint();
      udp.emplace(io, ep);
      // Bursts of datagrams should wait in the socket, not be dropped.
      boost::system::error_code ignored;
      udp->set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
      const auto local = udp->local_endpoint();
      const auto a = local.address();
      complain("listening on udp " + (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
               std::to_string(local.port()));
    } catch (const std::exception& e) {
      complain("cannot listen on udp " + sink.opts.udpAddr + ": " + e.what());
      if (acceptor) ::unlink(sink.opts.unixPath.c_str());
      return 2;
    }
  }

  if (acceptor) asio::co_spawn(io, acceptLoop(&*acceptor, &sink), reportFailure);
  if (udp) asio::co_spawn(io, udpLoop(&*udp, &sink), reportFailure);

  asio::steady_timer deadline(io);
  if (sink.opts.timeout > 0) {
    deadline.expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(sink.opts.timeout)));
    deadline.async_wait([&sink](const boost::system::error_code& ec) {
      if (ec) return;
      if (sink.opts.count != 0) {
        complain("timed out with " + std::to_string(sink.printed) + " of " + std::to_string(sink.opts.count) +
                 " metrics");
        finish(sink, 1);
      } else {
        finish(sink, 0);
      }
    });
  }

  io.run();

  if (acceptor) {
    // Remove the file only if it is still ours, not a successor's.
    struct stat st {};
    if (::lstat(sink.opts.unixPath.c_str(), &st) == 0 && st.st_ino == ours.st_ino && st.st_dev == ours.st_dev) {
      ::unlink(sink.opts.unixPath.c_str());
    }
  }
  std::fflush(stdout);
  return sink.status;
}
