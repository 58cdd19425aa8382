// The aggregator sender, last stage of the sample pipeline: reads the
// outgoing sample queue until it is closed and drained and delivers every
// sample to the local aggregator, as text lines over UDP, as binary frames
// over UDP (paced over each second) or as binary frames over a Unix stream
// socket.
//
// A slow aggregator makes the sender wait in its socket write; the sample
// queue then fills and its producers wait, while the rest of the loop runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "aggregator/uri_chooser.hpp"
#include "log/log.hpp"
#include "runtime/queue.hpp"
#include "telemetry/sample.hpp"

namespace hb::aggregator {

namespace asio = boost::asio;

// How often each loop logs and resets its counters. Tests shorten it.
inline std::chrono::nanoseconds StatsInterval = std::chrono::minutes(10);

// The self-metric added to every sample: the number of metrics it had.
// "agents.<component>.metrics_sent.count", the component being the agent name
// scrubbed as a metric-name component; "" for an empty agent name (no
// self-metric then).
std::string selfMetricName(const std::string& agentName);

// The binary loops: frames of at most 508 bytes in paced UDP datagrams for a
// UDP URI, frames of at most 7735 bytes on the stream for a Unix socket path.
// Run until samples is closed and drained, then log the exiting line and
// return. On every way out the client is closed and a token is put on
// exitToken (when it has room). A client that cannot be created is fatal:
// "unable to create client for <uri> : <error>" through logger, status 1.
asio::awaitable<void> SendGobsToAggregator(Queue<Sample> samples, Queue<int> exitToken, std::string uri,
                                           std::string agentName, std::shared_ptr<log::LineWriter> logger);

// The text loop, UDP only: a Unix socket path is refused with std::logic_error
// "plain over unix socket not yet supported" (token given back, as on every
// way out).
asio::awaitable<void> SendToAggregator(Queue<Sample> samples, Queue<int> exitToken, std::string uri,
                                       std::string agentName, std::shared_ptr<log::LineWriter> logger);

// The sender task ("aggregator.SendToAggregator" in check-in): picks the
// first URI that answers a probe (an empty write), retrying all of them for 4
// seconds from the start, logs "Using aggregator URI <uri>" and runs the
// binary loop (binProto) or the text loop with the current log line writer.
// URIs given up on are logged as "Ignoring aggregator URI <uri>: <error>";
// when none is left the fatal line "No valid aggregator URIs" ends the
// process with status 1. Returns when the loop returns, after it has put a
// token back on exitToken; shutdown takes that token to know that everything
// queued was sent.
asio::awaitable<void> SendToAggregator(std::vector<std::string> uris, bool binProto, std::string agentName,
                                       Queue<Sample> samplesOut, Queue<int> exitToken);

}  // namespace hb::aggregator
