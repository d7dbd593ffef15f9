/*
 * Computes the digests of the link handshake and moves its records on and off the wire.
 * NewChallenge makes a challenge, GenerateResponse answers it from the shared hash, and
 * VerifyResponse computes the same answer again and compares. The challenge and its response are
 * fixed binary layouts, the response with an optional tenant part; the state and tag records are
 * JSON behind a length word. Their readers check that length before taking the body, then go
 * through the members and keep the first type error while still applying the members that fit. The
 * round counts come from one process-wide generator guarded by a mutex.
 */
#include "ingest/link/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>

#include "ingest/link/readfull.hpp"
#include "platform/codec/json.hpp"
#include "platform/startup.hpp"

namespace tarnisol::ingest {

using platform::Error;
using platform::Fail;
using platform::NewError;
namespace io = platform::io;
namespace json = platform::json;

Error ErrShortRead = NewError("Failed to read complete buffer");
Error ErrShortWrite = NewError("Failed to write complete buffer");
Error ErrInvalidAuthVersion = NewError("auth version is invalid");
Error ErrInvalidTenantName = NewError("auth tenant name is invalid");
Error ErrInvalidStateResponseLen = NewError("Invalid state response length");
Error ErrInvalidTagRequestLen = NewError("Invalid tag request length");
Error ErrInvalidTagResponseLen = NewError("Invalid tag response length");
Error errTagResponseTooManyTags = NewError("Tag response names more than 65535 tags");
Error ErrInvalidRemoteKeySize = NewError("Invalid remote keysize");
Error ErrInvalidSecret = NewError("Invalid secret");

namespace {

// "tarnisol", 16 zero bytes, "tenant01": opens the tenant form.
constexpr std::array<uint8_t, 32> kTenantMarker = {'t', 'a', 'r', 'n', 'i', 's', 'o', 'l', 0, 0, 0,
                                                   0,   0,   0,   0,   0,   0,   0,   0,   0,   0, 0,
                                                   0,   0,   't', 'e', 'n', 'a', 'n', 't', '0', '1'};

// SHA-512 of `in`, then `rounds` times x = SHA-256(MD5(x)); the last digest
// (64 bytes after no round, 32 after one or more) in out.
bool DigestChain(std::span<const uint8_t> in, uint32_t rounds, std::array<uint8_t, 64>& out) {
  // Owns the digest context, so that every return below frees it.
  struct Ctx {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(c); }
  } ctx;
  if (!ctx.c) return false;
  // One complete digest of n bytes into dst; the context is initialised anew each time, so one
  // serves the whole chain.
  auto digest = [&](const EVP_MD* md, const uint8_t* p, std::size_t n, uint8_t* dst) {
    unsigned int len = 0;
    return EVP_DigestInit_ex(ctx.c, md, nullptr) == 1 && EVP_DigestUpdate(ctx.c, p, n) == 1 &&
           EVP_DigestFinal_ex(ctx.c, dst, &len) == 1;
  };
  if (!digest(EVP_sha512(), in.data(), in.size(), out.data())) return false;
  std::size_t len = 64;
  // MD5 goes to its own buffer, since its result is the input of the SHA-256 that overwrites out.
  uint8_t md5[16];
  for (uint32_t i = 0; i < rounds; i++) {
    if (!digest(EVP_md5(), out.data(), len, md5) || !digest(EVP_sha256(), md5, sizeof md5, out.data())) return false;
    // The first round hashes all 64 bytes of the SHA-512 digest, later ones just the 32 that
    // SHA-256 wrote. The upper half of out still holds old SHA-512 bytes after that and must stay
    // out of the input.
    len = 32;
  }
  return true;
}

Error DigestFailure() { return NewError("Failed to write to MD5"); }

// The length word, then the body: one write.
Error WriteFramed(io::Writer& w, const std::string& body, int len_bytes) {
  std::string out;
  out.reserve(body.size() + 4);
  // The casts drop high bits, so a caller has to bound the body first; the tag records do so with
  // kMaxTagMessageLen, which fits 32 bits.
  if (len_bytes == 2) detail::PutLE16(out, static_cast<uint16_t>(body.size()));
  else detail::PutLE32(out, static_cast<uint32_t>(body.size()));
  out += body;
  auto r = w.Write(io::AsBytes(out));
  if (r.err) return r.err;
  // A writer may take fewer bytes without reporting an error; the record is then cut and counts as
  // failed.
  if (r.n != out.size()) return ErrShortWrite;
  return {};
}

using K = json::Value::Kind;

// A number member of type uint32 as Go's encoding/json decoder takes it.
void TakeUint32(const json::Value& m, uint32_t& dst, const char* record, const char* field, Error& saved) {
  // Null leaves dst as it was and is no error. A value of the wrong kind or range also leaves dst
  // alone, but is noted in saved unless an earlier error is there, so the caller can go on with
  // the other members and report the first problem at the end.
  if (m.kind() == K::Null) return;
  if (m.kind() == K::Number) {
    if (auto v = m.Uint(0xFFFFFFFFu)) {
      dst = static_cast<uint32_t>(*v);
      return;
    }
    if (!saved) saved = json::UnmarshalTypeError("number " + m.Text(), "uint32", record, field);
    return;
  }
  if (!saved) saved = json::UnmarshalTypeError(m.KindName(), "uint32", record, field);
}

// Same rules as TakeUint32: null changes nothing, and only the first mismatch is kept.
void TakeString(const json::Value& m, std::string& dst, const char* record, const char* field, Error& saved) {
  if (m.kind() == K::Null) return;
  if (m.kind() == K::String) {
    dst = m.Text();
    return;
  }
  if (!saved) saved = json::UnmarshalTypeError(m.KindName(), "string", record, field);
}

// Reads a record framed by a length word of len_bytes (2 or 4): a length
// above `limit` is refused with too_long before the body; the body is read
// as it arrives and parsed (an object, or null, which changes nothing); an
// object in it of more than max_members members fails with too_many.
platform::Result<json::Value> ReadRecord(io::Reader& r, int len_bytes, uint32_t limit, const Error& too_long,
                                         const char* type, std::size_t max_members = SIZE_MAX,
                                         const Error& too_many = {}) {
  uint8_t lb[4];
  if (Error err = detail::ReadExact(r, std::span(lb, len_bytes), platform::ErrUnexpectedEOF, true)) return Fail(err);
  const uint32_t len = len_bytes == 2 ? detail::LE16(lb) : detail::LE32(lb);
  // Comes before the body is read, so an announced length above the limit costs no memory.
  if (len > limit) return Fail(too_long);
  std::string body;
  if (Error err = detail::ReadBody(r, len, body, platform::ErrUnexpectedEOF)) return Fail(err);
  auto v = json::Parse(body, max_members, too_many);
  if (!v) return Fail(v.error());
  // Arrays, strings, numbers and booleans parse as valid JSON but are no record.
  if (v->kind() != K::Object && v->kind() != K::Null) return Fail(json::UnmarshalTypeError(v->KindName(), type));
  return v;
}

}  // namespace

