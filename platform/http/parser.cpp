#include "platform/http/parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/http/canonical_case.hpp"

namespace tarnisol::platform::http::detail {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

namespace {

// Byte classes of a message head.
enum : uint8_t {
  kTok = 1,   // tchar: method, field names
  kPath = 2,  // a request-target byte: visible ASCII and obs-text
  kText = 4,  // a field value or reason byte: kPath, SP and HTAB
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool vis = (c > 32 && c < 127) || c >= 128;
    if (vis) t[c] |= kPath | kText;
    if (c == ' ' || c == '\t') t[c] |= kText;
  }
  for (int c = '0'; c <= '9'; ++c) t[c] |= kTok;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kTok;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kTok;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] |= kTok;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

inline bool Is(char c, uint8_t cls) { return (kClass[static_cast<unsigned char>(c)] & cls) != 0; }
inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The longest value an obs-fold may build.
constexpr std::size_t kMaxFolded = 4096;
// The most a head's first block of fields is sized for before its fields
// are known; longer heads grow it.
constexpr std::size_t kFirstBlockBytes = 4096;
// The room a field name is first converted into (at least the 16 bytes
// ShortName writes); longer names are converted again once their length is
// known.
constexpr std::size_t kNameRoom = 64;

// Where the blank line that ends a head ends, or null when [p, last) holds
// none.
const char* FindEndOfHead(const char* p, const char* last) {
  for (;;) {
    if (p + 4 > last) return nullptr;
    if (p[3] != '\n') {
      p += p[3] == '\r' ? 1 : 4;
    } else if (p[2] != '\r') {
      p += 4;
    } else if (p[1] != '\n' || p[0] != '\r') {
      p += 2;
    } else {
      return p + 4;
    }
  }
}

// Reads field-value or reason text up to its CRLF. Returns where the next
// line starts with *textEnd at the CR, or null on a control byte; ec is
// need_more when the line has not ended, bad_line_ending on a CR alone.
const char* TextToEOL(const char* p, const char* last, const char*& textEnd, error_code& ec) {
#ifdef __SSE2__
  // Sixteen bytes at a time: the first one below SP other than HTAB, or DEL.
  const __m128i space = _mm_set1_epi8(0x1f), tab = _mm_set1_epi8('\t'), del = _mm_set1_epi8(0x7f);
  while (last - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i ctl = _mm_andnot_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(_mm_min_epu8(v, space), v));
    int m = _mm_movemask_epi8(_mm_or_si128(ctl, _mm_cmpeq_epi8(v, del)));
    if (m != 0) {
      p += __builtin_ctz(static_cast<unsigned>(m));
      break;
    }
    p += 16;
  }
#endif
  while (p < last && Is(*p, kText)) ++p;
  if (p >= last) {
    ec = bhttp::error::need_more;
    return p;
  }
  if (*p != '\r') return nullptr;
  if (++p >= last) {
    ec = bhttp::error::need_more;
    return last;
  }
  if (*p++ != '\n') {
    ec = bhttp::error::bad_line_ending;
    return last;
  }
  textEnd = p - 2;
  return p;
}

const char* TrimBack(const char* it, const char* first) {
  while (it != first && IsBlank(it[-1])) --it;
  return it;
}

bool ParseDec(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  uint64_t t = 0;
  for (char c : s) {
    if (!IsDigit(c) || t > std::numeric_limits<uint64_t>::max() / 10) return false;
    t *= 10;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (std::numeric_limits<uint64_t>::max() - t < d) return false;
    t += d;
  }
  v = t;
  return true;
}

// The usual field name: shorter than 16 bytes, of letters, digits and
// hyphens, followed by ':' and more bytes within reach. Writes it to dst in
// canonical case and moves p to the ':'; false (p unmoved) for any other,
// which the byte by byte reading then handles.
bool ShortName(const char*& p, const char* last, char* dst) {
#ifdef __SSE2__
  if (last - p < 16) return false;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const unsigned colon = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
  if (colon == 0) return false;
  const unsigned n = static_cast<unsigned>(__builtin_ctz(colon));
  if (!CanonicalBlock(v, n, dst)) return false;
  p += n;
  return true;
#else
  (void)p;
  (void)last;
  (void)dst;
  return false;
#endif
}

