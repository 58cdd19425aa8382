// Replacement of a placeholder such as "{RUNDIR}" in configured paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hb::common {

// Lexical normalisation of a slash-separated path: repeated "/" become one,
// "." elements go, ".." removes the element before it (and is dropped at the
// root), a trailing "/" is removed; an empty result is ".".
std::string CleanPath(std::string_view path);

// Replaces the first occurrence of part in path with replacement, joins the
// text before, the replacement and the text after with "/" (empty pieces
// skipped) and normalises the result. An empty part, or one that does not
// occur, leaves path unchanged, so non-path values such as "127.0.0.1:8034"
// pass through.
std::string ReplacePathPart(std::string_view path, std::string_view part,
                            std::string_view replacement);

// ReplacePathPart on every element, in order. An empty list gives an empty
// list (there is no separate "absent" list).
std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths,
                                              std::string_view part,
                                              std::string_view replacement);

}  // namespace hb::common
