/*
 * Pins down the exact texts that Sprintf, Errorf and SysErr produce, and which errors Is and
 * Unwrap find behind them. The format cases run as a table of finished strings, while the error
 * cases build a chain with Errorf and query it.
 */
#include "platform/text/fmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnisol::platform {
namespace {

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Error plain = NewError("boom");
  // Each row is formatted while the table is built, so the loop below just compares strings. The
  // row that begins with a NUL byte gives its view a length, as a plain literal would end there:
  // three single bytes, two characters of two bytes and a newline make 8.
  const Case cases[] = {
      {Sprintf("%d|%5d|%-5d|%05d|%+d|%x|%X|%#x|%o|%b", 42, 42, 42, -42, 3, 255, 255, 255, 8, 5),
       "42|   42|42   |-0042|+3|ff|FF|0xff|10|101"},
      {Sprintf("%s|%q|%#q|%v|%10s|%-4s|", "a\"b", "a\"b", "a\"b", "x", "hi", "é"),
       "a\"b|\"a\\\"b\"|`a\"b`|x|        hi|é   |"},
      {Sprintf("%q", std::string_view("\x00\x7f\xff\u00ad\u00e9\n", 8)), "\"\\x00\\x7f\\xff\\u00ad\u00e9\\n\""},
      {Sprintf("%#q", "a\tb"), "`a\tb`"},
      {Sprintf("%#q", "a\nb"), "\"a\\nb\""},
      {Sprintf("%#U|%#U|%#U|%U", U'_', char32_t(0), char32_t(0xFEFF), char32_t(0x1F600)),
       "U+005F '_'|U+0000|U+FEFF|U+1F600"},
      {Sprintf("%c%c", U'x', char32_t(0x20AC)), "x\u20ac"},
      {Sprintf("%v|%v|%v|%v|%v|%v", 1e6, 1e-5, 0.0001, 123456.0, 1.5, 100.0), "1e+06|1e-05|0.0001|123456|1.5|100"},
      {Sprintf("%v|%v|%v", std::numeric_limits<double>::infinity(), -0.0, std::nan("")), "+Inf|-0|NaN"},
      {Sprintf("%.2f|%f|%.02f|%e|%g|%.3g", 3.14159, 1.5, 2.0, 1234.5678, 1e21, 1234.5678),
       "3.14|1.500000|2.00|1.234568e+03|1e+21|1.23e+03"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v|%s|%v", plain, plain, Error()), "boom|boom|<nil>"},
      {Sprintf("%T|%T|%T|%T", 1, "s", Error(), 2.0), "int|string|<nil>|float64"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v %v", true, std::vector<int>{1, 2}), "true [1 2]"},
      {Sprintf("%x", "hi"), "6869"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, WrapsAndIs) {
  const Error base = NewError("Config file is too large");
  Error e = Errorf("failed to load %q %w", "/x", base);
  EXPECT_EQ(e.Message(), "failed to load \"/x\" Config file is too large");
  EXPECT_TRUE(Is(e, base));
  // The text is equal but the error object is another one, so Is must say no.
  EXPECT_FALSE(Is(e, NewError("Config file is too large")));
  EXPECT_EQ(Unwrap(e), base);
  Error outer = Errorf("ctx: %w", e);
  EXPECT_TRUE(Is(outer, base));
  // Here %w would link the cause; %v takes over its text and leaves nothing for Is to find.
  EXPECT_FALSE(Is(Errorf("ctx: %v", base), base));
}

TEST(SysErr, MatchesFixedErrors) {
  Error e = SysErr("open", "/nope", ENOENT);
  EXPECT_EQ(e.Message(), "open /nope: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_FALSE(Is(e, ErrPermission));
}

}  // namespace
}  // namespace tarnisol::platform
