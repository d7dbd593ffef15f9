// Records of the service logger and their RFC 5424 line form. Internal to
// the logging component.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/logging.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::logging {

// Record classes: 1 info, 2 warn, 3 error, 4 access; 5 stop, 6 forced
// rotation, 7 re-read sizes.
inline constexpr int kClassInfo = 1;
inline constexpr int kClassWarn = 2;
inline constexpr int kClassError = 3;
inline constexpr int kClassAccess = 4;
inline constexpr int kClassStop = 5;
inline constexpr int kClassRotate = 6;
inline constexpr int kClassReread = 7;

// The message id of rotation-error lines.
inline constexpr uint32_t kRotateErrorID = 0xFFFFFFFF;

// The RFC 5424 PRI of a class: 14, 12, 11, 15; 15 for any other.
int classPRI(int cls);

// One structured-data element: its id and its parameters in order.
struct SDElement {
  std::string ID;
  std::vector<KV> Params;
};

// A point in time as the caller's clock gave it: Unix seconds and
// nanoseconds, shown in the local zone; `zero` marks the zero time
// (0001-01-01T00:00:00Z), which rotation-error lines carry.
struct Stamp {
  int64_t sec = 0;
  int32_t nsec = 0;
  bool zero = true;

  static Stamp Now();
  static Stamp From(const platform::Time& t);
  // The time in the local zone (the zero time when `zero`).
  platform::Time ToTime() const;
};

// One record as queued.
struct logEntry {
  int Class = 0;
  Stamp TS;
  std::string Entry;  // the message
  uint32_t ID = 0;
  // The location: an explicit text, or else the caller's source position
  // (hasCaller), whose text is formed when the line is encoded.
  std::string Loc;
  bool hasCaller = false;
  const char* callerFile = nullptr;
  uint32_t callerLine = 0;
  // At most one element: the pairs under "tn@1".
  std::optional<SDElement> Structured;
};

// "dir/file:line" of a source position ("." for a path without '/');
// "file:line" when that is over 32 bytes; its last 32 bytes when still
// longer; empty without a file.
std::string findLocation(const char* file, uint32_t line);
void appendLocation(std::string& out, const char* file, uint32_t line);

// The RFC 3339 form of a time in the local zone with at most six fraction
// digits (truncated, trailing zeros dropped, no point when zero) and "Z" for
// a zero offset. Repeated calls within one second reuse the work.
class StampFormatter {
 public:
  // Times are shown in `loc` (nullptr: the local zone).
  explicit StampFormatter(platform::LocationPtr loc = nullptr);
  void Append(std::string& out, const Stamp& ts);

 private:
  platform::LocationPtr loc_;
  int64_t cachedSec_ = 0;
  bool cached_ = false;
  char date_[32] = {};  // "2006-01-02T15:04:05"
  std::size_t dateLen_ = 0;
  char zone_[8] = {};  // "Z" or "+01:00"
  std::size_t zoneLen_ = 0;
};

// Appends the RFC 3339 form of an instant given its Unix seconds,
// nanoseconds and zone offset (seconds east of UTC).
void appendRFC3339(std::string& out, int64_t unixSec, int32_t nsec, int offset);

// The names a line carries, read when it is encoded.
struct LineNames {
  std::string_view hostname;
  std::string_view appname;
};

// Appends the RFC 5424 line of a record (without line feed). Bytes a field
// may not hold are replaced so that the record is still written: in
// HOSTNAME, APP-NAME and MSGID and in element ids and parameter names every
// byte outside '!'..'~' (and '"', '=', ']' in the latter two) becomes '_',
// HOSTNAME is cut to 255 bytes, and every byte of a parameter value that is
// not part of valid UTF-8 becomes U+FFFD.
void encodeLine(std::string& out, const logEntry& e, const LineNames& names, StampFormatter& ts);

// Splits the arguments of a logging call into the format operands and the
// parameters.
struct SplitArgs {
  std::span<const LogArg> operands;
  std::vector<KV> params;
};
SplitArgs popStructured(std::span<const LogArg> args);

// The message: `msg` formatted with the operands; empty stays empty.
std::string formatMessage(std::string_view msg, std::span<const LogArg> operands);

// A logging call's record text and parameters: its arguments split
// (popStructured), the message formatted with the operands.
struct StructuredCall {
  std::string message;
  std::vector<KV> params;
};
StructuredCall formatStructured(std::string_view msg, std::span<const LogArg> args);

// The name check of SetAppname and SetHostname.
platform::Error checkName(std::string_view name);

// The level named by the text, ignoring case; "Unknown level" otherwise.
platform::Result<LogLevelId> levelText(std::string_view text);
std::vector<std::string> availableLevels();

extern const platform::Error ErrInvalidRelay;      // "invalid log relay"
extern const platform::Error ErrUnknownLevel;      // "Unknown level"
extern const platform::Error ErrInvalidLevel;      // "invalid log level"
extern const platform::Error ErrInvalidMaxFiles;   // "Max files must be greater than or equal to 0"
extern const platform::Error ErrLoggerClosed;      // "Logger is closed"
extern const platform::Error ErrNotRunning;        // "Logger not running"
extern const platform::Error ErrStopTimeout;       // "Logger timed out while waiting to stop"
extern const platform::Error ErrNewLoggerFailed;   // "New Logger failed"
extern const platform::Error ErrFailedToStart;     // "Logger failed to start"

}  // namespace tarnisol::logging
