#include "common/exception_trace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace hb::common {

// Outside the anonymous namespace so that the symbol table names them.
[[gnu::noinline]] void IndexPastTheEnd() {
  std::vector<int> v;
  static_cast<void>(v.at(3));  // thrown inside the standard library
}

[[gnu::noinline]] int ThrowAnIntIf(bool really) {
  if (really) throw 42;
  return 0;
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

template <class F>
std::exception_ptr Catch(F f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ExceptionTrace, RemembersWhereAnyExceptionWasThrown) {
  auto fromLibrary = Catch(IndexPastTheEnd);
  auto fromHere = Catch([] { ThrowAnIntIf(true); });
  // The innermost frame is the throwing place, not the catcher: inside the
  // standard library for the one, in this file's ThrowAnIntIf for the other
  // (named or by file, depending on how the build symbolises it).
  auto firstFrame = [](const std::exception_ptr& e) {
    auto trace = ThrowTrace(e);
    return trace.substr(0, trace.find('\n'));
  };
  EXPECT_THAT(firstFrame(fromLibrary), HasSubstr("libstdc++"));
  EXPECT_THAT(ThrowTrace(fromLibrary), HasSubstr("exception_trace_test.cpp"));
  EXPECT_THAT(firstFrame(fromHere), HasSubstr("exception_trace_test.cpp:"));
  EXPECT_THAT(firstFrame(fromHere), Not(HasSubstr("TestBody")));
  EXPECT_THAT(DescribeException(fromLibrary), HasSubstr("vector::_M_range_check"));
  EXPECT_EQ(DescribeException(fromHere), "exception of type int");
  EXPECT_EQ(ThrowTrace(nullptr), "");
  EXPECT_EQ(ThrowTrace(std::make_exception_ptr(std::runtime_error("never thrown"))), "");
}

}  // namespace
}  // namespace hb::common
