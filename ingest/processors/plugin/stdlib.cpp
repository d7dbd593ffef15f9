#include "ingest/processors/plugin/stdlib.hpp"

#include <re2/re2.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/io/bufio.hpp"
#include "platform/text/fmt.hpp"
#include "platform/codec/json.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::plugin::stdlib {

namespace p = platform;

namespace {
std::string_view chars(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
}  // namespace

// ---- reading whole buffers ----
namespace io {
p::Error ErrShortBuffer = p::NewError("short buffer");

Count ReadAtLeast(p::io::Reader& r, std::span<uint8_t> buf, long min) {
  if (min > 0 && buf.size() < static_cast<std::size_t>(min)) return {0, ErrShortBuffer};
  if (min <= 0) return {0, {}};
  const p::io::IOResult res = p::io::ReadAtLeast(r, buf, static_cast<std::size_t>(min));
  return {static_cast<long>(res.n), res.err};
}
Count ReadFull(p::io::Reader& r, std::span<uint8_t> buf) { return ReadAtLeast(r, buf, static_cast<long>(buf.size())); }
}  // namespace io

// ---- hexadecimal ----
namespace hex {
p::Error ErrLength = p::NewError("encoding/hex: odd length hex string");

namespace {
int digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// "encoding/hex: invalid byte: U+0067 'g'"; the quoted character only when
// printable.
p::Error invalidByte(uint8_t c) {
  char code[8];
  std::snprintf(code, sizeof code, "U+%04X", c);
  std::string msg = "encoding/hex: invalid byte: " + std::string(code);
  if (p::unicode::IsPrint(c)) msg += " '" + p::utf8::EncodeRune(c) + "'";
  return p::NewError(msg);
}
}  // namespace

Decoded DecodeString(std::string_view s) {
  Decoded out;
  out.Data.reserve(s.size() / 2);
  std::size_t j = 1;
  for (; j < s.size(); j += 2) {
    const auto a = static_cast<uint8_t>(s[j - 1]), b = static_cast<uint8_t>(s[j]);
    if (digit(a) < 0) return out.Err = invalidByte(a), out;
    if (digit(b) < 0) return out.Err = invalidByte(b), out;
    out.Data.push_back(static_cast<uint8_t>(digit(a) << 4 | digit(b)));
  }
  if (s.size() % 2 == 1) {
    // A bad last digit is reported before the odd length.
    const auto last = static_cast<uint8_t>(s[j - 1]);
    out.Err = digit(last) < 0 ? invalidByte(last) : ErrLength;
  }
  return out;
}
long DecodedLen(long x) { return x / 2; }
long EncodedLen(long n) { return n * 2; }
}  // namespace hex

// ---- base64 ----
namespace base64 {
std::string Encoding::EncodeToString(ByteView src) const { return p::json::EncodeBase64(src); }
p::Result<Bytes> Encoding::DecodeString(std::string_view s) const { return p::json::DecodeBase64(s); }
long Encoding::EncodedLen(long n) const { return (n + 2) / 3 * 4; }
long Encoding::DecodedLen(long n) const { return n / 4 * 3; }

namespace {
Encoding standard;
}
Encoding* StdEncoding = &standard;
}  // namespace base64

// ---- byte lists ----
namespace bytes {
long Compare(ByteView a, ByteView b) {
  const int c = chars(a).compare(chars(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
bool Contains(ByteView b, ByteView sub) { return Index(b, sub) >= 0; }
long Count(ByteView s, ByteView sep) {
  // An empty separator counts the gaps between characters.
  if (sep.empty()) return static_cast<long>(p::utf8::RuneCount(chars(s))) + 1;
  long n = 0;
  for (std::size_t at = 0; (at = chars(s).find(chars(sep), at)) != std::string_view::npos; at += sep.size()) n++;
  return n;
}
bool Equal(ByteView a, ByteView b) { return chars(a) == chars(b); }
bool EqualFold(ByteView s, ByteView t) { return p::strings::EqualFold(chars(s), chars(t)); }
bool HasPrefix(ByteView s, ByteView prefix) { return chars(s).starts_with(chars(prefix)); }
bool HasSuffix(ByteView s, ByteView suffix) { return chars(s).ends_with(chars(suffix)); }
namespace {
// An offset found, or -1.
long position(std::size_t at) { return at == std::string_view::npos ? -1 : static_cast<long>(at); }
}  // namespace
long Index(ByteView s, ByteView sep) { return position(chars(s).find(chars(sep))); }
long IndexByte(ByteView b, uint8_t c) { return position(chars(b).find(static_cast<char>(c))); }
long LastIndex(ByteView s, ByteView sep) { return position(chars(s).rfind(chars(sep))); }
long LastIndexByte(ByteView s, uint8_t c) { return position(chars(s).rfind(static_cast<char>(c))); }
Bytes ToLower(ByteView s) { return bytesOf(p::strings::ToLower(chars(s))); }
Bytes ToUpper(ByteView s) { return bytesOf(p::strings::ToUpper(chars(s))); }
Bytes TrimSpace(ByteView s) { return bytesOf(p::strings::TrimSpace(chars(s))); }
}  // namespace bytes

// ---- floating point ----
namespace math {
double Abs(double x) { return std::fabs(x); }
double Ceil(double x) { return std::ceil(x); }
double Copysign(double f, double sign) { return std::copysign(f, sign); }
double Exp(double x) { return std::exp(x); }
double Exp2(double x) { return std::exp2(x); }
double Floor(double x) { return std::floor(x); }
uint32_t Float32bits(float f) { return std::bit_cast<uint32_t>(f); }
float Float32frombits(uint32_t b) { return std::bit_cast<float>(b); }
unsigned long long Float64bits(double f) { return std::bit_cast<unsigned long long>(f); }
double Float64frombits(unsigned long long b) { return std::bit_cast<double>(b); }
double Inf(long sign) {
  return sign >= 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
}
bool IsInf(double f, long sign) {
  return (sign >= 0 && f == std::numeric_limits<double>::infinity()) ||
         (sign <= 0 && f == -std::numeric_limits<double>::infinity());
}
bool IsNaN(double f) { return std::isnan(f); }
double Log(double x) { return std::log(x); }
double Log10(double x) { return std::log10(x); }
double Log2(double x) { return std::log2(x); }
// An infinity wins over a NaN; +0 is the larger zero.
double Max(double x, double y) {
  if (IsInf(x, 1) || IsInf(y, 1)) return Inf(1);
  if (std::isnan(x) || std::isnan(y)) return NaN();
  if (x == 0 && x == y) return std::signbit(x) ? y : x;
  return x > y ? x : y;
}
double Min(double x, double y) {
  if (IsInf(x, -1) || IsInf(y, -1)) return Inf(-1);
  if (std::isnan(x) || std::isnan(y)) return NaN();
  if (x == 0 && x == y) return std::signbit(x) ? x : y;
  return x < y ? x : y;
}
double Mod(double x, double y) { return std::fmod(x, y); }
// The script language's own NaN bit pattern.
double NaN() { return std::bit_cast<double>(0x7FF8000000000001ULL); }
double Pow(double x, double y) { return std::pow(x, y); }
double Round(double x) { return std::round(x); }
double RoundToEven(double x) { return std::nearbyint(x); }
bool Signbit(double x) { return std::signbit(x); }
double Sqrt(double x) { return std::sqrt(x); }
double Trunc(double x) { return std::trunc(x); }
}  // namespace math

// ---- gzip and zlib streams ----
namespace compress {
namespace {
constexpr std::size_t kChunk = 32 * 1024;
constexpr uInt kMaxStep = 1u << 30;  // the most handed to one zlib call
constexpr int windowBits(Format f) { return f == Format::Gzip ? 15 + 16 : 15; }
constexpr std::string_view prefix(Format f) { return f == Format::Gzip ? "gzip" : "zlib"; }
p::Error errClosedWriter = p::NewError("flate: closed writer");

p::Error& headerError(Format f) { return f == Format::Gzip ? gzip::ErrHeader : zlib::ErrHeader; }
p::Error& checksumError(Format f) { return f == Format::Gzip ? gzip::ErrChecksum : zlib::ErrChecksum; }
}  // namespace

template <Format F>
struct Writer<F>::State {
  z_stream z{};
  p::io::Writer* w = nullptr;
  std::vector<uint8_t> out = std::vector<uint8_t>(kChunk);
  bool started = false;
  bool closed = false;
  p::Error err;
};

template <Format F>
Writer<F>::Writer(p::io::Writer* w, int level) : s_(std::make_unique<State>()) {
  s_->w = w;
  const int strategy = level == -2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  if (level == -2) level = Z_DEFAULT_COMPRESSION;
  s_->started = deflateInit2(&s_->z, level, Z_DEFLATED, windowBits(F), 8, strategy) == Z_OK;
  if (!s_->started) s_->err = p::NewError(std::string(prefix(F)) + ": cannot start the compressor");
}
template <Format F>
Writer<F>::~Writer() {
  if (s_->started) deflateEnd(&s_->z);
}

// Runs the compressor over the pending input with `flush` and writes what it
// gives, until the input is taken (and, to finish, the stream has ended).
template <Format F>
p::Error Writer<F>::drain(int flush) {
  z_stream& z = s_->z;
  for (;;) {
    z.next_out = s_->out.data();
    z.avail_out = static_cast<uInt>(s_->out.size());
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return s_->err = p::NewError(std::string(prefix(F)) + ": compression failed");
    if (const std::size_t made = s_->out.size() - z.avail_out; made > 0) {
      if (auto r = p::io::WriteAll(*s_->w, std::span<const uint8_t>(s_->out.data(), made)); r.err) return s_->err = r.err;
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return {};
  }
}

template <Format F>
p::io::IOResult Writer<F>::Write(std::span<const uint8_t> p) {
  if (s_->err) return {0, s_->err};
  if (s_->closed) return {0, errClosedWriter};
  std::size_t taken = 0;
  while (taken < p.size()) {
    const uInt step = static_cast<uInt>(std::min<std::size_t>(p.size() - taken, kMaxStep));
    s_->z.next_in = const_cast<Bytef*>(p.data() + taken);
    s_->z.avail_in = step;
    const p::Error err = drain(Z_NO_FLUSH);
    taken += step - s_->z.avail_in;
    if (err) return {taken, err};
  }
  return {taken, {}};
}

template <Format F>
p::Error Writer<F>::Flush() {
  if (s_->err || s_->closed) return s_->err;
  return drain(Z_SYNC_FLUSH);
}

template <Format F>
p::Error Writer<F>::Close() {
  if (s_->closed || s_->err) {
    s_->closed = true;
    return s_->err;
  }
  s_->closed = true;
  return drain(Z_FINISH);
}

template <Format F>
struct Reader<F>::State {
  z_stream z{};
  gz_header head{};
  p::io::Reader* r = nullptr;
  std::vector<uint8_t> in = std::vector<uint8_t>(kChunk);
  bool started = false;  // the decompressor was made
  bool headerRead = false;
  bool end = false;
  p::Error pending;  // the reader's error that came with its last bytes
  p::Error err;      // sticky
};

template <Format F>
Reader<F>::Reader(p::io::Reader* r) : s_(std::make_unique<State>()) {
  s_->r = r;
  s_->started = inflateInit2(&s_->z, windowBits(F)) == Z_OK;
  if (!s_->started) {
    s_->err = p::NewError(std::string(prefix(F)) + ": cannot start the decompressor");
  } else if constexpr (F == Format::Gzip) {
    inflateGetHeader(&s_->z, &s_->head);
  }
}
template <Format F>
Reader<F>::~Reader() {
  if (s_->started) inflateEnd(&s_->z);
}

// More input from the reader, or the reason there is none.
template <Format F>
p::Error Reader<F>::fill() {
  if (s_->pending) return std::exchange(s_->pending, {});
  for (int tries = 0; tries < 100; tries++) {
    auto res = s_->r->Read(s_->in);
    if (res.n > 0) {
      s_->z.next_in = s_->in.data();
      s_->z.avail_in = static_cast<uInt>(res.n);
      s_->pending = res.err;
      return {};
    }
    if (res.err) return res.err;
  }
  return p::bufio::ErrNoProgress;
}

template <Format F>
p::Error Reader<F>::fault(int rc) {
  if (rc == Z_NEED_DICT) return F == Format::Zlib ? zlib::ErrDictionary : headerError(F);
  const std::string_view msg = s_->z.msg != nullptr ? s_->z.msg : "";
  if (rc == Z_DATA_ERROR) {
    if (msg == "incorrect data check" || msg == "incorrect length check") return checksumError(F);
    if (msg == "incorrect header check" || msg == "unknown compression method" || msg == "invalid window size" ||
        msg == "unknown header flags set" || msg == "header crc mismatch") {
      return headerError(F);
    }
  }
  return p::NewError(std::string(prefix(F)) + ": " + (msg.empty() ? "decompression failed" : std::string(msg)));
}

template <Format F>
p::Error Reader<F>::Start() {
  if (s_->err || s_->headerRead) return s_->err;
  z_stream& z = s_->z;
  uint8_t none = 0;
  // With no room for output the decompressor reads only the header.
  while (F == Format::Gzip ? s_->head.done == 0 : z.total_in < 2) {
    if (z.avail_in == 0) {
      if (p::Error e = fill()) {
        const bool empty = z.total_in == 0 && F == Format::Gzip;
        return s_->err = p::Is(e, p::ErrEOF) && !empty ? p::ErrUnexpectedEOF : e;
      }
    }
    z.next_out = &none;
    z.avail_out = 0;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR) return s_->err = headerError(F);
    if (rc == Z_STREAM_END) {
      s_->end = true;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return s_->err = fault(rc);
  }
  s_->headerRead = true;
  return {};
}

template <Format F>
p::io::IOResult Reader<F>::Read(std::span<uint8_t> p) {
  if (p::Error e = Start()) return {0, e};
  if (s_->end) return {0, p::ErrEOF};
  if (p.empty()) return {0, {}};
  z_stream& z = s_->z;
  const uInt room = static_cast<uInt>(std::min<std::size_t>(p.size(), kMaxStep));
  z.next_out = p.data();
  z.avail_out = room;
  while (z.avail_out == room) {
    if (z.avail_in == 0) {
      if (p::Error e = fill()) return {0, s_->err = p::Is(e, p::ErrEOF) ? p::ErrUnexpectedEOF : e};
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Another gzip member may follow; the input's end ends the stream.
      p::Error more;
      if (F == Format::Gzip && z.avail_in == 0) more = fill();
      if (F == Format::Gzip && !more) {
        inflateReset(&z);
        continue;
      }
      if (more && !p::Is(more, p::ErrEOF)) return {room - z.avail_out, s_->err = more};
      s_->end = true;
      return {room - z.avail_out, p::ErrEOF};
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return {room - z.avail_out, s_->err = fault(rc)};
  }
  return {room - z.avail_out, {}};
}

template <Format F>
p::Error Reader<F>::Close() {
  return {};
}

template class Writer<Format::Gzip>;
template class Writer<Format::Zlib>;
template class Reader<Format::Gzip>;
template class Reader<Format::Zlib>;

template <Format F>
p::Result<std::shared_ptr<Reader<F>>> NewReader(p::io::Reader& r) {
  auto rd = std::make_shared<Reader<F>>(&r);
  if (p::Error e = rd->Start()) return p::Fail(e);
  return rd;
}
template <Format F>
std::shared_ptr<Writer<F>> NewWriter(p::io::Writer& w) {
  return std::make_shared<Writer<F>>(&w, Z_DEFAULT_COMPRESSION);
}
template <Format F>
p::Result<std::shared_ptr<Writer<F>>> NewWriterLevel(p::io::Writer& w, long level) {
  if (level < -2 || level > 9) return p::Fail(p::Errorf("%s: invalid compression level: %d", prefix(F), level));
  return std::make_shared<Writer<F>>(&w, static_cast<int>(level));
}

template p::Result<std::shared_ptr<GzipReader>> NewReader<Format::Gzip>(p::io::Reader&);
template p::Result<std::shared_ptr<ZlibReader>> NewReader<Format::Zlib>(p::io::Reader&);
template std::shared_ptr<GzipWriter> NewWriter<Format::Gzip>(p::io::Writer&);
template std::shared_ptr<ZlibWriter> NewWriter<Format::Zlib>(p::io::Writer&);
template p::Result<std::shared_ptr<GzipWriter>> NewWriterLevel<Format::Gzip>(p::io::Writer&, long);
template p::Result<std::shared_ptr<ZlibWriter>> NewWriterLevel<Format::Zlib>(p::io::Writer&, long);
}  // namespace compress

namespace gzip {
p::Error ErrChecksum = p::NewError("gzip: invalid checksum");
p::Error ErrHeader = p::NewError("gzip: invalid header");
}  // namespace gzip
namespace zlib {
p::Error ErrChecksum = p::NewError("zlib: invalid checksum");
p::Error ErrDictionary = p::NewError("zlib: invalid dictionary");
p::Error ErrHeader = p::NewError("zlib: invalid header");
}  // namespace zlib

// ---- checksums ----
namespace crc32 {
uint32_t ChecksumIEEE(ByteView data) {
  return static_cast<uint32_t>(::crc32_z(::crc32_z(0, nullptr, 0), data.data(), data.size()));
}
}  // namespace crc32
namespace adler32 {
uint32_t Checksum(ByteView data) {
  return static_cast<uint32_t>(::adler32_z(::adler32_z(0, nullptr, 0), data.data(), data.size()));
}
}  // namespace adler32

// ---- sorting ----
namespace sort {
namespace {
// NaNs first, then ascending.
bool floatLess(double a, double b) { return a < b || (std::isnan(a) && !std::isnan(b)); }
}  // namespace
void Float64s(std::vector<double>& x) { std::sort(x.begin(), x.end(), floatLess); }
bool Float64sAreSorted(const std::vector<double>& x) { return std::is_sorted(x.begin(), x.end(), floatLess); }
void Ints(std::vector<long>& x) { std::sort(x.begin(), x.end()); }
bool IntsAreSorted(const std::vector<long>& x) { return std::is_sorted(x.begin(), x.end()); }
long SearchFloat64s(const std::vector<double>& a, double x) {
  return std::partition_point(a.begin(), a.end(), [&](double v) { return !(v >= x); }) - a.begin();
}
long SearchInts(const std::vector<long>& a, long x) { return std::lower_bound(a.begin(), a.end(), x) - a.begin(); }
long SearchStrings(const std::vector<std::string>& a, std::string_view x) {
  return std::lower_bound(a.begin(), a.end(), x, [](const std::string& v, std::string_view k) { return v < k; }) -
         a.begin();
}
void Strings(std::vector<std::string>& x) { std::sort(x.begin(), x.end()); }
bool StringsAreSorted(const std::vector<std::string>& x) { return std::is_sorted(x.begin(), x.end()); }
}  // namespace sort

// ---- regular expressions ----
namespace regexp {
namespace {
// The script language's wording of the engine's parse failures.
std::string_view what(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape: return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass: return "invalid character class";
    case re2::RE2::ErrorBadCharRange: return "invalid character class range";
    case re2::RE2::ErrorMissingBracket: return "missing closing ]";
    case re2::RE2::ErrorMissingParen: return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen: return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize: return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8: return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture: return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge: return "expression too large";
    default: return {};
  }
}
}  // namespace

Regexp::Regexp(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
bool Regexp::MatchString(std::string_view s) const { return re2::RE2::PartialMatch(s, *re_); }
std::string Regexp::FindString(std::string_view s) const {
  re2::StringPiece m;
  if (!re_->Match(s, 0, s.size(), re2::RE2::UNANCHORED, &m, 1)) return {};
  return std::string(m.data(), m.size());
}
std::vector<std::string> Regexp::FindStringSubmatch(std::string_view s) const {
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re_->NumberOfCapturingGroups()) + 1);
  if (!re_->Match(s, 0, s.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) return {};
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const re2::StringPiece& g : groups) out.emplace_back(g.empty() ? std::string() : std::string(g.data(), g.size()));
  return out;
}
long Regexp::NumSubexp() const { return re_->NumberOfCapturingGroups(); }
std::string Regexp::String() const { return re_->pattern(); }

p::Result<std::shared_ptr<Regexp>> Compile(std::string_view expr) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(expr, opts);
  if (!re->ok()) {
    const std::string_view w = what(re->error_code());
    if (w.empty()) return p::Fail(p::NewError("error parsing regexp: " + re->error()));
    return p::Fail(p::NewError("error parsing regexp: " + std::string(w) + ": `" + re->error_arg() + "`"));
  }
  return std::make_shared<Regexp>(std::move(re));
}
p::Result<bool> Match(std::string_view pattern, ByteView b) { return MatchString(pattern, chars(b)); }
p::Result<bool> MatchString(std::string_view pattern, std::string_view s) {
  auto re = Compile(pattern);
  if (!re) return p::Fail(re.error());
  return (*re)->MatchString(s);
}
}  // namespace regexp

}  // namespace tarnisol::plugin::stdlib
