// Building the fields of an RFC 5424 line: header fields, structured-data
// names and parameter values. Each writer of such lines keeps its own rules
// (what a field may hold, how bad bytes are replaced, where names are cut);
// the mechanism, copying the runs of bytes a field keeps in whole, is shared.
// Header-only, as it runs for every line written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/unicode.hpp"

namespace tarnisol::platform::syslog {

// A set of bytes, made at compile time: one entry per byte, so a test is
// one load.
class ByteSet {
 public:
  constexpr ByteSet() = default;
  // The bytes '!'..'~' (PRINTUSASCII) without those of `except`.
  static constexpr ByteSet Printable(std::string_view except = {}) {
    ByteSet s;
    for (int c = '!'; c <= '~'; c++) s.has_[c] = true;
    for (char c : except) s.has_[static_cast<unsigned char>(c)] = false;
    return s;
  }
  constexpr bool Has(unsigned char c) const { return has_[c]; }

 private:
  bool has_[256] = {};
};

// Appends v, the runs of bytes for which keep(byte) holds in whole; at each
// other byte fix(out, v, i) appends what stands for it and returns how many
// bytes it took.
template <class Keep, class Fix>
void AppendRuns(std::string& out, std::string_view v, Keep keep, Fix fix) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < v.size();) {
    if (keep(static_cast<unsigned char>(v[i]))) {
      ++i;
      continue;
    }
    out.append(v.data() + run, i - run);
    i += fix(out, v, i);
    run = i;
  }
  out.append(v.data() + run, v.size() - run);
}

// What stands for a byte a header field or name does not keep.
enum class Unkept : uint8_t {
  kUnderscorePerByte,
  // One '_' for each character: a valid UTF-8 sequence as a whole, any other
  // byte on its own.
  kUnderscorePerChar,
};

// Appends v with the bytes outside `keep` replaced as `how` says.
inline void AppendKept(std::string& out, std::string_view v, const ByteSet& keep, Unkept how) {
  if (how == Unkept::kUnderscorePerByte) {
    AppendRuns(
        out, v, [&keep](unsigned char c) { return keep.Has(c); },
        [](std::string& o, std::string_view, std::size_t) {
          o += '_';
          return std::size_t{1};
        });
    return;
  }
  AppendRuns(
      out, v, [&keep](unsigned char c) { return keep.Has(c); },
      [](std::string& o, std::string_view s, std::size_t i) -> std::size_t {
        o += '_';
        if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
        return static_cast<std::size_t>(utf8::DecodeRune(s.substr(i)).size);
      });
}

// A header field (HOSTNAME, APP-NAME, PROCID, MSGID): "-" when empty, else
// its first `max` bytes with those outside '!'..'~' replaced.
inline void AppendHeaderField(std::string& out, std::string_view v, std::size_t max, Unkept how) {
  static constexpr ByteSet kPrintable = ByteSet::Printable();
  if (v.empty()) {
    out += '-';
    return;
  }
  if (v.size() > max) v = v.substr(0, max);
  AppendKept(out, v, kPrintable, how);
}

// How a writer builds an SD-ID or a parameter name.
struct SDNameRule {
  ByteSet keep;              // the bytes a name keeps
  Unkept how;                // what stands for the others
  std::size_t maxLen = 0;    // the longest name written, in bytes (0: no cut)
  std::string_view emptyAs;  // what an empty name is written as
};

inline void AppendSDName(std::string& out, std::string_view v, const SDNameRule& rule) {
  if (v.empty()) {
    out += rule.emptyAs;
    return;
  }
  const std::size_t start = out.size();
  AppendKept(out, v, rule.keep, rule.how);
  // Every byte written is ASCII, so a cut splits no character.
  if (rule.maxLen != 0 && out.size() - start > rule.maxLen) out.resize(start + rule.maxLen);
}

// What stands for the bytes of a parameter value that are not valid UTF-8.
enum class BadUTF8 : uint8_t {
  kUnderscoreRun,        // one '_' for each run of them
  kReplacementPerByte,   // U+FFFD for each
};

// A parameter value: '"', '\' and ']' escaped with '\', valid UTF-8 as it
// stands, bad bytes replaced as `bad` says.
inline void AppendSDValue(std::string& out, std::string_view v, BadUTF8 bad) {
  AppendRuns(
      out, v, [](unsigned char c) { return c < 0x80 && c != '"' && c != '\\' && c != ']'; },
      [bad](std::string& o, std::string_view s, std::size_t i) -> std::size_t {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
          o += '\\';
          o += static_cast<char>(c);
          return 1;
        }
        const auto d = utf8::DecodeRune(s.substr(i));
        if (!(d.rune == utf8::RuneError && d.size == 1)) {
          o.append(s.data() + i, static_cast<std::size_t>(d.size));
          return static_cast<std::size_t>(d.size);
        }
        if (bad == BadUTF8::kReplacementPerByte) {
          o += "\xEF\xBF\xBD";
          return 1;
        }
        o += '_';
        // The rest of the run.
        std::size_t j = i + 1;
        while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) {
          const auto n = utf8::DecodeRune(s.substr(j));
          if (!(n.rune == utf8::RuneError && n.size == 1)) break;
          j++;
        }
        return j - i;
      });
}

}  // namespace tarnisol::platform::syslog
