#include "platform/http/header.hpp"

#include <boost/container/small_vector.hpp>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "platform/text/fmt.hpp"
#include "platform/http/canonical_case.hpp"

namespace tarnisol::platform::http {

namespace {

// RFC 7230 tchar.
constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kToken = MakeTokenTable();

// A token byte in upper (or lower) case, 0 for a byte that is no token
// character.
constexpr std::array<char, 256> MakeTokenCase(bool upper) {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (!kToken[c]) continue;
    int o = c;
    if (upper && c >= 'a' && c <= 'z') o = c - 32;
    if (!upper && c >= 'A' && c <= 'Z') o = c + 32;
    t[c] = static_cast<char>(o);
  }
  return t;
}
constexpr std::array<char, 256> kTokenUpper = MakeTokenCase(true);
constexpr std::array<char, 256> kTokenLower = MakeTokenCase(false);

}  // namespace

namespace {

inline uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline uint32_t Load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The eight bytes of w with ASCII upper case letters made lower case. Each
// byte's low seven bits plus a bias stay below 0x100, so no carry crosses
// into the next byte.
inline uint64_t FoldCase8(uint64_t w) {
  constexpr uint64_t k = 0x0101010101010101ULL;
  const uint64_t low7 = w & (0x7f * k);
  const uint64_t atLeastA = low7 + (0x80 - 'A') * k;
  const uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * k;
  const uint64_t upper = atLeastA & ~aboveZ & ~w & (0x80 * k);
  return w | (upper >> 2);
}

inline bool EqualFold8(uint64_t x, uint64_t y) { return x == y || FoldCase8(x) == FoldCase8(y); }

}  // namespace

// A word at a time: names compared are mostly of the same case already.
bool detail::EqualFoldSameSize(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      if (!EqualFold8(Load8(a + i), Load8(b + i))) return false;
    }
    // The last bytes as the word that ends the name (overlapping the one
    // before it).
    return i == n || EqualFold8(Load8(a + n - 8), Load8(b + n - 8));
  }
  if (n >= 4) {
    // The first four bytes and the last four, overlapping when n < 8.
    const auto x = Load4(a) | uint64_t{Load4(a + n - 4)} << 32;
    const auto y = Load4(b) | uint64_t{Load4(b + n - 4)} << 32;
    return EqualFold8(x, y);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i] && Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasToken(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    auto comma = v.find(',');
    std::string_view part = TrimOWS(v.substr(0, comma));
    if (EqualFoldASCII(part, token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

bool ValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!kToken[c]) return false;
  }
  return true;
}

const char* detail::CanonicalToken(const char* p, const char* end, char* dst, std::size_t cap) {
  bool upper = true;
  for (std::size_t i = 0; p < end; ++p, ++i) {
    const auto b = static_cast<unsigned char>(*p);
    const char o = (upper ? kTokenUpper : kTokenLower)[b];
    if (o == 0) break;
    if (i < cap) dst[i] = o;
    upper = b == '-';
  }
  return p;
}

namespace {

inline bool LineBreakOrNul(char c) { return c == '\r' || c == '\n' || c == 0; }

// Whether any of the eight bytes of w is below 14 (exact for bounds up to
// 128): the one test per word that lets a value without control bytes
// through.
inline bool AnyBelow14(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  return ((w - kOnes * 14) & ~w & kHighs) != 0;
}

inline bool SafeWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof(w));
  return !AnyBelow14(w) || std::none_of(p, p + sizeof(w), LineBreakOrNul);
}

}  // namespace

bool SafeFieldValue(std::string_view v) {
  const char* p = v.data();
  const std::size_t n = v.size();
  if (n < 8) return std::none_of(p, p + n, LineBreakOrNul);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (!SafeWord(p + i)) return false;
  }
  // The last bytes as the word that ends the value (overlapping the one
  // before it).
  return i == n || SafeWord(p + n - 8);
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key.size(), '\0');
  const char* end = key.data() + key.size();
  if (detail::CanonicalToken(key.data(), end, out.data(), out.size()) != end) out.assign(key);
  return out;
}

