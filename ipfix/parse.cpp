// Message parsing: the set loop, template and data records, and the three
// entry points (one buffer, a byte stream, a buffer of several messages).
#include <algorithm>
#include <cstring>

#include "ipfix/internal.hpp"

namespace tarnisol::ipfix {
namespace {

// A data record found by the set loop: its template id and its values,
// views [first, first + count) of the message's views.
struct foundRecord {
  uint16_t templateID;
  uint32_t first;
  uint32_t count;
};

// Scratch of one thread's parse calls, kept between them.
struct scratch {
  std::vector<std::span<const uint8_t>> views;  // into the input
  std::vector<foundRecord> records;
  void reset() {
    // Keep the storage of ordinary messages, give back that of huge ones.
    constexpr std::size_t kKeep = 1 << 16;
    if (views.capacity() > kKeep) std::vector<std::span<const uint8_t>>().swap(views);
    if (records.capacity() > kKeep) std::vector<foundRecord>().swap(records);
    views.clear();
    records.clear();
  }
};

scratch& threadScratch() {
  thread_local scratch sc;
  return sc;
}

// What one message's set loop works with.
struct parseState {
  Session& s;
  bool nfv9;  // version-9 specifiers: all 16 bits are the field type
  std::size_t fieldBudget;
  scratch& sc;
  std::vector<TemplateRecord>& templates;
};

// Fields past the end of the body keep zeros, and ErrRead stays pending on it.
TemplateRecord readTemplateRecord(cursor& body, bool nfv9) {
  templateHeader th;
  th.TemplateID = body.u16();
  th.FieldCount = body.u16();
  debugf("templateHeader: %+v", th);
  std::vector<TemplateFieldSpecifier> list(th.FieldCount);
  for (TemplateFieldSpecifier& f : list) {
    // Once the body is used up every read fails: the rest keep zeros.
    if (body.failed()) break;
    if (body.Len() == 0) {
      (void)body.u8();  // sets ErrRead, as the next read would
      break;
    }
    uint16_t id = body.u16();
    f.Length = body.u16();
    if (!nfv9 && (id & kEnterpriseBit)) {
      f.FieldID = id & ~kEnterpriseBit;
      f.EnterpriseID = body.u32();
    } else {
      f.FieldID = id;
    }
  }
  return TemplateRecord{th.TemplateID, MakeFieldSpecifierList(std::move(list))};
}

std::span<const uint8_t> readVariableLength(cursor& body) {
  std::size_t n = body.u8();
  if (n == 255) n = body.u16();
  return body.cut(n);
}

// The values of one record, appended to `views`.
Error readDataRecord(cursor& body, const std::vector<TemplateFieldSpecifier>& list,
                     std::vector<std::span<const uint8_t>>& views) {
  for (const TemplateFieldSpecifier& f : list) {
    if (f.Length == kVariableLength) {
      views.push_back(readVariableLength(body));
      if (body.failed()) return body.Err();
    } else {
      views.push_back(body.cut(f.Length));
    }
  }
  return body.Err();
}

Error readSet(parseState& st, uint16_t setID, cursor& body) {
  // Only a data set is framed by its template's minimum record length. A
  // template registered under a template set's own id (any id is taken) must
  // not frame template sets: a large minimum would read every later one as
  // padding, so the session could never learn a template again.
  uint16_t min = 0;
  FieldSpecifierList list;
  uint16_t recordID = 0;
  if (setID >= kFirstDataSetID) {
    min = st.s.getMinRecLen(setID);
    list = st.s.lookupTemplateFieldSpecifiers(setID);
    recordID = st.s.unaliasTemplateID(setID);
  }
  while (body.Len() > 0 && !body.failed()) {
    if (body.Len() < min) {
      debugf("ignoring padding");
      break;
    }
    switch (setID) {
      case 0:
      case 2: {
        if (body.Len() < 4) {
          // Too short for a template header: padding up to the set's length.
          debugf("ignoring padding");
          body.skipRest();
          break;
        }
        debugf(setID == 0 ? "parsing NFv9 template set" : "parsing template set");
        TemplateRecord tr = readTemplateRecord(body, st.nfv9);
        if (Error err = st.s.registerTemplateRecord(tr)) return err;
        st.templates.push_back(std::move(tr));
        break;
      }
      case 1:
        debugf("skipping NFv9 option template set");
        body.skipRest();
        break;
      case 3:
        debugf("skipping option template set");
        body.skipRest();
        break;
      default:
        if (setID < kFirstDataSetID) {
          debugf("bad SetID %d", setID);
          return ErrProtocol;
        }
        debugf("parsing data set");
        if (!list) return Error();  // a template we do not have: the set is skipped
        const uint8_t* start = body.pos();
        const std::size_t first = st.sc.views.size();
        if (list->size() > st.fieldBudget) return ErrProtocol;
        if (Error err = readDataRecord(body, *list, st.sc.views)) return err;
        if (body.pos() == start) {  // a record of no bytes ends its set
          st.sc.views.resize(first);
          return Error();
        }
        st.fieldBudget -= list->size();
        st.sc.records.push_back(
            foundRecord{recordID, static_cast<uint32_t>(first), static_cast<uint32_t>(list->size())});
        break;
    }
  }
  return body.Err();
}

// The data records of a message: their values copied into one block that
// they share, so that each record keeps them alive.
void buildRecords(const scratch& sc, std::vector<DataRecord>& out) {
  if (sc.records.empty()) return;
  FieldList::Block block = FieldList::CopyBlock(sc.views);
  out.reserve(sc.records.size());
  for (const foundRecord& r : sc.records) {
    out.push_back(DataRecord{r.templateID, FieldList(block.owner, block.items + r.first, r.count)});
  }
}

// The set loop of one message, on the bytes after its header. On failure the
// lists are emptied; registrations made before it stay.
Error readBuffer(Session& s, cursor& c, bool nfv9, Message& m) {
  scratch& sc = threadScratch();
  sc.reset();
  parseState st{s, nfv9, std::max(kMinFieldBudget, c.Len()), sc, m.TemplateRecords};
  Error err;
  while (c.Len() > 0) {
    setHeader sh;
    sh.SetID = c.u16();
    sh.Length = c.u16();
    debugf("setHdr: %+v", sh);
    if (sh.Length < kSetHeaderLen) {
      debugf("setHdr too short");
      err = platform::ErrUnexpectedEOF;
      break;
    }
    cursor body(c.cut(sh.Length - kSetHeaderLen));
    if (c.failed()) {
      debugf("slice error");
      err = c.Err();
      break;
    }
    if (Error e = readSet(st, sh.SetID, body)) {
      debugf("readSet: %s", e.Message());
      err = e;
      break;
    }
  }
  if (!err) err = c.Err();
  if (err) {
    m.TemplateRecords.clear();
  } else {
    buildRecords(sc, m.DataRecords);
  }
  sc.reset();
  return err;
}

}  // namespace

std::pair<Message, Error> Session::ParseBuffer(std::span<const uint8_t> buf) {
  cursor c(buf);
  Message m;
  m.Header = unmarshalHeader(c);
  Error err = readBuffer(*this, c, m.Header.Version == kNetflowV9Version, m);
  setVersion(m.Header.Version);
  return {std::move(m), std::move(err)};
}

std::tuple<std::span<const uint8_t>, MessageHeader, Error> Read(platform::io::Reader& r, std::vector<uint8_t>& buf) {
  if (buf.size() < kIpfixHeaderLen) buf = std::vector<uint8_t>(kBufferSize);
  auto [n, err] = platform::io::ReadFull(r, std::span<uint8_t>(buf.data(), kIpfixHeaderLen));
  if (err) return {{}, MessageHeader{}, err};
  cursor c(std::span<const uint8_t>(buf.data(), kIpfixHeaderLen));
  MessageHeader h = unmarshalHeader(c);
  if (h.Version != kIpfixVersion) return {{}, h, ErrVersion};
  if (buf.size() < h.Length) {
    std::vector<uint8_t> bigger(kBufferSize);
    std::memcpy(bigger.data(), buf.data(), kIpfixHeaderLen);
    buf = std::move(bigger);
  }
  if (h.Length < kIpfixHeaderLen) return {{}, h, platform::ErrUnexpectedEOF};
  auto [m, rerr] = platform::io::ReadFull(r, std::span<uint8_t>(buf.data() + kIpfixHeaderLen, h.Length - kIpfixHeaderLen));
  (void)m;
  if (rerr) return {{}, h, rerr};
  return {std::span<const uint8_t>(buf.data(), h.Length), h, Error()};
}

std::pair<Message, Error> Session::ParseReader(platform::io::Reader& r) {
  std::vector<uint8_t> buf = getBuffer();
  auto [bytes, header, err] = Read(r, buf);
  if (err) return {Message{}, err};
  Message m;
  m.Header = header;
  cursor c(bytes.subspan(kIpfixHeaderLen));
  Error perr = readBuffer(*this, c, false, m);
  buf.resize(bytes.size());
  putBuffer(std::move(buf));
  return {std::move(m), std::move(perr)};
}

std::pair<std::vector<Message>, Error> Session::ParseBufferAll(std::span<const uint8_t> buf) {
  std::vector<Message> out;
  cursor c(buf);
  while (c.Len() > 0) {
    Message m;
    m.Header = unmarshalHeader(c);
    cursor body(c.cut(static_cast<uint16_t>(m.Header.Length - kIpfixHeaderLen)));
    if (c.failed()) return {std::move(out), ErrRead};
    if (Error err = readBuffer(*this, body, m.Header.Version == kNetflowV9Version, m)) {
      return {std::move(out), err};
    }
    out.push_back(std::move(m));
  }
  return {std::move(out), Error()};
}

}  // namespace tarnisol::ipfix