bool IEquals(std::string_view a, std::string_view b) { return EqualFoldASCII(a, b); }

// Message flags.
enum : unsigned {
  kSkipBody = 1u << 0,
  kEager = 1u << 1,
  kHTTP11 = 1u << 2,
  kNeedEOF = 1u << 3,
  kConnClose = 1u << 4,
  kConnUpgrade = 1u << 5,
  kConnKeepAlive = 1u << 6,
  kHasLength = 1u << 7,
  kChunked = 1u << 8,
};

// Decodes a chunked body: a Beast parser primed with a head that sets the
// same flags as the message's, so that its answers (and the effect of any
// trailer) are the message's from then on.
template <bool isRequest>
class ChunkDecoder final : public bhttp::basic_parser<isRequest> {
 public:
  explicit ChunkDecoder(Parser::Impl* impl) : impl_(impl) {}

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view, error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  Parser::Impl* impl_;
};

}  // namespace

struct Parser::Impl {
  enum class State : uint8_t { kNothingYet, kStartLine, kFields, kBody, kBodyToEOF, kChunked, kComplete };

  Parser* owner = nullptr;
  bool isRequest = true;
  std::size_t headerLimit = 0, maxFields = 0, fields = 0;
  State state = State::kNothingYet;
  unsigned f = 0;
  uint64_t len = 0, len0 = 0;
  std::size_t skip = 0;  // where to resume looking for the end of a head
  char* dst = nullptr;
  std::size_t cap = 0, produced = 0;
  bool tooMany = false;
  const char* failText = nullptr;  // our own reason for a body failure
  std::optional<ChunkDecoder<true>> reqChunks;
  std::optional<ChunkDecoder<false>> respChunks;

  void Reset(bool skipBody) {
    state = State::kNothingYet;
    f = skipBody ? unsigned{kSkipBody} : 0u;
    len = len0 = 0;
    skip = 0;
    fields = 0;
    tooMany = false;
    failText = nullptr;
    reqChunks.reset();
    respChunks.reset();
  }

  template <class F>
  auto WithChunks(F&& fn) const {
    return reqChunks ? fn(*reqChunks) : fn(*respChunks);
  }
  bool Decoding() const { return reqChunks || respChunks; }

  bool HeaderDone() const { return state > State::kFields; }
  bool Done() const {
    return Decoding() ? WithChunks([](const auto& d) { return d.is_done(); }) : state == State::kComplete;
  }
  bool KeepAlive() const {
    if (Decoding()) return WithChunks([](const auto& d) { return d.keep_alive(); });
    if (f & kHTTP11) {
      if (f & kConnClose) return false;
    } else if (!(f & kConnKeepAlive)) {
      return false;
    }
    return (f & kNeedEOF) == 0;
  }
  bool Upgrade() const {
    if (Decoding()) return WithChunks([](const auto& d) { return d.upgrade(); });
    return (f & kConnUpgrade) != 0;
  }
  std::optional<uint64_t> ContentLength() const {
    if (Decoding()) {
      auto v = WithChunks([](const auto& d) { return d.content_length(); });
      if (!v) return std::nullopt;
      return *v;
    }
    if (f & kHasLength) return len0;
    return std::nullopt;
  }

  std::size_t TakeBody(const char* p, std::size_t n, error_code& ec) {
    std::size_t m = std::min(cap - produced, n);
    if (m > 0) {
      std::memcpy(dst + produced, p, m);
      produced += m;
    }
    if (m < n) ec = bhttp::error::need_buffer;
    return m;
  }

  std::size_t Put(const char* p0, std::size_t n, error_code& ec);
  void PutEOF(error_code& ec);

 private:
  bool WaitForEnd(const char* p, std::size_t n, error_code& ec);
  void StartLine(const char*& in, const char* last, error_code& ec);
  void StatusLine(const char*& in, const char* last, error_code& ec);
  void Fields(const char*& in, const char* last, error_code& ec);
  void Field(const char*& p, const char* last, Header& h, std::string_view& key, std::string_view& value,
             error_code& ec);
  void Meaning(std::string_view key, std::string_view value, error_code& ec);
  void FinishHeader();
  void StartChunks();
  std::size_t Chunks(const char* p, std::size_t n, error_code& ec) {
    if (reqChunks) {
      reqChunks->eager((f & kEager) != 0);
      return reqChunks->put(boost::asio::const_buffer(p, n), ec);
    }
    respChunks->eager((f & kEager) != 0);
    return respChunks->put(boost::asio::const_buffer(p, n), ec);
  }
};

