/*
 * Parses a "type/interval" profiling option, then collects one profile per interval in an endless
 * coroutine and uploads it through the API client. CPU profiles come from gperftools when the
 * build includes it. Heap profiles come from tcmalloc functions looked up at run time with dlsym,
 * and task profiles come from the check-in table. Files go into a PrivateDir created for each
 * Profile call, which is removed when the coroutine ends.
 */
#include "status/profile.hpp"

#include "api/client.hpp"
#include "common/text.hpp"
#include "config/strconv.hpp"
#include "log/log.hpp"
#include "runtime/task.hpp"
#include "status/checkin.hpp"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#ifdef HB_HAVE_CPU_PROFILER
#include <gperftools/profiler.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace hb::status {
namespace {

// tcmalloc's heap profiler, found at run time: present only when the agent
// runs with tcmalloc.
struct HeapProfiler {
  int (*isRunning)() = nullptr;
  void (*start)(const char*) = nullptr;
  void (*stop)() = nullptr;
  char* (*get)() = nullptr;

  // Each symbol is looked up among the objects already loaded. A missing one leaves its pointer
  // null, and Available then reports false.
  static HeapProfiler Find() {
    HeapProfiler h;
    h.isRunning = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
    h.start = reinterpret_cast<void (*)(const char*)>(::dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
    h.stop = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "HeapProfilerStop"));
    h.get = reinterpret_cast<char* (*)()>(::dlsym(RTLD_DEFAULT, "GetHeapProfile"));
    return h;
  }
  bool Available() const { return isRunning && start && stop && get; }
};

// A directory only this process uses, removed with what is in it.
class PrivateDir {
 public:
  PrivateDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hb-os-metrics-prof-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so on success tmpl holds the created directory's name.
    // On failure path_ stays empty and the destructor removes nothing.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    else err_ = Error::FromErrno("mkdtemp " + tmpl, errno);
  }
  ~PrivateDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  const Error& err() const { return err_; }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  Error err_;
};

// The agent's tasks as check-in knows them: name, state and message, one a
// line.
std::string TaskProfile() {
  auto tasks = Tasks();
  // Sorting by name keeps the task order the same across uploads, since Tasks returns entries in
  // no particular order.
  std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  std::string out;
  for (const auto& t : tasks) out += t.Name + "\t" + t.Status + "\t" + t.Event + "\n";
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::pair<ProfileOption, Error> ParseProfileOption(const std::string& option) {
  std::vector<std::string_view> parts;
  text::Pieces pieces(option, '/');
  for (std::string_view piece; pieces.Next(piece);) parts.push_back(piece);
  // For example, "cpu/30s" gives type "cpu" and a 30 s interval, while "cpu" or "cpu/30s/x" is
  // refused here. The duration is checked before the type, so a bad duration is reported even for
  // an unknown type.
  if (parts.size() != 2) return {{}, Error(log::Sprintf("prof: option '%s' isn't type/duration", option))};
  ProfileOption o;
  if (Error err = config::ParseDuration(parts[1], o.interval)) {
    return {{}, Error(log::Sprintf("prof: bad duration in option '%s': %v", option, err))};
  }
  o.type = std::string(parts[0]);
  if (o.type == "block" || o.type == "mutex" || o.type == "threadcreate") {
    return {{},
            Error(log::Sprintf("prof: %s profiles are not supported: the agent runs its tasks on one thread and "
                               "waits only in its event loop",
                               o.type))};
  }
  if (o.type == "heap" && !HeapProfiler::Find().Available()) {
    return {{}, Error("prof: heap profiles need tcmalloc: run the agent with LD_PRELOAD=libtcmalloc.so.4")};
  }
  if (o.type != "cpu" && o.type != "heap" && o.type != "tasks") {
    return {{}, Error(log::Sprintf("prof: bad profile type in option '%s'", option))};
  }
  return {o, {}};
}

boost::asio::awaitable<Error> Profile(std::shared_ptr<api::Client> client, uint64_t host, std::string agentName,
                                      std::string option) {
  auto [o, err] = ParseProfileOption(option);
  if (err) co_return err;
  PrivateDir dir;
  if (dir.err()) co_return Error("prof: " + dir.err().Text());
  const HeapProfiler heap = HeapProfiler::Find();
  // This runs for heap only after ParseProfileOption has confirmed that every heap function was
  // found. A profiler that is already running is left as it is.
  if (o.type == "heap" && !heap.isRunning()) heap.start(dir.File("heap").c_str());
  log::Printf("will send %s profile every %v", o.type, o.interval);

  std::string buffer;
  for (;;) {
    const std::string cpuFile = dir.File("cpu.prof");
    if (o.type == "cpu") {
#ifdef HB_HAVE_CPU_PROFILER
      // The CPU profiler is started afresh for each interval and stopped after the sleep, so each
      // upload covers exactly one interval.
      if (!ProfilerStart(cpuFile.c_str())) {
        co_return Error("prof: error starting CPU profile: the profiler is in use or cannot write " + cpuFile);
      }
#else
      co_return Error("prof: error starting CPU profile: this build has no CPU profiler");
#endif
    }
    co_await Sleep(o.interval);
    if (o.type == "cpu") {
#ifdef HB_HAVE_CPU_PROFILER
      ProfilerStop();
#endif
      buffer = Slurp(cpuFile);
      std::remove(cpuFile.c_str());
    } else if (o.type == "heap") {
      // tcmalloc allocates the returned text with malloc, and it is freed here after copying. A
      // null result leaves the buffer empty, because the buffer is cleared after every upload, so
      // an empty profile is sent.
      char* p = heap.get();
      if (p != nullptr) {
        buffer = p;
        ::free(p);
      }
    } else {
      buffer = TaskProfile();
    }
    api::Reply reply = co_await client->Agents.SendProfile(host, agentName, o.type, buffer);
    if (reply.err) {
      log::Warnln("error sending", o.type, "profile:", reply.err);
    } else {
      log::Println("sent", o.type, "profile");
    }
    buffer.clear();
  }
}

}  // namespace hb::status
