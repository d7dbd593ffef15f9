// Timestamp extraction: finding and reading the timestamp of a log record.
//
// A Processor recognises one form of timestamp: a pattern finds the text and
// a time layout reads it (or a hand-written matcher reads an epoch number),
// and a plausibility window judges the result. A TimeGrinder asks an ordered
// list of processors in turn, starting with the one that succeeded last. A
// CustomFormat describes a form of the user's own, or a built-in form read
// inside a part of the record cut out by an extraction pattern.
//
// Patterns are RE2 expressions (leftmost-first, UTF-8). Every rule that reads
// the current time (windows, year completion, custom formats) reads it from
// the TimeSource it is handed, where null stands for the wall clock: an
// extractor hands its Config's Clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/time/time.hpp"
#include "platform/time/time_source.hpp"

namespace tarnisol::timegrinder {

using platform::Duration;
using platform::Error;
using platform::LocationPtr;
using platform::Time;

// ---- the clock ----

// The current time of `time`; null reads the wall clock directly (no call
// through the interface on the extraction path).
Time Now(platform::TimeSource* time = nullptr);

// ---- processors ----

// How far an accepted time may lie before or after now; zero means no
// bound on that side.
struct TimestampWindow {
  Duration MaxPastDelta;
  Duration MaxFutureDelta;

  bool Enabled() const;
  // Reads now once; a time exactly on a bound is valid.
  bool Valid(const Time& t, platform::TimeSource* time = nullptr) const;
  // Now when the window is enabled and t falls outside it, else t.
  Time Override(const Time& t, platform::TimeSource* time = nullptr) const;
};

// What Extract gives: the time, whether one was accepted, and where its text
// starts in the data (-1 when none was).
struct ExtractResult {
  Time time;
  bool ok = false;
  int64_t offset = -1;
};

// What Match gives: the byte range of the text the pattern accepts.
struct MatchResult {
  int64_t start = 0;
  int64_t end = 0;
  bool ok = false;
};

class Processor {
 public:
  virtual ~Processor() = default;
  // Reads the timestamp of `data`; a text without zone is read in `loc`, and
  // the rules that need now read it from `time`.
  virtual ExtractResult Extract(std::string_view data, const LocationPtr& loc, platform::TimeSource* time) const = 0;
  // On the wall clock.
  ExtractResult Extract(std::string_view data, const LocationPtr& loc) const { return Extract(data, loc, nullptr); }
  virtual std::string_view ExtractionRegex() const = 0;
  // The time layout; empty for the epoch kinds.
  virtual std::string_view Format() const = 0;
  virtual MatchResult Match(std::string_view data) const = 0;
  virtual std::string_view Name() const = 0;
  // Safe while other threads extract with the processor.
  virtual void SetWindow(TimestampWindow w) = 0;
  virtual std::string ToString(const Time& t) const = 0;
};
using ProcessorPtr = std::shared_ptr<Processor>;

// The window a processor holds: two atomics, since built-in processors may
// be shared by several extractors.
class WindowCell {
 public:
  void Set(TimestampWindow w);
  TimestampWindow Get() const;

 private:
  std::atomic<int64_t> past_{0}, future_{0};
};

// A compiled pattern (timegrinder/search.hpp).
struct Pattern;
using RegexPtr = std::shared_ptr<const Pattern>;

// The kinds of built-in processor.
enum class Kind : uint8_t {
  processor,
  syslogProcessor,
  ukProc,
  unixProcessor,
  unixSecondsProcessor,
  unixMsProcessor,
  unixNanoProcessor,
  ldapProcessor,
};

// One row of the built-in table.
struct BuiltinSpec {
  std::string_view name;
  Kind kind;
  std::size_t min;
  std::string_view format;
  std::string_view pattern;
  std::string_view exclusion;
};
// The 31 built-in processors in the order an extractor asks them.
const std::vector<BuiltinSpec>& Builtins();
// A new processor of one built-in row, with the zero window.
ProcessorPtr NewBuiltin(const BuiltinSpec& spec);

// A pattern processor (kinds processor and syslogProcessor); Regex() gives
// its pattern text.
class processor : public Processor {
 public:
  processor(std::string name, std::size_t min, std::string format, std::string rxstr, RegexPtr rxp,
            RegexPtr trxpEx);
  using Processor::Extract;
  ExtractResult Extract(std::string_view data, const LocationPtr& loc, platform::TimeSource* time) const override;
  std::string_view ExtractionRegex() const override { return rxstr_; }
  std::string_view Format() const override { return format_; }
  MatchResult Match(std::string_view data) const override;
  std::string_view Name() const override { return name_; }
  void SetWindow(TimestampWindow w) override { window_.Set(w); }
  std::string ToString(const Time& t) const override { return t.Format(format_); }
  std::string_view Regex() const { return rxstr_; }

