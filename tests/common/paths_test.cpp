/*
 * Tests ReplacePathPart, which swaps the first occurrence of a placeholder in a path. The pieces
 * around it are joined with "/" and the result is cleaned, but only when something was replaced.
 * ReplacePathPartSlice applies the same change to each entry of a list.
 */
#include "common/paths.hpp"

#include <gtest/gtest.h>

namespace hb::common {
namespace {

struct ReplaceCase {
  const char* path;
  const char* part;
  const char* replacement;
  const char* want;
};

TEST(ReplacePathPart, Cases) {
  // After a replacement the path is cleaned: "." and repeated "/" go, a trailing "/" is dropped,
  // ".." climbs but stops at the root, and a relative ".." that cannot resolve is kept. With no
  // match, or an empty part, the path comes back untouched.
  const ReplaceCase cases[] = {
      {"{RUNDIR}/hb-aggregator/ipc.gob", "{RUNDIR}", "/var/run/harbinet",
       "/var/run/harbinet/hb-aggregator/ipc.gob"},
      {"127.0.0.1:8034", "{RUNDIR}", "/var/run", "127.0.0.1:8034"},  // no placeholder
      {"a/b", "", "x", "a/b"},                                        // empty part
      {"a//./b/", "", "x", "a//./b/"},         // unchanged paths are not normalised
      {"{RUNDIR}", "{RUNDIR}", "/run/", "/run"},  // trailing "/" dropped
      {"{R}", "{R}", "", ""},                      // all pieces empty
      {"{R}/{R}", "{R}", "a", "a/{R}"},            // first occurrence only
      {"x{R}y", "{R}", "mid", "x/mid/y"},          // joined with "/"
      {"{R}/./x//y/", "{R}", "/a/b/", "/a/b/x/y"},
      {"{R}/../x", "{R}", "/a/b", "/a/x"},
      {"{R}/../../../x", "{R}", "/a", "/x"},  // ".." stops at the root
      {"{R}/../x", "{R}", "a", "x"},
      {"{R}/../../x", "{R}", "a", "../x"},  // relative ".." that cannot resolve stays
      {"{R}/..", "{R}", "a", "."},
  };
  for (const auto& c : cases) {
    // The message names all three inputs, so a failing case can be told apart from the rest.
    EXPECT_EQ(ReplacePathPart(c.path, c.part, c.replacement), c.want)
        << c.path << " / " << c.part << " -> " << c.replacement;
  }
}

TEST(ReplacePathPartSlice, KeepsOrderAndEmptyList) {
  const std::vector<std::string> uris = {"{RUNDIR}/hb-aggregator/ipc.gob", "127.0.0.1:8034"};
  // Entries keep their order; one without the placeholder passes through unchanged.
  EXPECT_EQ(ReplacePathPartSlice(uris, "{RUNDIR}", "/run"),
            (std::vector<std::string>{"/run/hb-aggregator/ipc.gob", "127.0.0.1:8034"}));
  // An empty list gives an empty list.
  EXPECT_TRUE(ReplacePathPartSlice({}, "{RUNDIR}", "/run").empty());
}

}  // namespace
}  // namespace hb::common
