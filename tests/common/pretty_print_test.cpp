/*
 * Tests prettyPrint, which renders values as type-named literals such as host.Placement{...},
 * []string{...}, map[K]V{...}, &T{...} and nil, on one line or several. Record types give a
 * kTypeName and a Describe template that the printer calls with a visitor, once per field in
 * order. The text-form flag prints a record through its String() method where it has one. TypeName
 * maps C++ types to the same names.
 */
#include "common/pretty_print.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hb::common {
namespace {

struct Placement {
  static constexpr std::string_view kTypeName = "host.Placement";
  std::string Zone;
  int Rack = 0;
  template <class V>
  void Describe(V& v) const {
    v("Zone", Zone);
    v("Rack", Rack);
  }
};

// Covers each kind the printer handles: string, integers, double, bool, vector, map, shared
// pointer, raw pointer and optional.
struct HostInfo {
  static constexpr std::string_view kTypeName = "host.AWSHostInfo";
  std::string InstanceID;
  int64_t Cores = 0;
  double Load = 0;
  bool Spot = false;
  std::vector<std::string> Tags;
  std::map<std::string, int> Limits;
  std::shared_ptr<Placement> Where;
  // Left null, it prints as "nil".
  const Placement* Backup = nullptr;
  // Left empty, the optional map prints as map[string]int(nil) rather than nil.
  std::optional<std::map<std::string, int>> Extra;
  template <class V>
  void Describe(V& v) const {
    v("InstanceID", InstanceID);
    v("Cores", Cores);
    v("Load", Load);
    v("Spot", Spot);
    v("Tags", Tags);
    v("Limits", Limits);
    v("Where", Where);
    v("Backup", Backup);
    v("Extra", Extra);
  }
};

HostInfo sampleHost() {
  HostInfo h;
  // The embedded quotes check that strings are escaped in the output.
  h.InstanceID = "i-0\"x\"";
  h.Cores = 4;
  h.Load = 0.5;
  h.Spot = true;
  h.Tags = {"a", "b"};
  h.Limits = {{"mem", 10}, {"cpu", 2}};
  h.Where = std::make_shared<Placement>(Placement{"us-east-1a", 7});
  return h;
}

TEST(PrettyPrint, NestedRecordOnOneLine) {
  // On one line, fields and elements are separated by ", ", and map keys come out sorted ("cpu"
  // before "mem").
  EXPECT_EQ(prettyPrint(false, false, "", sampleHost()),
            R"(host.AWSHostInfo{InstanceID: "i-0\"x\"", Cores: 4, Load: 0.5, Spot: true, )"
            R"(Tags: []string{"a", "b"}, Limits: map[string]int{"cpu": 2, "mem": 10}, )"
            R"(Where: &host.Placement{Zone: "us-east-1a", Rack: 7}, Backup: nil, )"
            R"(Extra: map[string]int(nil)})");
}

TEST(PrettyPrint, NestedRecordOnSeveralLines) {
  // On several lines, each field or element gets its own line, indented two spaces deeper per
  // level, and the closing brace follows the last element.
  EXPECT_EQ(prettyPrint(true, false, "", sampleHost()),
            "host.AWSHostInfo{\n"
            "  InstanceID: \"i-0\\\"x\\\"\",\n"
            "  Cores: 4,\n"
            "  Load: 0.5,\n"
            "  Spot: true,\n"
            "  Tags: []string{\n"
            "    \"a\",\n"
            "    \"b\"},\n"
            "  Limits: map[string]int{\n"
            "    \"cpu\": 2,\n"
            "    \"mem\": 10},\n"
            "  Where: &host.Placement{\n"
            "    Zone: \"us-east-1a\",\n"
            "    Rack: 7},\n"
            "  Backup: nil,\n"
            "  Extra: map[string]int(nil)}");
  // The given indent starts every nested line.
  EXPECT_EQ(prettyPrint(true, false, "> ", Placement{"z", 1}),
            "host.Placement{\n>   Zone: \"z\",\n>   Rack: 1}");
}

// Describe lists only First, while String() joins both fields with a newline, so the two forms
// give different output.
struct Named {
  static constexpr std::string_view kTypeName = "tags.Named";
  std::string First, Second;
  template <class V>
  void Describe(V& v) const {
    v("First", First);
  }
  std::string String() const { return First + "\n" + Second; }
};

