/*
 * Builds a profile in memory and encodes it as a pprof protocol-buffer message, with helpers to
 * gzip and unpack such data. Adding a sample turns its addresses into locations, functions and
 * texts, each stored in a table and referred to by number, so repeated frames cost little.
 * Mappings are read from the running process when the builder is made, and symbols are looked up
 * as samples are added. Encoding comes last: it changes nothing and writes out the tables as they
 * stand at that moment.
 */
#include "debug/pprof.hpp"

#include <zlib.h>

#include <fstream>
#include <sstream>

#include "platform/text/fmt.hpp"

namespace tarnisol::debug {

namespace {

// Protocol-buffer writing: varints, tags and length-delimited fields.
class Proto {
 public:
  // Writes seven bits a byte, lowest first, with the top bit set on all but the last byte. For 300
  // the low seven bits are 0x2c, written as 0xac, and the remaining 2 is written as 0x02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  // The field number sits above three bits of wire type: field 2 with wire type 2, a
  // length-delimited value, gives 0x12.
  void Tag(int field, int wire) { Varint((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire)); }
  // Zero values are left out, as proto3 does.
  void Uint(int field, uint64_t v) {
    if (v == 0) return;
    Tag(field, 0);
    Varint(v);
  }
  // A negative value is converted to its unsigned 64-bit form and takes ten bytes, as protocol
  // buffers expect for int64.
  void Int(int field, int64_t v) { Uint(field, static_cast<uint64_t>(v)); }
  void Bool(int field, bool v) { Uint(field, v ? 1 : 0); }
  // Unlike Uint, this writes the field even when it is empty. The string table needs that, because
  // leaving out its empty first entry would shift every index by one.
  void Bytes(int field, std::string_view b) {
    Tag(field, 2);
    Varint(b.size());
    out_ += b;
  }
  void Message(int field, const Proto& m) { Bytes(field, m.out_); }
  template <class T>
  void Packed(int field, const std::vector<T>& vs) {
    if (vs.empty()) return;
    Proto body;
    // Zeros inside the list are written, since each value's position gives its meaning: a sample's
    // values are matched to the sample types by order.
    for (T v : vs) body.Varint(static_cast<uint64_t>(v));
    Bytes(field, body.out_);
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// Returns the address ranges and fills files and offsets in step with them, so one index describes
// one mapping in all three. Only executable mappings of files are kept; anonymous memory and
// entries such as "[vdso]" have no path starting with '/'.
std::vector<std::pair<uint64_t, uint64_t>> ParseMaps(std::vector<std::string>& files, std::vector<uint64_t>& offsets) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    // start-end perms offset dev inode path
    std::istringstream ss(line);
    std::string range, perms, offset, dev, inode, path;
    ss >> range >> perms >> offset >> dev >> inode;
    // Takes the rest of the line, not one word, so a path with spaces stays whole; the padding
    // before it is cut off next.
    std::getline(ss, path);
    size_t p = path.find_first_not_of(' ');
    path = p == std::string::npos ? "" : path.substr(p);
    if (perms.size() < 3 || perms[2] != 'x' || path.empty() || path[0] != '/') continue;
    size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    ranges.emplace_back(std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16));
    files.push_back(path);
    offsets.push_back(std::stoull(offset, nullptr, 16));
  }
  return ranges;
}

}  // namespace

ProfileBuilder::ProfileBuilder() {
  Str("");  // index 0 is always the empty text
  std::vector<std::string> files;
  std::vector<uint64_t> offsets;
  auto ranges = ParseMaps(files, offsets);
  for (size_t i = 0; i < ranges.size(); i++) {
    // Ids start at 1 because 0 means no mapping. Libraries loaded after this point are not in the
    // list, so their locations get mapping 0.
    mappings_.push_back({i + 1, ranges[i].first, ranges[i].second, offsets[i], Str(files[i])});
  }
}

// Gives each distinct text one index, its position in strings_, which is also its order in the
// encoded table. Entries must never be removed or moved, as samples, functions and mappings keep
// these indexes.
int64_t ProfileBuilder::Str(std::string_view s) {
  auto it = stringIndex_.find(std::string(s));
  if (it != stringIndex_.end()) return it->second;
  int64_t idx = static_cast<int64_t>(strings_.size());
  strings_.emplace_back(s);
  stringIndex_.emplace(std::string(s), idx);
  return idx;
}

void ProfileBuilder::AddSampleType(std::string_view type, std::string_view unit) {
  sampleTypes_.emplace_back(Str(type), Str(unit));
}

void ProfileBuilder::SetPeriod(std::string_view type, std::string_view unit, int64_t period) {
  periodType_ = {Str(type), Str(unit)};
  period_ = period;
}

// Functions are told apart by name alone, so a later call with the same name returns the first
// entry and its system name stays. The id is the position plus one, leaving 0 free to mean none.
uint64_t ProfileBuilder::FunctionID(const std::string& name, const std::string& systemName) {
  auto it = functionIndex_.find(name);
  if (it != functionIndex_.end()) return it->second;
  uint64_t id = functions_.size() + 1;
  functions_.push_back({id, Str(name), Str(systemName)});
  functionIndex_.emplace(name, id);
  return id;
}

