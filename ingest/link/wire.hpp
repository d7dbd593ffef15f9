// The ingest protocol's wire format, shared by the entry writer (ingester
// end) and the entry reader (indexer end): command words, acknowledgement
// records, the stream configuration block, the ingester state record, the
// version gates and the protocol's constants and fixed errors.
//
// Every integer is little-endian. After the challenge-response exchange the
// ingester sends command words with their payloads; the indexer answers with
// acknowledgement records (ackCommand), batching entry confirmations.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "ingest/link/auth.hpp"
#include "ingest/tags.hpp"
#include "platform/io/bufio.hpp"
#include "platform/error.hpp"
#include "platform/io/io.hpp"
#include "platform/net/net.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::ingest {

// ---- command words ----

struct IngestCommand {
  uint32_t v = 0;
  constexpr IngestCommand() = default;
  constexpr IngestCommand(uint32_t x) : v(x) {}  // NOLINT: a word is a number
  constexpr operator uint32_t() const { return v; }
  // "TAG", "CONFIRM ENTRY", ...; "INVALID" for 0, "UNKNOWN" for other words.
  std::string String() const;
  // The word's 4 bytes in wire order.
  std::array<uint8_t, 4> Buff() const;
  // A named number for run-time descriptions.
  static constexpr auto kNamedScalar = &IngestCommand::v;
};

inline constexpr IngestCommand INVALID_MAGIC{0x00000000};
inline constexpr IngestCommand TAG_MAGIC{0x18675300};
inline constexpr IngestCommand CONFIRM_TAG_MAGIC{0x18675301};
inline constexpr IngestCommand ERROR_TAG_MAGIC{0x18675302};
inline constexpr IngestCommand FORCE_ACK_MAGIC{0x1ADF7350};
inline constexpr IngestCommand API_VER_MAGIC{0x22334400};
inline constexpr IngestCommand CONFIRM_API_VER_MAGIC{0x22334401};
inline constexpr IngestCommand ID_MAGIC{0x22793400};
inline constexpr IngestCommand CONFIRM_ID_MAGIC{0x22793401};
inline constexpr IngestCommand INGEST_OK_MAGIC{0x33445500};
inline constexpr IngestCommand CONFIRM_INGEST_OK_MAGIC{0x33445501};
inline constexpr IngestCommand INGESTER_STATE_MAGIC{0x44556600};
inline constexpr IngestCommand CONFIRM_INGESTER_STATE_MAGIC{0x44556601};
inline constexpr IngestCommand PING_MAGIC{0x88770001};
inline constexpr IngestCommand PONG_MAGIC{0x88770008};
inline constexpr IngestCommand THROTTLE_MAGIC{0xBDEACC1E};
inline constexpr IngestCommand NEW_ENTRY_MAGIC{0xC7C95ACB};
inline constexpr IngestCommand CONFIRM_ENTRY_MAGIC{0xF6E0307E};
// Ditto blocks have no exported names.
inline constexpr IngestCommand dittoBlockMagic{0xDDCCBBAA};
inline constexpr IngestCommand confirmDittoBlockMagic{0x55667788};

// ---- version gates ----

inline constexpr uint16_t MINIMUM_TAG_RENEGOTIATE_VERSION = 2;
inline constexpr uint16_t MINIMUM_ID_VERSION = 3;
inline constexpr uint16_t MINIMUM_INGEST_OK_VERSION = 4;
inline constexpr uint16_t MINIMUM_DYN_CONFIG_VERSION = 5;
inline constexpr uint16_t MINIMUM_INGEST_STATE_VERSION = 6;
inline constexpr uint16_t MINIMUM_INGEST_EV_VERSION = 8;
inline constexpr uint16_t minimumDittoVersion = 9;
// The API version an indexer assumes when the ingester sent none.
inline constexpr uint16_t defaultIngesterAPIVersion = 3;

// ---- constants ----

