// The file logger end to end: several threads log every kind of record with
// key/value pairs into a temporary directory, info.log is pushed past 16 MiB
// twice, a self-ingest buffer relays every line. Every line of every file is
// then read by an independent strict RFC 5424 parser (Python), and the parsed
// fields are compared with what was logged; rotation names, gzip validity, the
// kept-file limit and the ring's content are checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <algorithm>
#include <atomic>
#include <chrono>

#include "pkg/logging/logging.hpp"
#include "pkg/utils/log_buffer.hpp"
#include "platform/time/time.hpp"

namespace tarnisol {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A local zone with a non-zero offset, set before anything reads the zone.
const bool kZoneSet = [] {
  ::setenv("TZ", "Europe/Paris", 1);
  return true;
}();

constexpr int kThreads = 6;
constexpr int kIterations = 24000;
constexpr int kFinal = 5000;  // also the ring's size
const std::string kPad(200, 'p');

// The call sites' lines, for MSGID.
std::atomic<int> gErrorLine, gWarnLine, gInfoLine, gFinalLine;

std::string location(int line) {
  std::string l = "logging/e2e_test.cpp:" + std::to_string(line);
  if (l.size() > 32) l = "e2e_test.cpp:" + std::to_string(line);
  return l;
}

// Whether the file ends (within its last 64 KiB) with a line that ends in
// text.
[[maybe_unused]] bool endsWithLine(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  const std::streamoff from = std::max<std::streamoff>(0, size - 65536);
  in.seekg(from);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  const std::string want = text + "\n";
  return tail.size() >= want.size() && tail.compare(tail.size() - want.size(), want.size(), want) == 0;
}

std::string seqOf(int t, int i) { return std::to_string(t * 10000000 + i); }

void worker(logging::Logger& lg, int t) {
  for (int i = 0; i < kIterations; i++) {
    const std::string seq = seqOf(t, i);
    gInfoLine = __LINE__ + 1;
    EXPECT_FALSE(lg.Info(0x20000000u + static_cast<uint32_t>(t), "worker %d step %d", t, i, logging::KV("seq", seq),
                         logging::KV("pad", kPad), logging::NewKV("thread", t)));
    if (i % 4 != 0) continue;
    gWarnLine = __LINE__ + 1;
    EXPECT_FALSE(lg.Warn(0x30000001, "slow", std::vector<logging::KV>{{"seq", seq}, {"quote", "a\"b\\c]d"}}));
    gErrorLine = __LINE__ + 1;
    EXPECT_FALSE(lg.Error(0xF0000042, "failed", logging::KV("seq", seq), logging::KVErr(platform::NewError("boom"))));
    EXPECT_FALSE(lg.Access({{"seq", seq},
                            {"host", "10.1.2." + std::to_string(t)},
                            {"url", "/api/items?id=" + std::to_string(i)},
                            {"useragent", "agent\xFF/" + std::to_string(t)}}));
  }
}

struct Parsed {
  std::vector<json> recs;
};

Parsed parseFiles(const std::string& dir, const std::vector<std::string>& files) {
  const std::string out = dir + "/parsed.jsonl";
  std::string cmd = "/usr/bin/python3 " TARNISOL_SOURCE_DIR "/tests/support/rfc5424_parse.py " + out;
  for (const auto& f : files) cmd += " " + dir + "/" + f;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Parsed p;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) p.recs.push_back(json::parse(line));
  fs::remove(out);
  return p;
}

std::string param(const json& rec, const std::string& name) {
  for (const auto& p : rec["sd"][0][1]) {
    if (p[0] == name) return p[1];
  }
  return "<missing>";
}

