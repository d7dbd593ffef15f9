/*
 * Encodes and decodes the protocol's records: acknowledgements, the stream configuration block and
 * the ingester state. Acknowledgements go through two form tables, one for writing and one for
 * reading, that decide how many bytes a word occupies. State records are length-prefixed JSON:
 * writing builds the whole text before sending it, and reading parses the body, then walks the
 * parsed members side by side with their raw text, so that Configuration and Metadata keep their
 * exact spelling. Size limits are checked before a body is read or written.
 */
#include "ingest/link/wire.hpp"

#include <algorithm>
#include <cctype>

#include "ingest/link/readfull.hpp"
#include "platform/text/fmt.hpp"
#include "platform/codec/json.hpp"

namespace tarnisol::ingest {

using platform::Error;
using platform::Fail;
using platform::NewError;
namespace io = platform::io;
namespace json = platform::json;

Error ErrOversizedEntry = NewError("Entry data exceeds maximum size");
Error ErrInvalidIngestStateHeader = NewError("Invalid ingest state header");
Error ErrEmptyConfigBlock = NewError("configuration block empty");
Error ErrOversizedConfigBlock = NewError("configuration block too large");
Error ErrInvalidBuffer = NewError("invalid buffer");
Error errAbsurdIngesterState = NewError("ingester state block absurdly large");
Error errFailedFullRead = NewError("Failed to read full buffer");
Error errReceivedDitto = NewError("Received ditto block");
Error errAckWriterClosed = NewError("Ack writer is closed");
Error errUnknownCommandID = NewError("Unknown command id");
Error errFailedReadCommand = NewError("Failed to read command");
Error errInvalidDuration = NewError("invalid duration");
Error errEmptyConfirmationBuffer = NewError("Empty confirmation buffer");
Error errCorruptConfirmationBuffer = NewError("entry confirmation buff is corrupt");
Error errEntryIDNotFound = NewError("EntryID not found");
Error errBufferFull = NewError("Buffer is full");

const platform::net::IP defaultSourceAddress = platform::net::ParseIP("127.0.0.1");
const platform::net::IP pipeSourceAddress = platform::net::ParseIP("::1");

// ---- command words ----

std::string IngestCommand::String() const {
  // The constants serve as case labels through their constexpr conversion to uint32_t, so two
  // command words with the same value would not compile here.
  switch (v) {
    case INVALID_MAGIC: return "INVALID";
    case TAG_MAGIC: return "TAG";
    case CONFIRM_TAG_MAGIC: return "TAG_CONFIRM";
    case ERROR_TAG_MAGIC: return "TAG_ERROR";
    case FORCE_ACK_MAGIC: return "FORCE ACK";
    case API_VER_MAGIC: return "API_VER";
    case CONFIRM_API_VER_MAGIC: return "API_VER_CONFIRM";
    case ID_MAGIC: return "ID";
    case CONFIRM_ID_MAGIC: return "ID_CONFIRM";
    case INGEST_OK_MAGIC: return "INGEST_OK";
    case CONFIRM_INGEST_OK_MAGIC: return "INGEST_OK_CONFIRM";
    case INGESTER_STATE_MAGIC: return "INGESTER_STATE";
    case CONFIRM_INGESTER_STATE_MAGIC: return "INGESTER_STATE_CONFIRM";
    case confirmDittoBlockMagic: return "DITTO_BLOCK_CONFIRM";
    case PING_MAGIC: return "PING";
    case PONG_MAGIC: return "PONG";
    case THROTTLE_MAGIC: return "THROTTLE";
    case NEW_ENTRY_MAGIC: return "NEW";
    case dittoBlockMagic: return "DITTO_BLOCK";
    case CONFIRM_ENTRY_MAGIC: return "CONFIRM ENTRY";
    default: return "UNKNOWN";
  }
}

// Low byte first, the order LE32 reads back: TAG_MAGIC, 0x18675300, becomes 00 53 67 18.
std::array<uint8_t, 4> IngestCommand::Buff() const {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// ---- acknowledgement records ----

namespace {

// None marks a word that is no record and is refused; Nothing marks a valid record that puts no
// bytes on the wire. Both have size 0, so code that must tell them apart has to look at the form,
// not at the size.
enum class AckForm { None, Word, WordValue, Nothing };

// The form of a record as the indexer writes it.
AckForm EncodeForm(const ackCommand& a) {
  switch (a.cmd.v) {
    case ERROR_TAG_MAGIC:
    case CONFIRM_API_VER_MAGIC:
    case CONFIRM_ID_MAGIC:
    case CONFIRM_INGESTER_STATE_MAGIC:
    case PONG_MAGIC: return AckForm::Word;
    case CONFIRM_TAG_MAGIC:
    case CONFIRM_INGEST_OK_MAGIC:
    case confirmDittoBlockMagic:
    case THROTTLE_MAGIC: return AckForm::WordValue;
    // The reader expects 12 bytes after seeing this word whatever the id, so a confirmation is
    // written either with its value or not at all.
    case CONFIRM_ENTRY_MAGIC: return a.val == 0 ? AckForm::Nothing : AckForm::WordValue;
    case FORCE_ACK_MAGIC: return AckForm::Nothing;
    default: return AckForm::None;
  }
}

// The form of a record as the ingester reads it, by its word alone.
AckForm DecodeForm(IngestCommand c) {
  // The value is not known yet when this is asked, so the answer rests on the word alone. It must
  // agree with EncodeForm on every record that is written, or the reader loses its place in the
  // stream. FORCE ACK is taken here as a bare word although encode writes no bytes for it.
  switch (c.v) {
    case CONFIRM_TAG_MAGIC:
    case CONFIRM_INGEST_OK_MAGIC:
    case confirmDittoBlockMagic:
    case THROTTLE_MAGIC:
    case CONFIRM_ENTRY_MAGIC: return AckForm::WordValue;
    case ERROR_TAG_MAGIC:
    case CONFIRM_API_VER_MAGIC:
    case CONFIRM_ID_MAGIC:
    case CONFIRM_INGESTER_STATE_MAGIC:
    case PONG_MAGIC:
    case FORCE_ACK_MAGIC: return AckForm::Word;
    default: return AckForm::None;
  }
}

// Waits until n bytes are buffered; nothing is consumed.
Error PeekFull(platform::bufio::Reader& r, std::size_t n, std::span<const uint8_t>& out) {
  // On success out views the reader's own buffer, so the bytes must be used before the reader
  // moves on. An end of stream with some bytes present means a record was cut short, and is told
  // apart from an end with none.
  auto [p, err] = r.Peek(n);
  if (!err) {
    out = p;
    return {};
  }
  if (err == platform::ErrEOF) return p.empty() ? platform::ErrEOF : errFailedFullRead;
  return err;
}

}  // namespace

std::size_t ackCommand::encodedSize() const {
  switch (EncodeForm(*this)) {
    case AckForm::Word: return 4;
    case AckForm::WordValue: return ACK_SIZE;
    default: return 0;
  }
}

// A confirmation with id 0 counts as immediate too, though it encodes to no bytes.
bool ackCommand::sendImmediate() const { return !(cmd == CONFIRM_ENTRY_MAGIC && val != 0); }

Error ackCommand::encode(std::span<uint8_t> dst) const {
  const AckForm f = EncodeForm(*this);
  // This has to come before the size check: encodedSize() gives 0 for an unknown word, so any
  // buffer would pass that check.
  if (f == AckForm::None) return errUnknownCommandID;
  if (dst.size() < encodedSize()) return ErrInvalidBuffer;
  if (f == AckForm::Nothing) return {};
  auto w = cmd.Buff();
  std::copy(w.begin(), w.end(), dst.begin());
  if (f == AckForm::WordValue) {
    // The value follows the word, low byte first: val 0x0102 puts 02 in dst[4], 01 in dst[5] and
    // zeros in the remaining six bytes.
    for (int i = 0; i < 8; i++) dst[4 + i] = static_cast<uint8_t>(val >> (8 * i));
  }
  return {};
}

platform::Result<bool> ackCommand::decode(platform::bufio::Reader& r, bool blocking) {
  if (!blocking && r.Buffered() < 4) return false;
  std::span<const uint8_t> p;
  if (Error err = PeekFull(r, 4, p)) return Fail(err);
  // The word is copied out here because the second peek below replaces p.
  const IngestCommand word(detail::LE32(p.data()));
  const AckForm f = DecodeForm(word);
  if (f == AckForm::None) {
    // An unknown word is consumed, so the next call does not meet it again. Its length cannot be
    // known, so any value bytes behind it would be read as the next word.
    r.Discard(4);
    return Fail(errUnknownCommandID);
  }
  if (f == AckForm::WordValue) {
    // The word has already been seen, so an end of stream here lies inside a record and must not
    // look like a clean end.
    if (Error err = PeekFull(r, ACK_SIZE, p)) return Fail(err == platform::ErrEOF ? errFailedFullRead : err);
    val = detail::LE64(p.data() + 4);
    r.Discard(ACK_SIZE);
  } else {
    val = 0;
    r.Discard(4);
  }
  // Both fields are set after the last step that can fail, so a failed or not yet ready decode
  // leaves the earlier cmd and val in place.
  cmd = word;
  return true;
}

// ---- stream configuration ----

Error validateCompression(CompressionType ct) {
  // The enum has a fixed underlying type, so any byte read from the wire can be cast to it; ids
  // without a case fall through to the error.
  switch (ct) {
    case CompressNone:
    case CompressSnappy: return {};
  }
  return platform::Errorf("Unknown compression id %x", static_cast<unsigned>(ct));
}

platform::Result<CompressionType> ParseCompression(std::string_view v) {
  std::string_view t = v;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string low(t);
  // The casts to unsigned char matter: the cctype functions are undefined for negative char
  // values, which bytes above 0x7F can be. " Snappy " ends up as "snappy", while the error below
  // quotes the text as it was given.
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low.empty() || low == "none") return CompressNone;
  if (low == "snappy") return CompressSnappy;
  return Fail(platform::Errorf("Unknown compression type %q", v));
}

Error StreamConfiguration::Write(io::Writer& w) const {
  // The first four bytes are the length 1 in little-endian order, so CompressSnappy goes out as 01
  // 00 00 00 10.
  const uint8_t b[5] = {1, 0, 0, 0, static_cast<uint8_t>(Compression)};
  auto r = w.Write(b);
  if (r.err || r.n != sizeof b) return NewError("Failed to write configuration block");
  return {};
}

Error StreamConfiguration::Read(io::Reader& r) {
  static Error errShort = NewError("Failed to read configuration block");
  uint8_t lb[4];
  // At the start of the block a clean end of stream comes back as ErrEOF; from the first byte on,
  // a cut gives errShort.
  if (Error err = detail::ReadExact(r, lb, errShort, true)) return err;
  const uint32_t len = detail::LE32(lb);
  if (len == 0) return ErrEmptyConfigBlock;
  if (len > kMaxConfigBlockSize) return ErrOversizedConfigBlock;
  uint8_t id;
  if (Error err = detail::ReadExact(r, std::span(&id, 1), errShort)) return err;
  // The rest of the body is dropped before the id is validated, so even an unknown id leaves the
  // stream just past the block. With a length of 5, one byte is the id and four are skipped. The
  // length is at least 1 here, so the subtraction cannot wrap.
  if (Error err = detail::Skip(r, len - 1, errShort)) return err;
  const CompressionType ct = static_cast<CompressionType>(id);
  if (Error err = validateCompression(ct)) return err;
  Compression = ct;
  return {};
}

// ---- ingester state ----

namespace {

// Calls itself for each child, nesting whole states under their names; the map yields them in
// sorted order. Failures are not checked here: they stay in the writer, where MarshalJSON looks
// once at the end.
void PutState(json::Writer& w, const IngesterState& s) {
  w.BeginObject();
  w.Key("UUID").String(s.UUID);
  w.Key("Name").String(s.Name);
  w.Key("Version").String(s.Version);
  w.Key("Label").String(s.Label);
  w.Key("IP").String(s.IP.empty() ? std::string() : s.IP.String());
  w.Key("Hostname").String(s.Hostname);
  w.Key("Entries").Uint(s.Entries);
  w.Key("Size").Uint(s.Size);
  w.Key("Uptime").Int(s.Uptime.Nanoseconds());
  w.Key("Tags").BeginArray();
  for (const auto& t : s.Tags) w.String(t);
  w.EndArray();
  w.Key("CacheState").String(s.CacheState);
  w.Key("CacheSize").Uint(s.CacheSize);
  w.Key("LastSeen").Time(s.LastSeen);
  w.Key("Children").BeginObject();
  for (const auto& [name, child] : s.Children) {
    w.Key(name);
    PutState(w, child);
  }
  w.EndObject();
  // An empty raw value has to be left out together with its key, since a key without a value would
  // break the object.
  if (s.Configuration && !s.Configuration->empty()) w.Key("Configuration").Raw(*s.Configuration);
  if (s.Metadata && !s.Metadata->empty()) w.Key("Metadata").Raw(*s.Metadata);
  w.EndObject();
}

// The raw text of each member value of the object `obj` (valid JSON), in
// text order: the spans the parsed members stand for.
std::vector<std::string_view> MemberSpans(std::string_view obj) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const std::size_t n = obj.size();
  auto ws = [&] {
    while (i < n && (obj[i] == ' ' || obj[i] == '\t' || obj[i] == '\n' || obj[i] == '\r')) i++;
  };
  auto skipString = [&] {  // at the opening quote
    for (i++; i < n && obj[i] != '"'; i++) {
      // Steps over the escaped character as well, so that \" does not end the string.
      if (obj[i] == '\\') i++;
    }
    i++;
  };
  ws();
  if (i >= n || obj[i] != '{') return out;
  i++;
  for (;;) {
    ws();
    if (i >= n || obj[i] == '}') return out;
    skipString();  // the name
    ws();
    i++;  // ':'
    ws();
    const std::size_t start = i;
    if (obj[i] == '"') {
      skipString();
    } else if (obj[i] == '{' || obj[i] == '[') {
      // One counter serves both bracket kinds because valid JSON nests them properly. Strings are
      // skipped whole, so brackets inside them do not count: {"x":[1]} runs through depths 1, 2,
      // 1, 0.
      int depth = 0;
      while (i < n) {
        const char c = obj[i];
        if (c == '"') {
          skipString();
          continue;
        }
        if (c == '{' || c == '[') depth++;
        if (c == '}' || c == ']') depth--;
        i++;
        if (depth == 0) break;
      }
    } else {
      // Numbers, true, false and null have no closing mark of their own; they end at a comma, a
      // brace or white space.
      while (i < n && obj[i] != ',' && obj[i] != '}' && obj[i] != ' ' && obj[i] != '\t' && obj[i] != '\n' &&
             obj[i] != '\r') {
        i++;
      }
    }
    out.push_back(obj.substr(start, i - start));
    ws();
    if (i < n && obj[i] == ',') i++;
  }
}

using K = json::Value::Kind;

// Handles two grades of failure. A member of the wrong type is noted in saved, where the first one
// wins, and decoding goes on with the other members; a malformed address or time is returned from
// State and stops everything. UnmarshalJSON reports saved when nothing was returned.
struct Decoder {
  Error saved;
  void Save(Error e) {
    if (!saved) saved = std::move(e);
  }
  void Uint(const json::Value& m, uint64_t& dst, const char* field) {
    // A null leaves the field as it was, as it does for strings.
    if (m.kind() == K::Null) return;
    if (m.kind() != K::Number) return Save(json::UnmarshalTypeError(m.KindName(), "uint64", "IngesterState", field));
    if (auto v = m.Uint(UINT64_MAX)) dst = *v;
    else Save(json::UnmarshalTypeError("number " + m.Text(), "uint64", "IngesterState", field));
  }
  void String(const json::Value& m, std::string& dst, const char* field) {
    if (m.kind() == K::Null) return;
    if (m.kind() == K::String) dst = m.Text();
    else Save(json::UnmarshalTypeError(m.KindName(), "string", "IngesterState", field));
  }