// ---- digests ----

platform::Result<AuthHash> GenAuthHash(std::string_view secret) {
  std::array<uint8_t, 64> x;
  if (!DigestChain(io::AsBytes(secret), HASH_ITERATIONS, x)) return Fail(DigestFailure());
  AuthHash h;
  // After the rounds x begins with a 32-byte SHA-256 digest; the hash is its first half.
  std::memcpy(h.data(), x.data(), h.size());
  return h;
}

platform::Result<ChallengeResponse> GenerateResponse(const AuthHash& auth, const Challenge& challenge) {
  uint8_t in[32 + 16];
  // The challenge comes first and the hash second. Both ends must join them in this order or their
  // digests differ.
  std::memcpy(in, challenge.RandChallenge.data(), 32);
  std::memcpy(in + 32, auth.data(), 16);
  std::array<uint8_t, 64> x;
  // Iterate is taken from the challenge as it stands. With 0 there are no rounds, and the response
  // is the first 32 bytes of the SHA-512 digest.
  if (!DigestChain(in, challenge.Iterate, x)) return Fail(DigestFailure());
  ChallengeResponse resp;
  // Tenant stays empty here, so Write sends the plain form unless the caller fills it in.
  resp.Version = challenge.Version;
  std::memcpy(resp.Response.data(), x.data(), 32);
  return resp;
}

