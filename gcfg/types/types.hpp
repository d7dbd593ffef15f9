// Value parsers of the configuration reader: booleans by a word table,
// enumerations by a text-to-value table, integers in selectable notations,
// and ScanFully, which reads a whole text into a typed target and refuses
// anything left over.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gcfg/describe.hpp"
#include "platform/error.hpp"
#include "platform/text/fmt.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::gcfg::types {

// Accepted integer notations.
using IntMode = uint8_t;
inline constexpr IntMode Dec = 1;
inline constexpr IntMode Hex = 2;
inline constexpr IntMode Oct = 4;

// "ambiguous integer value; must include '0' prefix"
extern const platform::Error ErrAmbiguousInt;

// The notations named by letters: d or D decimal, h or H hexadecimal, o or O
// octal; other letters are ignored.
IntMode IntModeFromLetters(std::string_view letters);

// Maps texts to values. Type names the value type in messages (set from the
// first value added when empty); without CaseMatch both the table's texts and
// the input are lower-cased.
template <class V>
class EnumParser {
 public:
  std::string Type;
  bool CaseMatch = false;

  void AddVals(std::initializer_list<std::pair<std::string_view, V>> pairs) {
    for (const auto& [text, v] : pairs) add(text, v);
  }
  void AddVals(const std::vector<std::pair<std::string, V>>& pairs) {
    for (const auto& [text, v] : pairs) add(text, v);
  }

  // The value of the text, or "failed to parse %s %#q" (Type, the text as
  // looked up).
  platform::Result<V> Parse(std::string_view text) const {
    std::string key = CaseMatch ? std::string(text) : platform::strings::ToLower(text);
    if (vals_) {
      auto it = vals_->find(key);
      if (it != vals_->end()) return it->second;
    }
    return platform::Fail(platform::Errorf("failed to parse %s %#q", Type, key));
  }

 private:
  void add(std::string_view text, const V& v) {
    if (!vals_) vals_.emplace();
    if (Type.empty()) Type = TypeNameOf<V>();
    std::string key = CaseMatch ? std::string(text) : platform::strings::ToLower(text);
    (*vals_)[std::move(key)] = v;
  }
  std::optional<std::map<std::string, V>> vals_;
};

// true, yes, on, 1 / false, no, off, 0, in any case; the text is not trimmed.
platform::Result<bool> ParseBool(std::string_view text);

// Reads an integer of the target's type (any integer kind, or the integer of
// unbounded size, which has no range limit) from the text,
// trimmed of white space, in the notations of mode:
//   decimal                    decimal
//   hexadecimal                by prefix with 0x/-0x, else hexadecimal digits
//   decimal+hexadecimal        by prefix with 0x/-0x, else decimal
//   octal                      octal digits
//   decimal+octal              by prefix with 0/-0 (not 0x), else decimal
//   hexadecimal+octal          by prefix with 0/-0, else ErrAmbiguousInt
//   all three                  by prefix
//   none                       "unsupported mode"
// "By prefix" is Go's strconv base 0: 0x/0X, 0b/0B, 0o/0O or a bare 0, with
// underscores between digits. Prefix tests are case-sensitive. An integer of
// unbounded size is read as Go's math/big reads one: a character of several
// bytes next to the number fails the read ("invalid rune U+00E9 'é'").
platform::Error ParseInt(Ref target, std::string_view text, IntMode mode);
template <class T>
platform::Error ParseInt(T& target, std::string_view text, IntMode mode) {
  return ParseInt(RefOf(target), text, mode);
}

// Reads the whole text into the target with a one-letter verb of
// Go's fmt formatted input (integers: b d o x X U v; integers of unbounded
// size: b d o x X s v; floats: b e E f F g G v; booleans: t v; texts: s v x
// X), then expects nothing but blanks:
//   "failed to parse %q as %v: %v"                   nothing read, or a failure after it
//   "failed to parse %q as %v: extra characters %q"  a further word follows
// (the text, the target's type name, the reason or the word).
platform::Error ScanFully(Ref target, std::string_view text, char verb);
template <class T>
platform::Error ScanFully(T& target, std::string_view text, char verb) {
  return ScanFully(RefOf(target), text, verb);
}

}  // namespace tarnisol::gcfg::types