namespace {

template <bool isRequest>
void ChunkDecoder<isRequest>::on_field_impl(bhttp::field, boost::beast::string_view name,
                                            boost::beast::string_view value, error_code&) {
  // The priming head's fields are not the message's.
  if (!this->is_header_done()) return;
  impl_->owner->trailer.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

template <bool isRequest>
void ChunkDecoder<isRequest>::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code& ec) {
  // A length must fit a signed 64-bit count.
  if (size > static_cast<std::uint64_t>(INT64_MAX)) {
    impl_->failText = "chunk size too large";
    ec = bhttp::error::bad_chunk;
  }
}

template <bool isRequest>
std::size_t ChunkDecoder<isRequest>::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                                        error_code& ec) {
  return impl_->TakeBody(body.data(), body.size(), ec);
}

}  // namespace

// After a head that has not ended, parsing resumes only once its end is
// within reach (or the limit is passed): a slow client costs one scan of the
// new bytes per read, not a parse of the whole head.
bool Parser::Impl::WaitForEnd(const char* p, std::size_t n, error_code& ec) {
  if (skip == 0) return false;
  n = std::min(n, headerLimit);
  if (n < skip + 4) {
    ec = bhttp::error::need_more;
    return true;
  }
  if (!FindEndOfHead(p + skip, p + n)) {
    skip = n - 3;
    ec = skip + 4 > headerLimit ? bhttp::error::header_limit : bhttp::error::need_more;
    return true;
  }
  skip = 0;
  return false;
}

// HTTP-version = "HTTP/" DIGIT "." DIGIT, 1.0 or 1.1; as 10 or 11.
static int Version(const char*& p, const char* last, error_code& ec) {
  if (p + 8 > last) {
    ec = bhttp::error::need_more;
    return 0;
  }
  if (std::memcmp(p, "HTTP/", 5) != 0 || !IsDigit(p[5]) || p[6] != '.' || !IsDigit(p[7])) {
    ec = bhttp::error::bad_version;
    return 0;
  }
  const int version = 10 * (p[5] - '0') + (p[7] - '0');
  p += 8;
  if (version < 10 || version > 11) ec = bhttp::error::bad_version;
  return version;
}

// A non-empty run of bytes of class `cls` and the SP after it; `bad` when
// anything else comes first.
static std::string_view Word(const char*& p, const char* last, uint8_t cls, bhttp::error bad, error_code& ec) {
  const char* first = p;
  while (p < last && Is(*p, cls)) ++p;
  if (p >= last) {
    ec = bhttp::error::need_more;
    return {};
  }
  if (*p != ' ' || p == first) {
    ec = bad;
    return {};
  }
  return std::string_view(first, static_cast<std::size_t>(p++ - first));
}

// request-line = method SP request-target SP HTTP-version CRLF
void Parser::Impl::StartLine(const char*& in, const char* last, error_code& ec) {
  const char* p = in;
  const std::string_view method = Word(p, last, kTok, bhttp::error::bad_method, ec);
  if (ec) return;
  const std::string_view target = Word(p, last, kPath, bhttp::error::bad_target, ec);
  if (ec) return;
  const int version = Version(p, last, ec);
  if (ec) return;
  if (p + 2 > last) {
    ec = bhttp::error::need_more;
    return;
  }
  if (p[0] != '\r' || p[1] != '\n') {
    ec = bhttp::error::bad_version;
    return;
  }
  p += 2;
  if (version >= 11) f |= kHTTP11;
  owner->method.assign(method);
  owner->target.assign(target);
  owner->version = version;
  in = p;
  state = State::kFields;
}

