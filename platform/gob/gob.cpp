/*
 * Encodes and decodes Go's gob stream format: length-prefixed messages that carry either a type
 * definition under a negative id or a value under its type id. On the encoding side, Enc records
 * the ids and definitions it adds to the Encoder's tables so that a failed or withdrawn value can
 * be undone. A process-wide registry links interface type names to C++ types in both directions.
 * On the decoding side, Run starts at a fresh message, TypeSequence learns definitions until a
 * value's id arrives, and a body reads that value. Errors travel as exceptions up to Run, which
 * remembers the fatal ones.
 */
#include "platform/gob/gob.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>

namespace tarnisol::platform::gob {

namespace detail {

// ---- primitives ----

void PutUint(std::string& b, uint64_t v) {
  // Values below 128 are their own single byte. Larger ones get a negated byte count and then the
  // big-endian bytes without leading zeros: 256 becomes FE 01 00, where FE is -2.
  if (v < 128) {
    b.push_back(static_cast<char>(v));
    return;
  }
  char tmp[8];
  int n = 0;
  while (v > 0) {
    // Filled from the end, so the low byte, produced first, lands last. A 64-bit value takes at
    // most 8 turns, which is the size of tmp.
    tmp[7 - n] = static_cast<char>(v & 0xff);
    v >>= 8;
    n++;
  }
  b.push_back(static_cast<char>(-n));
  b.append(tmp + 8 - n, n);
}

// The sign moves to the lowest bit and negative numbers are complemented, so small magnitudes stay
// short: 3 becomes 6 and -3 becomes (2 << 1) | 1 = 5. The shift is done unsigned, which also
// covers INT64_MIN.
void PutInt(std::string& b, int64_t i) {
  uint64_t u = i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  PutUint(b, u);
}

// The bytes are reversed because the low mantissa bytes of common values are zero and PutUint
// drops leading zeros. 1.0 is 3FF0000000000000, reversed F03F, and so takes three bytes: FE F0 3F.
void PutFloat(std::string& b, double f) { PutUint(b, std::byteswap(std::bit_cast<uint64_t>(f))); }

void PutBytes(std::string& b, std::string_view s) {
  PutUint(b, s.size());
  b.append(s);
}

void ThrowEncode(Error err) { throw EncodeFailure{std::move(err)}; }

// ---- encoder ----

namespace {
// The largest capacity in bytes that a returned scratch buffer may keep.
constexpr std::size_t kScratchKeep = 256 * 1024;
}  // namespace

// Remembers the next free id at the start, so that the destructor can roll back to it or hand it
// on for ForgetLast.
Enc::Enc(Encoder& e, std::string& out) : e_(e), writers_{&out}, next_before_(e.next_) {}

// Commits or rolls back. After a commit the additions are stored in the Encoder, replacing those
// of the previous commit, so only the latest one can be withdrawn by ForgetLast.
Enc::~Enc() {
  if (committed_) {
    e_.lastAssigned_.assign(assigned_.begin(), assigned_.end());
    e_.lastSent_.assign(sent_.begin(), sent_.end());
    e_.lastNext_ = next_before_;
    return;
  }
  // A failed Encode leaves the table as it found it: nothing was written.
  for (const void* t : assigned_) e_.ids_.erase(t);
  for (const void* t : sent_) e_.sent_.erase(t);
  e_.next_ = next_before_;
}

}  // namespace detail

// Withdraws the ids and sent marks of the last committed Encode, so the types concerned will be
// numbered and defined again. The lists are emptied at the end, so a second call changes nothing.
void Encoder::ForgetLast() {
  for (const void* t : lastAssigned_) ids_.erase(t);
  for (const void* t : lastSent_) sent_.erase(t);
  // With no id assigned there is nothing to take back, and lastNext_ may be stale from an earlier
  // call that has already been undone.
  if (!lastAssigned_.empty()) next_ = lastNext_;
  lastAssigned_.clear();
  lastSent_.clear();
}

namespace detail {

// Gives a type its id on first use and returns the same one afterwards. Having an id does not mean
// the definition was sent; MarkSent tracks that separately.
TypeId Enc::Assign(const void* tag) {
  auto it = e_.ids_.find(tag);
  if (it != e_.ids_.end()) return it->second;
  TypeId id = e_.next_++;
  e_.ids_.emplace(tag, id);
  assigned_.push_back(tag);
  return id;
}

// Scratch buffers form a stack shared through the Encoder. Clearing on the way out keeps the
// capacity for reuse.
std::string& Enc::TakeScratch() {
  if (e_.scratchUsed_ == e_.scratch_.size()) e_.scratch_.emplace_back();
  std::string& b = e_.scratch_[e_.scratchUsed_++];
  b.clear();
  return b;
}

// Releases the buffer taken last, so calls must pair with TakeScratch in reverse order, and the
// text must not be used afterwards.
void Enc::ReturnScratch() {
  std::string& b = e_.scratch_[--e_.scratchUsed_];
  // Room for the usual values is kept; that of an unusually large one is not.
  if (b.capacity() > kScratchKeep) std::string().swap(b);
}

bool Enc::Sent(const void* tag) const { return e_.sent_.contains(tag); }

void Enc::MarkSent(const void* tag) {
  // Only a tag that is new to the table is recorded. One sent by an earlier Encode must survive a
  // rollback of this one.
  if (e_.sent_.insert(tag).second) sent_.push_back(tag);
}

// Frames b as one message, its length and then its bytes, and empties b for the next one.
void Enc::WriteMessage(std::string& to, std::string& b) {
  PutUint(to, b.size());
  to += b;
  b.clear();
}

// A null interface is a zero name length and nothing more. Otherwise the registered name of the
// held type is needed, since the receiver finds the type by it.
void EncodeInterface(Enc& e, std::string& b, const Any& a) {
  if (!a) {
    PutUint(b, 0);
    return;
  }
  const AnyHolder* h = a.holder();
  const std::string* name = NameOf(h->tag());
  if (!name) ThrowEncode(NewError("gob: type not registered for interface: " + h->TypeString()));
  EncodeInterfaceBody(
      e, b, *name, [&] { return h->Define(e, b); }, [&](std::string& data) { h->EncodeTop(e, data); });
}

// ---- registry ----

namespace {

// Keeps name and tag one to one. Lookups share the lock and registration takes it alone. Entries
// are never removed, so a returned pointer stays valid after the lock is released.
class Registry {
 public:
  Registry() { RegisterBasics(); }

