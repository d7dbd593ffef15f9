// Header maps and the message rules of HTTP/1.1 that need no I/O:
// canonical field names, hop-by-hop fields, request framing checks and status
// texts. URLs are in url.hpp, included here for the users of both.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/url.hpp"

namespace tarnisol::platform::http {

// The canonical form of a field name: the first letter and every letter after
// a hyphen upper case, the rest lower case ("x-forwarded-for" becomes
// "X-Forwarded-For"). A name holding a space or another byte that is not a
// token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// Whether the name is a valid header field name (a non-empty token).
bool ValidHeaderFieldName(std::string_view name);

// Whether a field value holds no CR, LF or NUL, the bytes that would end or
// split the field on the wire.
bool SafeFieldValue(std::string_view v);

namespace detail {
// ASCII lower case of one byte.
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool EqualFoldSameSize(const char* a, const char* b, std::size_t n);
// Reads the token at the start of [p, end) and writes its first `cap` bytes
// to dst in canonical case; returns where the token ends.
const char* CanonicalToken(const char* p, const char* end, char* dst, std::size_t cap);
}

// ASCII case-insensitive comparison. Inline: header lookups call it for
// every field, and most fields differ in length from the name looked for.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && detail::EqualFoldSameSize(a.data(), b.data(), a.size());
}

// Trims blanks and tabs at both ends.
std::string_view TrimOWS(std::string_view s);

// Whether the comma-separated list `v` holds `token` (case-insensitive).
bool HasToken(std::string_view v, std::string_view token);

// A multi-valued header map. Names are stored in canonical form and compared
// without regard to case; fields keep the order in which they were added.
//
// Names and values live in an arena the map owns: a chain of heap blocks
// that never move, so a Field (two views) stays valid while the map grows
// and when it is moved; the table of fields sits in the arena too, so a map
// built in one block costs one allocation. Bytes of removed or replaced
// fields stay in place until the map is cleared or destroyed. A copy holds
// the live bytes only, in one block of its own.
class Header {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  Header() noexcept = default;
  // An empty map with room for `bytes` bytes of names and values and for
  // `fields` fields in its first block.
  explicit Header(std::size_t bytes, std::size_t fields = kTypicalFields) { Reserve(bytes, fields); }
  Header(const Header& o);
  Header& operator=(const Header& o);
  Header(Header&& o) noexcept;
  Header& operator=(Header&& o) noexcept;
  ~Header();

  // The first value of the field, empty when absent.
  std::string_view Get(std::string_view key) const;
  // Whether the field is present (possibly with an empty value).
  bool Has(std::string_view key) const;
  // Every value of the field, in order.
  std::vector<std::string_view> Values(std::string_view key) const;
  // Calls fn(value) for the values of the field in order until it returns
  // true; whether it did. Collects nothing (for the request road).
  template <class F>
  bool AnyValue(std::string_view key, F&& fn) const {
    for (const auto& f : Fields()) {
      if (EqualFoldASCII(f.first, key) && fn(f.second)) return true;
    }
    return false;
  }
  // How many values the field has; the first one goes to *first.
  std::size_t Count(std::string_view key, std::string_view* first = nullptr) const;
  // Replaces all values of the field with `value`.
  void Set(std::string_view key, std::string_view value);
  // Appends a value.
  void Add(std::string_view key, std::string_view value);
  // Appends a field whose name is already canonical.
  void AddCanonical(std::string_view key, std::string_view value);
  // The same with the value joined from parts, written once.
  void AddCanonical(std::string_view key, std::initializer_list<std::string_view> valueParts);
  // The same for a name the caller knows to be a canonical token and parts
  // it knows to hold no line break nor NUL: neither is checked again.
  void AddKnownSafe(std::string_view key, std::initializer_list<std::string_view> valueParts);
  // Appends all fields of `o` (which may be this map) in their order.
  void Append(const Header& o);
  // Removes every value of the field.
  void Del(std::string_view key);
  // Removes every field; the newest block stays for reuse unless it is large.
  void Clear();

  // Whether every name is known to be a token and every value to hold no
  // CR, LF or NUL: then a writer of the head need not check them one by one
  // (false only says that some field was never checked or failed).
  bool NamesAreTokens() const { return tokens_; }
  bool ValuesAreSafe() const { return safe_; }