// status-line = HTTP-version SP status-code SP reason-phrase CRLF
void Parser::Impl::StatusLine(const char*& in, const char* last, error_code& ec) {
  const char* p = in;
  const int version = Version(p, last, ec);
  if (ec) return;
  if (p + 1 > last) {
    ec = bhttp::error::need_more;
    return;
  }
  if (*p++ != ' ') {
    ec = bhttp::error::bad_version;
    return;
  }
  if (p + 4 > last) {
    ec = bhttp::error::need_more;
    return;
  }
  if (!IsDigit(p[0]) || !IsDigit(p[1]) || !IsDigit(p[2]) || p[3] != ' ') {
    ec = bhttp::error::bad_status;
    return;
  }
  int code = 100 * (p[0] - '0') + 10 * (p[1] - '0') + (p[2] - '0');
  p += 4;
  const char* first = p;
  const char* end = nullptr;
  p = TextToEOL(p, last, end, ec);
  if (ec) return;
  if (!p) {
    ec = bhttp::error::bad_reason;
    return;
  }
  if (version >= 11) f |= kHTTP11;
  owner->status = code;
  owner->reason.assign(first, end);
  owner->version = version;
  in = p;
  state = State::kFields;
}

// header-field = field-name ":" OWS field-value OWS, where the value may go
// on over obs-fold lines (CRLF 1*( SP / HTAB )), each joined with one SP.
// The canonical name and then the value are written to the header's
// scratch room; `key` and `value` are views of them there.
void Parser::Impl::Field(const char*& p, const char* last, Header& h, std::string_view& key,
                         std::string_view& value, error_code& ec) {
  const char* first = p;
  char* dst = h.Scratch(kNameRoom);
  if (!ShortName(p, last, dst)) p = CanonicalToken(p, last, dst, kNameRoom);
  if (p >= last) {
    ec = bhttp::error::need_more;
    return;
  }
  if (*p != ':' || p == first) {
    ec = bhttp::error::bad_field;
    return;
  }
  const auto n = static_cast<std::size_t>(p - first);
  if (n > kNameRoom) {
    dst = h.Scratch(n);
    CanonicalToken(first, p, dst, n);
  }
  ++p;
  const char* end = nullptr;
  // Reads one line of the value into [first, end); whether it is folded
  // onto the next, with p past the blank that says so.
  auto line = [&]() -> int {
    for (;; ++p) {
      if (p + 1 > last) {
        ec = bhttp::error::need_more;
        return -1;
      }
      if (!IsBlank(*p)) break;
    }
    first = p;
    p = TextToEOL(p, last, end, ec);
    if (ec) return -1;
    if (!p) {
      ec = bhttp::error::bad_value;
      return -1;
    }
    // One byte past the CRLF tells whether the value goes on.
    if (p + 1 > last) {
      ec = bhttp::error::need_more;
      return -1;
    }
    end = TrimBack(end, first);
    if (!IsBlank(*p)) return 0;
    ++p;
    return 1;
  };
  // Appends [first, end) to the value (after a SP unless it is the first
  // piece).
  std::size_t size = 0;
  auto append = [&](bool sep) {
    const auto m = static_cast<std::size_t>(end - first);
    dst = h.Scratch(n + size + sep + m, n + size);
    if (sep) dst[n + size++] = ' ';
    if (m > 0) std::memcpy(dst + n + size, first, m);
    size += m;
  };
  for (;;) {
    int r = line();
    if (r < 0) return;
    if (r == 0) {
      append(false);
      key = std::string_view(dst, n);
      value = std::string_view(dst + n, size);
      return;
    }
    if (end != first) break;
  }
  if (static_cast<std::size_t>(end - first) > kMaxFolded) {
    ec = bhttp::error::header_limit;
    return;
  }
  append(false);
  for (;;) {
    int r = line();
    if (r < 0) return;
    if (first != end) {
      if (size + 1 + static_cast<std::size_t>(end - first) > kMaxFolded) {
        ec = bhttp::error::header_limit;
        return;
      }
      append(true);
    }
    if (r == 0) {
      key = std::string_view(dst, n);
      value = std::string_view(dst + n, size);
      return;
    }
  }
}

