/*
 * Keeps log records in a fixed-size ring and writes a record as JSON. WriteLog, Add and AddBlock
 * claim a slot through slotForAdd, overwriting the oldest record once the ring is full; Pop,
 * PopBlock and Drain move records out oldest first and leave empty ones behind. The index and the
 * slot vector change together under one mutex, so a slot number from the index is used before the
 * lock is released. NewInternalLogBuffer validates its arguments before building a buffer.
 */
#include "pkg/utils/log_buffer.hpp"

#include "ingest/tags.hpp"
#include "pkg/utils/utils.hpp"
#include "platform/codec/base64.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::utils {

const platform::Error ErrInvalidBufferSize = platform::NewError("invalid buffer size");

namespace {
const platform::Error ErrEmptyTagName = platform::NewError("tag is empty");
}

// ---- the record ----

std::pair<std::string, bool> StringTagEntry::GetEnumerated(std::string_view name) const {
  for (const auto& p : Enumerated) {
    if (p.Name == name) return {p.Value, true};
  }
  return {"", false};
}

bool StringTagEntry::Equal(const StringTagEntry& o) const {
  if (!TS.Equal(o.TS) || Tag != o.Tag) return false;
  // An absent address equals only another absent one; after this test either both are present or
  // both are absent, so SRC.Equal below sees two real addresses.
  if (SRC.empty() != o.SRC.empty()) return false;
  if (!SRC.empty() && !SRC.Equal(o.SRC)) return false;
  if (Data != o.Data || Enumerated.size() != o.Enumerated.size()) return false;
  for (std::size_t i = 0; i < Enumerated.size(); i++) {
    const auto& a = Enumerated[i];
    const auto& b = o.Enumerated[i];
    if (a.Name != b.Name || a.Value != b.Value || a.RawValue.Type != b.RawValue.Type ||
        a.RawValue.Data != b.RawValue.Data) {
      return false;
    }
  }
  return true;
}

namespace {

// A JSON string as Go's encoding/json writes it: HTML-sensitive
// characters and U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD.
void jsonString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    const auto d = platform::utf8::DecodeRune(s.substr(i));
    // The size tells a broken byte from a genuine U+FFFD in the input, which takes three bytes in
    // UTF-8 and is copied unchanged below.
    if (d.rune == platform::utf8::RuneError && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, static_cast<std::size_t>(d.size));
    }
    i += static_cast<std::size_t>(d.size);
  }
  out += '"';
}

// Bytes as standard base64 in quotes; null when there are none.
void jsonBytes(std::string& out, const std::vector<uint8_t>& b) {
  if (b.empty()) {
    out += "null";
    return;
  }
  out += '"';
  platform::AppendBase64(out, b);
  out += '"';
}

}  // namespace

std::string StringTagEntry::MarshalJSON() const {
  std::string out = "{\"TS\":";
  jsonString(out, TS.Format(platform::RFC3339Nano));
  out += ",\"Tag\":";
  jsonString(out, Tag);
  out += ",\"SRC\":";
  // An absent address is written as an empty string, unlike empty data or an empty pair list,
  // which become null.
  jsonString(out, SRC.empty() ? std::string() : SRC.String());
  out += ",\"Data\":";
  jsonBytes(out, Data);
  out += ",\"Enumerated\":";
  if (Enumerated.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < Enumerated.size(); i++) {
      const auto& p = Enumerated[i];
      if (i > 0) out += ',';
      out += "{\"Name\":";
      jsonString(out, p.Name);
      out += ",\"ValueStr\":";
      jsonString(out, p.Value);
      out += ",\"Value\":{\"Type\":";
      out += std::to_string(p.RawValue.Type);
      out += ",\"Data\":";
      jsonBytes(out, p.RawValue.Data);
      out += "}}";
    }
    out += ']';
  }
  out += '}';
  return out;
}

// ---- the ring ----

platform::Result<CircularIndex> NewCircularIndex(uint64_t size) {
  if (size == 0) return platform::Fail(ErrInvalidBufferSize);
  CircularIndex ci;
  ci.max = size;
  return ci;
}

// The index has already advanced when the pointer is returned, so the caller must fill the slot
// before releasing the mutex. Null means the record has nowhere to go and is dropped.
StringTagEntry* StringTagBuffer::slotForAdd() {
  auto slot = ci_.Add();
  if (!slot || *slot >= buff_.size()) return nullptr;
  return &buff_[*slot];
}

