/*
 * Gathers host variables, each a name with a text value, from procfs and sysfs value files, mount
 * information, swap status and interface addresses, and sends them to the API. GetVariables merges
 * the sources in a fixed order, and a later source overwrites an earlier one on equal names.
 * SendVarsToAPI reads batches from a queue and can drop values equal to the last ones any sender
 * in the process handed over. It delays sending through a ticker subscription so that bursts of
 * batches go out together. ReportHostVariables is a one-shot that feeds a single closed batch
 * through that sender.
 */
#include "status/variables.hpp"

#include "api/client.hpp"
#include "collectors/file_reader.hpp"
#include "collectors/mounts.hpp"
#include "log/log.hpp"
#include "telemetry/scrub.hpp"
#include "ticker/ticker.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <random>
#include <variant>
#include <vector>

namespace hb::status {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::array<std::string_view, 1> kSkipDirs = {"binfmt_misc"};
constexpr std::array<std::string_view, 4> kSkipFiles = {"base_reachable_time", "retrans_time", "nr_pdflush_threads",
                                                        "scan_unevictable_pages"};

bool Listed(std::string_view name, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string ModeText(mode_t mode) {
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  return log::Sprintf("mode %o", static_cast<unsigned>(mode));
}

// A directory's entry names in lexical order.
std::pair<std::vector<std::string>, Error> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return {names, Error::FromErrno("open " + path, errno)};
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return {names, {}};
}

class TreeWalk {
 public:
  TreeWalk(std::string namePrefix, bool sizeCheck) : prefix_(std::move(namePrefix)), sizeCheck_(sizeCheck) {}

  // path is the entry's real path, rel its path below the walk's root ("" for
  // the root), name its last component.
  Error Visit(const std::string& path, const std::string& rel, std::string_view name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};  // no file information: passed over
    // Only entries that could be stat'ed are counted, directories included. Reaching kMaxVisited
    // aborts the whole walk instead of skipping one entry.
    if (++visited_ >= kMaxVisited) return Error("too many files");
    const mode_t mode = st.st_mode;
    // lstat does not follow symlinks, and skipping them here also keeps the walk from entering
    // linked directories.
    if (S_ISLNK(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
      log::Debugf("getVariables skip <%s>: MODE %v", path, ModeText(mode));
      return {};
    }
    // This also applies to directories, so a directory whose name contains "secret" hides its
    // whole subtree.
    if (name.find("secret") != std::string_view::npos) return {};
    if (S_ISDIR(mode)) {
      if (Listed(name, kSkipDirs)) return {};
      auto [names, err] = ListDir(path);
      if (err) {
        log::Debugf("getVariables skip for <%s>: WALK ERR %v", path, err);
        return {};
      }
      for (const std::string& n : names) {
        // Only the visit limit comes back here as an error; it stops the loop and passes up to the
        // root.
        if (Error e = Visit(path + "/" + n, rel.empty() ? n : rel + "/" + n, n)) return e;
      }
      return {};
    }
    if (Listed(name, kSkipFiles)) return {};
    // With sizeCheck set, only files whose stat size is zero are read, as procfs value files
    // report. Any other file is skipped.
    if (sizeCheck_ && st.st_size != 0) {
      log::Debugf("getVariables skip <%s>: SIZE", path);
      return {};
    }
    std::string_view content;
    const Error err = reader_.Read(path, content);
    // Keeps single-line values only: the first newline must be the last byte. For example, "1\n"
    // is stored as "1", while "1\n2\n" or "1" without a newline is skipped.
    if (err || content.empty() || content.size() > kMaxValueFile || content.find('\n') != content.size() - 1) {
      log::Debugf("getVariables skip <%s>: READ ERR %v", path, err);
      return {};
    }
    // For example, prefix "sys/kernel/mm/" and rel "transparent_hugepage/enabled" give
    // "sys.kernel.mm.transparent_hugepage.enabled" before scrubbing. Names still too long after
    // scrubbing are dropped.
    std::string varName = prefix_ + rel;
    std::replace(varName.begin(), varName.end(), '/', '.');
    varName = ScrubMetricName(varName);
    if (varName.size() > kMaxVariableName) return {};
    vars_[varName] = std::string(content.substr(0, content.size() - 1));
    return {};
  }