Error VerifyResponse(const AuthHash& auth, const Challenge& challenge, const ChallengeResponse& resp) {
  // The expected answer is computed in full, which costs as many rounds as the challenge names. A
  // digest failure is returned as itself, apart from a mismatch.
  auto want = GenerateResponse(auth, challenge);
  if (!want) return want.error();
  // Only the 32 response bytes are compared; Version and Tenant take no part.
  if (CRYPTO_memcmp(want->Response.data(), resp.Response.data(), resp.Response.size()) != 0) {
    return NewError("Verification Failed");
  }
  return {};
}

// ---- the challenge generator ----

challengeGenerator::challengeGenerator()
    : rng_(MustNewRNG()), general_(NewInsecureRNG()), countdown_(kReseedBase + general_->Int63n(kReseedSpan)),
      seed_(SystemCryptoRead) {}

challengeGenerator& challengeGenerator::Get() {
  // A local static is built once, on first use, even when several threads arrive together.
  static challengeGenerator g;
  return g;
}

void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::StartupStep("ingest");
    (void)challengeGenerator::Get();
  });
}

// The mutex covers the countdown, both generators and the seed source, so concurrent challenges
// draw one after another. The result lies between 1024 and 5119 and fits the 16-bit wire field.
uint16_t challengeGenerator::DrawIterate() {
  std::lock_guard lock(mu_);
  // The countdown starts between 1024 and 2047. Started at 1024, it reaches 0 on the 1024th draw,
  // which reseeds before it takes its own number.
  if (--countdown_ <= 0) {
    // A failed reseed leaves the generator as it is.
    if (auto seed = SecureSeedWith(seed_)) rng_->Seed(*seed);
    // Counts every countdown that ran out, including one whose seed could not be read. The
    // countdown restarts in both cases, so the next attempt is a full period away.
    reseeds_++;
    countdown_ = kReseedBase + general_->Int63n(kReseedSpan);
  }
  return static_cast<uint16_t>(kChallengeIterateMin + rng_->Int63n(kChallengeIterateSpan));
}

// Affects later reseeds only; the first seed was taken when the generator was built.
void challengeGenerator::SetSeedSource(CryptoReader read) {
  std::lock_guard lock(mu_);
  seed_ = std::move(read);
}

int64_t challengeGenerator::Reseeds() {
  std::lock_guard lock(mu_);
  return reseeds_;
}

platform::Result<Challenge> NewChallenge(const AuthHash&) {
  Challenge c;
  c.Iterate = challengeGenerator::Get().DrawIterate();
  // The bytes an answer depends on come from the cryptographic source, so a
  // recorded answer cannot be replayed to a predicted challenge.
  if (Error err = cfill(c.RandChallenge, SystemCryptoRead)) return Fail(err);
  c.Version = VERSION;
  return c;
}

// ---- Challenge ----

Error Challenge::Read(io::Reader& r) {
  // 2 bytes of round count, 32 challenge bytes and 2 bytes of version.
  uint8_t b[36];
  auto got = io::ReadFull(r, b);
  // Returns before a field is assigned, so a failed read leaves the challenge unchanged.
  if (got.err) return got.err;
  Iterate = detail::LE16(b);
  std::memcpy(RandChallenge.data(), b + 2, 32);
  Version = detail::LE16(b + 34);
  return {};
}

Error Challenge::Write(io::Writer& w) const {
  std::string out;
  detail::PutLE16(out, Iterate);
  out.append(reinterpret_cast<const char*>(RandChallenge.data()), RandChallenge.size());
  detail::PutLE16(out, Version);
  auto r = w.Write(io::AsBytes(out));
  if (r.err) return r.err;
  // A short write gives the io library's error here, not the ErrShortWrite defined above.
  return r.n == out.size() ? Error() : io::ErrShortWrite;
}

// ---- ChallengeResponse ----