  Error Add(AnyType t) {
    if (t.name.empty()) return NewError("gob: attempt to register empty name");
    std::unique_lock lock(mu_);
    auto byName = by_name_.find(t.name);
    auto byTag = by_tag_.find(t.tag);
    if (byName != by_name_.end() && byName->second->tag != t.tag) {
      return NewError("gob: registering duplicate types for " + Quote(t.name) + ": " +
                      byName->second->type_string() + " != " + t.type_string());
    }
    if (byTag != by_tag_.end() && byTag->second->name != t.name) {
      return NewError("gob: registering duplicate names for " + t.type_string() + ": " +
                      Quote(byTag->second->name) + " != " + Quote(t.name));
    }
    // The checks above leave only the same name with the same tag here, so repeating a
    // registration succeeds without a second entry.
    if (byName != by_name_.end()) return {};
    // push_back on a deque does not move existing elements, which the pointers in both maps rely
    // on.
    entries_.push_back(std::move(t));
    const AnyType* p = &entries_.back();
    by_name_.emplace(p->name, p);
    by_tag_.emplace(p->tag, p);
    return {};
  }

  const AnyType* Lookup(std::string_view name) {
    std::shared_lock lock(mu_);
    auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : it->second;
  }

  const AnyType* ByTag(const void* tag) {
    std::shared_lock lock(mu_);
    auto it = by_tag_.find(tag);
    return it == by_tag_.end() ? nullptr : it->second;
  }

