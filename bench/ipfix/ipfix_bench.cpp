// Throughput of the flow record codec on one core, in records per second,
// over an in-memory corpus of softflowd-shaped IPFIX messages (templates of
// 14 to 20 fields, as softflowd exports them with and without -b), and the
// allocations each record costs: ParseBuffer, WalkBuffer and WalkBufferWith
// with and without a filter, InterpretInto with a reused list, and both
// Marshals.
//
//   ipfix_bench [--messages=N] [benchmark flags]   run the benchmarks
//   ipfix_bench --write-pcap=PATH [--messages=N]    write the corpus as a pcap
//                                                   (UDP to port 2055) and exit
// bench/ipfix/run-bench runs it beside nfacctd and tshark on the same corpus.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ipfix/ipfix.hpp"
#include "tests/ipfix/pcap.hpp"

namespace {

// Constant-initialized, so allocations made while other statics are being set up are already
// counted.
std::atomic<uint64_t> gAllocations{0};

}  // namespace

// The array form of new forwards here by default, so vector and string storage is counted along
// with single objects. A request for 0 bytes becomes 1, because malloc(0) may return null, which
// would be taken for exhausted memory. Relaxed order is enough for a plain tally.
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace ipfix = tarnisol::ipfix;
using Spec = ipfix::TemplateFieldSpecifier;

constexpr std::size_t kDefaultMessages = 100000;
constexpr std::size_t kMaxMessage = 1400;  // softflowd keeps datagrams under the usual MTU

// Fields stand in wire order, and id doubles as the set id of the data sets encoded with this
// template.
struct Template {
  uint16_t id;
  std::vector<Spec> fields;
};

// softflowd's templates: IPv4 and IPv6 with reverse elements (-b, 20 and 18
// fields) and without (16 and 14 fields).
std::vector<Template> templates() {
  // Each entry is enterprise id, element id, length in bytes. This list adds up to 50 bytes per
  // record.
  std::vector<Spec> v4 = {{0, 8, 4}, {0, 12, 4}, {0, 152, 8}, {0, 153, 8}, {0, 1, 4}, {0, 2, 4}, {0, 10, 4},
                          {0, 14, 4}, {0, 61, 1}, {0, 136, 1}, {0, 7, 2}, {0, 11, 2}, {0, 4, 1}, {0, 6, 1},
                          {0, 60, 1}, {0, 5, 1}};
  // The two addresses must stay at indexes 0 and 1 of v4, since they are overwritten by position
  // here; the record grows from 50 to 74 bytes.
  std::vector<Spec> v6 = v4;
  v6[0] = {0, 27, 16};
  v6[1] = {0, 28, 16};
  std::vector<Spec> icmp4 = {{0, 8, 4}, {0, 12, 4}, {0, 152, 8}, {0, 153, 8}, {0, 1, 4}, {0, 2, 4}, {0, 10, 4},
                             {0, 14, 4}, {0, 61, 1}, {0, 136, 1}, {0, 32, 2}, {0, 4, 1}, {0, 60, 1}, {0, 5, 1}};
  // Takes the list by value, so v4, v6 and icmp4 stay usable for the one-way templates. The last
  // element differs because the ICMP list has element 32 (2 bytes) where the others have 6 (1
  // byte).
  auto bi = [](std::vector<Spec> f, uint16_t last, uint16_t len) {
    f.push_back({29305, 1, 4});
    f.push_back({29305, 2, 4});
    f.push_back({29305, 5, 1});
    f.push_back({29305, last, len});
    return f;
  };
  // This order is the rotation buildCorpus follows. The record lengths are 60, 58, 84, 50 and 47
  // bytes.
  return {{1024, bi(v4, 6, 1)}, {1025, bi(icmp4, 32, 2)}, {2048, bi(v6, 6, 1)}, {1026, v4}, {1027, icmp4}};
}

std::size_t recordLength(const Template& t) {
  std::size_t n = 0;
  for (const Spec& f : t.fields) n += f.Length;
  return n;
}

// Appends integers in network byte order: u32(1700000000) gives 65 53 F1 00 in hex. Lengths not
// yet known are written as 0 and patched later through at16, which needs both bytes to exist
// already.
struct Writer {
  std::vector<uint8_t> b;
  void u16(unsigned v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  }
  void at16(std::size_t off, unsigned v) {
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
  }
};