  Error State(const json::Value& v, std::string_view raw, IngesterState& s) {
    if (v.kind() == K::Null) return {};
    if (v.kind() != K::Object) {
      Save(json::UnmarshalTypeError(v.KindName(), IngesterState::kTypeName));
      return {};
    }
    const auto spans = MemberSpans(raw);
    const auto members = v.Members();
    for (std::size_t i = 0; i < members.size(); i++) {
      const auto& [key, m] = members[i];
      // Value and raw text are paired by index, so this depends on Members() listing the members
      // in text order. Skipping or reordering entries on one side would attach the wrong raw text
      // to Configuration and Metadata.
      const std::string_view span = i < spans.size() ? spans[i] : std::string_view();
      // Keys that differ just in case reach the same field, so of "name" and "NAME" the later one
      // in the text wins.
      if (json::FieldMatch("UUID", key)) {
        String(m, s.UUID, "UUID");
      } else if (json::FieldMatch("Name", key)) {
        String(m, s.Name, "Name");
      } else if (json::FieldMatch("Version", key)) {
        String(m, s.Version, "Version");
      } else if (json::FieldMatch("Label", key)) {
        String(m, s.Label, "Label");
      } else if (json::FieldMatch("IP", key)) {
        // Unlike the string fields, a null or empty address clears the one already held.
        if (m.kind() == K::Null) {
          s.IP = {};
        } else if (m.kind() == K::String) {
          if (m.Text().empty()) {
            s.IP = {};
          } else {
            auto ip = platform::net::ParseIP(m.Text());
            // Returns at once; members decoded before this one stay changed in s.
            if (ip.empty()) return NewError("invalid IP address: " + m.Text());
            s.IP = ip;
          }
        } else {
          Save(json::UnmarshalTypeError(m.KindName(), "net.IP", "IngesterState", "IP"));
        }
      } else if (json::FieldMatch("Hostname", key)) {
        String(m, s.Hostname, "Hostname");
      } else if (json::FieldMatch("Entries", key)) {
        Uint(m, s.Entries, "Entries");
      } else if (json::FieldMatch("Size", key)) {
        Uint(m, s.Size, "Size");
      } else if (json::FieldMatch("Uptime", key)) {
        if (m.kind() == K::Number) {
          // The number is a count of nanoseconds, as PutState writes it: 1500000000 is one and a
          // half seconds.
          if (auto d = m.Int(INT64_MIN, INT64_MAX)) s.Uptime = platform::Duration(*d);
          else Save(json::UnmarshalTypeError("number " + m.Text(), "time.Duration", "IngesterState", "Uptime"));
        } else if (m.kind() != K::Null) {
          Save(json::UnmarshalTypeError(m.KindName(), "time.Duration", "IngesterState", "Uptime"));
        }
      } else if (json::FieldMatch("Tags", key)) {
        if (m.kind() == K::Null) {
          s.Tags.clear();
        } else if (m.kind() == K::Array) {
          // The list is built aside and replaces the old one instead of extending it. A null item,
          // or one of the wrong type, stays an empty string and keeps its place.
          std::vector<std::string> tags(m.Items().size());
          for (std::size_t k = 0; k < tags.size(); k++) String(m.Items()[k], tags[k], "Tags");
          s.Tags = std::move(tags);
        } else {
          Save(json::UnmarshalTypeError(m.KindName(), "[]string", "IngesterState", "Tags"));
        }
      } else if (json::FieldMatch("CacheState", key)) {
        String(m, s.CacheState, "CacheState");
      } else if (json::FieldMatch("CacheSize", key)) {
        Uint(m, s.CacheSize, "CacheSize");
      } else if (json::FieldMatch("LastSeen", key)) {
        if (m.kind() == K::Null) continue;
        if (m.kind() != K::String) return NewError("parsing time " + std::string(span) + " as \"" +
                                                   std::string(platform::RFC3339) + "\": cannot parse");
        auto t = platform::Parse(platform::RFC3339, m.Text());
        if (!t) return t.error();
        s.LastSeen = *t;
      } else if (json::FieldMatch("Children", key)) {
        if (m.kind() == K::Null) {
          s.Children.clear();
        } else if (m.kind() == K::Object) {
          // The raw text of this member is split again, so that each child gets its own piece and
          // can cut its own raw values from it.
          const auto cspans = MemberSpans(span);
          const auto kids = m.Members();
          for (std::size_t k = 0; k < kids.size(); k++) {
            // Every child starts from an empty record, so an entry of the same name is replaced,
            // not merged, while entries under other names stay in the map. Type errors inside a
            // child go into the same saved error.
            IngesterState child;
            if (Error err = State(kids[k].second, k < cspans.size() ? cspans[k] : std::string_view(), child)) {
              return err;
            }
            s.Children[kids[k].first] = std::move(child);
          }
        } else {
          Save(json::UnmarshalTypeError(m.KindName(), "map[string]ingest.IngesterState", "IngesterState",
                                        "Children"));
        }
      } else if (json::FieldMatch("Configuration", key)) {
        // The text is copied because span views the caller's input, which may be gone later. A
        // JSON null is stored as the text null, so it is written out again as a member.
        s.Configuration = std::make_shared<const std::string>(span);
      } else if (json::FieldMatch("Metadata", key)) {
        s.Metadata = std::make_shared<const std::string>(span);
      }
    }
    return {};
  }
};

}  // namespace

