// What every single-file collector shares: the start-up file check, the
// per-tick read of one file (open, parse, close, failures logged with
// back-off) and the tick loop that sends the samples and reports health.
//
// A collector is a class with `std::optional<Sample> CollectOnce(Time tick)`,
// which does one tick's work without any queue (benchmarks call it directly);
// RunCollector drives it from the tick queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "collectors/explogger.hpp"
#include "collectors/line_reader.hpp"
#include "common/error.hpp"
#include "runtime/queue.hpp"
#include "status/checkin.hpp"
#include "telemetry/sample.hpp"
#include "telemetry/ts.hpp"
#include "ticker/ticker.hpp"

namespace hb::collectors {

namespace asio = boost::asio;

// Reader buffer sizes: /proc/stat grows with the number of CPUs and
// interrupts; every other file is small.
inline constexpr std::size_t kProcStatBufferSize = 32768;
inline constexpr std::size_t kDefaultBufferSize = 4096;

// An entry of a metric table: name suffix, the Specimen type to emit and a
// multiplier for the raw value (0 where a table does not scale).
// (Not POSIX's struct stat: that one is ::stat.)
struct stat {
  const char* name;
  uint8_t teltype;
  double factor;
};

// The whole Unix seconds of a tick.
inline Ts TickTs(Time t) {
  return Ts(static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count()));
}

// Start-up check of a collector's file: false (after one line saying why)
// when the file does not exist, cannot be read or is empty, in which case
// the collector returns at once.
bool validStatFile(std::string_view name, const std::string& path);

// One file read per tick with its reader and its two back-off loggers
// ("<file>/open:" and "<file>/parse:").
class FileCollector {
 public:
  FileCollector(std::string path, std::size_t bufferSize, std::string openPrefix,
                std::string parsePrefix, const ExpLogFunc& log);

  // Opens the file, runs parse(reader, ts) on it and closes it. The sample
  // when the parse succeeded with at least one metric; otherwise nothing,
  // with an open or parse failure logged through the loggers.
  template <class Parse>
  std::optional<Sample> Collect(Time t, Parse&& parse) {
    const int fd = open(t);
    if (fd < 0) return std::nullopt;
    auto [sample, err] = parse(reader_, TickTs(t));
    close(fd);
    if (!parseLog_->VerifyNoError(t, err) || sample.Points.empty()) return std::nullopt;
    return std::optional<Sample>(std::move(sample));
  }

  const std::string& Path() const { return path_; }
  ExpLogger& OpenLog() { return *openLog_; }
  ExpLogger& ParseLog() { return *parseLog_; }

 private:
  // The open descriptor, pointed at by the reader; -1 after a failure
  // reported to the open logger.
  int open(Time t);
  static void close(int fd);

  std::string path_;
  LineReader reader_;
  std::unique_ptr<ExpLogger> openLog_;
  std::unique_ptr<ExpLogger> parseLog_;
};

// The tick loop: for each tick until the tick queue closes, collect; send the
// sample (waiting while the output queue is full) and report Ok, or report
// Error("") when the tick produced nothing.
template <class C>
asio::awaitable<void> RunCollector(Queue<Sample> out, Queue<ticker::Tick> ticks,
                                   std::shared_ptr<status::State> state, C& collector) {
  for (;;) {
    std::optional<ticker::Tick> t = co_await ticks.Receive();
    if (!t) co_return;
    std::optional<Sample> sample = collector.CollectOnce(*t);
    if (sample) {
      co_await out.Send(std::move(*sample));
      state->Ok();
    } else {
      state->Error("");
    }
  }
}

}  // namespace hb::collectors