void StringTagBuffer::Add(StringTagEntry e) {
  // std::mutex is not recursive: a thread that has called Lock() must not call this or another
  // ring operation before Unlock().
  std::lock_guard<std::mutex> g(mtx_);
  if (auto* s = slotForAdd()) *s = std::move(e);
}

void StringTagBuffer::AddBlock(std::span<const StringTagEntry> entries) {
  std::lock_guard<std::mutex> g(mtx_);
  for (const auto& e : entries) {
    // Entries are copied, so the caller keeps its block. A block longer than the ring leaves just
    // its tail: five records into three slots keep the third, fourth and fifth.
    if (auto* s = slotForAdd()) *s = e;
  }
}

std::pair<StringTagEntry, bool> StringTagBuffer::Pop() {
  std::lock_guard<std::mutex> g(mtx_);
  auto slot = ci_.Pop();
  if (!slot) return {StringTagEntry{}, false};
  StringTagEntry e = std::move(buff_[*slot]);
  // A moved-from record has unspecified contents, so the slot is set back to an empty one.
  buff_[*slot] = StringTagEntry{};
  return {std::move(e), true};
}

std::vector<StringTagEntry> StringTagBuffer::PopBlock(std::size_t n) {
  std::lock_guard<std::mutex> g(mtx_);
  std::vector<StringTagEntry> r;
  // Capped by the records held, so a huge n does not reserve a huge vector.
  r.reserve(std::min<uint64_t>(n, ci_.count));
  while (r.size() < n) {
    auto slot = ci_.Pop();
    if (!slot) break;
    r.push_back(std::move(buff_[*slot]));
    buff_[*slot] = StringTagEntry{};
  }
  return r;
}

std::vector<StringTagEntry> StringTagBuffer::Drain() {
  // The lock covers the whole loop, so no writer can slip a record in between two pops.
  std::lock_guard<std::mutex> g(mtx_);
  std::vector<StringTagEntry> r;
  r.reserve(ci_.count);
  while (auto slot = ci_.Pop()) {
    r.push_back(std::move(buff_[*slot]));
    buff_[*slot] = StringTagEntry{};
  }
  return r;
}

uint64_t StringTagBuffer::Count() {
  std::lock_guard<std::mutex> g(mtx_);
  return ci_.count;
}

uint64_t StringTagBuffer::Size() {
  std::lock_guard<std::mutex> g(mtx_);
  return ci_.max;
}

uint64_t StringTagBuffer::Free() {
  std::lock_guard<std::mutex> g(mtx_);
  return ci_.max - ci_.count;
}

// ---- the relay ----

platform::Error InternalLogBuffer::WriteLog(const platform::Time& ts, std::string_view line) {
  // The clock is read before the mutex is taken, so with several writers the ring follows the
  // order of locking, which can differ slightly from the order of TS.
  const platform::Time t = ts.IsZero() ? platform::Time::Now() : ts;
  std::lock_guard<std::mutex> g(mtx_);
  if (auto* s = slotForAdd()) {
    // The slot's storage is reused when it is overwritten.
    s->TS = t;
    s->Tag = tag_;
    s->SRC = src_;
    s->Data.assign(line.begin(), line.end());
    // The overwritten slot may hold pairs from a record stored by Add or AddBlock; without this
    // they would stick to the new line.
    s->Enumerated.clear();
  }
  return nullptr;
}

platform::Result<std::shared_ptr<InternalLogBuffer>> NewInternalLogBuffer(std::string_view tag,
                                                                          platform::net::IP src, uint64_t size) {
  // The order of checks decides which error is reported: an empty tag with size 0 gives the tag
  // error. A tag of blanks passes here and is refused by CheckTag with its own error.
  if (tag.empty()) return platform::Fail(ErrEmptyTagName);
  if (auto err = ingest::CheckTag(tag)) return platform::Fail(err);
  if (src.empty()) src = GetUnicastIP("");
  auto ci = NewCircularIndex(size);
  if (!ci) return platform::Fail(ci.error());
  return std::make_shared<InternalLogBuffer>(*ci, std::string(tag), src);
}

}  // namespace tarnisol::utils