TEST(PrettyPrint, TextFormOnlyWithStringer) {
  const Named n{"one", "two"};
  // The String() text is used; on one line its newline shows as a space, while on several lines it
  // stays as an escaped \n.
  EXPECT_EQ(prettyPrint(false, true, "", n), R"(tags.Named{"one two"})");
  EXPECT_EQ(prettyPrint(true, true, "", n), "tags.Named{\n  \"one\\ntwo\"}");
  // Without the flag the Describe fields are printed, so only First appears.
  EXPECT_EQ(prettyPrint(false, false, "", n), R"(tags.Named{First: "one"})");
  // Inside a pointer and a list the flag still applies.
  const std::vector<const Named*> list = {&n, nullptr};
  EXPECT_EQ(prettyPrint(false, true, "", list), R"([]*tags.Named{&tags.Named{"one two"}, nil})");
}

TEST(PrettyPrint, MapKeysSortedByTheirText) {
  const std::map<int, bool> byNumber = {{9, true}, {10, false}};
  // Integer keys are quoted and sorted as text, so 10 comes before 9.
  EXPECT_EQ(prettyPrint(false, false, "", byNumber), R"(map[int]bool{"10": false, "9": true})");
  const std::unordered_map<std::string, std::vector<double>> lists = {
      {"b", {1.5}}, {"a", {}}, {"c", {-2, 1e21}}};
  // An unordered_map is printed in the same sorted order, and 1e21 comes out as 1e+21.
  EXPECT_EQ(prettyPrint(false, false, "", lists),
            R"(map[string][]float64{"a": []float64{}, "b": []float64{1.5}, "c": []float64{-2, 1e+21}})");
}

TEST(PrettyPrint, PointersAndOptionals) {
  // An empty unique_ptr is nil; a set optional scalar is printed like a pointer, with "&".
  EXPECT_EQ(prettyPrint(false, false, "", std::unique_ptr<int>()), "nil");
  EXPECT_EQ(prettyPrint(false, false, "", std::optional<uint64_t>(5)), "&5");
  // An optional vector prints as the vector itself, or as a typed nil when empty, never with "&".
  EXPECT_EQ(prettyPrint(false, false, "", std::optional<std::vector<int>>()), "[]int(nil)");
  EXPECT_EQ(prettyPrint(false, false, "", std::optional<std::vector<int>>(std::vector<int>{1})),
            "[]int{1}");
  EXPECT_EQ(pretty_detail::TypeName<std::vector<std::unique_ptr<Placement>>>(),
            "[]*host.Placement");
  using OptionalByID = std::map<uint64_t, std::optional<int64_t>>;
  // Both unique_ptr and optional map to "*" in type names.
  EXPECT_EQ(pretty_detail::TypeName<OptionalByID>(), "map[uint64]*int64");
}

TEST(PrettyPrint, Scalars) {
  // Each bool of vector<bool> prints as a word.
  EXPECT_EQ(prettyPrint(false, false, "", std::vector<bool>{true, false}), "[]bool{true, false}");
  EXPECT_EQ(prettyPrint(false, false, "", "a\tb"), R"("a\tb")");
  // A null C string is nil, not an empty string.
  EXPECT_EQ(prettyPrint(false, false, "", static_cast<const char*>(nullptr)), "nil");
  EXPECT_EQ(prettyPrint(false, false, "", std::string_view("sv")), R"("sv")");
  // uint8_t prints as a number, not as a character.
  EXPECT_EQ(prettyPrint(false, false, "", uint8_t{200}), "200");
  EXPECT_EQ(prettyPrint(false, false, "", int64_t{-9}), "-9");
  EXPECT_EQ(prettyPrint(false, false, "", 0.1f), "0.1");  // float's own shortest digits
  EXPECT_EQ(prettyPrint(false, false, "", 1152921504606846976.0), "1152921504606847000");  // 2^60: shortest digits
  EXPECT_EQ(prettyPrint(false, false, "", 1e6), "1000000");
  EXPECT_EQ(prettyPrint(false, false, "", "no\xc2\xa0" "break"), R"("no\u00a0break")");  // quoted as Go quotes
  EXPECT_EQ(pretty_detail::TypeName<std::vector<uint8_t>>(), "[]uint8");
}

}  // namespace
}  // namespace hb::common