namespace {

// The smallest block, and the largest one that Clear keeps for reuse.
constexpr std::size_t kMinBlock = 1024;
constexpr std::size_t kKeptBlock = 16 << 10;
// What a copy leaves free for the fields a proxy adds to it.
constexpr std::size_t kCopySpareFields = 4, kCopySpareBytes = 128;

inline void CopyBytes(char* dst, std::string_view src) {
  if (!src.empty()) std::memcpy(dst, src.data(), src.size());
}

// The usual name given to Set and Add: 4 to 16 letters, digits and hyphens.
// Writes its canonical form to dst (16 bytes written, those past the name
// left undefined); false, with nothing written, for any other name.
inline bool CanonicalShort(std::string_view key, char* dst) {
#ifdef __SSE2__
  const std::size_t n = key.size();
  if (n < 4 || n > 16) return false;
  const char* p = key.data();
  // The name's bytes in place without reading past it: the first word and
  // the last one shifted down onto the bytes the first does not hold.
  uint64_t lo, hi;
  if (n >= 8) {
    lo = Load8(p);
    hi = n == 8 ? 0 : Load8(p + n - 8) >> (8 * (16 - n));
  } else {
    lo = Load4(p) | (uint64_t{Load4(p + n - 4)} >> (8 * (8 - n)) << 32);
    hi = 0;
  }
  const __m128i v = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
  return detail::CanonicalBlock(v, static_cast<unsigned>(n), dst);
#else
  (void)key;
  (void)dst;
  return false;
#endif
}

// Writes key to dst (key.size() bytes) in canonical form, or as it is when
// it is no token; whether it is one.
inline bool PutCanonical(char* dst, std::string_view key) {
  const char* end = key.data() + key.size();
  if (detail::CanonicalToken(key.data(), end, dst, key.size()) == end) return !key.empty();
  CopyBytes(dst, key);
  return false;
}

}  // namespace

Header::Header(const Header& o) : tokens_(o.tokens_), safe_(o.safe_) {
  if (o.size_ > 0) CopyFields(o.Fields(), kCopySpareBytes, kCopySpareFields);
}

void Header::Append(const Header& o) {
  tokens_ = tokens_ && o.tokens_;
  safe_ = safe_ && o.safe_;
  // The span stays on o's table as it was, even when o is this map and its
  // table grows.
  if (o.size_ > 0) CopyFields(o.Fields(), 0, 0);
}

void Header::CopyFields(std::span<const Field> src, std::size_t spareBytes, std::size_t spareFields) {
  std::size_t bytes = 0;
  for (const auto& f : src) bytes += f.first.size() + f.second.size();
  Reserve(bytes + spareBytes, size_ + src.size() + spareFields);
  for (const auto& [k, v] : src) {
    char* p = Take(k.size() + v.size());
    // A parsed field's name and value are adjacent: one copy.
    if (k.data() + k.size() == v.data()) {
      std::memcpy(p, k.data(), k.size() + v.size());
    } else {
      CopyBytes(p, k);
      CopyBytes(p + k.size(), v);
    }
    fields_[size_++] = Field{{p, k.size()}, {p + k.size(), v.size()}};
  }
}

Header& Header::operator=(const Header& o) {
  if (this != &o) *this = Header(o);
  return *this;
}

