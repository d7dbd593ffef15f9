// The records and digests of the challenge-response exchange that opens an
// ingest link:
//
//   indexer                                   ingester
//   Challenge            ------------------>
//                        <------------------  ChallengeResponse (plain or tenant form)
//   StateResponse        ------------------>  (authenticated or not)
//                        <------------------  TagRequest
//   TagResponse          ------------------>
//                        <------------------  StateResponse (hot)
//
// Both ends derive an AuthHash from the shared secret; the answer is a chain
// of digests over the challenge and that hash. Numbers on the wire are
// little-endian. The constants this file leaves open on the wire (round
// counts, the challenge's ranges, the state ids) are fixed here, and every
// end of every link must use the same.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "ingest/rand.hpp"
#include "platform/error.hpp"
#include "platform/io/io.hpp"

namespace tarnisol::ingest {

// ---- constants ----

// The protocol version this library speaks (challenges carry it).
inline constexpr uint16_t VERSION = 9;
// The lowest version that takes the tenant form of the response.
inline constexpr uint16_t MinTenantAuthVersion = 7;
inline constexpr uint16_t MaxTenantNameLength = 512;
// The tenant of a link that names none.
inline constexpr std::string_view SystemTenant = "";
// Rounds of MD5 then SHA-256 that derive the AuthHash from the secret.
inline constexpr uint16_t HASH_ITERATIONS = 1024;
inline constexpr int64_t MIN_REMOTE_KEYSIZE = 16;

// A challenge's round count is drawn from [kChallengeIterateMin,
// kChallengeIterateMin + kChallengeIterateSpan); its bytes cover 0-255.
inline constexpr uint16_t kChallengeIterateMin = 1024;
inline constexpr uint16_t kChallengeIterateSpan = 4096;
// The generator is reseeded from the cryptographic source after a countdown
// of kReseedBase plus a draw below kReseedSpan challenges.
inline constexpr int64_t kReseedBase = 1024;
inline constexpr int64_t kReseedSpan = 1024;

// The ids of a StateResponse.
inline constexpr uint32_t STATE_AUTHENTICATED = 0x41555448;      // "AUTH"
inline constexpr uint32_t STATE_NOT_AUTHENTICATED = 0x4e4f4155;  // "NOAU"
inline constexpr uint32_t STATE_HOT = 0x484f5421;                // "HOT!"

// Limits of the records' announced lengths.
inline constexpr uint32_t kMaxStateResponseLen = 4096;
inline constexpr uint32_t kMaxTagMessageLen = 0x2000000;
inline constexpr std::size_t kMaxTagResponseNames = 65535;

// ---- errors ----

extern platform::Error ErrShortRead;                // "Failed to read complete buffer"
extern platform::Error ErrShortWrite;               // "Failed to write complete buffer"
extern platform::Error ErrInvalidAuthVersion;       // "auth version is invalid"
extern platform::Error ErrInvalidTenantName;        // "auth tenant name is invalid"
extern platform::Error ErrInvalidStateResponseLen;  // "Invalid state response length"
extern platform::Error ErrInvalidTagRequestLen;     // "Invalid tag request length"
extern platform::Error ErrInvalidTagResponseLen;    // "Invalid tag response length"
// A tag response naming more tags than a link's map may hold.
extern platform::Error errTagResponseTooManyTags;   // "Tag response names more than 65535 tags"
extern platform::Error ErrInvalidRemoteKeySize;     // "Invalid remote keysize"
// Offered to callers; GenAuthHash takes any secret, so nothing here returns it.
extern platform::Error ErrInvalidSecret;            // "Invalid secret"

// ---- digests ----

using AuthHash = std::array<uint8_t, 16>;

// SHA-512 of the secret, then HASH_ITERATIONS rounds of SHA-256(MD5(x));
// the first 16 bytes.
platform::Result<AuthHash> GenAuthHash(std::string_view secret);

// ---- records ----

struct Challenge {
  uint16_t Iterate = 0;
  std::array<uint8_t, 32> RandChallenge{};
  uint16_t Version = 0;