// What the fields that frame the message and manage the connection say.
// `key` is canonical.
void Parser::Impl::Meaning(std::string_view key, std::string_view value, error_code& ec) {
  switch (key.size()) {
    case 10:
    case 16:
      if (key == "Connection" || key == "Proxy-Connection") {
        if (IEquals(value, "keep-alive")) {
          f |= kConnKeepAlive;
          return;
        }
        if (IEquals(value, "close")) {
          f |= kConnClose;
          return;
        }
        boost::beast::string_view v(value.data(), value.size());
        bhttp::opt_token_list list{v};
        if (!bhttp::validate_list(list)) {
          ec = bhttp::error::bad_value;
          return;
        }
        for (const auto& s : list) {
          std::string_view t(s.data(), s.size());
          if (IEquals(t, "close")) {
            f |= kConnClose;
          } else if (IEquals(t, "keep-alive")) {
            f |= kConnKeepAlive;
          } else if (IEquals(t, "upgrade")) {
            f |= kConnUpgrade;
          }
        }
      }
      return;
    case 14:
      if (key == "Content-Length") {
        if (f & kChunked) {
          ec = bhttp::error::bad_content_length;
          return;
        }
        std::optional<uint64_t> existing;
        if (f & kHasLength) existing = len0;
        uint64_t v = 0;
        if (!value.empty() && std::all_of(value.begin(), value.end(), IsDigit)) {
          // The usual form: one number.
          if (!ParseDec(value, v)) {
            ec = bhttp::error::bad_content_length;
            return;
          }
          if (existing && v != *existing) {
            ec = bhttp::error::multiple_content_length;
            return;
          }
          existing = v;
        } else {
          // A list of numbers, all the same.
          auto unprocessed = 1 + std::count(value.begin(), value.end(), ',');
          bhttp::opt_token_list tokens{boost::beast::string_view(value.data(), value.size())};
          if (tokens.begin() == tokens.end() || !bhttp::validate_list(tokens)) {
            ec = bhttp::error::bad_content_length;
            return;
          }
          for (const auto& tok : tokens) {
            if (!ParseDec(std::string_view(tok.data(), tok.size()), v)) {
              ec = bhttp::error::bad_content_length;
              return;
            }
            --unprocessed;
            if (existing && v != *existing) {
              ec = bhttp::error::multiple_content_length;
              return;
            }
            existing = v;
          }
          if (unprocessed) {
            ec = bhttp::error::bad_content_length;
            return;
          }
        }
        len = len0 = *existing;
        f |= kHasLength;
      }
      return;
    case 17:
      if (key == "Transfer-Encoding") {
        if (f & (kChunked | kHasLength)) {
          ec = bhttp::error::bad_transfer_encoding;
          return;
        }
        // Chunked only when it is the last coding.
        bhttp::token_list v{boost::beast::string_view(value.data(), value.size())};
        auto it = std::find_if(v.begin(), v.end(), [](const auto& s) {
          return IEquals(std::string_view(s.data(), s.size()), "chunked");
        });
        if (it == v.end() || std::next(it) != v.end()) return;
        len = 0;
        f |= kChunked;
      }
      return;
    default:
      return;
  }
}

void Parser::Impl::Fields(const char*& in, const char* last, error_code& ec) {
  Header& h = owner->header;
  // A head's fields take no more bytes than the head: what is in reach (up
  // to a usual head's size, plus the room the last name is converted in)
  // and a table for about one field per 40 bytes make one block for the
  // whole header.
  if (h.Empty()) {
    const auto reach = static_cast<std::size_t>(last - in);
    const std::size_t bytes = std::min<std::size_t>(reach, kFirstBlockBytes);
    h.Reserve(bytes + kNameRoom, std::min(maxFields, bytes / 40 + 8));
  }
  std::string_view key, value;
  const char* p = in;
  for (;;) {
    if (p + 2 > last) {
      ec = bhttp::error::need_more;
      return;
    }
    if (p[0] == '\r') {
      if (p[1] != '\n') ec = bhttp::error::bad_line_ending;
      in = p + 2;
      return;
    }
    Field(p, last, h, key, value, ec);
    if (ec) return;
    Meaning(key, value, ec);
    if (ec) return;
    if (++fields > maxFields) {
      tooMany = true;
      ec = bhttp::error::header_limit;
      return;
    }
    h.AddScratch(key.size(), value.size());
    in = p;
  }
}

