/*
 * Finds timestamps in text and turns them into times, using a table of built-in formats.
 * NewBuiltin makes a processor from a table row, around patterns that MustCompile compiles once
 * per process and shares. Extraction runs from a length check through a pattern search to a parse
 * and a window test of the candidate. A layout without a year parses to year 0, so syslogProcessor
 * moves its result to the current or previous year and then tests the window again. The pattern
 * cache and the compile counter are process-wide, while the processors defined here hold their own
 * windows.
 */
#include <re2/set.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/text/fmt.hpp"
#include "timegrinder/kinds.hpp"
#include "timegrinder/search.hpp"
#include "timegrinder/timegrinder.hpp"

namespace tarnisol::timegrinder {

// ---- the clock ----

namespace {
// Seconds count from year 1, so a present-day time is about 6.4e10 seconds or 6.4e19 nanoseconds.
// That is past the int64_t limit of about 9.2e18, hence 128 bits.
__int128 Nanos(const Time& t) { return static_cast<__int128>(t.AbsSeconds()) * 1000000000 + t.Nanosecond(); }

// Twenty-five hours: how far ahead of now a completed year may put a time.
constexpr __int128 kYearSlack = __int128{25} * 3600 * 1000000000;
}  // namespace

// A caller's source replaces the system clock; null selects the system clock.
Time Now(platform::TimeSource* time) {
  if (time != nullptr) return time->Now();
  // The wall clock alone: these rules compare instants, never ages.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::Unix(ts.tv_sec, ts.tv_nsec, platform::Local());
}

// ---- windows ----

bool TimestampWindow::Enabled() const { return MaxPastDelta != Duration() || MaxFutureDelta != Duration(); }

namespace {
// Whether t lies outside the window around the instant `now`.
bool Outside(const TimestampWindow& w, const Time& t, const Time& now) {
  const __int128 x = Nanos(t), n = Nanos(now);
  // A zero delta leaves its side open. The comparisons are strict, so a time exactly on a bound is
  // inside: with now at 12:00 and a past delta of one hour, 11:00:00 is kept and 10:59:59 is
  // outside.
  if (w.MaxPastDelta != Duration() && x < n - w.MaxPastDelta.Nanoseconds()) return true;
  if (w.MaxFutureDelta != Duration() && x > n + w.MaxFutureDelta.Nanoseconds()) return true;
  return false;
}
}  // namespace

bool TimestampWindow::Valid(const Time& t, platform::TimeSource* time) const {
  if (!Enabled()) return true;
  return !Outside(*this, t, Now(time));
}

Time TimestampWindow::Override(const Time& t, platform::TimeSource* time) const {
  if (!Enabled()) return t;
  // Read once, so that the instant handed back is the same one t was judged against.
  Time now = Now(time);
  return Outside(*this, t, now) ? now : t;
}

// The bounds are two independent atomics, so no lock is needed, but the pair is not one snapshot:
// a Get that overlaps a Set can see one new bound and one old one.
void WindowCell::Set(TimestampWindow w) {
  past_.store(w.MaxPastDelta.Nanoseconds(), std::memory_order_relaxed);
  future_.store(w.MaxFutureDelta.Nanoseconds(), std::memory_order_relaxed);
}

TimestampWindow WindowCell::Get() const {
  return {Duration(past_.load(std::memory_order_relaxed)), Duration(future_.load(std::memory_order_relaxed))};
}

// ---- year completion ----

namespace {
// The year of `now` in the local zone. Kept per thread for the instants that
// share both that year and the local zone in effect at `now` (so the answer
// is the same as computing it, for any clock).
int LocalYear(const Time& now) {
  struct Span {
    // lo above hi is an empty span, so the first call on a thread misses the cache.
    int64_t lo = 1, hi = 0;  // Unix seconds [lo, hi)
    int year = 0;
  };
  thread_local Span cached;
  const int64_t s = now.Unix();
  if (s >= cached.lo && s < cached.hi) return cached.year;
  const LocationPtr local = platform::Local();
  const int y = now.In(local).Year();
  int64_t lo = 0, hi = 0;
  local->Span(s, lo, hi);
  const int64_t offset = local->Lookup(s).offset;
  // Local New Year is UTC New Year minus the offset: at UTC-5 the offset is -18000, so the local
  // year starts 18000 seconds after the UTC one.
  const int64_t ylo = Time::Date(y, platform::Month::January, 1, 0, 0, 0, 0, platform::UTC()).Unix() - offset;
  const int64_t yhi = Time::Date(int64_t{y} + 1, platform::Month::January, 1, 0, 0, 0, 0, platform::UTC()).Unix() - offset;
  // ylo and yhi were worked out with the offset at s, which holds only within the zone span, so
  // the cached answer is limited to the overlap of the two ranges.
  cached = {std::max(lo, ylo), std::min(hi, yhi), y};
  return y;
}
}  // namespace

// Gives a year to a time parsed without one. With now at 2024-01-01 00:30, "Dec 31 23:50" first
// becomes 2024-12-31, almost a year ahead, and so ends as 2023-12-31. A candidate up to 25 hours
// ahead of now keeps the current year.
Time tweakYear(const Time& t, platform::TimeSource* time) {
  // Year 0 (a leap year) holds the 366 days before 0001-01-01 on the
  // time's own clock: the same test as t.Year() == 0 without working out
  // the date.
  constexpr int64_t kYearZero = 366 * int64_t{86400};
  // Added as unsigned so that an extreme time wraps around; signed overflow would be undefined.
  const int64_t wall = static_cast<int64_t>(static_cast<uint64_t>(t.AbsSeconds()) +
                                            static_cast<uint64_t>(static_cast<int64_t>(t.ZoneAt().offset)));
  // 366 days are 31622400 seconds, so only wall values from -31622400 to -1 go on. A time that
  // carries its own year comes back unchanged.
  if (wall >= 0 || wall < -kYearZero) return t;
  const Time now = Now(time);
  const int y = LocalYear(now);
  Time cand = t.AddDate(y, 0, 0);
  if (Nanos(cand) - Nanos(now) <= kYearSlack) return cand;
  return t.AddDate(y - 1, 0, 0);
}

// ---- patterns ----

namespace {
std::atomic<uint64_t> gCompiledPatterns{0};
}  // namespace

Pattern::Pattern(std::string_view text, const re2::RE2::Options& opt)
    : re(re2::StringPiece(text.data(), text.size()), opt) {
  // Counts constructions, whether or not the text turned out to be a valid pattern. CheckSyntax
  // builds no Pattern and so leaves the count alone.
  gCompiledPatterns.fetch_add(1, std::memory_order_relaxed);
}

Pattern::Bytes Pattern::firstBytesSlow() const {
  // lo above hi stands for "no range". It stays that way when the pattern is invalid or RE2 can
  // give no bound.
  Bytes b{1, 0};
  std::string min, max;
  // Asks for bounds of one byte only. They may be wider than the bytes a match can really start
  // with, so they can rule a start out but never confirm one.
  if (re.ok() && re.PossibleMatchRange(&min, &max, 1) && !max.empty()) {
    b.lo = min.empty() ? 0 : static_cast<unsigned char>(min[0]);
    b.hi = static_cast<unsigned char>(max[0]);
  }
  // Both bytes and the kKnown flag go into one word, so a reader sees all of the answer or none of
  // it; lo 0x30 and hi 0x39 pack as 0x3039. Threads that race here compute and store the same
  // value.
  range_.store(kKnown | uint32_t{b.lo} << 8 | b.hi, std::memory_order_release);
  return b;
}

namespace detail {

uint64_t CompiledPatterns() { return gCompiledPatterns.load(std::memory_order_relaxed); }

static RegexPtr compilePattern(std::string_view pattern, bool anchored);

// Shared by everything that parses a pattern here, so that CheckSyntax and Compile judge the same
// syntax. Logging is off because failures are reported by the callers.
static re2::RE2::Options PatternOptions() {
  re2::RE2::Options opt;
  opt.set_log_errors(false);
  opt.set_max_mem(kMaxRegexMemory);
  return opt;
}

std::pair<RegexPtr, Error> Compile(std::string_view pattern) {
  auto p = std::make_shared<const Pattern>(pattern, PatternOptions());
  if (!p->re.ok()) return {nullptr, platform::NewError(p->re.error())};
  return {p, nullptr};
}

// Covers syntax only: a pattern that parses but needs more than kMaxRegexMemory can pass here and
// still fail in Compile.
Error CheckSyntax(std::string_view pattern) {
  // A set parses what it is given exactly as RE2's constructor does (same
  // flags from the same options, same failure text) and compiles nothing
  // until asked to.
  re2::RE2::Set set(PatternOptions(), re2::RE2::UNANCHORED);
  std::string err;
  if (set.Add(re2::StringPiece(pattern.data(), pattern.size()), &err) < 0) return platform::NewError(err);
  return nullptr;
}

// Reports no failure: the pointer is non-null even when re.ok() is false, so the text must have
// been checked beforehand.
RegexPtr CompileChecked(std::string_view pattern) { return std::make_shared<const Pattern>(pattern, PatternOptions()); }

RegexPtr MustCompile(std::string_view pattern, bool anchored) {
  // Compiled once per process: every extractor made with New shares the
  // built-in patterns (matching with one is safe from any thread).
  static std::mutex mu;
  static std::map<std::pair<std::string, bool>, RegexPtr> compiled;
  // Held during compilation too, so threads that ask for the same new pattern wait for one result
  // instead of each compiling it.
  std::lock_guard<std::mutex> lock(mu);
  // The flag is part of the key because it is stored in the Pattern: the same text asked for both
  // ways needs two objects.
  RegexPtr& slot = compiled[{std::string(pattern), anchored}];
  if (!slot) slot = compilePattern(pattern, anchored);
  return slot;
}

static RegexPtr compilePattern(std::string_view pattern, bool anchored) {
  // Not const yet, because anchored and quick are filled in below. After the return it is shared
  // as const.
  auto re = std::make_shared<Pattern>(pattern, PatternOptions());
  if (!re->re.ok()) {
    std::fprintf(stderr, "timegrinder: built-in pattern %.*s: %s\n", static_cast<int>(pattern.size()),
                 pattern.data(), re->re.error().c_str());
    // The text comes from the program itself, so a bad pattern is a programming error and ends the
    // process.
    std::abort();
  }
  re->anchored = anchored;
  // Null when the pattern uses syntax outside the matcher's subset, such as "\A".
  re->quick = QuickMatcher::Build(pattern);
  // Built-in patterns are searched from the start: no first search pays.
  re->FirstBytes();
  return re;
}

// Returns byte offsets into data. For ApacheNoTz, "10/Oct/2023:13:55:36 -0700" matches up to
// offset 20, the exclusion then matches " -0700", and the result is empty. No later match is tried
// after an exclusion.
MatchResult MatchPattern(const Pattern& re, const Pattern* excl, std::string_view data) {
  std::string_view m;
  if (!Find(re, data, m)) return {};
  const auto start = static_cast<std::size_t>(m.data() - data.data());
  const std::size_t end = start + m.size();
  if (excl != nullptr && end < data.size()) {
    std::string_view ignored;
    // Cutting the text at end makes "^" in an exclusion mean "directly after the match".
    if (Find(*excl, data.substr(end), ignored)) return {};
  }
  return {static_cast<int64_t>(start), static_cast<int64_t>(end), true};
}

// A year 0 time that fails the window gets a second test with its year completed. t itself is not
// changed, so a caller that wants the completed year must call tweakYear as well.
bool Acceptable(const TimestampWindow& w, const Time& t, platform::TimeSource* time) {
  if (t.IsZero()) return false;
  if (w.Valid(t, time)) return true;
  return t.Year() == 0 && w.Valid(tweakYear(t, time), time);
}

}  // namespace detail

// ---- pattern processors ----

processor::processor(std::string name, std::size_t min, std::string format, std::string rxstr, RegexPtr rxp,
                     RegexPtr trxpEx)
    : rxp_(std::move(rxp)),
      trxpEx_(std::move(trxpEx)),
      rxstr_(std::move(rxstr)),
      format_(std::move(format)),
      layout_(format_),
      name_(std::move(name)),
      min_(min) {}

ExtractResult processor::Extract(std::string_view data, const LocationPtr& loc, platform::TimeSource* time) const {
  if (data.size() < min_) return {};
  // Copied once, so that one call judges its candidates by the same bounds even if SetWindow runs
  // meanwhile.
  const TimestampWindow w = window_.Get();
  return detail::Search(*rxp_, trxpEx_.get(), data, [&](std::string_view m, Time& t) {
    auto r = platform::ParseInLocation(layout_, m, loc);
    // Patterns are looser than layouts: "\d\d" also takes 13 as a month. Text that matches but
    // does not parse gives Stop, while a parsed time outside the window gives Refuse.
    if (!r) return detail::Verdict::Stop;
    t = std::move(*r);
    return detail::Acceptable(w, t, time) ? detail::Verdict::Accept : detail::Verdict::Refuse;
  });
}

// Neither parses nor looks at the window, so it can succeed on text from which Extract gets
// nothing.
MatchResult processor::Match(std::string_view data) const {
  if (data.size() < min_) return {};
  return detail::MatchPattern(*rxp_, trxpEx_.get(), data);
}

ExtractResult syslogProcessor::Extract(std::string_view data, const LocationPtr& loc,
                                       platform::TimeSource* time) const {
  if (data.size() < min_) return {};
  ExtractResult r = processor::Extract(data, loc, time);
  if (!r.ok) return {};
  r.time = tweakYear(r.time, time);
  // Needed again because Acceptable may have passed the raw year 0 time. With only a future delta
  // of one hour, year 0 lies safely in the past, yet the completed time can be 20 hours ahead and
  // must be refused here.
  if (!window_.Get().Valid(r.time, time)) return {};
  return r;
}

namespace {

// A fraction of a second after a comma: "02/01/2006 15:04:05,99999".
class ukProc : public Processor {
 public:
  explicit ukProc(const BuiltinSpec& s)
      : rx_(detail::MustCompile(s.pattern)),
        rxstr_(s.pattern),
        format_(s.format),
        layout_(format_),
        name_(s.name),
        min_(s.min) {}