 private:
  template <class T>
  void Basic(const char* name) {
    entries_.push_back(AnyType{name, TagOf<T>(), &GoString<T>, &MakeHolder<T>});
    const AnyType* p = &entries_.back();
    by_name_.emplace(p->name, p);
    by_tag_.emplace(p->tag, p);
  }

  // Registers T and its vector, the latter under Go's slice spelling: "int8" also gives "[]int8".
  template <class T>
  void BasicAndSlice(const char* name) {
    Basic<T>(name);
    entries_.push_back(AnyType{std::string("[]") + name, TagOf<std::vector<T>>(), &GoString<std::vector<T>>,
                               &MakeHolder<std::vector<T>>});
    const AnyType* p = &entries_.back();
    by_name_.emplace(p->name, p);
    by_tag_.emplace(p->tag, p);
  }

  // Runs from the constructor, before another thread can reach the registry, so it takes no lock.
  // int64_t carries the name "int", and "int64" goes to long long.
  void RegisterBasics() {
    BasicAndSlice<int64_t>("int");
    BasicAndSlice<int8_t>("int8");
    BasicAndSlice<int16_t>("int16");
    BasicAndSlice<int32_t>("int32");
    BasicAndSlice<long long>("int64");
    BasicAndSlice<uint64_t>("uint");
    BasicAndSlice<uint8_t>("uint8");
    BasicAndSlice<uint16_t>("uint16");
    BasicAndSlice<uint32_t>("uint32");
    BasicAndSlice<unsigned long long>("uint64");
    BasicAndSlice<float>("float32");
    BasicAndSlice<double>("float64");
    BasicAndSlice<std::complex<float>>("complex64");
    BasicAndSlice<std::complex<double>>("complex128");
    BasicAndSlice<bool>("bool");
    BasicAndSlice<std::string>("string");
  }

