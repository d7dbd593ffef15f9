/*
 * Turns configuration words into booleans and integers. Booleans come from one shared word table.
 * ParseInt reads no digits itself: it trims the text, looks at its prefix, picks a scan verb that
 * fits the permitted notations and leaves conversion, range check and leftovers to ScanFully.
 */
#include "gcfg/types/types.hpp"

namespace tarnisol::gcfg::types {

const platform::Error ErrAmbiguousInt = platform::NewError("ambiguous integer value; must include '0' prefix");

IntMode IntModeFromLetters(std::string_view letters) {
  IntMode m = 0;
  for (char c : letters) {
    switch (c) {
      case 'd': case 'D': m |= Dec; break;
      case 'h': case 'H': m |= Hex; break;
      case 'o': case 'O': m |= Oct; break;
      default: break;
    }
  }
  return m;
}

namespace {

// The table is a function-local static, so a call made during another unit's static initialisation
// still finds it filled.
const EnumParser<bool>& boolParser() {
  static const EnumParser<bool> p = [] {
    EnumParser<bool> e;
    e.AddVals({{"true", true}, {"yes", true}, {"on", true}, {"1", true},
               {"false", false}, {"no", false}, {"off", false}, {"0", false}});
    return e;
  }();
  return p;
}

// Built at start-up so that later reads only look the table up.
[[maybe_unused]] const EnumParser<bool>& kBoolParserInit = boolParser();

}  // namespace

platform::Result<bool> ParseBool(std::string_view text) { return boolParser().Parse(text); }

platform::Error ParseInt(Ref target, std::string_view text, IntMode mode) {
  std::string_view s = platform::strings::TrimSpace(text);
  const bool hexPrefix = s.starts_with("0x") || s.starts_with("-0x");
  const bool zeroPrefix = s.starts_with("0") || s.starts_with("-0");
  char verb = 0;
  switch (mode & (Dec | Hex | Oct)) {
    case Dec: verb = 'd'; break;
    // Verb x takes bare digits only: on "0x10" it would read 0 and stop at the x, so prefixed text
    // goes to v.
    case Hex: verb = hexPrefix ? 'v' : 'x'; break;
    case Dec | Hex: verb = hexPrefix ? 'v' : 'd'; break;
    case Oct: verb = 'o'; break;
    case Dec | Oct: verb = zeroPrefix && !hexPrefix ? 'v' : 'd'; break;
    case Hex | Oct:
      // Without a leading 0, "10" could mean 16 or 8, so it is refused before any scanning.
      if (!zeroPrefix) return ErrAmbiguousInt;
      verb = 'v';
      break;
    case Dec | Hex | Oct: verb = 'v'; break;
    default: return platform::NewError("unsupported mode");
  }
  return ScanFully(target, s, verb);
}

}  // namespace tarnisol::gcfg::types