void Parser::Impl::FinishHeader() {
  const int code = owner->status;
  if ((f & kSkipBody) || (!isRequest && (code / 100 == 1 || code == 204 || code == 304))) {
    // A Content-Length may be there, but no body follows.
    state = State::kComplete;
  } else if (f & kHasLength) {
    state = len > 0 ? State::kBody : State::kComplete;
  } else if (f & kChunked) {
    StartChunks();
  } else if (isRequest) {
    len = len0 = 0;
    state = State::kComplete;
  } else {
    f |= kNeedEOF;
    state = State::kBodyToEOF;
  }
}

void Parser::Impl::StartChunks() {
  std::string head = isRequest ? (f & kHTTP11 ? "POST / HTTP/1.1\r\n" : "POST / HTTP/1.0\r\n")
                               : (f & kHTTP11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n");
  head += "Transfer-Encoding: chunked\r\n";
  if (f & kConnClose) head += "Connection: close\r\n";
  if (f & kConnKeepAlive) head += "Connection: keep-alive\r\n";
  if (f & kConnUpgrade) head += "Connection: upgrade\r\n";
  head += "\r\n";
  auto prime = [&](auto& d) {
    d.body_limit(boost::none);
    d.header_limit(static_cast<std::uint32_t>(head.size()));
    error_code ec;
    d.put(boost::asio::const_buffer(head.data(), head.size()), ec);
  };
  if (isRequest) {
    prime(reqChunks.emplace(this));
  } else {
    prime(respChunks.emplace(this));
  }
  state = State::kChunked;
}

std::size_t Parser::Impl::Put(const char* p0, std::size_t n, error_code& ec) {
  ec = {};
  if (Done()) {
    ec = bhttp::error::stale_parser;
    return 0;
  }
  const char* p = p0;
  const char* const p1 = p0 + n;
  for (;;) {
    switch (state) {
      case State::kNothingYet:
        if (n == 0) {
          ec = bhttp::error::need_more;
          return 0;
        }
        state = State::kStartLine;
        [[fallthrough]];
      case State::kStartLine:
      case State::kFields: {
        if (WaitForEnd(p, n, ec)) return static_cast<std::size_t>(p - p0);
        const char* last = p + std::min(headerLimit, n);
        if (state == State::kStartLine) {
          isRequest ? StartLine(p, last, ec) : StatusLine(p, last, ec);
          if (!ec) {
            n = static_cast<std::size_t>(p1 - p);
            if (p >= p1) {
              ec = bhttp::error::need_more;
              return static_cast<std::size_t>(p - p0);
            }
            if (WaitForEnd(p, n, ec)) return static_cast<std::size_t>(p - p0);
            last = p + std::min(headerLimit, n);
          }
        }
        if (!ec) Fields(p, last, ec);
        if (ec) {
          if (ec == bhttp::error::need_more) {
            if (n >= headerLimit) {
              ec = bhttp::error::header_limit;
            } else if (p + 3 <= p1) {
              skip = static_cast<std::size_t>(p1 - p - 3);
            }
          }
          return static_cast<std::size_t>(p - p0);
        }
        FinishHeader();
        break;
      }
      case State::kBody: {
        std::size_t m = TakeBody(p, static_cast<std::size_t>(std::min<uint64_t>(len, n)), ec);
        p += m;
        len -= m;
        if (ec) return static_cast<std::size_t>(p - p0);
        if (len == 0) state = State::kComplete;
        break;
      }
      case State::kBodyToEOF:
        p += TakeBody(p, n, ec);
        if (ec) return static_cast<std::size_t>(p - p0);
        break;
      case State::kChunked:
        p += Chunks(p, n, ec);
        return static_cast<std::size_t>(p - p0);
      case State::kComplete:
        return static_cast<std::size_t>(p - p0);
    }
    if (p < p1 && !Done() && (f & kEager)) {
      n = static_cast<std::size_t>(p1 - p);
      continue;
    }
    return static_cast<std::size_t>(p - p0);
  }
}

void Parser::Impl::PutEOF(error_code& ec) {
  ec = {};
  if (state == State::kStartLine || state == State::kFields) {
    ec = bhttp::error::partial_message;
  } else if (Decoding()) {
    reqChunks ? reqChunks->put_eof(ec) : respChunks->put_eof(ec);
  } else if (f & (kHasLength | kChunked)) {
    if (state != State::kComplete) ec = bhttp::error::partial_message;
  } else {
    state = State::kComplete;
  }
}

Parser::Parser(bool isRequest, std::size_t headerLimit, std::size_t maxFields) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->isRequest = isRequest;
  impl_->headerLimit = headerLimit;
  impl_->maxFields = maxFields;
  Reset();
}