 protected:
  RegexPtr rxp_;
  RegexPtr trxpEx_;  // may be null
  std::string rxstr_;
  std::string format_;
  platform::ParsedLayout layout_;  // format_, cut into its elements
  std::string name_;
  std::size_t min_;
  WindowCell window_;
};

// As processor, then completes a missing year and judges the result again.
class syslogProcessor : public processor {
 public:
  using processor::processor;
  using Processor::Extract;
  ExtractResult Extract(std::string_view data, const LocationPtr& loc, platform::TimeSource* time) const override;
};

ProcessorPtr NewApacheNoTZProcessor();
ProcessorPtr NewZonelessRFC3339();

// Moves a year-0 time into the current year, or the one before when that
// would put it more than 25 hours after now. Now's year is read in the local
// zone; the move is calendar addition in t's own location.
Time tweakYear(const Time& t, platform::TimeSource* time = nullptr);

// ---- the extractor ----

struct Config {
  bool EnableLeftMostSeed = false;
  std::string FormatOverride;
  TimestampWindow TSWindow;
  // Now for the windows, year and date completion of every processor the
  // extractor asks; read by New, as the rest (null: the system's).
  std::shared_ptr<platform::TimeSource> Clock = platform::SystemTime();
};

struct GrindResult {
  Time time;
  bool ok = false;
  Error err;
};

struct DebugExtractResult {
  Time time;
  int64_t offset = -1;
  std::string name;
  Error err;
};

struct DebugMatchResult {
  Time time;
  std::string name;
  int64_t start = 0;
  int64_t end = 0;
  bool ok = false;
};

// Serves one thread at a time; processors may be shared between extractors.
class TimeGrinder : public Config {
 public:
  GrindResult Extract(std::string_view data);
  MatchResult Match(std::string_view data);
  DebugExtractResult DebugExtract(std::string_view data);
  DebugMatchResult DebugMatch(std::string_view data);
  // Puts p first with the extractor's window; the index is 0.
  std::pair<int, Error> AddProcessor(ProcessorPtr p);
  // AddProcessor for each in order (so the last ends up first); at the
  // first name collision the ones before it stay added.
  Error AddProcessors(std::span<const ProcessorPtr> ps);
  std::pair<ProcessorPtr, bool> GetProcessor(std::string_view name) const;
  Error SetFormatOverride(std::string_view name);
  std::pair<ProcessorPtr, Error> OverrideProcessor() const;
  void SetLocalTime();
  void SetUTC();
  // The zone of that name (LoadLocation); on failure nothing changes.
  Error SetTimezone(std::string_view name);
  void Reset();

  // The current processor's index and the number of processors.
  std::size_t Current() const { return curr; }
  std::size_t Count() const { return count; }
  const LocationPtr& Location() const { return loc; }

 private:
  friend std::pair<TimeGrinder, Error> New(Config c);
  bool setSeed(std::string_view data, platform::TimeSource* time);

  std::vector<ProcessorPtr> procs;
  std::size_t curr = 0;
  std::size_t count = 0;
  bool seed = false;
  ProcessorPtr override;
  LocationPtr loc = platform::UTC();
  // What the processors are handed for Clock: null for the system source,
  // whose wall clock they read without a call through the interface.
  platform::TimeSource* timeSource = nullptr;
};

// The extractor is returned in every case, with SetFormatOverride's error.
std::pair<TimeGrinder, Error> New(Config c);

// The extractor made by the component's start-up work (or at its first use),
// with the 31 built-ins and the zero window; custom formats find the built-in
// processors in it by name.
const TimeGrinder& DefaultExtractor();

// The component's start-up work: the default extractor, once per process.
void Startup();

// ---- custom formats ----

// The compiled extraction pattern of a custom format.
struct preExtractor {
  RegexPtr rx;
  int idx = 0;     // the number of its named group
  int setidx = 0;  // 2 * idx
};
std::pair<preExtractor, Error> newPreExtractor(std::string_view text);

struct CustomFormat {
  std::string Name;
  std::string Regex;
  std::string Format;
  std::string Extraction_Regex;
  bool dateMissing = false;
  bool yearMissing = false;
  preExtractor pre;
  RegexPtr rx;  // the compiled Regex, once Validate has checked it (null when
                // Validate only parsed it: NewCustomProcessor compiles it)

  // Checks the format (writing the current time of `time` with it) and
  // derives dateMissing, yearMissing, pre and rx; flags derived before a
  // failing check stay set.
  Error Validate(platform::TimeSource* time = nullptr);
  std::string_view ExtractionRegex() const { return Regex; }
};

// Today's date in t's location with t's clock.
Time addDate(const Time& t, platform::TimeSource* time = nullptr);

// Validates its own copy of the format. A format with a pattern gives a
// processor of its own; a named format a copy of that built-in, with its own
// window, read inside the part that Extraction_Regex cuts out.
std::pair<ProcessorPtr, Error> NewCustomProcessor(CustomFormat f, platform::TimeSource* time = nullptr);

}  // namespace tarnisol::timegrinder
