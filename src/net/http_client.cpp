// The HTTP client: one exchange on the transport under an overall time-out,
// with redirects handed to a policy instead of being followed.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/exception_trace.hpp"
#include "log/log.hpp"
#include "net/http.hpp"
#include "net/text.hpp"

namespace hb::net::http {

namespace asio = boost::asio;

namespace {

// Go-style operation name of a method: "GET" → "Get".
std::string opName(std::string_view method) {
  std::string op(method);
  // The first character is kept as given and the rest are lowercased: "DELETE" becomes "Delete".
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// The URL is shown with its password masked: these texts end up in logs.
Error wrap(const Request& req, const std::string& url, const Error& err) {
  return Error(opName(req.method) + " \"" + RedactURL(url) + "\": " + err.Text(), err.Errno());
}

std::string pathAndQuery(const std::string& url) {
  // Everything after the authority: the scheme ends at "://", the authority
  // at the next "/" or "?".
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t start = url.find_first_of("/?", from);
  return start == std::string::npos ? std::string() : url.substr(start);
}

// Shared by Do and the spawned exchange: wake serves both as the time-out timer and as the signal
// that done has been set.
struct Pending {
  explicit Pending(asio::any_io_executor ex) : wake(ex) {}
  asio::steady_timer wake;
  bool done = false;
  Result result;
  std::exception_ptr failure;
};

asio::awaitable<void> roundTripInto(std::shared_ptr<Transport> transport, Request req,
                                    std::shared_ptr<CancelHandle> cancel, std::shared_ptr<Pending> pending) {
  // Runs detached; its result and any exception reach Do only through pending.
  pending->result = co_await transport->RoundTrip(std::move(req), std::move(cancel));
}

void finish(std::shared_ptr<Pending> pending, std::exception_ptr e) {
  pending->failure = e;
  // done is set before the timer is cancelled, so Do's wait, woken with operation_aborted, finds
  // it true.
  pending->done = true;
  pending->wake.cancel();
}

asio::awaitable<void> waitUntilDone(Pending& pending) {
  while (!pending.done) {
    // The timer is re-armed never to expire; only finish's cancel ends the wait, and the loop
    // re-checks done after every wake.
    pending.wake.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await pending.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

Client::Client(std::shared_ptr<Transport> transport, std::chrono::milliseconds timeout, RedirectPolicy checkRedirect)
    : transport_(std::move(transport)), timeout_(timeout), checkRedirect_(std::move(checkRedirect)) {}

asio::awaitable<Result> Client::Do(Request req) {
  auto ex = co_await asio::this_coro::executor;
  // The default is read on each call, so a transport installed later by SetDefaultTransport
  // applies to clients made earlier.
  std::shared_ptr<Transport> transport = transport_ ? transport_ : DefaultTransport();
  const std::string url = req.url;
  auto cancel = std::make_shared<CancelHandle>();
  auto pending = std::make_shared<Pending>(ex);
  pending->wake.expires_after(timeout_);
  // The spawned exchange takes a copy; req stays here for the method used in error texts.
  Request sent = req;
  asio::co_spawn(ex, roundTripInto(transport, std::move(sent), cancel, pending),
                 [pending](std::exception_ptr e) { finish(pending, e); });

  // finish may already have run by now, in which case there is nothing to wait for.
  if (!pending->done) {
    auto [ec] = co_await pending->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  // The timer ran out while done was still false, so the time-out fired.
  if (!pending->done) {
    const std::string uri = pathAndQuery(url);
    log::Warnf("Cancelling request with uri %q", uri);
    const auto started = std::chrono::steady_clock::now();
    cancel->Cancel();
    // Do returns only after the cancelled exchange has finished, so no exchange outlives its call,
    // and the second log line can give the time that cancelling took.
    co_await waitUntilDone(*pending);
    log::Warnf("Request with uri %q successfully cancelled after %v", uri,
               std::chrono::steady_clock::now() - started);
    co_return Result{std::nullopt,
                     wrap(req, url, Error("context deadline exceeded (Client.Timeout exceeded while awaiting headers)"))};
  }
  // An exception thrown by RoundTrip is rethrown in the caller's coroutine.
  if (pending->failure) std::rethrow_exception(pending->failure);

  Result result = std::move(pending->result);
  if (result.err) co_return Result{std::nullopt, wrap(req, url, result.err)};
  // A redirect without a Location header, or one received with no policy set, is returned as an
  // ordinary response.
  if (result.response && isRedirect(result.response->statusCode) && checkRedirect_) {
    const std::string location = result.response->headers.Get("Location");
    if (!location.empty()) {
      if (Error err = checkRedirect_(req, *result.response)) {
        // The policy's error names the Location URL and is returned beside the response, which is
        // kept.
        result.err = wrap(req, location, err);
      }
    }
  }
  co_return result;
}

}  // namespace hb::net::http
