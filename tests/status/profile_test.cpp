/*
 * Tests ParseProfileOption and Profile. A "type/duration" option is parsed, then profiles of that
 * type are recorded over the interval and uploaded to the fake service's agent profiles path. Each
 * upload is sent as a JSON string holding base64 data. A refused option makes Profile return the
 * same error without any request. Tasks profiles list registered check-ins, and cpu profiles come
 * from gperftools when built with HB_HAVE_CPU_PROFILER.
 */
#include "status/profile.hpp"

#include "api/fake_service.hpp"
#include "common/base64.hpp"
#include "runtime/task.hpp"
#include "status/checkin.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

namespace hb::status {
namespace {

using api::testing::Fixture;
using ::testing::HasSubstr;

TEST(ProfileOption, RefusesWhatItCannotDoWithTheseTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"cpu/thirty", "prof: bad duration in option 'cpu/thirty': parse error"},
      {"cpu/", "prof: bad duration in option 'cpu/': parse error"},
      {"/30s", "prof: bad profile type in option '/30s'"},
      {"goroutine/30s", "prof: bad profile type in option 'goroutine/30s'"},
      {"block/1m",
       "prof: block profiles are not supported: the agent runs its tasks on one thread and waits only in its "
       "event loop"},
      {"mutex/1m",
       "prof: mutex profiles are not supported: the agent runs its tasks on one thread and waits only in its "
       "event loop"},
      {"threadcreate/1m",
       "prof: threadcreate profiles are not supported: the agent runs its tasks on one thread and waits only in "
       "its event loop"},
      // The tests do not run with tcmalloc.
      {"heap/1m", "prof: heap profiles need tcmalloc: run the agent with LD_PRELOAD=libtcmalloc.so.4"},
  };
  for (const auto& [option, text] : cases) {
    auto [o, err] = ParseProfileOption(option);
    EXPECT_EQ(err.Text(), text) << option;
    // Profile gives up at once with the same error.
    Fixture f;
    Error returned = RunToCompletion(Profile(f.client, 1, "hb-os-metrics", option));
    EXPECT_EQ(returned.Text(), text) << option;
    // The option is checked before any upload, so the fake service sees no request.
    EXPECT_TRUE(f.service.requests.empty()) << option;
  }
  const std::tuple<const char*, const char*, std::chrono::nanoseconds> good[] = {
      {"cpu/30s", "cpu", std::chrono::seconds(30)},
      {"tasks/1m30s", "tasks", std::chrono::seconds(90)},
  };
  for (const auto& [option, type, interval] : good) {
    auto [o, err] = ParseProfileOption(option);
    EXPECT_FALSE(err) << option << ": " << err.Text();
    EXPECT_EQ(o.type, type);
    // "1m30s" parses to 90 s, so several units combine in one duration.
    EXPECT_EQ(o.interval, interval);
  }
}

// Runs Profile until it has made `uploads` uploads, then abandons it as the
// process would.
std::vector<std::string> Uploads(const std::string& option, std::size_t uploads, std::vector<std::string>* paths) {
  Fixture f;
  asio::io_context io;
  // The completion handler ignores the result, since Profile keeps uploading and is stopped from
  // outside below.
  asio::co_spawn(io, Profile(f.client, 12345, "hb-os-metrics", option), [](std::exception_ptr, Error) {});
  // Stops once `uploads` requests have arrived, or when run_one_for runs nothing within 5 s, so a
  // Profile that never uploads ends with fewer bodies.
  while (f.service.requests.size() < uploads && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  // Stopping the loop abandons the coroutine mid-wait instead of letting it finish.
  io.stop();
  std::vector<std::string> bodies;
  for (const auto& r : f.service.requests) {
    paths->push_back(r.url);
    // A gzip body is inflated first, then its JSON string is base64-decoded into the raw profile
    // bytes.
    const std::string body = r.headers.Get("Content-Encoding") == "gzip" ? api::testing::Gunzipped(r.body) : r.body;
    auto [bytes, err] = common::Base64Decode(nlohmann::json::parse(body).get<std::string>());
    EXPECT_FALSE(err);
    bodies.push_back(bytes);
  }
  return bodies;
}

TEST(Profile, TasksProfilesListTheAgentsTasks) {
  auto state = Start("profile.sampled");
  state->Warn("slow");
  std::vector<std::string> paths;
  const auto bodies = Uploads("tasks/20ms", 2, &paths);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(paths[0], ::testing::EndsWith("/v2/hosts/12345/agents/hb-os-metrics/profiles/tasks"));
  // Each task appears as a tab-separated line of name, stored status and text.
  EXPECT_THAT(bodies[1], HasSubstr("profile.sampled\tWarn\tslow\n"));
  state->Exit();
}

TEST(Profile, CpuProfilesComeFromTheProfilerAndLeaveNoFileBehind) {
  hb::testing::TempDir tmp("hb-prof");
  const char* old = std::getenv("TMPDIR");
  // TMPDIR points at a fresh temporary directory for the run and is restored afterwards, so the
  // last check can see whether the profiler left files there.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  std::vector<std::string> paths;
  const auto bodies = Uploads("cpu/50ms", 2, &paths);
  old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
#ifdef HB_HAVE_CPU_PROFILER
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(paths[0], ::testing::EndsWith("/profiles/cpu"));
  // gperftools' legacy format: a header of five machine words, the first 0,
  // the second 3 (header words), the third 0 (version).
  for (const auto& b : bodies) {
    ASSERT_GE(b.size(), 5 * sizeof(uintptr_t));
    const auto* words = reinterpret_cast<const uintptr_t*>(b.data());
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 3u);
    EXPECT_EQ(words[2], 0u);
  }
#else
  // Without the profiler no cpu upload is made, so Uploads returns no bodies.
  EXPECT_TRUE(bodies.empty());
#endif
  // The private directory went with the profiler.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace hb::status