  Variables& vars() { return vars_; }

 private:
  std::string prefix_;
  bool sizeCheck_;
  int visited_ = 0;
  Variables vars_;
  collectors::FileReader reader_{256};
};

void Merge(Variables& into, const Variables& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

}  // namespace

std::pair<Variables, Error> GetVariablesFromPath(const std::string& dir, const std::string& namePrefix,
                                                 bool sizeCheck) {
  // Trailing slashes are trimmed, except for "/" itself, so the last component taken below is the
  // directory's own name.
  std::string root = dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  TreeWalk walk(namePrefix, sizeCheck);
  const std::string_view name = std::string_view(root).substr(root.rfind('/') + 1);
  // Unreadable entries are skipped one by one; only the limit ends the walk,
  // and it wipes the whole tree.
  if (Error err = walk.Visit(root, "", name)) return {{}, err};
  return {std::move(walk.vars()), {}};
}

Variables GetKernelVariables(const collectors::Roots& roots) {
  // Proc values use no prefix, so /proc/sys/kernel/hostname becomes "kernel.hostname". On error
  // the result is empty and only a warning is logged.
  auto [vars, err] = GetVariablesFromPath(roots.Path(collectors::Root::Proc, "sys"), "", true);
  if (err) log::Warnln("getVariables failed:", err);
  return vars;
}

Variables GetHugePageVariables(const collectors::Roots& roots) {
  auto [vars, err] = GetVariablesFromPath(roots.Path(collectors::Root::Sys, "kernel/mm"), "sys/kernel/mm/", false);
  if (err) log::Warnln("getVariables failed:", err);
  log::Debugln("HugePages variables:", vars);
  return vars;
}

asio::awaitable<Variables> GetMountVariables(collectors::Roots roots) {
  // Taken once per inventory: a mount whose stat hangs is left out of this
  // one and its thread is not waited for.
  collectors::PooledFsStat fsStat("getMountVariables", collectors::StatMountPoint, std::chrono::milliseconds(300));
  auto [mountVars, err] = co_await collectors::GetMountVars(roots, 200, fsStat);
  if (err) {
    log::Println("getMountVariables():", err);
    co_return Variables{};
  }
  Variables vars;
  // Each mount value is keyed as "mount|<device path>|<variable path>".
  for (const auto& m : mountVars) vars[log::Sprintf("mount|%s|%s", m.DevPath, m.VarPath)] = m.VarValue;
  log::Debugln("Mount variables:", vars);
  co_return vars;
}

Variables GetSwapVariables(const collectors::Roots& roots) {
  collectors::FileReader reader;
  std::string_view text;
  if (Error err = reader.Read(roots.Path(collectors::Root::Proc, "swaps"), text)) {
    log::Debugf("getSwapVariables skip: %v", err);
    return {};
  }
  // A header line and at least one swap area.
  const bool enabled = std::count(text.begin(), text.end(), '\n') >= 2;
  Variables vars{{"swap.enabled", enabled ? "true" : "false"}};
  log::Debugln("getSwapVariables variables:", vars);
  return vars;
}

Variables GetNetworkAddrVariables() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    log::Println("getNetworkAddrVariables():", Error::FromErrno("getifaddrs", errno));
    return {};
  }
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, ::freeifaddrs);
  // Interfaces in the system's order (by index), each with its addresses in
  // the order the kernel lists them.
  struct Interface {
    unsigned index = 0;
    std::string name;
    bool up = false;
    std::vector<std::string> addrs;
  };
  std::vector<Interface> interfaces;
  // Creates the entry the first time a name is seen and takes its system index then. Entries stay
  // in first-seen order until the sort below.
  auto find = [&](const char* name) -> Interface& {
    for (auto& i : interfaces)
      if (i.name == name) return i;
    interfaces.push_back({::if_nametoindex(name), name, false, {}});
    return interfaces.back();
  };
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    Interface& i = find(a->ifa_name);
    // An interface can appear in several entries, so up is set if any one of them carries IFF_UP.
    if (a->ifa_flags & IFF_UP) i.up = true;
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ifa_addr->sa_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    if (a->ifa_addr->sa_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
    // Only IPv4 and IPv6 addresses are kept; entries of other families only contribute the up
    // flag.
    if (raw == nullptr) continue;
    // One address that cannot be converted discards every address gathered so far, not just those
    // of its interface.
    if (::inet_ntop(a->ifa_addr->sa_family, raw, text, sizeof text) == nullptr) {
      log::Println("getNetworkAddrVariables(): invalid IP address", a->ifa_name, "ip+net");
      return {};
    }
    i.addrs.emplace_back(text);
  }
  // A stable sort keeps first-seen order among equal indexes, for example several names for which
  // if_nametoindex returned 0.
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const Interface& a, const Interface& b) { return a.index < b.index; });
  Variables vars;
  for (const Interface& i : interfaces) {
    if (!i.up) continue;
    // Numbering counts both families together per interface. For example, an IPv4 then an IPv6
    // address on eth0 become addr_0 and addr_1.
    for (std::size_t j = 0; j < i.addrs.size(); ++j) {
      vars[log::Sprintf("net.dev.%s.addr_%d.address", i.name, j)] = i.addrs[j];
    }
  }
  return vars;
}