platform::Result<std::string> IngesterState::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  PutState(w, *this);
  if (w.Err()) return Fail(w.Err());
  return out;
}

// Encodes the whole state to learn its size, so it costs as much as MarshalJSON; the size limit of
// Write is not applied.
platform::Result<uint32_t> IngesterState::EncodedSize() const {
  auto j = MarshalJSON();
  if (!j) return Fail(j.error());
  return static_cast<uint32_t>(j->size() + 1);
}

Error IngesterState::Write(io::Writer& w) const {
  auto j = MarshalJSON();
  if (!j) return j.error();
  // Checked before the first write, so a refused state puts nothing on the stream. A text of
  // exactly 1 MiB still passes.
  if (j->empty() || j->size() > kMaxIngesterStateSize) return ErrInvalidIngestStateHeader;
  std::string len;
  detail::PutLE32(len, static_cast<uint32_t>(j->size()));
  auto r = w.Write(io::AsBytes(len));
  if (r.err || r.n != len.size()) return NewError("Failed to write ingest state size block");
  r = w.Write(io::AsBytes(*j));
  if (r.err || r.n != j->size()) return NewError("Failed to write encoded ingest state");
  return {};
}

Error IngesterState::Read(io::Reader& r) {
  uint8_t lb[4];
  if (Error err = detail::ReadExact(r, lb, platform::ErrUnexpectedEOF, true)) {
    // A clean end before the record is handed back bare, so callers can compare it with ErrEOF;
    // other failures are wrapped with context.
    return err == platform::ErrEOF ? err : platform::Errorf("failed to read ingest state: %w", err);
  }
  const uint32_t len = detail::LE32(lb);
  if (len == 0) return ErrInvalidIngestStateHeader;
  // Must come before the next check, which would otherwise read through whatever size was
  // announced. The body stays unread, so the stream is not at a record boundary afterwards.
  if (len > kAbsurdIngesterStateSize) return errAbsurdIngesterState;
  if (len > kMaxIngesterStateSize) {
    if (Error err = detail::Skip(r, len, platform::ErrUnexpectedEOF)) {
      return platform::Errorf("failed to discard oversized ingest state: %w", err);
    }
    // Reported as success: a 2 MiB state is read past, the stream stands at the next record, and
    // the caller cannot tell from the result that nothing was decoded.
    return {};
  }
  std::string body;
  if (Error err = detail::ReadBody(r, len, body, platform::ErrUnexpectedEOF)) {
    return platform::Errorf("failed to read ingest state: %w", err);
  }
  return UnmarshalJSON(body);
}