  bool Empty() const { return size_ == 0; }
  std::size_t Size() const { return size_; }
  // The fields in order. Their views point into the map's own memory until
  // it is cleared or destroyed (a change of a value may rewrite its bytes);
  // the span itself holds only until the next change.
  std::span<const Field> Fields() const { return {fields_, size_}; }

  // Changes of the field at index i of Fields(): its value replaced, or
  // `more` appended to it (in place when it is the newest value).
  void SetValue(std::size_t i, std::string_view value);
  void AppendValue(std::size_t i, std::string_view more);
  // Removes the fields for whose index drop(i) is true; i counts the fields
  // as they were before the call.
  template <class F>
  void EraseIf(F&& drop) {
    std::size_t to = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      if (drop(i)) continue;
      if (to != i) fields_[to] = fields_[i];
      ++to;
    }
    size_ = static_cast<uint32_t>(to);
  }

  // Room for `fields` fields in all and `bytes` more bytes of names and
  // values without a further allocation.
  void Reserve(std::size_t bytes, std::size_t fields);

  // Building fields in place (for parsers). Scratch(n) is room for n bytes
  // at the end of the arena; when the room has to move to a new block, the
  // first `keep` bytes of the previous room are carried over. AddScratch
  // then adds the field written at the start of the room: a canonical token
  // name of `nameSize` bytes followed by a value of `valueSize` bytes
  // without CR, LF or NUL, as a parser has checked them. Any other change of
  // the map ends the room.
  char* Scratch(std::size_t n, std::size_t keep = 0) {
    if (Room() >= n) return cur_;
    return MoveScratch(n, keep);
  }
  void AddScratch(std::size_t nameSize, std::size_t valueSize) {
    const Field f{{cur_, nameSize}, {cur_ + nameSize, valueSize}};
    cur_ += nameSize + valueSize;
    Push(f);
  }

  // The distinct field names in order of first appearance.
  std::vector<std::string> Keys() const;

  static constexpr std::size_t kTypicalFields = 12;

 private:
  struct Block {
    Block* prev;
    char* end;
  };

  std::size_t Room() const { return blocks_ ? static_cast<std::size_t>(blocks_->end - cur_) : 0; }
  // n bytes of the arena, committed.
  char* Take(std::size_t n) {
    if (Room() < n) NewBlock(n);
    char* p = cur_;
    cur_ += n;
    return p;
  }
  void Push(const Field& f) {
    if (size_ == cap_) GrowTable(cap_ == 0 ? kTypicalFields : 2 * static_cast<std::size_t>(cap_));
    fields_[size_++] = f;
  }
  char* MoveScratch(std::size_t n, std::size_t keep);
  // Appends copies of the fields, with room for them reserved first.
  void CopyFields(std::span<const Field> src, std::size_t spareBytes, std::size_t spareFields);
  void NewBlock(std::size_t n, bool exact = false);
  void GrowTable(std::size_t cap);
  void FreeBlocks(Block* b) noexcept;

  Field* fields_ = nullptr;
  uint32_t size_ = 0, cap_ = 0;
  char* cur_ = nullptr;      // the free bytes of the newest block start here
  Block* blocks_ = nullptr;  // the newest block; each links to the one before
  bool tokens_ = true, safe_ = true;
};

// The fields that describe one hop and are never forwarded by a proxy, in
// canonical form: Connection, Proxy-Connection, Keep-Alive,
// Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding,
// Upgrade.
const std::vector<std::string_view>& HopByHopHeaders();

// Removes the fields named in the values of Connection, then every
// hop-by-hop field.
void RemoveHopByHopHeaders(Header& h);

// The outcome of checking how a request's body is delimited.
struct Framing {
  enum Kind { kNone, kLength, kChunked } kind = kNone;
  uint64_t length = 0;
};

// Checks the fields that delimit a request body and rejects every ambiguous
// form: Content-Length together with Transfer-Encoding, Content-Length values
// that are not all the same decimal number, a Transfer-Encoding other than
// exactly "chunked" (one coding, given once). The error text is the reason
// sent with the 400 answer.
Result<Framing> CheckRequestFraming(const Header& h);

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view StatusText(int code);

// Whether a response with this status may carry a body (not 1xx, 204, 304).
bool BodyAllowedForStatus(int code);

// The field names the Trailer fields of `h` announce, in canonical form.
std::vector<std::string> AnnouncedTrailers(const Header& h);

}  // namespace tarnisol::platform::http