inline constexpr int64_t READ_ENTRY_HEADER_SIZE = 46;
inline constexpr int64_t MAX_ENTRY_SIZE = 0x3FFFFFFF;
inline constexpr int64_t ACK_SIZE = 12;
inline constexpr int64_t MAX_UNCONFIRMED_COUNT = 4096;
inline constexpr int64_t ABSOLUTE_MAX_UNCONFIRMED_WRITES = 65535;
inline constexpr int64_t ACK_WRITER_BUFFER_SIZE = 0xC000;
inline constexpr int64_t BUFFERED_ACK_READER_SIZE = ACK_SIZE * MAX_UNCONFIRMED_COUNT;
inline constexpr int64_t ACK_WRITER_CAN_WRITE = 0x6000;
inline constexpr int64_t CHANNEL_BUFFER = 4096;
inline constexpr int64_t MAX_WRITE_ERROR = 4;
inline constexpr int64_t READ_BUFFER_SIZE = 4 * 1024 * 1024;
inline constexpr int64_t WRITE_BUFFER_SIZE = 1024 * 1024;
inline constexpr platform::Duration CLOSING_SERVICE_ACK_TIMEOUT = platform::Second * 3;
inline constexpr platform::Duration DIAL_TIMEOUT = platform::Second;
inline constexpr uint32_t API_VERSION_MAJOR = 0;
inline constexpr uint32_t API_VERSION_MINOR = 9;
// The largest stream configuration body and ingester state that are taken.
inline constexpr uint32_t kMaxConfigBlockSize = 1024 * 1024;
inline constexpr uint32_t kMaxIngesterStateSize = 1024 * 1024;
// Above this an announced state is refused without reading it.
inline constexpr uint32_t kAbsurdIngesterStateSize = 0x4000000;

// ---- errors ----

extern platform::Error ErrOversizedEntry;            // "Entry data exceeds maximum size"
extern platform::Error ErrInvalidIngestStateHeader;  // "Invalid ingest state header"
extern platform::Error ErrEmptyConfigBlock;          // "configuration block empty"
extern platform::Error ErrOversizedConfigBlock;      // "configuration block too large"
extern platform::Error ErrInvalidBuffer;             // "invalid buffer"
// ErrOversizedTag ("Tag name is too long") is the tag rule's (tags.hpp).
extern platform::Error errAbsurdIngesterState;       // "ingester state block absurdly large"
extern platform::Error errFailedFullRead;            // "Failed to read full buffer"
extern platform::Error errReceivedDitto;             // "Received ditto block"
extern platform::Error errAckWriterClosed;           // "Ack writer is closed"
extern platform::Error errUnknownCommandID;          // "Unknown command id"
extern platform::Error errFailedReadCommand;         // "Failed to read command"
extern platform::Error errInvalidDuration;           // "invalid duration"
extern platform::Error errEmptyConfirmationBuffer;   // "Empty confirmation buffer"
extern platform::Error errCorruptConfirmationBuffer; // "entry confirmation buff is corrupt"
extern platform::Error errEntryIDNotFound;           // "EntryID not found"
extern platform::Error errBufferFull;                // "Buffer is full"

// ---- acknowledgement records ----

// One record from the indexer: a word and, for some words, a 64-bit value.
struct ackCommand {
  IngestCommand cmd;
  uint64_t val = 0;

  // Bytes on the wire: 4 (word only), 12 (word and value) or 0 (nothing is
  // written: an entry confirmation with id 0, FORCE ACK); 0 for words that
  // are no record as well (encode refuses those).
  std::size_t encodedSize() const;
  // Whether the indexer's batcher sends it at once (all but entry
  // confirmations with an id).
  bool sendImmediate() const;
  // Writes encodedSize() bytes into dst; "Unknown command id" for other words.
  platform::Error encode(std::span<uint8_t> dst) const;
  // Reads one record. Not blocking: false without reading when fewer than 4
  // bytes are buffered (otherwise it waits for the value bytes). Nothing is
  // consumed until the record is complete, so a time-out loses nothing. The
  // stream's end before the record is ErrEOF, inside it "Failed to read full
  // buffer".
  platform::Result<bool> decode(platform::bufio::Reader& r, bool blocking);
};

