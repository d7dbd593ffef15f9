// Log levels and the text forms of one record: the caller location, the
// rendered message (message with its pairs), the raw line and the RFC 5424
// line. None of these steps fails: any bytes in the message, names and
// values give a line.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "ingest/log/param.hpp"
#include "platform/error.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::log {

// A log level: OFF 0, DEBUG 1, INFO 2, WARN 3, ERROR 4, CRITICAL 5, FATAL 6.
struct Level {
  int32_t v = 0;
  constexpr Level() = default;
  constexpr Level(int32_t x) : v(x) {}  // NOLINT: implicit, as the number it is
  // "OFF" ... "FATAL"; "UNKNOWN" for any other value.
  std::string String() const;
  constexpr bool Valid() const { return v >= 0 && v <= 6; }
  constexpr auto operator<=>(const Level&) const = default;
  static constexpr std::string_view kTypeName = "log.Level";
};

inline constexpr Level OFF{0};
inline constexpr Level DEBUG{1};
inline constexpr Level INFO{2};
inline constexpr Level WARN{3};
inline constexpr Level ERROR{4};
inline constexpr Level CRITICAL{5};
inline constexpr Level FATAL{6};

// "Log level is invalid"; one value, compared by identity.
extern const platform::Error ErrInvalidLevel;

// The level named by the text after Unicode upper-casing (exact match, no
// trimming); OFF and ErrInvalidLevel otherwise.
platform::Result<Level> LevelFromString(std::string_view text);

// The RFC 5424 PRI of a level (facility user-level): DEBUG 15, INFO 14,
// WARN 12, ERROR 11, CRITICAL 10, FATAL 8; 15 for any other value.
int levelPRI(Level l);

// The depth that names the caller of a logging operation.
inline constexpr int kCallerDepth = 3;

// "dir/file:line" of a source location: the last directory of the recorded
// path, '/', the file name, ':' and the line ("x:7" without a directory,
// "/x:7" directly under the root). Empty for a depth below 3 (code inside
// the logger, whose locations are not recorded) and for a location without
// a file.
std::string CallLoc(int depth, const std::source_location& loc);
void appendCallLoc(std::string& out, int depth, const std::source_location& loc);
// The same for a recorded path and line.
std::string CallLoc(std::string_view file, uint32_t line);
void appendCallLoc(std::string& out, std::string_view file, uint32_t line);

// The whole recorded path, ':' and the line, for records of the logging
// facade; empty for a location without a file or line.
std::string CallLocFromPointer(const std::source_location& loc);
void appendCallLocFromPointer(std::string& out, const std::source_location& loc);

// The MSGID form of a location: whole when at most 32 bytes, else the part
// after its last '/' when that is at most 32 bytes, else the last 32 bytes
// of that part.
std::string_view trimPathLength(std::string_view loc);

// The message followed by " name=<quoted value>" for every pair (no blank
// before the first pair when the message is empty); values quoted as %q.
std::string renderMsgRaw(std::string_view msg, Params pairs);
void appendRenderedMsg(std::string& out, std::string_view msg, Params pairs);

// The names one line carries.
struct LineNames {
  std::string_view hostname;
  std::string_view appname;
};

// The raw line: "<RFC 3339 time, whole seconds> <location> <LEVEL>
// <rendered message>", nothing trimmed or escaped.
std::string genRawOutput(const platform::Time& ts, std::string_view loc, Level lvl, std::string_view msg,
                         Params pairs);
void appendRawOutput(std::string& out, const platform::Time& ts, std::string_view loc, Level lvl,
                     std::string_view msg, Params pairs);

// The RFC 5424 line: PRI by level, version 1, the time to microseconds
// (truncated), HOSTNAME (255 bytes), APP-NAME (48), PROCID "-", MSGID (the
// location by trimPathLength), one element "tn@1" holding the pairs, and
// the message as given. Pair names have ' ', '=', '/', ']' and '"' replaced
// by '_'; in HOSTNAME, APP-NAME, MSGID and pair names every character
// outside '!'..'~' (each invalid byte) becomes '_' as well, an empty pair
// name is "_" and a longer one is cut to 32 bytes, so every record gives a
// well-formed line; in values every run of invalid UTF-8 becomes one '_'.
// Line feeds, carriage returns and tabs are stripped from both ends.
std::string GenRFCMessage(const platform::Time& ts, Level lvl, const LineNames& names, std::string_view loc,
                          std::string_view msg, Params pairs);
void genRfcOutput(std::string& out, const platform::Time& ts, Level lvl, const LineNames& names,
                  std::string_view loc, std::string_view msg, Params pairs);

// Appends the time in its zone as RFC 3339 with at most `digits` fraction
// digits (0 or 6), truncated, trailing zeros dropped; "Z" for a zero offset.
void appendStamp(std::string& out, const platform::Time& ts, int digits);

}  // namespace tarnisol::log