  std::shared_mutex mu_;
  std::deque<AnyType> entries_;
  std::unordered_map<std::string, const AnyType*> by_name_;
  std::unordered_map<const void*, const AnyType*> by_tag_;
};

Registry& TheRegistry() {
  // Built on first use, so registrations made during static initialisation of other sources find
  // it ready.
  static Registry r;
  return r;
}

}  // namespace

Error RegisterType(AnyType t) { return TheRegistry().Add(std::move(t)); }
const AnyType* LookupName(std::string_view name) { return TheRegistry().Lookup(name); }
const AnyType* LookupTag(const void* tag) { return TheRegistry().ByTag(tag); }
// Null when the type is not registered. The pointer is to the entry's own string and lives as long
// as the registry.
const std::string* NameOf(const void* tag) {
  const AnyType* t = LookupTag(tag);
  return t ? &t->name : nullptr;
}

// ---- decoder ----

void Dec::Fail(std::string text, bool fatal) { throw DecodeFailure{NewError(std::move(text)), fatal}; }
void Dec::Fail(Error err, bool fatal) { throw DecodeFailure{std::move(err), fatal}; }

// Reverses PutUint. A first byte of FE means 256 - 254 = 2 bytes follow; a count above 8 cannot
// fit and is refused before any are read.
uint64_t Dec::ReadUint() {
  if (s_.pos >= s_.buf.size()) Fail(ErrUnexpectedEOF, false);
  auto b = static_cast<uint8_t>(s_.buf[s_.pos++]);
  if (b < 128) return b;
  std::size_t n = 256 - b;
  if (n > 8) Fail("gob: encoded unsigned integer out of range");
  if (n > Remaining()) {
    Fail("gob: invalid uint data length " + std::to_string(n) + ": exceeds input size " + std::to_string(Remaining()));
  }
  uint64_t x = 0;
  for (std::size_t i = 0; i < n; i++) x = (x << 8) | static_cast<uint8_t>(s_.buf[s_.pos++]);
  return x;
}

// Reverses PutInt: 5 has the low bit set, so the result is ~2 = -3, while 6 gives 3.
int64_t Dec::ReadInt() {
  uint64_t u = ReadUint();
  auto i = static_cast<int64_t>(u >> 1);
  return (u & 1) ? ~i : i;
}

double Dec::ReadFloat() { return std::bit_cast<double>(std::byteswap(ReadUint())); }

// Returns a view into the message buffer, not a copy. It is good only until the next message
// replaces the buffer, so text that is kept must be copied.
std::string_view Dec::ReadBytes() {
  uint64_t n = ReadUint();
  if (n > Remaining()) {
    Fail("gob: invalid length " + std::to_string(n) + ": exceeds input size " + std::to_string(Remaining()));
  }
  std::string_view s(s_.buf.data() + s_.pos, n);
  s_.pos += n;
  return s;
}

// Reads an element count and refuses one that the rest of the message cannot hold, so callers may
// reserve by it. min_bytes is the least an element can take and must not be zero: with 10 bytes
// left and 2 per map entry, at most 5 pass.
std::size_t Dec::ReadCount(std::size_t min_bytes) {
  uint64_t n = ReadUint();
  if (n > Remaining() / min_bytes) {
    Fail("gob: bad data: length exceeds input size (" + std::to_string(n) + " elements)");
  }
  return n;
}

void Dec::Enter() {
  if (++depth_ > s_.limits.max_depth) {
    // The refused level is taken back before throwing, so depth_ counts only the levels entered.
    depth_--;
    Fail("gob: invalid nesting depth");
  }
}

void Dec::ResetBudget() { budget_ = s_.limits.memory_base; }

// Adds a message's share to the budget, memory_factor bytes per encoded byte, saturating at
// SIZE_MAX. With a base of 1000 and a factor of 4, a message of 100 bytes leaves 1400. Messages
// read during one Run add up.
void Dec::NewMessage(std::size_t size) {
  std::size_t add = size > SIZE_MAX / s_.limits.memory_factor ? SIZE_MAX : size * s_.limits.memory_factor;
  budget_ = add > SIZE_MAX - budget_ ? SIZE_MAX : budget_ + add;
}

// Compares before subtracting, so the unsigned budget cannot wrap.
void Dec::Charge(std::size_t bytes) {
  if (bytes > budget_) Fail("gob: decoded value exceeds the memory bound of its encoding");
  budget_ -= bytes;
}

namespace {

// Reads exactly buf.size() bytes; ErrEOF only when nothing was read and
// `eof_ok`.
Error ReadFull(const ReadFn& read, std::span<uint8_t> buf, bool eof_ok) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = read(buf.subspan(got));
    if (!r) {
      // An end of input after some bytes, or in a place where the stream may not end, is a
      // truncation and not a clean end.
      if (r.error() == ErrEOF) return got == 0 && eof_ok ? ErrEOF : ErrUnexpectedEOF;
      return r.error();
    }
    // A reader that returns nothing without an error would otherwise keep this loop turning for
    // ever.
    if (*r == 0) return NewError("gob: reader returned no data");
    got += *r;
  }
  return {};
}

}  // namespace

// Replaces the buffer with the next whole message, so views into the old one become invalid.
// Failures here are fatal, because the position of the next message is then unknown. Only with
// `first` set may the stream end cleanly before the length.
void Dec::RecvMessage(bool first) {
  // The length: one byte, or a negated count of big-endian bytes after it.
  uint8_t b0 = 0;
  if (Error err = ReadFull(s_.read, std::span<uint8_t>(&b0, 1), first)) Fail(err, true);
  uint64_t size = b0;
  if (b0 >= 128) {
    std::size_t n = 256 - b0;
    if (n > 8) Fail("gob: invalid message length", true);
    uint8_t tmp[8];
    if (Error err = ReadFull(s_.read, std::span<uint8_t>(tmp, n), false)) Fail(err, true);
    size = 0;
    for (std::size_t i = 0; i < n; i++) size = (size << 8) | tmp[i];
  }
  if (size == 0 || size > s_.limits.max_message) Fail("gob: invalid message length", true);
  // Grow with the data that actually arrives, so that a claimed size alone
  // allocates nothing large.
  s_.buf.clear();
  s_.pos = 0;
  std::size_t want = static_cast<std::size_t>(size);
  while (s_.buf.size() < want) {
    std::size_t have = s_.buf.size();
    // The first step is at most 64 KiB, and later ones at most double what has arrived: a message
    // of 200 KiB is read as 64, 64 and 72.
    std::size_t chunk = std::min(want - have, std::max<std::size_t>(have, 64 * 1024));
    s_.buf.resize(have + chunk);
    if (Error err = ReadFull(s_.read,
                             std::span<uint8_t>(reinterpret_cast<uint8_t*>(s_.buf.data()) + have, chunk), false)) {
      // Drops the partly filled buffer so that its zero padding cannot be taken for data.
      s_.buf.clear();
      Fail(err, true);
    }
  }
  NewMessage(want);
}