Header::Header(Header&& o) noexcept
    : fields_(std::exchange(o.fields_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      cur_(std::exchange(o.cur_, nullptr)),
      blocks_(std::exchange(o.blocks_, nullptr)),
      tokens_(std::exchange(o.tokens_, true)),
      safe_(std::exchange(o.safe_, true)) {}

Header& Header::operator=(Header&& o) noexcept {
  if (this == &o) return *this;
  FreeBlocks(blocks_);
  fields_ = std::exchange(o.fields_, nullptr);
  size_ = std::exchange(o.size_, 0);
  cap_ = std::exchange(o.cap_, 0);
  cur_ = std::exchange(o.cur_, nullptr);
  blocks_ = std::exchange(o.blocks_, nullptr);
  tokens_ = std::exchange(o.tokens_, true);
  safe_ = std::exchange(o.safe_, true);
  return *this;
}

Header::~Header() { FreeBlocks(blocks_); }

namespace {

// Blocks of the smallest size freed on this thread, for reuse: nearly every
// message's header is one of them, and a request has two or three alive at
// once on each of its connection's turns; the allocator's own cache for
// blocks of this size is small, and past it a block costs its slow path.
constexpr std::size_t kCachedBlocks = 128;

struct BlockCache {
  std::array<void*, kCachedBlocks> blocks{};
  std::size_t n = 0;
  ~BlockCache() { Clear(); }
  void Clear() {
    for (std::size_t i = 0; i < n; ++i) ::operator delete(blocks[i], kMinBlock);
    n = 0;
  }
};

thread_local BlockCache tBlocks;

}  // namespace

namespace detail {
void DropCachedHeaderBlocks() { tBlocks.Clear(); }
}  // namespace detail

void Header::FreeBlocks(Block* b) noexcept {
  while (b) {
    Block* prev = b->prev;
    const auto size = static_cast<std::size_t>(b->end - reinterpret_cast<char*>(b));
    if (size == kMinBlock && tBlocks.n < kCachedBlocks) {
      tBlocks.blocks[tBlocks.n++] = b;
    } else {
      ::operator delete(b, size);
    }
    b = prev;
  }
}

// A block of at least n free bytes; unless `exact`, twice the size of the one
// before (so a growing map allocates O(log n) times).
void Header::NewBlock(std::size_t n, bool exact) {
  std::size_t size = std::max(n, kMinBlock - sizeof(Block));
  if (blocks_ && !exact) {
    size = std::max(size, 2 * static_cast<std::size_t>(blocks_->end - reinterpret_cast<char*>(blocks_ + 1)));
  }
  auto* b = sizeof(Block) + size == kMinBlock && tBlocks.n > 0 ? static_cast<Block*>(tBlocks.blocks[--tBlocks.n])
                                                                : static_cast<Block*>(::operator new(sizeof(Block) + size));
  b->prev = blocks_;
  cur_ = reinterpret_cast<char*>(b + 1);
  b->end = cur_ + size;
  blocks_ = b;
}

char* Header::MoveScratch(std::size_t n, std::size_t keep) {
  const char* old = cur_;
  NewBlock(n);
  if (keep > 0) std::memcpy(cur_, old, keep);
  return cur_;
}

void Header::GrowTable(std::size_t cap) {
  constexpr std::size_t kAlign = alignof(Field);
  auto pad = [this] { return (kAlign - reinterpret_cast<uintptr_t>(cur_) % kAlign) % kAlign; };
  const std::size_t bytes = cap * sizeof(Field);
  if (Room() < pad() + bytes) NewBlock(bytes + kAlign);
  cur_ += pad();
  auto* t = reinterpret_cast<Field*>(cur_);
  cur_ += bytes;
  if (size_ > 0) std::memcpy(static_cast<void*>(t), fields_, size_ * sizeof(Field));
  fields_ = t;
  cap_ = static_cast<uint32_t>(cap);
}

void Header::Reserve(std::size_t bytes, std::size_t fields) {
  std::size_t need = bytes;
  if (fields > cap_) need += fields * sizeof(Field) + alignof(Field);
  if (Room() < need) NewBlock(need, true);
  if (fields > cap_) GrowTable(fields);
}

void Header::Clear() {
  size_ = cap_ = 0;
  fields_ = nullptr;
  tokens_ = safe_ = true;
  if (!blocks_) return;
  if (blocks_->end - reinterpret_cast<char*>(blocks_ + 1) > static_cast<std::ptrdiff_t>(kKeptBlock)) {
    FreeBlocks(blocks_);
    blocks_ = nullptr;
    cur_ = nullptr;
    return;
  }
  FreeBlocks(blocks_->prev);
  blocks_->prev = nullptr;
  cur_ = reinterpret_cast<char*>(blocks_ + 1);
}

std::string_view Header::Get(std::string_view key) const {
  for (const auto& f : Fields()) {
    if (EqualFoldASCII(f.first, key)) return f.second;
  }
  return {};
}

bool Header::Has(std::string_view key) const {
  for (const auto& f : Fields()) {
    if (EqualFoldASCII(f.first, key)) return true;
  }
  return false;
}

std::vector<std::string_view> Header::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& f : Fields()) {
    if (EqualFoldASCII(f.first, key)) out.push_back(f.second);
  }
  return out;
}

std::size_t Header::Count(std::string_view key, std::string_view* first) const {
  std::size_t n = 0;
  for (const auto& f : Fields()) {
    if (!EqualFoldASCII(f.first, key)) continue;
    if (n++ == 0 && first) *first = f.second;
  }
  return n;
}