// ---- stream configuration ----

enum CompressionType : uint8_t {
  CompressNone = 0x00,
  CompressSnappy = 0x10,
};

// The two ids as named objects of the type (the package's typed constants).
namespace consts {
inline constexpr CompressionType CompressNone = ingest::CompressNone;
inline constexpr CompressionType CompressSnappy = ingest::CompressSnappy;
}  // namespace consts

// "Unknown compression id %x" for ids other than the two.
platform::Error validateCompression(CompressionType ct);

// "" or "none", "snappy" (white space around and case ignored); else
// "Unknown compression type %q".
platform::Result<CompressionType> ParseCompression(std::string_view v);

struct StreamConfiguration {
  CompressionType Compression = CompressNone;

  // One write of 5 bytes: length 1 and the id.
  platform::Error Write(platform::io::Writer& w) const;
  // A u32 length (0: ErrEmptyConfigBlock; above 1 MiB:
  // ErrOversizedConfigBlock), then the body, whose first byte is the id
  // (validated) and whose rest is dropped.
  platform::Error Read(platform::io::Reader& r);
};
BOOST_DESCRIBE_STRUCT(StreamConfiguration, (), (Compression, Write, Read))

// ---- ingester state ----

struct IngesterState {
  std::string UUID;
  std::string Name;
  std::string Version;
  std::string Label;
  platform::net::IP IP;
  std::string Hostname;
  uint64_t Entries = 0;
  uint64_t Size = 0;
  platform::Duration Uptime;
  std::vector<std::string> Tags;
  std::string CacheState;
  uint64_t CacheSize = 0;
  platform::Time LastSeen;
  std::map<std::string, IngesterState> Children;
  // Raw JSON values (absent or empty: the member is left out); copies share
  // them.
  std::shared_ptr<const std::string> Configuration;
  std::shared_ptr<const std::string> Metadata;

  // The JSON object, members in the order above; Tags [] and Children {}
  // when empty, IP "" when empty, raw values compacted (refused when not
  // valid JSON).
  platform::Result<std::string> MarshalJSON() const;
  // The JSON text's size plus a line end.
  platform::Result<uint32_t> EncodedSize() const;
  // A u32 length and the JSON; sizes of 0 and above 1 MiB are refused.
  platform::Error Write(platform::io::Writer& w) const;
  // A u32 length and the JSON, decoded into this record. Announced sizes
  // above 64 MiB are refused unread, above 1 MiB read and dropped (the
  // record unchanged).
  platform::Error Read(platform::io::Reader& r);
  // Decodes a JSON text into this record (names matched without regard to
  // case, unknown members ignored).
  platform::Error UnmarshalJSON(std::string_view text);
  // A copy: Children copied one by one, Tags and IP copied, the raw values
  // shared.
  IngesterState Copy() const;

  static constexpr std::string_view kTypeName = "ingest.IngesterState";
};
BOOST_DESCRIBE_STRUCT(IngesterState, (), (UUID, Name, Version, Label, IP, Hostname, Entries, Size, Uptime, Tags,
                                          CacheState, CacheSize, LastSeen, Children, Configuration, Metadata,
                                          MarshalJSON, EncodedSize, Write, Read, UnmarshalJSON, Copy))

// For every record in the map: Configuration and Metadata removed, and with
// depth 0 or less its Children too; records whose Children remain are
// trimmed the same way with depth - 1. In place.
void trimChildConfigs(std::map<std::string, IngesterState>& children, int depth);

// "API Version:\t0.9\n".
platform::Error PrintVersion(platform::io::Writer& w);

// 127.0.0.1: the source of a link that knows no local address; ::1: the
// source of every pipe link (both in the 16-byte form).
extern const platform::net::IP defaultSourceAddress;
extern const platform::net::IP pipeSourceAddress;

}  // namespace tarnisol::ingest