// Consumes type definitions until a value's id appears, and returns that id with the position just
// behind it. An id of -70 announces the definition for 70. At the top level a definition must fill
// its message; inside an interface more items may follow in the same buffer.
TypeId Dec::TypeSequence(bool in_interface) {
  bool first = !in_interface;
  for (;;) {
    if (Remaining() == 0) {
      RecvMessage(first);
      // Once a definition has been read, a value must follow, so the end of input is no longer
      // clean.
      first = false;
    }
    int64_t id = ReadInt();
    if (id >= 0) return id;
    // The smallest value has no positive counterpart, so negating it below would overflow.
    if (id == std::numeric_limits<int64_t>::min()) Fail("gob: bad type id", true);
    RecvType(-id);
    if (Remaining() > 0) {
      if (!in_interface) Fail("gob: extra data in buffer", true);
      ReadUint();  // the byte count of the next item
    }
  }
}

namespace {

// Reads the fields of a struct of n fields, calling `on` with each field
// number.
template <class F>
void ReadFields(Dec& d, std::size_t n, F&& on) {
  std::size_t field = 0;
  for (;;) {
    uint64_t delta = d.ReadUint();
    if (delta == 0) return;
    // Written as a subtraction because field + delta could overflow; field never exceeds n.
    if (delta > n - field) d.Fail("gob: bad data: field numbers out of bounds");
    field += delta;
    on(field - 1);
  }
}

void ReadCommon(Dec& d, WireType& w) {
  ReadFields(d, 2, [&](std::size_t f) {
    if (f == 0) w.name = std::string(d.ReadBytes());
    else d.ReadInt();  // the id, repeated
  });
}

// Reads one definition, a struct with a field per kind of type, of which exactly one must be
// present.
WireType ReadWireType(Dec& d) {
  WireType w;
  int kinds = 0;
  ReadFields(d, 7, [&](std::size_t f) {
    kinds++;
    switch (f) {
      case 0:  // ArrayT {CommonType, Elem, Len}
        w.kind = WireType::Kind::Array;
        ReadFields(d, 3, [&](std::size_t g) {
          if (g == 0) ReadCommon(d, w);
          else if (g == 1) w.elem = d.ReadInt();
          else w.len = d.ReadInt();
        });
        break;
      case 1:  // SliceT {CommonType, Elem}
        w.kind = WireType::Kind::Slice;
        ReadFields(d, 2, [&](std::size_t g) {
          if (g == 0) ReadCommon(d, w);
          else w.elem = d.ReadInt();
        });
        break;
      case 2:  // StructT {CommonType, Field []fieldType{Name, Id}}
        w.kind = WireType::Kind::Struct;
        ReadFields(d, 2, [&](std::size_t g) {
          if (g == 0) {
            ReadCommon(d, w);
            return;
          }
          // An encoded field takes at least one byte, its closing zero, so the count is bounded
          // before the reserve.
          std::size_t n = d.ReadCount(1);
          w.fields.clear();
          w.fields.reserve(n);
          for (std::size_t i = 0; i < n; i++) {
            WireType::Field fld;
            ReadFields(d, 2, [&](std::size_t h) {
              if (h == 0) fld.name = std::string(d.ReadBytes());
              else fld.id = d.ReadInt();
            });
            if (fld.name.empty()) d.Fail("gob: empty name for remote field of type " + w.name);
            w.fields.push_back(std::move(fld));
          }
        });
        break;
      case 3:  // MapT {CommonType, Key, Elem}
        w.kind = WireType::Kind::Map;
        ReadFields(d, 3, [&](std::size_t g) {
          if (g == 0) ReadCommon(d, w);
          else if (g == 1) w.key = d.ReadInt();
          else w.elem = d.ReadInt();
        });
        break;
      default:  // GobEncoderT, BinaryMarshalerT, TextMarshalerT {CommonType}
        w.kind = f == 4 ? WireType::Kind::GobEncoder
                        : f == 5 ? WireType::Kind::BinaryMarshaler : WireType::Kind::TextMarshaler;
        ReadFields(d, 1, [&](std::size_t) { ReadCommon(d, w); });
        break;
    }
  });
  // None would leave the kind undetermined, and several would mix their members in the same
  // WireType.
  if (kinds != 1) d.Fail("gob: bad type definition");
  if (w.kind == WireType::Kind::Array && w.len < 0) d.Fail("gob: bad array length in type definition");
  return w;
}

}  // namespace