void Header::SetValue(std::size_t i, std::string_view value) {
  safe_ = safe_ && SafeFieldValue(value);
  Field& f = fields_[i];
  char* at = const_cast<char*>(f.second.data());
  const bool newest = at != nullptr && at + f.second.size() == cur_;
  if (value.size() <= f.second.size() || (newest && static_cast<std::size_t>(blocks_->end - at) >= value.size())) {
    // In place (the value may be a view into the old one).
    if (!value.empty()) std::memmove(at, value.data(), value.size());
    if (newest) cur_ = at + value.size();
    f.second = std::string_view(at, value.size());
    return;
  }
  char* p = Take(value.size());
  CopyBytes(p, value);
  fields_[i].second = std::string_view(p, value.size());
}

void Header::AppendValue(std::size_t i, std::string_view more) {
  if (more.empty()) return;
  safe_ = safe_ && SafeFieldValue(more);
  const std::string_view v = fields_[i].second;
  if (!v.empty() && v.data() + v.size() == cur_ && Room() >= more.size()) {
    std::memcpy(cur_, more.data(), more.size());
    cur_ += more.size();
    fields_[i].second = std::string_view(v.data(), v.size() + more.size());
    return;
  }
  char* p = Take(v.size() + more.size());
  CopyBytes(p, v);
  std::memcpy(p + v.size(), more.data(), more.size());
  fields_[i].second = std::string_view(p, v.size() + more.size());
}

void Header::Set(std::string_view key, std::string_view value) {
  std::size_t i = 0;
  while (i < size_ && !EqualFoldASCII(fields_[i].first, key)) ++i;
  if (i == size_) {
    Add(key, value);
    return;
  }
  // The key is done with before the value is written: it may be a view
  // into the bytes the value overwrites.
  std::size_t to = i + 1;
  for (std::size_t j = i + 1; j < size_; ++j) {
    if (!EqualFoldASCII(fields_[j].first, key)) fields_[to++] = fields_[j];
  }
  size_ = static_cast<uint32_t>(to);
  SetValue(i, value);
}

void Header::Add(std::string_view key, std::string_view value) {
  const std::size_t n = key.size() + value.size();
  // Room for the 16 bytes a short name's conversion writes; only the
  // field's own bytes are taken.
  char* p = Scratch(std::max<std::size_t>(n, 16));
  if (!CanonicalShort(key, p)) tokens_ = PutCanonical(p, key) && tokens_;
  cur_ += n;
  safe_ = safe_ && SafeFieldValue(value);
  CopyBytes(p + key.size(), value);
  Push(Field{{p, key.size()}, {p + key.size(), value.size()}});
}

void Header::AddCanonical(std::string_view key, std::string_view value) {
  tokens_ = tokens_ && ValidHeaderFieldName(key);
  safe_ = safe_ && SafeFieldValue(value);
  char* p = Take(key.size() + value.size());
  CopyBytes(p, key);
  CopyBytes(p + key.size(), value);
  Push(Field{{p, key.size()}, {p + key.size(), value.size()}});
}

void Header::AddCanonical(std::string_view key, std::initializer_list<std::string_view> valueParts) {
  for (auto part : valueParts) safe_ = safe_ && SafeFieldValue(part);
  tokens_ = tokens_ && ValidHeaderFieldName(key);
  AddKnownSafe(key, valueParts);
}

void Header::AddKnownSafe(std::string_view key, std::initializer_list<std::string_view> valueParts) {
  std::size_t n = 0;
  for (auto part : valueParts) n += part.size();
  char* p = Take(key.size() + n);
  CopyBytes(p, key);
  char* v = p + key.size();
  for (auto part : valueParts) {
    CopyBytes(v, part);
    v += part.size();
  }
  Push(Field{{p, key.size()}, {p + key.size(), n}});
}

void Header::Del(std::string_view key) {
  EraseIf([&](std::size_t i) { return EqualFoldASCII(fields_[i].first, key); });
}

std::vector<std::string> Header::Keys() const {
  std::vector<std::string> out;
  for (const auto& f : Fields()) {
    if (std::none_of(out.begin(), out.end(), [&](const std::string& k) { return EqualFoldASCII(k, f.first); })) {
      out.emplace_back(f.first);
    }
  }
  return out;
}

const std::vector<std::string_view>& HopByHopHeaders() {
  static const std::vector<std::string_view> kList = {
      "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
      "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
  };
  return kList;
}

