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

constexpr int kThrowLine = __LINE__ + 2;
[[gnu::noinline]] int ThrowAnIntIf(bool really) {
  if (really) throw 42;
  return 0;
}

namespace {

using ::testing::HasSubstr;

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
  // The trace shows the throwing function, not the catcher.
  EXPECT_THAT(ThrowTrace(fromLibrary), HasSubstr("libstdc++"));
  EXPECT_THAT(ThrowTrace(fromLibrary), HasSubstr("stl_vector.h"));
  EXPECT_THAT(ThrowTrace(fromHere),
              HasSubstr("exception_trace_test.cpp:" + std::to_string(kThrowLine)));
  EXPECT_THAT(DescribeException(fromLibrary), HasSubstr("vector::_M_range_check"));
  EXPECT_EQ(DescribeException(fromHere), "exception of type int");
  EXPECT_EQ(ThrowTrace(nullptr), "");
  EXPECT_EQ(ThrowTrace(std::make_exception_ptr(std::runtime_error("never thrown"))), "");
}

}  // namespace
}  // namespace hb::common
