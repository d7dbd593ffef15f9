// Fuzz target: the record walker on arbitrary bytes, without a filter, with
// one (its masks and header filter drawn from the input's first bytes) and in
// header-only mode. Every value handed out must lie inside the input, and
// every walk must end. WalkBuffer (a function reference) and WalkBufferWith
// (the callable inlined) must make the same calls and end the same way, and a
// walker that has walked an earlier buffer (the input's head) must walk the
// whole input as a new walker does. A filtered walk must make the calls of
// the walk without a filter, less the fields the filter's IsSet refuses and
// the end-of-record calls of records left without a field.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ipfix/ipfix.hpp"

namespace ipfix = tarnisol::ipfix;

namespace {

struct Call {
  int64_t set, record;
  bool end;
  uint32_t e;
  uint16_t id;
  const uint8_t* data;
  std::size_t size;
  bool operator==(const Call&) const = default;
};

struct Walk {
  ipfix::Error err;
  std::vector<Call> calls;
  bool operator==(const Walk& o) const { return err == o.err && calls == o.calls; }
};

const ipfix::Error& stopError() {
  static const ipfix::Error e = tarnisol::platform::NewError("stop");
  return e;
}

// Records every call and checks its value lies in [data, data + size); the
// call numbered `stopAt` (from 1; 0: none) returns an error.
auto recorder(Walk& out, const uint8_t* data, std::size_t size, std::size_t stopAt) {
  return [&out, data, size, stopAt](ipfix::Record& r, uint32_t e, uint16_t id, std::span<const uint8_t> v) {
    if (!v.empty() && (v.data() < data || v.data() + v.size() > data + size)) std::abort();
    if (r.EndOfRecord && !v.empty()) std::abort();
    out.calls.push_back({r.SetID, r.DataRecordID, r.EndOfRecord, e, id, v.data(), v.size()});
    return out.calls.size() == stopAt ? stopError() : ipfix::Error();
  };
}

// Both entry points on one walker; they must agree.
Walk both(ipfix::Walker& w, std::span<const uint8_t> in, const uint8_t* data, std::size_t size, std::size_t stopAt) {
  Walk ref, inlined;
  auto cb = recorder(ref, data, size, stopAt);
  ref.err = w.WalkBuffer(in, cb);
  inlined.err = w.WalkBufferWith(in, recorder(inlined, data, size, stopAt));
  if (!(ref == inlined)) std::abort();
  return ref;
}

// The calls a filtered walk must make, from those of the walk without one.
std::vector<Call> passing(const std::vector<Call>& all, const ipfix::Filter& f) {
  std::vector<Call> out, record;
  for (const Call& c : all) {
    if (!c.end) {
      if (f.IsSet(c.e, c.id)) record.push_back(c);
      continue;
    }
    if (!record.empty()) {
      out.insert(out.end(), record.begin(), record.end());
      out.push_back(c);
    }
    record.clear();
  }
  out.insert(out.end(), record.begin(), record.end());  // a record cut short
  return out;
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (ipfix::Startup(), true);
  (void)started;
  std::span<const uint8_t> in(data, size);
  auto filter = std::make_shared<ipfix::Filter>();
  std::size_t stopAt = 0, split = 0;
  if (size >= 6) {
    filter->Set(data[0] & 1 ? 29305 : 0, static_cast<uint16_t>(data[1] | data[2] << 8));
    if (data[3] & 1) filter->SetVersion(10);
    if (data[3] & 2) filter->SetDomainID(0);
    stopAt = data[4] & 0x80 ? data[4] & 0x7F : 0;
    split = data[5] % size;
  }
  ipfix::Walker plain = *ipfix::NewWalker(nullptr, 0, 0);
  const Walk first = both(plain, in, data, size, stopAt);
  ipfix::Walker filtered = *ipfix::NewWalker(filter, 1, 1);
  (void)both(filtered, in, data, size, stopAt);
  const auto version = static_cast<uint16_t>(size >= 2 ? data[0] << 8 | data[1] : 0);
  const std::size_t domainAt = version == 9 ? 16 : 12;  // NetFlow v9 has SysUptime before
  if (size >= domainAt + 4) {
    ipfix::Walker all = *ipfix::NewWalker(nullptr, 0, 0);
    const Walk unfiltered = both(all, in, data, size, 0);
    const Walk got = both(filtered, in, data, size, 0);
    const bool skipped = filter->FilterHeader(be32(data + domainAt), version);
    if (skipped ? !(got == Walk{}) : !(got.err == unfiltered.err && got.calls == passing(unfiltered.calls, *filter))) {
      std::abort();
    }
  }
  filtered.SetHeaderOnly(true);
  (void)both(filtered, in, data, size, stopAt);
  // The head of the input (its templates, whole or cut short), then all of
  // it, on one walker: as a new walker walks it.
  ipfix::Walker used = *ipfix::NewWalker(nullptr, 0, 0);
  (void)both(used, in.first(split), data, size, 0);
  if (!(both(used, in, data, size, stopAt) == first)) std::abort();
  return 0;
}