asio::awaitable<Variables> GetVariables(collectors::Roots roots) {
  Variables vars = GetKernelVariables(roots);
  // Mounts are awaited between the synchronous sources. Merging after each one keeps the fixed
  // precedence, so a network name equal to a kernel name would win.
  Variables mounts = co_await GetMountVariables(roots);
  Merge(vars, mounts);
  Merge(vars, GetHugePageVariables(roots));
  Merge(vars, GetSwapVariables(roots));
  Merge(vars, GetNetworkAddrVariables());
  co_return vars;
}

namespace {

// The last value handed to the API for each name, shared by every sender.
struct LastSent {
  std::mutex mu;
  Variables values;
};

LastSent& TheLastSent() {
  static LastSent* l = new LastSent;
  return *l;
}

int64_t Draw(int64_t spread) {
  // Returns a value from 0 to spread - 1, for example 0, 1 or 2 for a spread of 3; a spread of 0
  // or 1 gives 0. The generator is seeded once and shared by every call.
  if (spread <= 1) return 0;
  static std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, spread - 1)(rng);
}

}  // namespace

asio::awaitable<void> SendVarsToAPI(Queue<Variables> vars, std::shared_ptr<api::Client> client, uint64_t host,
                                    std::shared_ptr<ticker::Ticker> oneSec, bool onlyChanged, VarsTiming timing) {
  auto state = Start("SendVarsToAPI");
  auto sub = oneSec->Subscribe("SendVarsToAPI");
  Queue<ticker::Tick> ticks = sub->C();
  // The subscription starts with the (0, 0) period, and it is set back to that after each
  // completed round.
  sub->SetPeriod(0, 0);
  Variables pending;
  int deferrals = 0;
  bool hammeredLogged = false;
  bool queueOpen = true;
  std::exception_ptr failure;
  try {
    for (;;) {
      std::optional<ticker::Tick> tick;
      if (queueOpen) {
        // Both queues hold their value when their wait is cancelled: the
        // one that loses the race keeps it.
        auto either = vars.Receive() || ticks.Receive();
        std::variant<std::optional<Variables>, std::optional<ticker::Tick>> got = co_await std::move(either);
        if (got.index() == 0) {
          std::optional<Variables>& batch = std::get<0>(got);
          if (!batch) {
            queueOpen = false;
            // A closed queue with nothing pending ends the loop at once. Otherwise the loop waits
            // on ticks only and leaves once the pending values are sent or the ticks stop.
            if (pending.empty()) break;
            continue;
          }
          bool fresh = false;
          {
            auto& last = TheLastSent();
            std::lock_guard lock(last.mu);
            for (const auto& [name, value] : *batch) {
              if (onlyChanged) {
                auto it = last.values.find(name);
                // LastSent is updated before the send succeeds. Values that fail to send stay in
                // pending and are retried on later ticks, but they no longer count as changed.
                if (it != last.values.end() && it->second == value) continue;
              }
              last.values[name] = value;
              pending[name] = value;
              fresh = true;
            }
          }
          // Each fresh batch pushes the send back by a new random delay, at most ten times per
          // round. After the tenth, pending values wait for the subscription's next tick.
          if (fresh && deferrals < 10) {
            if (deferrals == 9 && !hammeredLogged) {
              hammeredLogged = true;
              // Lists the values only when fewer than 50 are pending and otherwise just their
              // count; this is logged at most once per call.
              if (pending.size() < 50) {
                log::Printf("SendVarsToAPI hammered by %v", pending);
              } else {
                log::Printf("SendVarsToAPI hammered by %d vars", pending.size());
              }
            }
            const int64_t r = Draw(timing.retrySpread);
            // For example, retryMin 5 and retrySpread 3 draw r from 0 to 2, which gives a first
            // argument of 5, 6 or 7. firstAfter is subtracted only in the second argument.
            sub->SetPeriod(r + timing.retryMin, r + timing.retryMin - timing.firstAfter);
            ++deferrals;
          }
          continue;
        }
        tick = std::get<1>(got);
      } else {
        tick = co_await ticks.Receive();
      }
      if (!tick) {
        if (!pending.empty()) log::Warnln("exiting SendVarsToAPI with", pending.size(), "unsent variables");
        break;
      }
      if (!pending.empty()) {
        log::Printf("sending %d variables to API", pending.size());
        api::Reply reply = co_await client->Hosts.ReportVariables(host, pending);
        if (reply.err) {
          state->Error(reply.err.Text());
          log::Warnln("error sending variables:", reply.err);
          // A failed send keeps pending and leaves the period unchanged, so the next tick retries
          // it. Because deferrals restarts at zero, later batches may delay it again.
          deferrals = 0;
          continue;
        }
        if (reply.resp && reply.resp->statusCode != 200) {
          const std::string why = log::Sprintf("%d %s", reply.resp->statusCode, reply.resp->status);
          state->Error(why);
          log::Warnln("error sending variables:", why);
          deferrals = 0;
          continue;
        }
      }
      // This is also reached on a tick with nothing pending; the state is reported OK and the
      // period set back to (0, 0).
      sub->SetPeriod(0, 0);
      state->Ok();
      pending.clear();
      // Once the queue has closed, one successful round ends the loop.
      if (!queueOpen) break;
      deferrals = 0;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The subscription is removed before the final state is written, on both the normal and the
  // exception path. The exception is rethrown after the state records Error and then Exited.
  sub->Unsubscribe();
  if (failure) {
    ExitOnFailure(*state);
    std::rethrow_exception(failure);
  }
  state->Exit();
}

asio::awaitable<void> ReportHostVariables(std::shared_ptr<api::Client> client, Variables extra, uint64_t host,
                                          std::shared_ptr<ticker::Ticker> oneSec, collectors::Roots roots,
                                          VarsTiming timing) {
  Variables vars = co_await GetVariables(roots);
  // Extra values replace gathered ones with the same name.
  for (auto& [k, v] : extra) vars[k] = std::move(v);
  if (vars.empty()) {
    log::Println("getVariables() returned an empty set");
    co_return;
  }
  Queue<Variables> queue(10);
  // The single batch is queued and the queue closed at once, so SendVarsToAPI returns after
  // sending it. onlyChanged is false, so every value is sent even when it equals the last one
  // sent.
  queue.TrySend(std::move(vars));
  queue.Close();
  co_await SendVarsToAPI(queue, std::move(client), host, std::move(oneSec), false, timing);
}

}  // namespace hb::status
