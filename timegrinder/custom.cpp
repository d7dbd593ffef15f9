#include "platform/text/fmt.hpp"
#include "timegrinder/search.hpp"
#include "timegrinder/timegrinder.hpp"

namespace tarnisol::timegrinder {

namespace {

bool IsBuiltinName(std::string_view name) { return DefaultExtractor().GetProcessor(name).second; }

// A processor with a pattern and a layout of the user's own.
class customProcessor : public Processor {
 public:
  customProcessor(CustomFormat f, RegexPtr rx) : f_(std::move(f)), layout_(f_.Format), rx_(std::move(rx)) {}

  ExtractResult Extract(std::string_view data, const LocationPtr& loc, platform::TimeSource* time) const override {
    const TimestampWindow w = window_.Get();
    ExtractResult r = detail::Search(*rx_, nullptr, data, [&](std::string_view m, Time& t) {
      auto p = platform::ParseInLocation(layout_, m, loc);
      if (!p) return detail::Verdict::Stop;
      t = std::move(*p);
      // A time without date is judged on today's date.
      bool ok = f_.dateMissing ? w.Valid(addDate(t, time), time) : detail::Acceptable(w, t, time);
      return ok ? detail::Verdict::Accept : detail::Verdict::Refuse;
    });
    if (!r.ok) return r;
    if (f_.dateMissing) r.time = addDate(r.time, time);
    if (f_.yearMissing) r.time = tweakYear(r.time, time);
    return r;
  }

  MatchResult Match(std::string_view data) const override { return detail::MatchPattern(*rx_, nullptr, data); }
  std::string_view ExtractionRegex() const override { return f_.ExtractionRegex(); }
  std::string_view Format() const override { return f_.Format; }
  std::string_view Name() const override { return f_.Name; }
  void SetWindow(TimestampWindow w) override { window_.Set(w); }
  std::string ToString(const Time& t) const override { return t.Format(f_.Format); }
  Error Validate() { return f_.Validate(); }

 private:
  CustomFormat f_;
  platform::ParsedLayout layout_;  // f_.Format, cut into its elements
  RegexPtr rx_;                    // f_.Regex, compiled
  WindowCell window_;
};

// The cut of a record by an extraction pattern: its named group's bytes and
// their position, when the group took part, starts before the end and is not
// empty.
bool Cut(const preExtractor& px, std::string_view data, std::string_view& cut, std::size_t& pos) {
  constexpr int kStackGroups = 16;
  const int n = px.idx + 1;
  re2::StringPiece stack[kStackGroups];
  std::vector<re2::StringPiece> heap;
  re2::StringPiece* groups = stack;
  if (n > kStackGroups) {
    heap.resize(static_cast<std::size_t>(n));
    groups = heap.data();
  }
  re2::StringPiece text(data.data(), data.size());
  if (!px.rx->re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups, n)) return false;
  const re2::StringPiece& g = groups[px.idx];
  if (g.data() == nullptr || g.empty()) return false;
  pos = static_cast<std::size_t>(g.data() - data.data());
  if (pos >= data.size()) return false;
  cut = std::string_view(g.data(), g.size());
  return true;
}

// A processor read inside the part of the record that a pattern cuts out.
class preExtractProcessor : public Processor {
 public:
  preExtractProcessor(ProcessorPtr inner, preExtractor px, std::string name)
      : inner_(std::move(inner)), px_(std::move(px)), name_(std::move(name)) {}

  ExtractResult Extract(std::string_view data, const LocationPtr& loc, platform::TimeSource* time) const override {
    std::string_view cut;
    std::size_t pos;
    if (!Cut(px_, data, cut, pos)) return {};
    ExtractResult r = inner_->Extract(cut, loc, time);
    if (!r.ok) return {r.time, false, -1};
    r.offset += static_cast<int64_t>(pos);
    return r;
  }

  // The whole record, uncut.
  MatchResult Match(std::string_view data) const override { return inner_->Match(data); }
  std::string_view ExtractionRegex() const override { return inner_->ExtractionRegex(); }
  std::string_view Format() const override { return inner_->Format(); }
  std::string_view Name() const override { return name_; }
  void SetWindow(TimestampWindow w) override { inner_->SetWindow(w); }
  std::string ToString(const Time& t) const override { return inner_->ToString(t); }

 private:
  ProcessorPtr inner_;
  preExtractor px_;
  std::string name_;
};

}  // namespace

std::pair<preExtractor, Error> newPreExtractor(std::string_view text) {
  static const Error errMultiple = platform::NewError("Multiple named capture groups defined");
  static const Error errMissing = platform::NewError("missing named capture group for pre-extractor");
  auto [rx, err] = detail::Compile(text);
  if (err) return {{}, err};
  // One name per group, in group order (equal names stay apart).
  const auto& names = rx->re.CapturingGroupNames();
  if (names.empty()) return {{}, errMissing};
  if (names.size() > 1) return {{}, errMultiple};
  preExtractor px;
  px.idx = names.begin()->first;
  px.setidx = 2 * px.idx;
  px.rx = std::move(rx);
  return {std::move(px), nullptr};
}