// records is the divisor behind the rates and allocation counts of the parse and walk benchmarks,
// so it must match what the messages really hold.
struct Corpus {
  std::vector<std::vector<uint8_t>> messages;
  uint64_t records = 0;
  uint64_t packets = 0;  // the sum of packetDeltaCount over all records
};

// Builds the messages one after another from a fixed seed, so runs with the same count get
// identical bytes and a smaller count gives a prefix of a larger corpus. Only message 0 carries
// the template set; a reader must take it before the others.
Corpus buildCorpus(std::size_t n) {
  std::mt19937 rng(7011);
  auto ts = templates();
  Corpus c;
  for (std::size_t m = 0; m < n; m++) {
    Writer w;
    w.u16(10);
    // Placeholder for the message length, patched at offset 2 once the message is complete.
    w.u16(0);
    // The export time moves on by one second per 100 messages.
    w.u32(1700000000 + static_cast<uint32_t>(m / 100));
    // The sequence number is the count of data records in earlier messages, so it has to be
    // written before this message adds its own.
    w.u32(static_cast<uint32_t>(c.records));
    w.u32(0);
    if (m == 0) {
      std::size_t start = w.b.size();
      w.u16(2);
      w.u16(0);
      for (const Template& t : ts) {
        w.u16(t.id);
        w.u16(static_cast<unsigned>(t.fields.size()));
        for (const Spec& f : t.fields) {
          // The top bit marks an enterprise element, whose 4-byte enterprise number follows the
          // length. Element 1 of 29305 goes out as 8001 hex, 0004, then 29305.
          w.u16(f.EnterpriseID ? f.FieldID | 0x8000u : f.FieldID);
          w.u16(f.Length);
          if (f.EnterpriseID) w.u32(f.EnterpriseID);
        }
      }
      // A set's length includes its own 4-byte header. The five templates take 420 bytes, so 424
      // is stored here.
      w.at16(start + 2, static_cast<unsigned>(w.b.size() - start));
    }
    // Data sets of rotating templates until the datagram is full.
    for (std::size_t k = m;; k++) {
      const Template& t = ts[k % ts.size()];
      std::size_t len = recordLength(t);
      // Room for the set header and one record is required before a set is opened, so no data set
      // ends up empty. The first template that doesn't fit ends the message, even if a shorter one
      // would: at 1330 bytes, an 84-byte record would need 1418.
      if (w.b.size() + 4 + len > kMaxMessage) break;
      std::size_t start = w.b.size();
      w.u16(t.id);
      w.u16(0);
      int records = 1 + static_cast<int>(rng() % 8);
      // The random count of 1 to 8 is an upper bound; the set closes early when another record
      // would pass kMaxMessage.
      for (int r = 0; r < records && w.b.size() + len <= kMaxMessage; r++) {
        for (const Spec& f : t.fields) {
          uint64_t v = 0;
          for (int i = 0; i < f.Length; i++) {
            uint8_t b = static_cast<uint8_t>(rng());
            w.b.push_back(b);
            // Rebuilds the big-endian value. For 16-byte addresses the upper half is shifted out,
            // which does no harm as v is used just for a 4-byte counter.
            v = v << 8 | b;
          }
          // The enterprise test keeps the reverse counter, which is also element 2, out of the
          // sum.
          if (f.EnterpriseID == 0 && f.FieldID == 2) c.packets += v;
        }
        c.records++;
      }
      w.at16(start + 2, static_cast<unsigned>(w.b.size() - start));
    }
    w.at16(2, static_cast<unsigned>(w.b.size()));
    c.messages.push_back(std::move(w.b));
  }
  return c;
}

// Has to be set before the first call of corpus(), which fixes the size for the rest of the
// process.
std::size_t gMessages = kDefaultMessages;

// Built on first use and then shared, so repeated runs of a benchmark don't pay for it again.
const Corpus& corpus() {
  static Corpus c = buildCorpus(gMessages);
  return c;
}