void Dec::RecvType(TypeId id) {
  // Built-in ids cannot be redefined and a user id is defined once. The field maps cached by id
  // depend on this.
  if (id < kFirstUserId || s_.types.contains(id)) Fail("gob: duplicate type received", true);
  if (s_.types.size() >= s_.limits.max_types) Fail("gob: too many type definitions", true);
  try {
    WireType w = ReadWireType(*this);
    s_.types.emplace(id, std::move(w));
  } catch (DecodeFailure& f) {
    // Later values may use the type whose definition failed, so the error is raised to fatal
    // whatever it was when thrown. The entry is added only after a complete read.
    f.fatal = true;
    throw;
  }
}

const WireType* Dec::Wire(TypeId id) const {
  auto it = s_.types.find(id);
  return it == s_.types.end() ? nullptr : &it->second;
}

const WireType& Dec::WireOf(TypeId id) {
  const WireType* w = Wire(id);
  if (!w) Fail("gob: bad data: undefined type " + std::to_string(id));
  return *w;
}

namespace {

// Names a received type for messages. A definition may refer to itself, so the depth is limited:
// an unnamed slice of itself prints as "[][][][]...".
std::string TypeStringAt(const Dec& d, TypeId id, int depth) {
  switch (id) {
    case kBoolId: return "bool";
    case kIntId: return "int";
    case kUintId: return "uint";
    case kFloatId: return "float";
    case kBytesId: return "[]byte";
    case kStringId: return "string";
    case kComplexId: return "complex";
    case kInterfaceId: return "interface";
    default: break;
  }
  const WireType* w = d.Wire(id);
  if (!w) return "type id " + std::to_string(id);
  if (!w->name.empty()) return w->name;
  if (depth > 3) return "...";
  switch (w->kind) {
    case WireType::Kind::Slice: return "[]" + TypeStringAt(d, w->elem, depth + 1);
    case WireType::Kind::Array: return "[" + std::to_string(w->len) + "]" + TypeStringAt(d, w->elem, depth + 1);
    case WireType::Kind::Map:
      return "map[" + TypeStringAt(d, w->key, depth + 1) + "]" + TypeStringAt(d, w->elem, depth + 1);
    case WireType::Kind::Struct: return "struct";
    default: return "encoded type";
  }
}

}  // namespace

std::string Dec::TypeString(TypeId id) const { return TypeStringAt(*this, id, 0); }

