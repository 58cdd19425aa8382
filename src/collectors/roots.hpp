// Where the kernel's file trees are. The agent reads the real ones; tests and
// benchmarks point collectors at captured trees instead.
#pragma once

#include <string>
#include <string_view>

namespace hb::collectors {

enum class Root { Proc, Sys, Dev, Run };

struct Roots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::string run = "/run";

  // All four under one directory, as a captured tree lays them out.
  static Roots Under(const std::string& dir) { return {dir + "/proc", dir + "/sys", dir + "/dev", dir + "/run"}; }

  const std::string& Of(Root r) const {
    switch (r) {
      case Root::Proc: return proc;
      case Root::Sys: return sys;
      case Root::Dev: return dev;
      case Root::Run: return run;
    }
    return proc;
  }

  // The path of a file given relative to its tree ("stat" in Proc).
  std::string Path(Root r, std::string_view rel) const {
    std::string p = Of(r);
    p += '/';
    p += rel;
    return p;
  }
};

// The directory name of a tree inside a captured host ("proc", "sys", ...).
constexpr std::string_view RootName(Root r) {
  switch (r) {
    case Root::Proc: return "proc";
    case Root::Sys: return "sys";
    case Root::Dev: return "dev";
    case Root::Run: return "run";
  }
  return "proc";
}

}  // namespace hb::collectors