  ExtractResult Extract(std::string_view data, const LocationPtr& loc, platform::TimeSource* time) const override {
    if (data.size() < min_) return {};
    const TimestampWindow w = window_.Get();
    return detail::Search(*rx_, nullptr, data, [&](std::string_view m, Time& t) {
      auto r = parse(m, loc);
      if (!r) return detail::Verdict::Stop;
      t = *r;
      // This layout always has a year, so the window is applied directly, without year completion.
      return w.Valid(t, time) ? detail::Verdict::Accept : detail::Verdict::Refuse;
    });
  }

  MatchResult Match(std::string_view data) const override {
    if (data.size() < min_) return {};
    return detail::MatchPattern(*rx_, nullptr, data);
  }

  std::string_view ExtractionRegex() const override { return rxstr_; }
  std::string_view Format() const override { return format_; }
  std::string_view Name() const override { return name_; }
  void SetWindow(TimestampWindow w) override { window_.Set(w); }
  std::string ToString(const Time& t) const override {
    std::string s = t.Format("02/01/2006 15:04:05");
    // Cut to milliseconds, not rounded: 123999999 nanoseconds print as ",123".
    s += platform::Sprintf(",%03d", t.Nanosecond() / 1000000);
    return s;
  }

 private:
  // The text with its first comma made a period, then as it stands.
  platform::Result<Time> parse(std::string_view text, const LocationPtr& loc) const {
    const std::size_t comma = text.find(',');
    if (comma != std::string_view::npos) {
      char buf[64];
      std::string copy;
      std::string_view alt;
      // Matches of up to 64 bytes are rewritten on the stack; only longer ones, possible through a
      // caller's text, need an allocation.
      if (text.size() <= sizeof buf) {
        std::copy(text.begin(), text.end(), buf);
        buf[comma] = '.';
        alt = std::string_view(buf, text.size());
      } else {
        copy = std::string(text);
        copy[comma] = '.';
        alt = copy;
      }
      auto r = platform::ParseInLocation(layout_, alt, loc);
      if (r) return r;
    }
    return platform::ParseInLocation(layout_, text, loc);
  }