// Tells an id that was never defined from one that is defined or built in but is no struct, so the
// two get different messages.
const WireType& Dec::StructWire(TypeId id, const std::string& local) {
  const WireType* w = id >= kFirstUserId ? Wire(id) : nullptr;
  if (!w && id >= kFirstUserId) Fail("gob: bad data: undefined type " + std::to_string(id));
  if (!w || w->kind != WireType::Kind::Struct) {
    Fail("gob: type mismatch in decoder: want struct type " + local + "; got non-struct");
  }
  return *w;
}

// Maps received field positions to local ones by exact name, with -1 for a field that has no local
// counterpart. Received A, B, C against local C, A gives 1, -1, 0. The result is cached per local
// type and wire id; a mismatch throws before anything is cached.
const std::vector<int>& Dec::FieldMap(const void* tag, TypeId id, const WireType& w, std::span<const FieldOps> local,
                                      const std::string& local_name) {
  auto key = std::make_pair(tag, id);
  auto it = s_.field_maps.find(key);
  if (it != s_.field_maps.end()) return it->second;
  std::vector<int> map(w.fields.size(), -1);
  for (std::size_t i = 0; i < w.fields.size(); i++) {
    const auto& wf = w.fields[i];
    for (std::size_t j = 0; j < local.size(); j++) {
      if (local[j].name != wf.name) continue;
      if (!local[j].compatible(*this, wf.id)) {
        Fail("gob: wrong type (" + local[j].type_string() + ") for received field " +
             (w.name.empty() ? local_name : w.name) + "." + wf.name);
      }
      map[i] = static_cast<int>(j);
      break;
    }
  }
  return s_.field_maps.emplace(key, std::move(map)).first->second;
}

// Walks over a value by its wire type alone, with no local type needed. The guard bounds the
// recursion, since received types may nest within themselves.
void Dec::Skip(TypeId id) {
  DepthGuard g(*this);
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      // Integers and floats share the framing of an unsigned integer, so one read passes over
      // whichever it is.
      ReadUint();
      return;
    case kBytesId:
    case kStringId:
      ReadBytes();
      return;
    case kComplexId:
      ReadUint();
      ReadUint();
      return;
    case kInterfaceId:
      SkipInterface();
      return;
    default:
      break;
  }
  const WireType& w = WireOf(id);
  switch (w.kind) {
    case WireType::Kind::Array: {
      std::size_t n = ReadCount(1);
      // An array's length is part of its type, and the count sent with the value must agree with
      // it.
      if (static_cast<int64_t>(n) != w.len) Fail("gob: length mismatch in ignoreArray");
      for (std::size_t i = 0; i < n; i++) Skip(w.elem);
      return;
    }
    case WireType::Kind::Slice: {
      std::size_t n = ReadCount(1);
      for (std::size_t i = 0; i < n; i++) Skip(w.elem);
      return;
    }
    case WireType::Kind::Map: {
      // An entry is a key and an element of at least one byte each.
      std::size_t n = ReadCount(2);
      for (std::size_t i = 0; i < n; i++) {
        Skip(w.key);
        Skip(w.elem);
      }
      return;
    }
    case WireType::Kind::Struct:
      ReadFields(*this, w.fields.size(), [&](std::size_t f) { Skip(w.fields[f].id); });
      return;
    default:
      // The remaining kinds, values that encode themselves, are sent as one counted byte string.
      ReadBytes();
      return;
  }
}

// Outside a struct, a value that is not a struct itself is preceded by a zero byte, which is
// checked here. A struct starts directly with its field steps.
void Dec::SkipTop(TypeId id) {
  const WireType* w = id >= kFirstUserId ? Wire(id) : nullptr;
  if (w && w->kind == WireType::Kind::Struct) {
    Skip(id);
    return;
  }
  if (ReadUint() != 0) Fail("gob: decode: corrupted data: non-zero delta for singleton");
  Skip(id);
}

