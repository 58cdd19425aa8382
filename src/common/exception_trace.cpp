#include "common/exception_trace.hpp"

#include <boost/stacktrace.hpp>
#include <cxxabi.h>
#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>

namespace hb::common {
namespace {

struct Entry {
  const void* object = nullptr;
  boost::stacktrace::stacktrace frames{0, 0};
};

// A small ring of the latest throws. An exception is looked up shortly after
// it was thrown (when a task's failure is caught), so a few dozen suffice.
constexpr std::size_t kKept = 64;

struct Ring {
  std::mutex mu;
  std::array<Entry, kKept> entries;
  std::size_t next = 0;
};

Ring& TheRing() {
  static Ring* ring = new Ring;  // never destroyed: throws may happen during exit
  return *ring;
}

thread_local bool inHook = false;

[[gnu::noinline]] void Remember(const void* object) {
  if (inHook) return;  // an allocation failure while capturing must not recurse
  inHook = true;
  try {
    // Skips this function and the interposed throw routine.
    boost::stacktrace::stacktrace frames(2, 64);
    Ring& ring = TheRing();
    std::lock_guard lock(ring.mu);
    ring.entries[ring.next] = Entry{object, std::move(frames)};
    ring.next = (ring.next + 1) % kKept;
  } catch (...) {
  }
  inHook = false;
}

// libstdc++'s exception_ptr is one pointer to the thrown object.
const void* ObjectOf(const std::exception_ptr& e) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object;
  std::memcpy(&object, &e, sizeof object);
  return object;
}

using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFn RealThrow() {
  static ThrowFn real = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

}  // namespace

std::string ThrowTrace(const std::exception_ptr& e) {
  if (!e) return "";
  const void* object = ObjectOf(e);
  boost::stacktrace::stacktrace frames(0, 0);
  {
    Ring& ring = TheRing();
    std::lock_guard lock(ring.mu);
    // Newest first: an address may have been reused by a later exception.
    for (std::size_t i = 0; i < kKept; ++i) {
      const Entry& entry = ring.entries[(ring.next + kKept - 1 - i) % kKept];
      if (entry.object == object) {
        frames = entry.frames;
        break;
      }
    }
  }
  return frames.empty() ? std::string() : boost::stacktrace::to_string(frames);
}

std::string DescribeException(const std::exception_ptr& e) {
  if (!e) return "<nil>";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown exception";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text = "exception of type ";
    text += (status == 0 && name) ? name : type->name();
    std::free(name);
    return text;
  }
}

std::string CurrentStackTrace() {
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
}

}  // namespace hb::common

// Interposes the C++ runtime's throw routine: record where, then throw as
// usual. The definition lives in the executable, so it also catches throws
// from shared libraries that go through the dynamic symbol table.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  hb::common::Remember(object);
  auto real = hb::common::RealThrow();
  if (!real) std::abort();
  real(object, type, destroy);
  std::abort();  // not reached: the real routine does not return
}
}  // namespace __cxxabiv1