  RegexPtr rx_;
  std::string rxstr_;
  std::string format_;
  // Built from format_, so it must stay declared after it: members are initialised in declaration
  // order.
  platform::ParsedLayout layout_;
  std::string name_;
  std::size_t min_;
  WindowCell window_;
};

}  // namespace

const std::vector<BuiltinSpec>& Builtins() {
  using K = Kind;
  // Row order matters, since two factories below pick rows by index. Columns are name, kind,
  // minimum text length, layout, pattern and exclusion; rows with an empty layout hold numeric
  // timestamps and are built by NewNumeric.
  static const std::vector<BuiltinSpec> table = {
      {"AnsiC", K::processor, 20, "Jan _2 15:04:05 2006",
       R"([JFMASOND][anebriyunlgpctov]+\s+\d{1,2}\s+\d\d:\d\d:\d\d\s+\d{4})", ""},
      {"Unix", K::processor, 22, "Jan _2 15:04:05 MST 2006",
       R"([JFMASOND][anebriyunlgpctov]+\s+\d{1,2}\s+\d\d:\d\d:\d\d\s+[A-Z]{3}\s+\d{4})", ""},
      {"Ruby", K::processor, 17, "Jan _2 15:04:05 -0700 2006",
       R"([JFMASOND][anebriyunlgpctov]+\s+\d{1,2}\s+\d\d:\d\d:\d\d\s+[\-|\+]\d{4}\s+\d{4})", ""},
      {"RFC822", K::processor, 17, "02 Jan 06 15:04 MST",
       R"(\d{2}\s[JFMASOND][anebriyunlgpctov]+\s+\d{2}\s\d\d:\d\d\s[A-Z]{3})", ""},
      {"RFC822Z", K::processor, 16, "02 Jan 06 15:04 -0700",
       R"(\d{2}\s[JFMASOND][anebriyunlgpctov]+\s+\d{2}\s\d\d:\d\d\s[\-|\+]\d{4})", ""},
      {"RFC850", K::processor, 21, "02-Jan-06 15:04:05 MST",
       R"(\d{2}\-[JFMASOND][anebriyunlgpctov]+\-\d{2}\s\d\d:\d\d:\d\d\s[A-Z]{3})", ""},
      {"RFC1123", K::processor, 22, "02 Jan 2006 15:04:05 MST",
       R"(\d{2} [JFMASOND][anebriyunlgpctov]+ \d{4}\s\d\d:\d\d:\d\d\s[A-Z]{3})", ""},
      {"RFC1123Z", K::processor, 20, "02 Jan 2006 15:04:05 -0700",
       R"(\d{2} [JFMASOND][anebriyunlgpctov]+ \d{4}\s\d\d:\d\d:\d\d\s[\-|\+]\d{4})", ""},
      {"RFC3339", K::processor, 20, "2006-01-02T15:04:05Z07:00", R"(\d{4}-\d{2}-\d{2}T\d\d:\d\d:\d\d[Z\-+])",
       ""},
      {"RFC3339Nano", K::processor, 22, "2006-01-02T15:04:05.999999999Z07:00",
       R"(\d{4}-\d{2}-\d{2}T\d\d:\d\d:\d\d.\d+[Z\-+])", ""},
      {"Apache", K::processor, 20, "_2/Jan/2006:15:04:05 -0700",
       R"(\d{1,2}/[JFMASOND][anebriyunlgpctov]+/\d{4}:\d\d:\d\d:\d\d\s[\-|\+]\d{4})", ""},
      {"ApacheNoTz", K::processor, 15, "_2/Jan/2006:15:04:05",
       R"(\d{1,2}/[JFMASOND][anebriyunlgpctov]+/\d{4}:\d\d:\d\d:\d\d)", R"(^\s?[-+]{1}\d{4})"},
      {"Syslog", K::syslogProcessor, 15, "Jan _2 15:04:05",
       R"([JFMASOND][anebriyunlgpctov]+\s+\d+\s+\d\d:\d\d:\d\d)", ""},
      {"SyslogFile", K::processor, 22, "2006-01-02T15:04:05.999999999-07:00",
       R"(\d{4}-\d{2}-\d{2}T\d\d:\d\d:\d+\.?\d*[-+]\d\d:\d\d)", ""},
      {"SyslogFileTZ", K::processor, 19, "2006-01-02T15:04:05.999999999-0700",
       R"(\d{4}-\d{2}-\d{2}T\d\d:\d\d:\d+\.?\d*[-+]\d\d\d\d)", ""},
      {"DPKG", K::processor, 19, "2006-01-02 15:04:05", R"(\d\d\d\d-\d\d-\d\d\s\d\d:\d\d:\d\d)", ""},
      {"NGINX", K::processor, 19, "2006/01/02 15:04:05", R"(\d{4}\/\d{2}\/\d{2}\s+\d{2}:\d{2}:\d{2})", ""},
      {"UnixMilli", K::unixProcessor, 10, "", R"(\A\s*(\d{9,10}\.\d+)(?:\D|$))", ""},
      {"ZonelessRFC3339", K::processor, 16, "2006-01-02T15:04:05.999999999",
       R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.*\d*)", R"(^((Z)|([+\-]))(\d\d:\d\d)?)"},
      {"SyslogVariant", K::processor, 17, "Jan 02 2006 15:04:05",
       R"([JFMASOND][anebriyunlgpctov]+\s+\d{2}\s+\d\d\d\d\s+\d\d:\d\d:\d\d)", ""},
      {"UnpaddedDateTime", K::processor, 17, "2006-1-2 15:04:05", R"(\d\d\d\d-\d+-\d+\s+\d+:\d\d:\d\d)", ""},
      {"UnpaddedMilliDateTime", K::processor, 19, "2006-1-2 15:04:05.999999999",
       R"(\d\d\d\d-\d+-\d+\s+\d+:\d\d:\d\d\.\d{1,9})", ""},
      {"UK", K::ukProc, 20, "02/01/2006 15:04:05,99999", R"(\d\d/\d\d/\d\d\d\d\s\d\d\:\d\d\:\d\d,\d{1,5})", ""},
      {"Tarnisol", K::processor, 19, "1-2-2006 15:04:05.99999",
       R"(\d{1,2}\-\d{1,2}\-\d{4}\s+\d{1,2}\:\d{2}\:\d{2}(\.\d{1,6})?)", ""},
      {"Bind", K::processor, 20, "02-Jan-2006 15:04:05.999",
       R"(\d{2}\-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Sept|Oct|Nov|Dec)\-\d{4} \d{2}:\d{2}:\d{2}(\.\d{1,3})?)", ""},
      {"LDAP", K::ldapProcessor, 18, "", R"(\A\s*(\d{18})(?:\D|$))", ""},
      {"UnixSeconds", K::unixSecondsProcessor, 9, "", R"(\A\s*(\d{9,10})(?:\D|$))", ""},
      {"UnixMs", K::unixMsProcessor, 12, "", R"(\A\s*(\d{12,13})(?:\D|$))", ""},
      {"UnixNano", K::unixNanoProcessor, 18, "", R"(\A\s*(\d{18,19})(?:\D|$))", ""},
      {"DirectAdmin", K::processor, 17, "2006:01:02-15:04:05", R"(\d{4}:\d{2}:\d{2}-\d{2}:\d{2}:\d{2})", ""},
      {"TarnisolTimePicker", K::processor, 21, "01/02/2006 3:04:05 PM",
       R"(\d{2}/\d{2}/\d{4} \d{1,2}:\d{2}:\d{2} (AM|PM))", ""},
  };
  return table;
}

ProcessorPtr NewBuiltin(const BuiltinSpec& s) {
  switch (s.kind) {
    case Kind::processor:
    case Kind::syslogProcessor: {
      RegexPtr rx = detail::MustCompile(s.pattern);
      // Both exclusion patterns begin with "^" and have no alternation
      // around it.
      RegexPtr ex = s.exclusion.empty() ? nullptr : detail::MustCompile(s.exclusion, true);
      if (s.kind == Kind::syslogProcessor) {
        return std::make_shared<syslogProcessor>(std::string(s.name), s.min, std::string(s.format),
                                                 std::string(s.pattern), std::move(rx), std::move(ex));
      }
      return std::make_shared<processor>(std::string(s.name), s.min, std::string(s.format), std::string(s.pattern),
                                         std::move(rx), std::move(ex));
    }
    case Kind::ukProc:
      return std::make_shared<ukProc>(s);
    default:
      return detail::NewNumeric(s);
  }
}

// Index 11 is ApacheNoTz and index 18 below is ZonelessRFC3339; a row inserted ahead of either
// shifts it.
ProcessorPtr NewApacheNoTZProcessor() { return NewBuiltin(Builtins()[11]); }
ProcessorPtr NewZonelessRFC3339() { return NewBuiltin(Builtins()[18]); }

}  // namespace tarnisol::timegrinder