Error ChallengeResponse::Read(io::Reader& r) {
  std::array<uint8_t, 32> first;
  // The last argument marks the start of the record, where an ended stream gives ErrEOF. The later
  // reads leave it out, so an end there gives ErrShortRead.
  if (Error err = detail::ReadExact(r, first, ErrShortRead, true)) return err;
  // Without the marker these 32 bytes are already the whole plain response, and nothing more may
  // be read from the stream.
  if (first != kTenantMarker) {
    Response = first;
    return {};
  }
  std::array<uint8_t, 32> resp;
  if (Error err = detail::ReadExact(r, resp, ErrShortRead)) return err;
  // Set before the version and name are checked, so a later failure leaves the new Response beside
  // the old Version and Tenant.
  Response = resp;
  uint8_t words[4];
  if (Error err = detail::ReadExact(r, words, ErrShortRead)) return err;
  const uint16_t version = detail::LE16(words), len = detail::LE16(words + 2);
  if (version < MinTenantAuthVersion) return ErrInvalidAuthVersion;
  // Checked before the name is allocated and read. A length of 0 passes and gives an empty tenant.
  if (len > MaxTenantNameLength) return ErrInvalidTenantName;
  std::string name(len, '\0');
  if (Error err = detail::ReadExact(r, std::span(reinterpret_cast<uint8_t*>(name.data()), len), ErrShortRead)) {
    return err;
  }
  Version = version;
  Tenant = std::move(name);
  return {};
}

Error ChallengeResponse::Write(io::Writer& w) const {
  std::string out;
  // Both conditions are needed: a tenant with Version 6 is left out and the plain 32 bytes are
  // sent, without an error.
  if (Version >= MinTenantAuthVersion && !Tenant.empty()) {
    // The limit of 512 also keeps the size within the 16-bit length word below.
    if (Tenant.size() > MaxTenantNameLength) return ErrInvalidTenantName;
    out.append(reinterpret_cast<const char*>(kTenantMarker.data()), kTenantMarker.size());
    out.append(reinterpret_cast<const char*>(Response.data()), Response.size());
    detail::PutLE16(out, Version);
    detail::PutLE16(out, static_cast<uint16_t>(Tenant.size()));
    out += Tenant;
  } else {
    // A plain response equal to the marker would be read as the start of
    // the tenant form.
    if (Response == kTenantMarker) return NewError("Challenge response cannot be told from the tenant marker");
    out.append(reinterpret_cast<const char*>(Response.data()), Response.size());
  }
  return detail::WriteExact(w, io::AsBytes(out), ErrShortWrite);
}

// ---- StateResponse ----

Error StateResponse::Write(io::Writer& w) const {
  std::string body;
  json::Writer jw(body);
  jw.BeginObject().Key("ID").Uint(ID).Key("Info").String(Info).EndObject();
  // At most 4096 bytes pass, so the cast to 16 bits below loses nothing. The limit applies to the
  // encoded JSON, where escaped characters make Info longer.
  if (body.size() > kMaxStateResponseLen) return ErrInvalidStateResponseLen;
  std::string out;
  detail::PutLE16(out, static_cast<uint16_t>(body.size()));
  out += body;
  auto r = w.Write(io::AsBytes(out));
  if (r.err) return r.err;
  if (r.n != out.size()) return NewError("Failed to write entire state response");
  return {};
}

Error StateResponse::Read(io::Reader& r) {
  auto v = ReadRecord(r, 2, kMaxStateResponseLen, ErrInvalidStateResponseLen, "ingest.StateResponse");
  if (!v) return v.error();
  Error saved;
  // Members with other names are skipped, and a field whose member is absent keeps the value it
  // had before the call.
  for (const auto& [key, m] : v->Members()) {
    if (json::FieldMatch("ID", key)) TakeUint32(m, ID, "StateResponse", "ID", saved);
    else if (json::FieldMatch("Info", key)) TakeString(m, Info, "StateResponse", "Info", saved);
  }
  return saved;
}

// ---- TagRequest ----

Error TagRequest::Write(io::Writer& w) const {
  std::string body;
  json::Writer jw(body);
  // Count is written as the caller set it; it is not compared with the number of tags.
  jw.BeginObject().Key("Count").Uint(Count).Key("Tags");
  if (Tags.empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    for (const auto& t : Tags) jw.String(t);
    jw.EndArray();
  }
  jw.EndObject();
  // Nothing has been written yet, so a refused request leaves the stream as it was.
  if (body.size() > kMaxTagMessageLen) return ErrInvalidTagRequestLen;
  return WriteFramed(w, body, 4);
}

