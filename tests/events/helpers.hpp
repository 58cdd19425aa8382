// Pieces shared by the event tests: samples with free-space metrics, the
// events a queue or the service received, and waiting on the loop.
#pragma once

#include "api/fake_service.hpp"
#include "api/records.hpp"
#include "runtime/queue.hpp"
#include "runtime/task.hpp"
#include "telemetry/sample.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hb::events::testing {

inline constexpr uint64_t kHost = 4242;
inline constexpr uint32_t kT0 = 1'700'000'000;

// A sample of host kHost with "os.disk.<device>.percent_free" metrics.
inline Sample DiskSample(uint32_t ts, std::vector<std::pair<std::string, double>> percentFree) {
  Sample s{kHost, Ts(ts), {}};
  for (const auto& [device, value] : percentFree) s.Add({"os.disk." + device + ".percent_free", value, kGaugeType});
  // Neighbours that must not be mistaken for the free percentage.
  s.Add({"os.disk.bytes_free", 1, kGaugeType});
  s.Add({"os.disk.sda.percent_free_x", 1, kGaugeType});
  return s;
}

inline std::vector<api::Event> Drain(Queue<api::Event>& q) {
  std::vector<api::Event> out;
  while (auto e = q.TryReceive()) out.push_back(std::move(*e));
  return out;
}

// The events posted to the service, as the JSON bodies sent.
inline std::vector<nlohmann::json> PostedEvents(const api::testing::FakeService& service) {
  std::vector<nlohmann::json> out;
  for (const auto& r : service.requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_THAT(r.url, ::testing::HasSubstr("/v2/events"));
    const bool gzipped = r.headers.Get("Content-Encoding") == "gzip";
    out.push_back(nlohmann::json::parse(gzipped ? api::testing::Gunzipped(r.body) : r.body));
  }
  return out;
}

// Waits on the loop until cond holds; false after a generous limit.
inline asio::awaitable<bool> WaitUntil(std::function<bool()> cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) co_return true;
    co_await Sleep(std::chrono::milliseconds(5));
  }
  co_return cond();
}

}  // namespace hb::events::testing