Error CustomFormat::Validate(platform::TimeSource* time) {
  if (Name.empty()) return platform::NewError("Missing time extraction name");
  if (Format.empty()) return platform::NewError("Missing extraction time format");
  if (!Regex.empty()) {
    if (IsBuiltinName(Format)) return platform::Errorf("Cannot specify a format name (%v) and a regex", Format);
    // A plain pattern of modest size is only parsed here, with the failure
    // texts of a compilation: it cannot fail to compile once it parses, and
    // NewCustomProcessor compiles it when the format is loaded. Any other is
    // compiled now.
    const auto quick = detail::QuickMatcher::Build(Regex);
    RegexPtr rx;
    if (quick && quick->ProgramBound() <= detail::kParsedOnlyProgram) {
      if (Error err = detail::CheckSyntax(Regex)) return err;
    } else {
      auto [c, err] = detail::Compile(Regex);
      if (err) return err;
      rx = std::move(c);
    }
    // The current time, written in UTC so a format validates alike on every
    // host, must read back with the layout.
    const Time now = Now(time).UTC();
    auto back = platform::ParseInLocation(Format, now.Format(Format), platform::UTC());
    if (!back) return platform::Errorf("Invalid time format: %w", back.error());
    // What the layout can read decides, not the day it is validated on.
    const platform::LayoutFields lf = platform::FieldsOfLayout(Format);
    if (!lf.any) return platform::NewError("Invalid time format, could not format and extract current time");
    dateMissing = !lf.year && !lf.date;
    yearMissing = !lf.year;
    const std::string again = Now(time).UTC().Format(Format);
    // Whether it matches anywhere (the earliest match will do); a format's
    // pattern most often matches the written time from its first byte,
    // which a plain pattern can show without the engine.
    if (!(quick && quick->MatchAtStart(again) >= 0)) {
      if (!rx) {
        auto [c, err] = detail::Compile(Regex);
        if (err) return err;
        rx = std::move(c);
      }
      const re2::StringPiece text(again.data(), again.size());
      if (!rx->re.Match(text, 0, text.size(), re2::RE2::ANCHOR_START, nullptr, 0) &&
          !rx->re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0)) {
        return platform::NewError("Could not match regex against provided format");
      }
    }
    this->rx = std::move(rx);
  } else {
    if (Extraction_Regex.empty()) return platform::NewError("Extraction-Regex is required when using a named format");
    if (!IsBuiltinName(Format)) return platform::Errorf("Timegrinder format %q does not exist", Format);
  }
  if (!Extraction_Regex.empty()) {
    auto [px, err] = newPreExtractor(Extraction_Regex);
    if (err) return platform::Errorf("Extraction-Regex is invalid %w", err);
    pre = std::move(px);
  }
  return nullptr;
}

Time addDate(const Time& t, platform::TimeSource* time) {
  const LocationPtr loc = t.Location();
  const Time today = Now(time).In(loc);
  auto [h, m, s] = t.Clock();
  return Time::Date(today.Year(), today.Month(), today.Day(), h, m, s, t.Nanosecond(), loc);
}

std::pair<ProcessorPtr, Error> NewCustomProcessor(CustomFormat f, platform::TimeSource* time) {
  if (Error err = f.Validate(time)) return {nullptr, err};
  ProcessorPtr p;
  if (!f.Regex.empty()) {
    // The pattern Validate compiled, or compiled now when it only parsed it:
    // the processor is made when its format is loaded, and nothing is
    // compiled while extracting.
    RegexPtr rx = f.rx ? std::move(f.rx) : detail::CompileChecked(f.Regex);
    if (f.Extraction_Regex.empty()) return {std::make_shared<customProcessor>(std::move(f), std::move(rx)), nullptr};
    p = std::make_shared<customProcessor>(f, std::move(rx));
  } else {
    auto [builtin, ok] = DefaultExtractor().GetProcessor(f.Format);
    if (!ok) return {nullptr, platform::Errorf("Failed to find %s", f.Format)};
    if (f.Extraction_Regex.empty()) return {builtin, nullptr};
    // A copy of its own, so the window one extractor gives it leaves the
    // other formats that name the same processor alone.
    for (const auto& spec : Builtins()) {
      if (spec.name == f.Format) p = NewBuiltin(spec);
    }
  }
  if (!f.Extraction_Regex.empty()) p = std::make_shared<preExtractProcessor>(std::move(p), f.pre, f.Name);
  return {p, nullptr};
}

}  // namespace tarnisol::timegrinder