Error IngesterState::UnmarshalJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  Decoder d;
  // A syntax error has returned above with the record untouched, but from here on fields change as
  // they are decoded, so an error can leave the record partly updated.
  if (Error err = d.State(*v, text, *this)) return err;
  return d.saved;
}

IngesterState IngesterState::Copy() const {
  IngesterState c;
  c.UUID = UUID;
  c.Name = Name;
  c.Version = Version;
  c.Label = Label;
  c.IP = IP;
  c.Hostname = Hostname;
  c.Entries = Entries;
  c.Size = Size;
  c.Uptime = Uptime;
  c.Tags = Tags;
  c.CacheState = CacheState;
  c.CacheSize = CacheSize;
  c.LastSeen = LastSeen;
  // Sharing works because the strings are const: trimming one copy resets its own pointers and
  // leaves the text to the others.
  c.Configuration = Configuration;  // shared
  c.Metadata = Metadata;
  for (const auto& [name, child] : Children) c.Children.emplace(name, child.Copy());
  return c;
}

// With depth 1, the records in the map keep their Children, and the recursive call with depth 0
// clears the Children of those, so two levels remain.
void trimChildConfigs(std::map<std::string, IngesterState>& children, int depth) {
  for (auto& [name, s] : children) {
    s.Configuration.reset();
    s.Metadata.reset();
    if (depth <= 0) s.Children.clear();
    if (!s.Children.empty()) trimChildConfigs(s.Children, depth - 1);
  }
}

Error PrintVersion(io::Writer& w) {
  const std::string line =
      "API Version:\t" + std::to_string(API_VERSION_MAJOR) + "." + std::to_string(API_VERSION_MINOR) + "\n";
  // Just the error is passed on; the byte count is dropped.
  return io::WriteAll(w, line).err;
}

}  // namespace tarnisol::ingest