  // The 36 bytes; a stream that ends early gives the stream's error
  // (ErrEOF before the first byte, ErrUnexpectedEOF inside).
  platform::Error Read(platform::io::Reader& r);
  platform::Error Write(platform::io::Writer& w) const;
};
BOOST_DESCRIBE_STRUCT(Challenge, (), (Iterate, RandChallenge, Version, Read, Write))

struct ChallengeResponse {
  std::array<uint8_t, 32> Response{};
  uint16_t Version = 0;
  std::string Tenant;

  // Tells the forms apart by the first 32 bytes; a plain response leaves
  // Version and Tenant as they were. A stream that ends inside the record
  // gives ErrShortRead (before its first byte: ErrEOF).
  platform::Error Read(platform::io::Reader& r);
  // The tenant form with Version >= 7 and a tenant, else the 32 bytes alone.
  platform::Error Write(platform::io::Writer& w) const;
};
BOOST_DESCRIBE_STRUCT(ChallengeResponse, (), (Response, Version, Tenant, Read, Write))

struct StateResponse {
  uint32_t ID = 0;
  std::string Info;

  platform::Error Read(platform::io::Reader& r);
  platform::Error Write(platform::io::Writer& w) const;
};
BOOST_DESCRIBE_STRUCT(StateResponse, (), (ID, Info, Read, Write))

struct TagRequest {
  uint32_t Count = 0;
  std::vector<std::string> Tags;  // written as null when empty

  platform::Error Read(platform::io::Reader& r);
  platform::Error Write(platform::io::Writer& w) const;
};
BOOST_DESCRIBE_STRUCT(TagRequest, (), (Count, Tags, Read, Write))

struct TagResponse {
  uint32_t Count = 0;
  // Tag names and the numbers the indexer gave them; absent when the record
  // carried none (null, or no member at all).
  std::optional<std::map<std::string, uint16_t>> Tags;

  platform::Error Read(platform::io::Reader& r);
  platform::Error Write(platform::io::Writer& w) const;
};
BOOST_DESCRIBE_STRUCT(TagResponse, (), (Count, Tags, Read, Write))

// ---- the exchange ----

// A fresh challenge with Version = VERSION: the round count drawn by the
// process-wide generator, the 32 bytes from the operating system's
// cryptographic source (whose failure is returned). The argument is unused.
platform::Result<Challenge> NewChallenge(const AuthHash& auth);

// SHA-512 over the 32 challenge bytes and the 16 hash bytes, then
// challenge.Iterate rounds of SHA-256(MD5(x)); the first 32 bytes, with the
// challenge's Version.
platform::Result<ChallengeResponse> GenerateResponse(const AuthHash& auth, const Challenge& challenge);

// None when the response is the right one; "Verification Failed" otherwise
// (compared in constant time).
platform::Error VerifyResponse(const AuthHash& auth, const Challenge& challenge, const ChallengeResponse& resp);

// The library's start-up work: the challenge generator, seeded from the
// cryptographic source; when that source fails, its failure on standard error
// and the end of the process with exit code 2. Once per process.
void Startup();

// The process-wide challenge generator: made at start-up (or, in a program
// that runs no start-up work, at the first challenge; the process stops when
// the cryptographic source fails then), with its reseed countdown.
class challengeGenerator {
 public:
  static challengeGenerator& Get();
  // Draws a round count, counting the reseed countdown down first.
  uint16_t DrawIterate();
  // For tests: where reseeds draw their seeds from, and how many reseeds
  // have happened.
  void SetSeedSource(CryptoReader read);
  int64_t Reseeds();

 private:
  challengeGenerator();
  std::mutex mu_;
  std::shared_ptr<Rand> rng_;
  std::shared_ptr<Rand> general_;
  int64_t countdown_;
  CryptoReader seed_;
  int64_t reseeds_ = 0;
};

}  // namespace tarnisol::ingest