namespace {

// Whether the name is one of HopByHopHeaders(), by its length first.
inline bool IsHopByHop(std::string_view k) {
  constexpr uint32_t kLengths = 1u << 2 | 1u << 7 | 1u << 10 | 1u << 16 | 1u << 17 | 1u << 18 | 1u << 19;
  if (k.size() > 19 || ((kLengths >> k.size()) & 1) == 0) return false;
  switch (k.size()) {
    case 2:
      return EqualFoldASCII(k, "Te");
    case 7:
      return EqualFoldASCII(k, "Trailer") || EqualFoldASCII(k, "Upgrade");
    case 10:
      return EqualFoldASCII(k, "Connection") || EqualFoldASCII(k, "Keep-Alive");
    case 16:
      return EqualFoldASCII(k, "Proxy-Connection");
    case 17:
      return EqualFoldASCII(k, "Transfer-Encoding");
    case 18:
      return EqualFoldASCII(k, "Proxy-Authenticate");
    default:
      return EqualFoldASCII(k, "Proxy-Authorization");
  }
}

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  const auto fields = h.Fields();
  std::size_t first = 0;
  while (first < fields.size() && !IsHopByHop(fields[first].first)) ++first;
  if (first == fields.size()) return;  // most requests
  // Which fields go is decided before any field moves; the names the
  // Connection fields list are views into the arena, which no removal
  // moves. Listed names that are hop-by-hop anyway ("keep-alive",
  // "upgrade") need no second look.
  boost::container::small_vector<bool, 16> drop(fields.size());
  boost::container::small_vector<std::string_view, 4> named;
  for (std::size_t i = first; i < fields.size(); ++i) {
    const std::string_view k = fields[i].first;
    if (i != first && !IsHopByHop(k)) continue;
    drop[i] = true;
    if (!EqualFoldASCII(k, "Connection")) continue;
    std::string_view v = fields[i].second;
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view part = TrimOWS(v.substr(0, comma));
      if (!part.empty() && !IsHopByHop(part)) named.push_back(part);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (!named.empty()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::string_view k = fields[i].first;
      if (!drop[i]) drop[i] = std::any_of(named.begin(), named.end(), [k](std::string_view n) { return EqualFoldASCII(k, n); });
    }
  }
  h.EraseIf([&drop](std::size_t i) { return drop[i]; });
}

Result<Framing> CheckRequestFraming(const Header& h) {
  Framing fr;
  // Most requests carry neither field.
  if (h.Count("Transfer-Encoding") == 0 && h.Count("Content-Length") == 0) return fr;
  auto te = h.Values("Transfer-Encoding");
  auto cl = h.Values("Content-Length");
  if (!te.empty() && !cl.empty()) {
    return Fail(NewError("both Transfer-Encoding and Content-Length"));
  }
  if (!te.empty()) {
    if (te.size() != 1 || !EqualFoldASCII(TrimOWS(te[0]), "chunked")) {
      return Fail(NewError(Sprintf("unsupported transfer encoding: %q", std::string(te[0]))));
    }
    fr.kind = Framing::kChunked;
    return fr;
  }
  bool have = false;
  uint64_t len = 0;
  for (std::string_view v : cl) {
    std::string_view rest = v;
    do {
      auto comma = rest.find(',');
      std::string_view part = TrimOWS(rest.substr(0, comma));
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
      if (part.empty() || ec != std::errc() || p != part.data() + part.size()) {
        return Fail(NewError(Sprintf("bad Content-Length %q", std::string(v))));
      }
      if (have && n != len) {
        return Fail(NewError("message cannot contain multiple Content-Length headers"));
      }
      have = true;
      len = n;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    } while (true);
  }
  if (have) {
    fr.kind = Framing::kLength;
    fr.length = len;
  }
  return fr;
}

std::string_view StatusText(int code) {
  static const std::pair<int, std::string_view> kTexts[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [c, t] : kTexts) {
    if (c == code) return t;
  }
  return {};
}

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

std::vector<std::string> AnnouncedTrailers(const Header& h) {
  std::vector<std::string> names;
  for (auto v : h.Values("Trailer")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto name = TrimOWS(rest.substr(0, comma));
      if (!name.empty()) names.push_back(CanonicalHeaderKey(name));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return names;
}

}  // namespace tarnisol::platform::http