// Call it after the timing loop, when state.iterations() is final, with a count taken after the
// setup. For example, 3000 allocations over 10 iterations of 100 records give 3 per record.
void reportAllocations(benchmark::State& state, uint64_t before, uint64_t records) {
  uint64_t allocs = gAllocations.load() - before;
  state.counters["allocs_per_record"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(records * state.iterations()));
  state.counters["records"] = static_cast<double>(records);
}

void BM_ParseBuffer(benchmark::State& state, bool aliasing) {
  const Corpus& c = corpus();
  auto s = ipfix::NewSession({ipfix::WithIDAliasing(aliasing)});
  (void)s->ParseBuffer(c.messages[0]);
  // Taken after message 0 has been parsed once, so the first learning of the templates stays out
  // of the count. The loop still parses that message again in each pass.
  uint64_t before = gAllocations.load();
  for (auto _ : state) {
    for (const auto& m : c.messages) {
      auto res = s->ParseBuffer(m);
      benchmark::DoNotOptimize(res);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(c.records * state.iterations()));
  reportAllocations(state, before, c.records);
}
BENCHMARK_CAPTURE(BM_ParseBuffer, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseBuffer, aliasing, true)->Unit(benchmark::kMillisecond);

// The walker knows only the templates of the buffer it walks: the corpus's
// messages with the templates of their records put in (Marshal of Message
// after LookupTemplateRecords), the same records otherwise.
const std::vector<std::vector<uint8_t>>& walkerCorpus() {
  static std::vector<std::vector<uint8_t>> out = [] {
    const Corpus& c = corpus();
    auto s = ipfix::NewSession();
    std::vector<std::vector<uint8_t>> v;
    v.reserve(c.messages.size());
    for (const auto& raw : c.messages) {
      // Messages go through one session in corpus order, so the templates learned from message 0
      // are there for the later lookups.
      auto [m, err] = s->ParseBuffer(raw);
      m.TemplateRecords = *s->LookupTemplateRecords(m);
      v.push_back(*m.Marshal());
    }
    return v;
  }();
  return out;
}

// WalkBuffer calls the callback through a function reference; WalkBufferWith
// takes the lambda itself and inlines it.
void BM_Walk(benchmark::State& state, bool filtered, bool inlined) {
  // Fetched before the counter is read, so building this corpus isn't charged to the walk.
  const auto& msgs = walkerCorpus();
  std::shared_ptr<ipfix::Filter> f;
  if (filtered) {
    // The flow key: addresses, ports, protocol.
    f = std::make_shared<ipfix::Filter>();
    for (uint16_t id : {8, 12, 27, 28, 7, 11, 4}) f->Set(0, id);
  }
  ipfix::Walker w = *ipfix::NewWalker(f, 0, 0);
  uint64_t ends = 0;
  // Captures ends by reference, so the tally runs on across iterations until the check at the end.
  auto cb = [&](ipfix::Record& r, uint32_t, uint16_t, std::span<const uint8_t> v) -> ipfix::Error {
    benchmark::DoNotOptimize(v.data());
    if (r.EndOfRecord) ends++;
    return ipfix::Error();
  };
  uint64_t before = gAllocations.load();
  for (auto _ : state) {
    // Tested once per iteration, outside the message loop, so the choice adds nothing per record.
    if (inlined) {
      for (const auto& m : msgs) benchmark::DoNotOptimize(w.WalkBufferWith(m, cb));
    } else {
      for (const auto& m : msgs) benchmark::DoNotOptimize(w.WalkBuffer(m, cb));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(corpus().records * state.iterations()));
  reportAllocations(state, before, corpus().records);
  // Expects exactly one callback marked EndOfRecord per record, with or without the filter: 2
  // iterations over 500 records must give 1000.
  if (ends != corpus().records * state.iterations()) state.SkipWithError("records lost");
}
// These wrappers give the two variants their own names in the report, such as
// BM_WalkBuffer/filtered.
void BM_WalkBuffer(benchmark::State& state, bool filtered) { BM_Walk(state, filtered, false); }
void BM_WalkBufferWith(benchmark::State& state, bool filtered) { BM_Walk(state, filtered, true); }
BENCHMARK_CAPTURE(BM_WalkBuffer, all_fields, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WalkBuffer, filtered, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WalkBufferWith, all_fields, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WalkBufferWith, filtered, true)->Unit(benchmark::kMillisecond);

// Parsed messages for the interpreter and the encoders: the first
// kParsedMessages of the corpus (parsed records of all 100,000 would take
// about a gigabyte).
constexpr std::size_t kParsedMessages = 10000;

// The session is kept beside the messages because the interpreter and the session's Marshal work
// with the templates it learned while parsing.
struct ParsedCorpus {
  std::shared_ptr<ipfix::Session> s = ipfix::NewSession();
  std::vector<ipfix::Message> messages;  // as parsed
  std::vector<ipfix::Message> complete;  // with the templates of their records
  uint64_t records = 0;
};

const ParsedCorpus& parsed() {
  static ParsedCorpus p = [] {
    ParsedCorpus p;
    const Corpus& c = corpus();
    for (std::size_t i = 0; i < std::min(kParsedMessages, c.messages.size()); i++) {
      auto [m, err] = p.s->ParseBuffer(c.messages[i]);
      p.records += m.DataRecords.size();
      // Copied before m is moved away below, so both lists hold the same records at the same
      // index.
      ipfix::Message full = m;
      full.TemplateRecords = *p.s->LookupTemplateRecords(m);
      p.messages.push_back(std::move(m));
      p.complete.push_back(std::move(full));
    }
    return p;
  }();
  return p;
}

void BM_InterpretInto(benchmark::State& state) {
  const ParsedCorpus& p = parsed();
  ipfix::Interpreter in = ipfix::NewInterpreter(p.s);
  // Declared outside the loops so its storage carries over from record to record; inside, its
  // growth would show up in the allocation count.
  std::vector<ipfix::InterpretedField> list;
  uint64_t before = gAllocations.load();
  for (auto _ : state) {
    for (const auto& m : p.messages) {
      for (const auto& r : m.DataRecords) benchmark::DoNotOptimize(in.InterpretInto(r, list));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(p.records * state.iterations()));
  reportAllocations(state, before, p.records);
}
BENCHMARK(BM_InterpretInto)->Unit(benchmark::kMillisecond);

// Both variants encode the same records, so their rates compare directly: the session one takes
// messages as parsed, the other takes those completed with templates.
void BM_Marshal(benchmark::State& state, bool viaSession) {
  const ParsedCorpus& p = parsed();
  uint64_t before = gAllocations.load();
  for (auto _ : state) {
    if (viaSession) {
      for (const auto& m : p.messages) benchmark::DoNotOptimize(p.s->Marshal(m));
    } else {
      for (const auto& m : p.complete) benchmark::DoNotOptimize(m.Marshal());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(p.records * state.iterations()));
  reportAllocations(state, before, p.records);
}
BENCHMARK_CAPTURE(BM_Marshal, session, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Marshal, message, false)->Unit(benchmark::kMillisecond);

void writePcap(const std::string& path) {
  const Corpus& c = corpus();
  std::vector<uint8_t> pcap = tarnisol::ipfix::e2e::pcapOf(c.messages);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the summary is printed.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pcap.data()),
                                              static_cast<std::streamsize>(pcap.size()));
  // The packets figure is the sum of the flow counters, not the number of messages.
  std::printf("%zu messages, %llu records, %llu packets\n", c.messages.size(),
              static_cast<unsigned long long>(c.records), static_cast<unsigned long long>(c.packets));
}

}  // namespace

int main(int argc, char** argv) {
  ipfix::Startup();
  std::string pcap;
  // Collects what the benchmark library should see: the program name first, then the arguments not
  // handled here.
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--messages=", 11) == 0) {
      gMessages = std::strtoull(argv[i] + 11, nullptr, 10);
    } else if (std::strncmp(argv[i], "--write-pcap=", 13) == 0) {
      pcap = argv[i] + 13;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!pcap.empty()) {
    writePcap(pcap);
    return 0;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  // The first use of the corpus on this path, so it is built here, after --messages has been read
  // and before a benchmark is timed.
  std::printf("corpus: %zu messages, %llu records\n", corpus().messages.size(),
              static_cast<unsigned long long>(corpus().records));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