uint64_t ProfileBuilder::LocationFor(uintptr_t pc, bool leaf) {
  // The flag is part of the key because one pc can stand for two addresses: 0x1005 is recorded as
  // 0x1005 when it is the exact leaf, but as 0x1004 when it is a return address.
  auto key = std::make_pair(pc, leaf);
  auto it = locationIndex_.find(key);
  if (it != locationIndex_.end()) return it->second;
  // A return address is recorded as the call instruction before it.
  uintptr_t addr = leaf ? pc : pc - 1;
  uint64_t mapping = 0;
  for (const Mapping& m : mappings_) {
    if (addr >= m.start && addr < m.limit) {
      mapping = m.id;
      break;
    }
  }
  Frame f = sym_.Lookup(pc, leaf);
  // Without a symbol the address itself serves as the name, so unknown frames stay distinct
  // instead of merging into one nameless function.
  std::string name = f.function.empty() ? platform::Sprintf("0x%x", addr) : f.function;
  uint64_t id = locations_.size() + 1;
  locations_.push_back({id, mapping, addr, FunctionID(name, name)});
  locationIndex_.emplace(key, id);
  return id;
}

std::vector<std::pair<int64_t, int64_t>> ProfileBuilder::Labels(
    const std::vector<std::pair<std::string, std::string>>& l) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& [k, v] : l) out.emplace_back(Str(k), Str(v));
  return out;
}

void ProfileBuilder::AddSample(const std::vector<uintptr_t>& pcs, bool leafExact, const std::vector<int64_t>& values,
                               const std::vector<std::pair<std::string, std::string>>& labels) {
  Sample s;
  // Only the first frame can be an exact instruction address, and only if the caller says so; with
  // leafExact false every pc is treated as a return address.
  for (size_t i = 0; i < pcs.size(); i++) s.locations.push_back(LocationFor(pcs[i], i == 0 && leafExact));
  s.values = values;
  s.labels = Labels(labels);
  samples_.push_back(std::move(s));
}

void ProfileBuilder::AddNamedSample(std::string_view function, const std::vector<int64_t>& values,
                                    const std::vector<std::pair<std::string, std::string>>& labels) {
  std::string name(function);
  uint64_t fn = FunctionID(name, name);
  // Makes a location with no mapping or address, for a sample that has just a name. It is not put
  // in locationIndex_, so each call adds a new location, though the function entry is shared; ids
  // stay unique as both paths count from locations_.
  uint64_t id = locations_.size() + 1;
  locations_.push_back({id, 0, 0, fn});
  Sample s;
  s.locations.push_back(id);
  s.values = values;
  s.labels = Labels(labels);
  samples_.push_back(std::move(s));
}

std::string ProfileBuilder::Encode() const {
  // Field numbers of the profile.proto messages.
  Proto p;
  for (const auto& [type, unit] : sampleTypes_) {
    Proto vt;
    vt.Int(1, type);
    vt.Int(2, unit);
    p.Message(1, vt);
  }
  for (const Sample& s : samples_) {
    Proto m;
    m.Packed(1, s.locations);
    m.Packed(2, s.values);
    for (const auto& [k, v] : s.labels) {
      Proto l;
      l.Int(1, k);
      l.Int(2, v);
      m.Message(3, l);
    }
    p.Message(2, m);
  }
  for (const Mapping& mp : mappings_) {
    Proto m;
    m.Uint(1, mp.id);
    m.Uint(2, mp.start);
    m.Uint(3, mp.limit);
    m.Uint(4, mp.offset);
    m.Int(5, mp.file);
    m.Bool(7, true);  // has_functions: the names are in the profile
    p.Message(3, m);
  }
  for (const Location& loc : locations_) {
    Proto m;
    m.Uint(1, loc.id);
    m.Uint(2, loc.mapping);
    m.Uint(3, loc.address);
    Proto line;
    line.Uint(1, loc.function);
    m.Message(4, line);
    p.Message(4, m);
  }
  for (const Function& fn : functions_) {
    Proto m;
    m.Uint(1, fn.id);
    m.Int(2, fn.name);
    m.Int(3, fn.systemName);
    p.Message(5, m);
  }
  for (const std::string& s : strings_) p.Bytes(6, s);
  p.Int(9, timeNanos_);
  p.Int(10, durationNanos_);
  // Index 0 is the empty text, so a pair of zeros means no period type was set and the message is
  // left out.
  if (periodType_.first != 0 || periodType_.second != 0) {
    Proto vt;
    vt.Int(1, periodType_.first);
    vt.Int(2, periodType_.second);
    p.Message(11, vt);
  }
  p.Int(12, period_);
  p.Packed(13, comments_);
  p.Int(14, defaultSampleType_);
  return p.str();
}

platform::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 selects the largest window, and adding 16 asks zlib for a gzip header and trailer in place
  // of its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return platform::Fail(platform::NewError("gzip: cannot start the compressor"));
  }
  std::string out;
  // The output is sized for the worst case up front, so a single deflate call with Z_FINISH can
  // complete. Any result but Z_STREAM_END is then a failure, and the spare room is cut off at the
  // end.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return platform::Fail(platform::NewError("gzip: compression failed"));
  out.resize(n);
  return out;
}

platform::Result<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return platform::Fail(platform::NewError("gzip: cannot start"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Unpacks in pieces of up to 64 KiB, so the final size need not be known: 150000 bytes come out
  // as 65536, 65536 and 18928.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  // Only Z_STREAM_END proves that the whole stream was read and its checksum matched. Empty or cut
  // input ends with another code, and the bytes unpacked so far are dropped.
  if (rc != Z_STREAM_END) return platform::Fail(platform::NewError("gzip: invalid data"));
  return out;
}

}  // namespace tarnisol::debug