Parser::~Parser() = default;

void Parser::Reset(bool skipBody) {
  method.clear();
  target.clear();
  reason.clear();
  status = 0;
  version = 11;
  header.Clear();
  trailer.Clear();
  fail_ = Fail::kNone;
  errText_.clear();
  impl_->Reset(skipBody);
}

std::size_t Parser::PutHead(std::string_view in, Status& st) {
  error_code ec;
  impl_->dst = nullptr;
  impl_->cap = impl_->produced = 0;
  impl_->f &= ~kEager;
  std::size_t used = impl_->Put(in.data(), in.size(), ec);
  if (!ec) {
    st = impl_->Done() ? Status::kDone : Status::kOk;
    return used;
  }
  if (ec == bhttp::error::need_more) {
    st = Status::kNeedMore;
    return used;
  }
  st = Status::kError;
  if (impl_->tooMany) {
    fail_ = Fail::kTooManyFields;
    errText_ = "too many header fields";
  } else if (ec == bhttp::error::header_limit) {
    fail_ = Fail::kHeaderTooLarge;
    errText_ = "header too large";
  } else {
    fail_ = Fail::kBadRequest;
    errText_ = ec.message();
  }
  return used;
}

std::size_t Parser::PutBody(std::string_view in, char* dst, std::size_t cap, std::size_t& produced, Status& st) {
  impl_->dst = dst;
  impl_->cap = cap;
  impl_->produced = 0;
  impl_->f |= kEager;
  error_code ec;
  std::size_t used = impl_->Put(in.data(), in.size(), ec);
  produced = impl_->produced;
  if (!ec) {
    st = impl_->Done() ? Status::kDone : Status::kOk;
  } else if (ec == bhttp::error::need_more) {
    st = Status::kNeedMore;
    // What the parser leaves unread of a chunked body is the start of a
    // line (a chunk size, the end of a chunk, the trailer). It waits for a
    // CRLF and would wait for ever on a line that ends in a bare LF, or on
    // one without end: both are broken framing.
    if (impl_->f & kChunked) {
      std::string_view rest = in.substr(used);
      for (std::size_t i = rest.find('\n'); i != std::string_view::npos; i = rest.find('\n', i + 1)) {
        if (i == 0 || rest[i - 1] != '\r') {
          impl_->failText = "chunk line ends without CR";
          break;
        }
      }
      if (!impl_->failText && rest.size() > impl_->headerLimit) impl_->failText = "chunk line too long";
      if (impl_->failText) st = Status::kError;
    }
  } else if (ec == bhttp::error::need_buffer) {
    st = Status::kBufferFull;
  } else {
    st = Status::kError;
  }
  if (st == Status::kError) {
    fail_ = Fail::kBody;
    errText_ = impl_->failText ? impl_->failText : ec.message();
  }
  return used;
}

Parser::Status Parser::PutEOF() {
  if (!GotSome()) return Status::kError;
  error_code ec;
  impl_->PutEOF(ec);
  if (ec) {
    fail_ = Fail::kBody;
    errText_ = ec.message();
    return Status::kError;
  }
  return Status::kDone;
}

bool Parser::HeaderDone() const { return impl_->HeaderDone(); }
bool Parser::Done() const { return impl_->Done(); }
bool Parser::GotSome() const { return impl_->state != Impl::State::kNothingYet; }
bool Parser::Chunked() const { return (impl_->f & kChunked) != 0; }
bool Parser::KeepAlive() const { return impl_->KeepAlive(); }
bool Parser::NeedEOF() const { return (impl_->f & kNeedEOF) != 0; }
bool Parser::UpgradeFlag() const { return impl_->Upgrade(); }
std::optional<uint64_t> Parser::ContentLength() const { return impl_->ContentLength(); }

}  // namespace tarnisol::platform::http::detail