void Dec::SkipInterface() {
  uint64_t n = ReadUint();
  if (n == 0) return;  // nil
  if (n > 1024 || n > Remaining()) Fail("gob: invalid type name length " + std::to_string(n));
  // The name is passed over without a lookup, so values of unregistered types can be skipped.
  s_.pos += n;
  TypeId id = TypeSequence(true);
  if (ReadUint() > Remaining()) Fail("gob: invalid interface value length");
  // Walk the value instead of jumping over its byte count: definitions of
  // types met inside it must still be learnt.
  SkipTop(id);
}

// Reads up to the value of an interface: name, definitions, type id and byte count. Null stands
// for a nil interface and leaves id untouched. `expect` is a type the caller thinks likely; when
// the name matches, the registry and its lock are not needed.
const AnyType* ReadInterfaceHead(Dec& d, TypeId& id, const AnyType* expect) {
  uint64_t n = d.ReadUint();
  if (n == 0) return nullptr;
  if (n > 1024 || n > d.Remaining()) d.Fail("gob: invalid type name length " + std::to_string(n));
  auto& s = d.state();
  // Looked up before the definitions are read: they may come in a message
  // of their own, which replaces the buffer the name is in.
  std::string_view name(s.buf.data() + s.pos, n);
  s.pos += n;
  const AnyType* t = expect && name == expect->name ? expect : LookupName(name);
  if (!t) d.Fail("gob: name not registered for interface: " + Quote(name));
  id = d.TypeSequence(true);
  if (d.ReadUint() > d.Remaining()) d.Fail("gob: invalid interface value length");
  // A flat charge per interface value, so that many tiny ones also count against the memory
  // budget.
  d.Charge(64);
  return t;
}

void DecodeInterface(Dec& d, Any& a) {
  TypeId id = 0;
  const AnyType* t = ReadInterfaceHead(d, id);
  if (!t) {
    a = Any();
    return;
  }
  // Decoded into a new holder and assigned only at the end, so a failure leaves `a` with its
  // former value.
  std::unique_ptr<AnyHolder> h = t->make();
  h->DecodeTop(d, id);
  a = Any(std::shared_ptr<const AnyHolder>(std::move(h)));
}

}  // namespace detail

// Reads from memory the caller owns, which must outlive the reader. The position is held by a
// shared pointer, so copies of the reader advance together.
ReadFn BytesReader(std::string_view data) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data, pos](std::span<uint8_t> out) -> Result<std::size_t> {
    if (*pos >= data.size()) return Fail(ErrEOF);
    std::size_t n = std::min(out.size(), data.size() - *pos);
    std::memcpy(out.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

Decoder::Decoder(ReadFn read, Limits limits) : s_(std::make_unique<detail::DecoderState>()) {
  s_->read = std::move(read);
  // With a depth of zero the first nested value would be refused, and memory_factor is a divisor
  // in NewMessage.
  if (limits.max_depth < 1) limits.max_depth = 1;
  if (limits.memory_factor < 1) limits.memory_factor = 1;
  s_->limits = limits;
}

// A moved-from Decoder has given up its state and may only be destroyed or assigned to.
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

// Holds only errors that ended the stream, a clean end included; one confined to a single value is
// returned by its call and not kept.
const Error& Decoder::Err() const { return s_->fatal; }

// Decodes one value: `body` gets its type id with the position at its contents. After a fatal
// error the reader is not touched again and the same error is returned.
Error Decoder::Run(detail::Dec& d, const std::function<void(TypeId)>& body) {
  if (s_->fatal) return s_->fatal;
  // Whatever is left of the previous message is dropped.
  s_->buf.clear();
  s_->pos = 0;
  d.ResetBudget();
  try {
    TypeId id = d.TypeSequence(false);
    body(id);
  } catch (const detail::DecodeFailure& f) {
    // Other errors leave the stream at a message boundary, so the next call can go on with the
    // message that follows.
    if (f.fatal) s_->fatal = f.err;
    return f.err;
  }
  return {};
}

// Passes over the next value; definitions met on the way are kept for later ones.
Error Decoder::Skip() {
  detail::Dec d(*s_);
  return Run(d, [&](TypeId id) { d.SkipTop(id); });
}

}  // namespace tarnisol::platform::gob