TEST(LoggingE2E, ThreadsRotationParserAndRing) {
  char tmpl[] = "/tmp/logging_e2e_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto lgr = logging::GetLogger(dir);
  ASSERT_TRUE(lgr) << lgr.error().Message();
  logging::Logger& lg = **lgr;
  ASSERT_FALSE(lg.SetHostname("ete-host.test"));
  ASSERT_FALSE(lg.SetAppname("logging-ete"));
  ASSERT_FALSE(lg.EnableAccessLog());
  auto ring = utils::NewInternalLogBuffer("selfingest", platform::net::IP::V4(10, 0, 0, 9), kFinal);
  ASSERT_TRUE(ring);
  ASSERT_FALSE(lg.AddRelay(*ring));

  const int64_t start = platform::Time::Now().Unix();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) ts.emplace_back([&, t] { worker(lg, t); });
  for (auto& t : ts) t.join();
  for (int i = 0; i < kFinal; i++) {
    gFinalLine = __LINE__ + 1;
    ASSERT_FALSE(lg.InfoF("final %d", i));
  }
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the writer runs many times slower than the
  // threads fill its queue, and the logger's stop limit is fixed: let it
  // catch up with the last record before the stop (bounded).
  const std::string lastFinal = "final " + std::to_string(kFinal - 1);
  for (int i = 0; i < 2400 && !endsWithLine(dir + "/info.log", lastFinal) && !endsWithLine(dir + "/info.log.1", lastFinal); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
#endif
  ASSERT_FALSE(lg.Close());
  const int64_t end = platform::Time::Now().Unix() + 1;

  // Rotated names: info rotated at least twice (copies 1, 2.gz, ...,
  // K.gz), none of the others.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  int copies = 1;
  while (names.count("info.log." + std::to_string(copies + 1) + ".gz")) copies++;
  ASSERT_GE(copies, 2);
  std::set<std::string> wantNames{"access.log", "error.log", "warn.log", "info.log", "info.log.1"};
  std::vector<std::string> toParse;
  for (int k = copies; k >= 2; k--) {
    const std::string gz = "info.log." + std::to_string(k) + ".gz";
    wantNames.insert(gz);
    toParse.push_back(gz);
    EXPECT_EQ(std::system(("gzip -t " + dir + "/" + gz).c_str()), 0) << gz;
  }
  EXPECT_EQ(names, wantNames);
  for (const auto& n : names) {
    struct stat st;
    ASSERT_EQ(::stat((dir + "/" + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
    if (n == "info.log.1") {
      EXPECT_GT(st.st_size, 16777216) << n;
    }
  }

  // Every line through the independent parser, oldest info copy first.
  for (const char* f : {"info.log.1", "info.log", "warn.log", "error.log", "access.log"}) toParse.push_back(f);
  auto parsed = parseFiles(dir, toParse);
  const int quarter = (kIterations + 3) / 4;
  ASSERT_EQ(parsed.recs.size(), static_cast<std::size_t>(kThreads * (kIterations + 3 * quarter) + kFinal));

  std::map<std::string, std::multiset<std::string>> seen;  // file kind -> seqs
  std::map<std::string, int> lastStep;                      // per file kind and thread
  std::map<std::string, int64_t> lastTime;
  std::vector<std::string> finals;
  for (const auto& r : parsed.recs) {
    const std::string file = r["file"];
    const std::string kind = file.substr(0, file.find('.'));
    SCOPED_TRACE(file + ":" + std::to_string(r["line"].get<int>()));
    ASSERT_EQ(r["version"], 1);
    ASSERT_EQ(r["host"], "ete-host.test");
    ASSERT_EQ(r["app"], "logging-ete");
    const auto& tsj = r["ts"];
    ASSERT_TRUE(tsj.is_object());
    ASSERT_GE(tsj["unix"].get<int64_t>(), start);
    ASSERT_LE(tsj["unix"].get<int64_t>(), end);
    ASSERT_EQ(tsj["offset_min"], tsj["system_offset_min"]);  // the local zone
    ASSERT_NE(tsj["offset_min"], 0);
    const int64_t micros = tsj["unix"].get<int64_t>() * 1000000 + tsj["micros"].get<int64_t>();
    if (kind == "info" && r["msg"].get<std::string>().rfind("final ", 0) == 0) {
      ASSERT_EQ(r["pri"], 14);
      ASSERT_EQ(r["procid"], "0");
      ASSERT_EQ(r["msgid"], location(gFinalLine));
      ASSERT_TRUE(r["sd"].is_null());
      finals.push_back(r["msg"]);
      continue;
    }
    const std::string seq = param(r, "seq");
    const int t = std::stoi(seq) / 10000000, i = std::stoi(seq) % 10000000;
    ASSERT_EQ(r["sd"].size(), 1u);
    ASSERT_EQ(r["sd"][0][0], "tn@1");
    if (kind == "info") {
      ASSERT_EQ(r["pri"], 14);
      char id[16];
      std::snprintf(id, sizeof id, "%x", 0x20000000 + t);
      ASSERT_EQ(r["procid"], id);
      ASSERT_EQ(r["msgid"], location(gInfoLine));
      ASSERT_EQ(r["msg"], "worker " + std::to_string(t) + " step " + std::to_string(i));
      ASSERT_EQ(r["sd"][0][1], (json::array({json::array({"seq", seq}), json::array({"pad", kPad}),
                                             json::array({"thread", std::to_string(t)})})));
    } else if (kind == "warn") {
      ASSERT_EQ(r["pri"], 12);
      ASSERT_EQ(r["procid"], "30000001");
      ASSERT_EQ(r["msgid"], location(gWarnLine));
      ASSERT_EQ(r["msg"], "slow");
      ASSERT_EQ(param(r, "quote"), "a\"b\\c]d");
    } else if (kind == "error") {
      ASSERT_EQ(r["pri"], 11);
      ASSERT_EQ(r["procid"], "f0000042");
      ASSERT_EQ(r["msgid"], location(gErrorLine));
      ASSERT_EQ(r["msg"], "failed");
      ASSERT_EQ(param(r, "error"), "boom");
    } else {
      ASSERT_EQ(kind, "access");
      ASSERT_EQ(r["pri"], 15);
      ASSERT_EQ(r["procid"], "0");
      ASSERT_TRUE(r["msgid"].is_null());
      ASSERT_TRUE(r["msg"].is_null());
      ASSERT_EQ(param(r, "host"), "10.1.2." + std::to_string(t));
      ASSERT_EQ(param(r, "url"), "/api/items?id=" + std::to_string(i));
      // The byte that is not UTF-8 is replaced, the record kept.
      ASSERT_EQ(param(r, "useragent"), "agent\xEF\xBF\xBD/" + std::to_string(t));
    }
    seen[kind].insert(seq);
    // Within one thread and file, steps and times only go forward.
    const std::string key = kind + "/" + std::to_string(t);
    if (lastStep.count(key)) {
      ASSERT_GT(i, lastStep[key]);
      ASSERT_GE(micros, lastTime[key]);
    }
    lastStep[key] = i;
    lastTime[key] = micros;
  }
  // No record lost or duplicated across the rotations.
  for (const char* kind : {"info", "warn", "error", "access"}) {
    std::multiset<std::string> want;
    for (int t = 0; t < kThreads; t++) {
      for (int i = 0; i < kIterations; i++) {
        if (std::string(kind) == "info" || i % 4 == 0) want.insert(seqOf(t, i));
      }
    }
    EXPECT_TRUE(seen[kind] == want) << kind << ": " << seen[kind].size() << " of " << want.size();
  }
  ASSERT_EQ(finals.size(), static_cast<std::size_t>(kFinal));
  for (int i = 0; i < kFinal; i++) ASSERT_EQ(finals[static_cast<std::size_t>(i)], "final " + std::to_string(i));

  // The ring holds the newest lines: the final ones, in order, with their
  // times, tag and source.
  std::vector<std::string> infoLines;
  {
    std::ifstream in(dir + "/info.log");
    std::string l;
    while (std::getline(in, l)) infoLines.push_back(l);
  }
  auto held = (*ring)->Drain();
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kFinal));
  for (int i = 0; i < kFinal; i++) {
    const auto& e = held[static_cast<std::size_t>(i)];
    const std::string& line = infoLines[infoLines.size() - kFinal + static_cast<std::size_t>(i)];
    ASSERT_EQ(e.String(), line);
    ASSERT_EQ(e.Tag, "selfingest");
    ASSERT_TRUE(e.SRC.Equal(platform::net::IP::V4(10, 0, 0, 9)));
    const std::string ts = line.substr(6, line.find(' ', 6) - 6);
    ASSERT_EQ(e.TS.Format("2006-01-02T15:04:05.999999Z07:00"), ts);
  }

  // The kept-file limit: with 2 files per kind, two forced rotations leave
  // the new empty file and one copy of each kind.
  auto again = logging::GetLogger(dir);
  ASSERT_TRUE(again);
  ASSERT_FALSE((*again)->SetMaxFiles(2));
  ASSERT_FALSE((*again)->Rotate());
  ASSERT_FALSE((*again)->Info(1, "between"));
  ASSERT_FALSE((*again)->Rotate());
  ASSERT_FALSE((*again)->Close());
  names.clear();
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"access.log", "access.log.1", "error.log", "error.log.1", "warn.log",
                                          "warn.log.1", "info.log", "info.log.1"}));
  auto last = parseFiles(dir, {"info.log.1"});
  ASSERT_EQ(last.recs.size(), 1u);
  EXPECT_EQ(last.recs[0]["msg"], "between");
  EXPECT_EQ(fs::file_size(dir + "/info.log"), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnisol
