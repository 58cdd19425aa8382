// Expected texts are what Go's fmt produces for the same verbs and values.
#include "log/format.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace hb::log {
namespace {

using namespace std::chrono_literals;

// got is formatted when the case list is built, so every call runs before any comparison.
struct Case {
  std::string got;
  std::string want;
};

// Each mismatch is reported with its index in the list.
void ExpectAll(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case #" << i;
}

// Celsius has a String method, which %v and %s use, also through pointers. %x hex-encodes its
// text, so 1.0C becomes 31 2e 30 43.
struct Celsius {
  double degrees;
  std::string String() const { return Sprintf("%.1fC", degrees); }
};

// A String that throws is reported in place as %!v(PANIC=String method: ...) instead of escaping
// Sprintf.
struct Broken {
  std::string String() const { throw std::runtime_error("no reading"); }
};

// %v uses String and %#v uses GoString.
struct Point {
  int x, y;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
  std::string GoString() const { return Sprintf("Point{x:%d, y:%d}", x, y); }
};

// Color has a to_string found beside it, used by %v and %s, while %d still prints the underlying
// number. Plain has no to_string, so %v prints its number.
enum class Color { Red, Green };
std::string to_string(Color c) { return c == Color::Red ? "red" : "green"; }
enum Plain { PlainA, PlainB, PlainC };

// A space goes between two operands only when neither is text. A char counts as text and an error
// does not, so x,1,2,y,3 gives x1 2y3 and 'c' joins both of its neighbours. Sprintln always puts
// spaces between operands and ends with a newline.
TEST(Sprint, SpacesOnlyBetweenNonTexts) {
  ExpectAll({
      {Sprint("a:", "b"), "a:b"},
      {Sprint(1, 2), "1 2"},
      {Sprint("x", 1, 2, "y", 3), "x1 2y3"},
      {Sprint(1.5, true, 'c', 7), "1.5 truec7"},
      {Sprint(hb::Error("e"), 5), "e 5"},
      {Sprint(), ""},
      {Sprintln("a", 1, "b"), "a 1 b\n"},
      {Sprintln(), "\n"},
      {Sprintln(std::vector<int>{1, 2}, nullptr), "[1 2] <nil>\n"},
  });
}

// Precision sets the minimum number of digits, so %.0d of 0 prints nothing. %#v prints unsigned
// values in hex.
TEST(Sprintf, Integers) {
  ExpectAll({
      {Sprintf("%d|%v", 42, -42), "42|-42"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%+d|% d|%+d", 42, 42, -42), "+42| 42|-42"},
      {Sprintf("%x|%X|%#x|%#X|%x", 255, 255, 255, 255, -255), "ff|FF|0xff|0XFF|-ff"},
      {Sprintf("%o|%#o|%O|%b|%#b", 8, 8, 8, 5, 5), "10|010|0o10|101|0b101"},
      {Sprintf("%.3d|%8.3d|%.0d|%3.0d|", 7, 7, 0, 0), "007|     007||   |"},
      {Sprintf("%08.3d", 7), "     007"},  // a precision turns zero padding off
      {Sprintf("%c|%q|%U|%#U", 65, 0x1F600, 0x1F600, 65), "A|'😀'|U+1F600|U+0041 'A'"},
      {Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d|%v|%d|%v", std::int8_t{-5}, std::uint8_t{200}, short{-300}, 70000UL), "-5|200|-300|70000"},
      {Sprintf("%#v|%#v", 5u, 5), "0x5|5"},
      {Sprintf("%v|%d|%c|%q|%x", 'a', 'a', 'a', 'a', 'a'), "a|97|a|'a'|61"},
      {Sprintf("%q|%+q", U'é', U'é'), "'é'|'\\u00e9'"},
      {Sprintf("%c", static_cast<unsigned char>(66)), "B"},
      {Sprintf("%d %d", Color::Green, PlainC), "1 2"},
  });
}

// %v uses the shortest digits that read back as the same value, switching to an exponent from 1e6
// up or below 1e-4: 123456 stays plain and 1234567 becomes 1.234567e+06. %.0f and %.2f round
// halves to even, so 2.5 goes to 2, 3.5 to 4 and 0.125 to 0.12.
TEST(Sprintf, Floats) {
  ExpectAll({
      {Sprintf("%v|%v|%v|%v", 1.0, 0.5, 1e6, 1e-5), "1|0.5|1e+06|1e-05"},
      {Sprintf("%v|%v|%v|%v", 123456.0, 1234567.0, 0.0001, 100.0), "123456|1.234567e+06|0.0001|100"},
      {Sprintf("%v|%v|%v", 0.1 + 0.2, 1e21, -0.0), "0.30000000000000004|1e+21|-0"},
      {Sprintf("%v|%v|%v", std::nan(""), HUGE_VAL, -HUGE_VAL), "NaN|+Inf|-Inf"},
      {Sprintf("%v|%v", 0.1f, 16777216.0f), "0.1|1.6777216e+07"},
      {Sprintf("%f|%.2f|%.0f|%.0f|%.2f", 3.14159, 3.14159, 2.5, 3.5, 0.125), "3.141590|3.14|2|4|0.12"},
      {Sprintf("%08.3f|%+.1f|% .1f|%10.2f|%-8.2f|", -3.14159, 2.0, 2.0, 3.14159, 3.14159),
       "-003.142|+2.0| 2.0|      3.14|3.14    |"},
      {Sprintf("%e|%E|%.2e|%.1e", 1234.5678, 1234.5678, 0.0, 1e100), "1.234568e+03|1.234568E+03|0.00e+00|1.0e+100"},
      {Sprintf("%g|%g|%.3g|%.3g|%G|%g", 100000.0, 1e6, 1234.0, 1.0, 1e-7, 0.0), "100000|1e+06|1.23e+03|1|1E-07|0"},
      {Sprintf("%5.1f|%05.1f|%+v|%f", std::nan(""), HUGE_VAL, std::nan(""), -HUGE_VAL), "  NaN| +Inf|NaN|-Inf"},
      {Sprintf("%d", 2.5), "%!d(float64=2.5)"},
  });
}

// Width and precision count characters, not bytes, so %.2s of héllo gives hé and %5s of é pads
// with four spaces. A char array stops at its NUL. A null char* is <nil> for %v but an error for
// %s, and %#q uses backquotes unless the text contains one.
TEST(Sprintf, TextsAndBools) {
  const char* none = nullptr;
  char buffer[8] = {'a', 'b', 'c', '\0', 'x', 'x', 'x', 'x'};
  ExpectAll({
      {Sprintf("%s|%v|%#v", "hi", "hi", "hi"), "hi|hi|\"hi\""},
      {Sprintf("%q|%q|%+q", "hi\n\t\"x\"", "é", "é"), R"("hi\n\t\"x\""|"é"|"\u00e9")"},
      {Sprintf("%q|%q|%q", std::string("\x01\x7f"), std::string("\xff"), "\u2028"), R"("\x01\x7f"|"\xff"|"\u2028")"},
      {Sprintf("%#q|%#q", "ab", "a`b"), "`ab`|\"a`b\""},
      {Sprintf("%x|% x|%#x|% #X|%X", "hi", "hi", "hi", "hi", ""), "6869|68 69|0x6869|0X68 0X69|"},
      {Sprintf("%-6s|%6s|%.2s|%5s|", "ab", "ab", "héllo", "é"), "ab    |    ab|hé|    é|"},
      {Sprintf("%s %s %s %s", std::string("a"), std::string_view("b"), buffer, std::filesystem::path("/p")),
       "a b abc /p"},
      {Sprintf("%v|%s", none, none), "<nil>|%!s(<nil>)"},
      {Sprintf("%v|%t|%5t|%d", true, false, true, true), "true|false| true|%!d(bool=true)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
  });
}

// Maps print sorted by key, the unordered one too. Verbs and widths apply to each element, so %5d
// pads 1 and 2 separately and %s fails for each element. Pointers to types with String print
// through it, other pointers print as addresses like %p, and null ones print as <nil>.
TEST(Sprintf, Composites) {
  const std::map<std::string, int> ordered{{"b", 2}, {"a", 1}};
  const std::unordered_map<int, std::string> hashed{{3, "c"}, {1, "a"}, {2, "b"}};
  int n = 7;
  const int* nullInt = nullptr;
  const Celsius warm{21.5};
  ExpectAll({
      {Sprintf("%v|%d|%x|%v", std::vector<int>{1, 2, 3}, std::vector<int>{1, 2}, std::vector<int>{10, 255},
               std::vector<int>{}),
       "[1 2 3]|[1 2]|[a ff]|[]"},
      {Sprintf("%q|%5d|%s", std::vector<std::string>{"a", "b"}, std::vector<int>{1, 2}, std::vector<int>{1}),
       R"(["a" "b"]|[    1     2]|[%!s(int=1)])"},
      {Sprintf("%v|%v", ordered, hashed), "map[a:1 b:2]|map[1:a 2:b 3:c]"},
      {Sprintf("%#v|%#v", std::vector<int>{1, 2}, ordered), R"([]int{1, 2}|map[string]int{"a":1, "b":2})"},
      {Sprintf("%v|%v|%v", std::vector<bool>{true, false}, std::vector<std::vector<int>>{{1, 2}, {3}},
               std::set<std::string>{"b", "a"}),
       "[true false]|[[1 2] [3]]|[a b]"},
      {Sprintf("%v|%v", std::array<int, 2>{1, 2}, std::pair<int, std::string>{1, "x"}), "[1 2]|{1 x}"},
      {Sprintf("%v|%v|%d", std::optional<int>{}, std::optional<int>{5}, std::optional<int>{5}), "<nil>|5|5"},
      {Sprintf("%v|%p|%#v|%v", nullInt, nullInt, nullInt, std::shared_ptr<int>{}), "<nil>|0x0|(*int)(nil)|<nil>"},
      {Sprintf("%v|%s", &warm, std::make_unique<Celsius>(Celsius{-3})), "21.5C|-3.0C"},
      {Sprintf("%v|%d", nullptr, nullptr), "<nil>|%!d(<nil>)"},
  });
  EXPECT_EQ(Sprintf("%v", &n).substr(0, 2), "0x");
  EXPECT_EQ(Sprintf("%v", &n), Sprintf("%p", &n));
}

// An empty hb::Error prints <nil>, and error codes and exceptions print their message.
TEST(Sprintf, TextForms) {
  ExpectAll({
      {Sprintf("%v|%s|%q|%v", hb::Error("boom"), hb::Error("boom"), hb::Error("boom"), hb::Error()),
       "boom|boom|\"boom\"|<nil>"},
      {Sprintf("%d", hb::Error("x")), "%!d(hb::Error=x)"},
      {Sprintf("%v|%-7s|%x", Celsius{21}, Celsius{21}, Celsius{1}), "21.0C|21.0C  |312e3043"},
      {Sprintf("%v", Broken{}), "%!v(PANIC=String method: no reading)"},
      {Sprintf("%v|%#v", Point{1, 2}, Point{1, 2}), "(1,2)|Point{x:1, y:2}"},
      {Sprintf("%v", std::make_error_code(std::errc::no_such_file_or_directory)), "No such file or directory"},
      {Sprintf("%v", std::runtime_error("gone")), "gone"},
      {Sprintf("%v|%s|%v", Color::Red, Color::Green, PlainB), "red|green|1"},
  });
}

// Durations use the largest units down to seconds with a fraction, or a single smaller unit below
// a second. A double count is converted to nanoseconds first, and %d prints the nanosecond count.
TEST(Sprintf, Durations) {
  ExpectAll({
      {Sprint(1500ms), "1.5s"},
      {Sprint(5min), "5m0s"},
      {Sprint(100ms), "100ms"},
      {Sprint(2h), "2h0m0s"},
      {Sprint(0s), "0s"},
      {Sprint(1us), "1µs"},
      {Sprint(1500ns), "1.5µs"},
      {Sprint(1ns), "1ns"},
      {Sprint(-1500ms), "-1.5s"},
      {Sprint(1h + 1min + 1001ms), "1h1m1.001s"},
      {Sprint(std::chrono::nanoseconds::max()), "2562047h47m16.854775807s"},
      {Sprint(std::chrono::nanoseconds::min()), "-2562047h47m16.854775808s"},
      {Sprint(std::chrono::duration<double>(0.25)), "250ms"},
      {Sprintf("%d|%s|%8v|%T", 2s, 90s, 1s, 1ms), "2000000000|1m30s|      1s|time.Duration"},
  });
}

// Missing arguments, extra ones with their types, a trailing %, unknown verbs and bad indexes are
// written into the output instead of failing. %[n] picks the nth argument, and * takes a width or
// precision from an int argument. A non-int there gives BADWIDTH, and 42 is still printed.
TEST(Sprintf, MismatchesAndArgumentSelection) {
  ExpectAll({
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%5d", "x"), "%!d(string=    x)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("x", 5), "x%!(EXTRA int=5)"},
      {Sprintf("%d", 1, "a", 2.5), "1%!(EXTRA string=a, float64=2.5)"},
      {Sprintf("", nullptr), "%!(EXTRA <nil>)"},
      {Sprintf("50%"), "50%!(NOVERB)"},
      {Sprintf("%z", 5), "%!z(int=5)"},
      {Sprintf("100%%|%5%"), "100%|%"},
      {Sprintf("%[2]d %[1]d|%[1]d %[1]x", 1, 2), "2 1|1 1"},
      {Sprintf("%[3]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%*d|%-*d|%.*f", 5, 42, 5, 42, 2, 3.14159), "   42|42   |3.14"},
      {Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
      {Sprintf("%T %T %T %T %T", 1, std::string(), std::vector<double>{}, std::map<std::string, int>{}, nullptr),
       "int string []float64 map[string]int <nil>"},
  });
}

}  // namespace
}  // namespace hb::log