Error TagRequest::Read(io::Reader& r) {
  auto v = ReadRecord(r, 4, kMaxTagMessageLen, ErrInvalidTagRequestLen, "ingest.TagRequest");
  if (!v) return v.error();
  Error saved;
  for (const auto& [key, m] : v->Members()) {
    if (json::FieldMatch("Count", key)) {
      TakeUint32(m, Count, "TagRequest", "Count", saved);
    } else if (json::FieldMatch("Tags", key)) {
      if (m.kind() == K::Null) {
        Tags.clear();
      } else if (m.kind() == K::Array) {
        // The list is built aside and replaces Tags as a whole, unlike the map of TagResponse,
        // which is added to.
        std::vector<std::string> tags;
        tags.reserve(m.Items().size());
        for (const auto& item : m.Items()) {
          std::string t;
          // A null or mistyped item leaves t empty and is still pushed, so the other names keep
          // their positions: ["a", null, "b"] becomes "a", "", "b".
          TakeString(item, t, "TagRequest", "Tags", saved);
          tags.push_back(std::move(t));
        }
        Tags = std::move(tags);
      } else if (!saved) {
        saved = json::UnmarshalTypeError(m.KindName(), "[]string", "TagRequest", "Tags");
      }
    }
  }
  return saved;
}

// ---- TagResponse ----

Error TagResponse::Write(io::Writer& w) const {
  std::string body;
  json::Writer jw(body);
  jw.BeginObject().Key("Count").Uint(Count).Key("Tags");
  // An absent map is written as null and an empty one as {}, so the two stay distinct on the wire.
  if (!Tags) {
    jw.Null();
  } else {
    jw.BeginObject();  // std::map: keys in byte order, as Go's encoding/json sorts them
    for (const auto& [name, tag] : *Tags) jw.Key(name).Uint(tag);
    jw.EndObject();
  }
  jw.EndObject();
  if (body.size() > kMaxTagMessageLen) return ErrInvalidTagResponseLen;
  return WriteFramed(w, body, 4);
}

Error TagResponse::Read(io::Reader& r) {
  // Refused while it is parsed: 32 MiB of names would take far more memory
  // as a tree and a map than as text.
  auto v = ReadRecord(r, 4, kMaxTagMessageLen, ErrInvalidTagResponseLen, "ingest.TagResponse", kMaxTagResponseNames,
                      errTagResponseTooManyTags);
  if (!v) return v.error();
  Error saved;
  for (const auto& [key, m] : v->Members()) {
    if (json::FieldMatch("Count", key)) {
      TakeUint32(m, Count, "TagResponse", "Count", saved);
    } else if (json::FieldMatch("Tags", key)) {
      if (m.kind() == K::Null) {
        // Null makes the map absent again, even if it held names before the call.
        Tags.reset();
      } else if (m.kind() == K::Object) {
        // Members are added to a map already there, later ones winning.
        if (!Tags) Tags.emplace();
        for (const auto& [name, num] : m.Members()) {
          if (num.kind() == K::Number) {
            // Tag numbers are 16 bits wide: 65535 is stored, while 65536 adds no entry and is
            // noted as an error.
            if (auto t = num.Uint(0xFFFF)) {
              (*Tags)[name] = static_cast<uint16_t>(*t);
            } else if (!saved) {
              saved = json::UnmarshalTypeError("number " + num.Text(), "entry.EntryTag", "TagResponse", "Tags");
            }
          } else if (num.kind() == K::Null) {
            (*Tags)[name] = 0;
          } else if (!saved) {
            saved = json::UnmarshalTypeError(num.KindName(), "entry.EntryTag", "TagResponse", "Tags");
          }
        }
      } else if (!saved) {
        saved = json::UnmarshalTypeError(m.KindName(), "map[string]entry.EntryTag", "TagResponse", "Tags");
      }
    }
  }
  // The error comes back after the whole record was applied, so the fields may hold new values
  // even when the read failed.
  return saved;
}

}  // namespace tarnisol::ingest
