// The shared ingester options end to end: a test ingester run with a file,
// an overlay directory and TARNISOL_* variables; the JSON form against
// Go's encoding/json (a Go program) and python3's json; the failure texts
// against Go's; UUIDs against python3's uuid and uuidgen; the
// identity rewrite against hand-written files and `git config`; the local
// log file's rotation (gzip -t) and the UDP target (a python3 socket).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ingest/config/config.hpp"
#include "ingest/log/log.hpp"
#include "platform/text/fmt.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ingest_env.hpp"
#include "tests/support/process.hpp"

namespace oracletest {

struct f32rec {
  // The member carries the same name as the variable X of the failure test, so MapTo parses the
  // text into a 32-bit float. That range is narrower than GetFloat's: 1e39 fits a double but
  // overflows here.
  float X = 0;
};
// Boost.Describe finds a description through the struct's own namespace, so this line has to stay
// in oracletest beside the type, and a new member must be added to the list to be seen.
BOOST_DESCRIBE_STRUCT(f32rec, (), (X))

struct i8rec {
  // An int8_t holds -128 to 127, which lets the cases 300 and -129 fall outside the range while
  // -128 sits exactly on its edge.
  int8_t X = 0;
};
BOOST_DESCRIBE_STRUCT(i8rec, (), (X))

}  // namespace oracletest

namespace tarnisol::config {
namespace {

namespace fs = std::filesystem;

// The tests splice this path and kOracle into shell commands without Sh, so both must be single
// shell words.
const std::string kDemo = DEMO_PROGRAM;
const std::string kOracle = std::string(TARNISOL_BINARY_DIR) + "/go/ingest_config_oracle";
const std::string kFixtures = std::string(TARNISOL_SOURCE_DIR) + "/tests/ingest_config/fixtures";
constexpr const char* kPython = "/usr/bin/python3";

using testing::ReadFile;
using testing::TempDir;
using Env = testing::IngestEnv;

using tarnisol::testing::RunResult;
// Single quotes for the shell.
std::string Sh(std::string_view s) { return tarnisol::testing::ShellQuote(s); }

// The command through the shell, with `in` on its standard input.
RunResult RunCommand(const std::string& cmd, std::string_view in = {}) {
  return tarnisol::testing::RunWithInput(cmd, in);
}

// Two hex digits per byte, "s3" giving "7333". Values with tabs, line ends or invalid UTF-8 can
// then travel in the line-based input of the Go program and be compared with python3's hex().
std::string Hex(std::string_view s) { return platform::Sprintf("%x", s); }

// The "key=value" lines of the test ingester; repeated keys in order.
std::multimap<std::string, std::string> Lines(const std::string& out) {
  // A multimap keeps entries with equal keys in insertion order, which is what lets All return
  // repeated keys such as target in the order they were printed.
  std::multimap<std::string, std::string> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The split is at the first '=', so a value may itself contain that character. Lines without
    // one are skipped.
    const auto eq = line.find('=');
    if (eq != std::string::npos) m.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return m;
}

std::vector<std::string> All(const std::multimap<std::string, std::string>& m, const std::string& key) {
  std::vector<std::string> v;
  for (auto [it, end] = m.equal_range(key); it != end; ++it) v.push_back(it->second);
  return v;
}

// For a key that should occur once. When it is missing or repeated the result is a text such as
// "<0 lines>" or "<2 lines>", so the comparison fails with a readable reason instead of picking a
// value.
std::string One(const std::multimap<std::string, std::string>& m, const std::string& key) {
  auto v = All(m, key);
  return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " lines>";
}

// Runs the demo program once on settings from three sources, then checks its printed lines, the
// log directory, the JSON form and the validator switch. The later parts reuse the same file and
// overlay, so the order of steps matters.
TEST(IngestOptions, TestIngesterWithFileOverlayAndEnvironment) {
  Env env;
  TempDir dir;
  const std::string secretFile = dir.Write("secret", "s3cret\n");
  const std::string logFile = dir.path() + "/logs/sub/ingest.log";
  // Several entries aim at normalization: a level with blanks around it, an upper-case UUID, a
  // target without a port, a maximum size of 0, and Port and port as two spellings of one
  // variable. Backslashes are doubled twice, once for C++ and once for the quoted config value, so
  // the regex engine sees a single one before each d.
  const std::string path = dir.Write("ingest.conf",
                                     "[global]\n"
                                     "Ingester-Name = \"edge <one> & \\\"two\\\"\"\n"
                                     "Ingest-Secret-File = " + secretFile + "\n"
                                     "Connection-Timeout = 90s\n"
                                     "Verify-Remote-Certificates = true\n"
                                     "Insecure-Skip-TLS-Verify = true\n"
                                     "Cleartext-Backend-Target = 10.0.0.1\n"
                                     "Cleartext-Backend-Target = idx:5000\n"
                                     "Pipe-Backend-Target = /run/x.sock\n"
                                     "Log-Level = \" info \"\n"
                                     "Log-File = " + logFile + "\n"
                                     "Source-Override = 10.1.2.3\n"
                                     "Rate-Limit = 10mbit\n"
                                     "Ingester-UUID = F47AC10B-58CC-4372-A567-0E02B2C3D479\n"
                                     "Cache-Depth = 64\n"
                                     "Label = \"tab\\there\"\n"
                                     "Disable-Multithreading = true\n"
                                     "Stats-Sample-Interval = 30s\n"
                                     "Timestamp-Max-Past-Delta = -48h\n"
                                     "Timestamp-Max-Future-Delta = 5m\n"
                                     "Max-Entry-Size = 0\n"
                                     "\n"
                                     "[Preprocessor]\n"
                                     "Port = 8080\n"
                                     "port = 8081\n"
                                     "Ratio = 0.25\n"
                                     "Debug = TRUE\n"
                                     "Name = x\n"
                                     "Tags = a\n"
                                     "Tags = b\n"
                                     "\n"
                                     "[TimeFormat \"dashed\"]\n"
                                     "Format = \"2006-01-02 15:04:05\"\n"
                                     "Regex = \"\\\\d{4}-\\\\d{2}-\\\\d{2} \\\\d{2}:\\\\d{2}:\\\\d{2}\"\n");
  const std::string overlay = dir.path() + "/conf.d";
  // The overlay adds settings the main file lacks: a log source and a cache mode here, a second
  // time format in a.conf.
  dir.Write("conf.d/b.conf", "[global]\nLog-Source-Override = ::1\nCache-Mode = FAIL\n");
  dir.Write("conf.d/a.conf", "[TimeFormat \"stamped\"]\nFormat = RFC3339\nExtraction-Regex = \"at=(?P<at>\\\\S+)\"\n");
  // The name does not end in .conf, so this Label must not replace the one from the main file. The
  // JSON comparison below would show it if it did.
  dir.Write("conf.d/ignored.txt", "[global]\nLabel = not applied\n");
  // Each part tests a different JSON string rule: two bytes that are not UTF-8, a control
  // character, angle brackets, which Go's encoder escapes, and U+2028, which it escapes too. The
  // '<' also ends the \x01 escape for the C++ compiler.
  const std::string cachePath = "/var/cache/\xff\xfe\x01<x>\xe2\x80\xa8";
  env.Set("TARNISOL_ENCRYPTED_TARGETS", " ::1 , idx2:9");
  // With the _FILE suffix the variable holds a path, and the value is read from that file: "yes"
  // with its line end must count as true for Enable_Compression.
  env.Set("TARNISOL_ENABLE_COMPRESSION_FILE", dir.Write("compress", "yes\n"));
  env.Set("TARNISOL_CACHE_PATH", cachePath);
  env.Set("TARNISOL_LOG_LEVEL", "debug");  // the file's level wins
  // The expected secret goes to the demo by this variable, so the output needs to say no more than
  // "match".
  env.Set("DEMO_EXPECT_SECRET", "s3cret");

  const RunResult r = RunCommand(kDemo + " -config " + Sh(path) + " -overlay " + Sh(overlay) + " -extract " +
                           Sh("done at 2023-04-05 06:07:08 ok\nx=2020-01-01T00:00:00Z at=2021-02-03T04:05:06Z"));
  ASSERT_EQ(r.status, 0) << r.out;
  const auto out = Lines(r.out);
  EXPECT_EQ(One(out, "verify"), "ok");
  // Targets are listed by kind, cleartext, then encrypted, then pipe, and in configured order
  // within a kind. A missing port becomes 4023 for tcp and 4024 for tls, while idx:5000 keeps its
  // own.
  EXPECT_EQ(All(out, "target"), (std::vector<std::string>{"tcp://10.0.0.1:4023", "tcp://idx:5000",
                                                          "tls://[::1]:4024", "tls://idx2:9", "pipe:///run/x.sock"}));
  // Durations are printed in Go's form, so 90s reads 1m30s.
  EXPECT_EQ(One(out, "timeout"), "1m30s");
  EXPECT_EQ(One(out, "secret"), "match");
  EXPECT_EQ(One(out, "loglevel"), "INFO");
  // The file sets Insecure-Skip-TLS-Verify to true, but it also sets Verify-Remote-Certificates to
  // true, and the expected result is that certificates are checked.
  EXPECT_EQ(One(out, "insecure"), "false");
  EXPECT_EQ(One(out, "selfingest"), "true");
  // The suffix is a binary multiple: 10 * 1024 * 1024 = 10485760.
  EXPECT_EQ(One(out, "ratelimit"), "10485760 ok");
  EXPECT_EQ(One(out, "uuid"), "f47ac10b-58cc-4372-a567-0e02b2c3d479 true");
  EXPECT_EQ(One(out, "stats"), "30s");
  // The past delta was written as -48h and is reported without its sign.
  EXPECT_EQ(One(out, "window"), "48h0m0s 5m0s ok");
  // A single-value read of a repeated variable gives the first entry, 8080; var.ports below shows
  // both.
  EXPECT_EQ(One(out, "var.port"), "8080");
  EXPECT_EQ(One(out, "var.ratio"), "0.25");
  EXPECT_EQ(One(out, "var.debug"), "true");
  EXPECT_EQ(One(out, "var.ports"), "[8080 8081]");
  EXPECT_EQ(One(out, "mapto"), "ok");
  EXPECT_EQ(One(out, "mapped"), "x 8080 true 0.25 [a b]");
  EXPECT_EQ(One(out, "formats"), "ok");
  // The second text holds two RFC3339 times. The answer must be the 2021 one after "at=", which
  // shows that the Extraction-Regex picks the spot and not the first timestamp in the line.
  EXPECT_EQ(All(out, "extract"),
            (std::vector<std::string>{"dashed 2023-04-05T06:07:08Z", "stamped 2021-02-03T04:05:06Z"}));

  // The log directory was made, without the file.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/logs/sub").c_str(), &st), 0);
  // The mask keeps the permission bits alone; the new directory must be open to its owner and to
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(logFile));

  // The JSON form against Go's encoding/json with the same values
  // (those Verify leaves in the record).
  std::vector<std::pair<std::string, std::string>> values = {
      {"Enable_Compression", "true"},
      {"Ingester_Name", "edge <one> & \"two\""},
      {"Ingest_Secret", "s3cret"},
      {"Ingest_Secret_File", secretFile},
      {"Connection_Timeout", "90s"},
      {"Verify_Remote_Certificates", "true"},
      {"Cleartext_Backend_Target", "10.0.0.1"},
      {"Cleartext_Backend_Target", "idx:5000"},
      {"Encrypted_Backend_Target", "::1"},
      {"Encrypted_Backend_Target", "idx2:9"},
      {"Pipe_Backend_Target", "/run/x.sock"},
      {"Log_Level", "INFO"},
      {"Log_File", logFile},
      {"Source_Override", "10.1.2.3"},
      {"Rate_Limit", "10mbit"},
      {"Ingester_UUID", "F47AC10B-58CC-4372-A567-0E02B2C3D479"},
      {"Cache_Depth", "64"},
      {"Cache_Mode", "FAIL"},
      {"Ingest_Cache_Path", cachePath},
      {"Max_Ingest_Cache", "1000"},
      {"Log_Source_Override", "::1"},
      {"Label", "tab\there"},
      {"Disable_Multithreading", "true"},
      {"Stats_Sample_Interval", "30s"},
      {"Timestamp_Max_Past_Delta", "-48h"},
      {"Timestamp_Max_Future_Delta", "5m"},
      {"Max_Entry_Size", "1073741823"},
  };
  std::string in;
  // One line per entry, name, tab, hex value; a repeated name adds another element to its list.
  // The secret and its file are sent to the Go program as well, so equality also requires both
  // sides to leave them out of the JSON.
  for (const auto& [k, v] : values) in += k + "\t" + Hex(v) + "\n";
  const RunResult go = RunCommand(kOracle + " json", in);
  ASSERT_EQ(go.status, 0) << go.out;
  const std::string json = One(out, "json");
  // The comparison is byte for byte, covering field order and escapes. Lines has already removed
  // the line end from json, so the Go program must print none.
  EXPECT_EQ(json, go.out);

  // python3's json: exactly the expected keys, no secret anywhere.
  const std::string py =
      "import json,sys\n"
      "d=json.loads(sys.stdin.read())\n"
      "print(' '.join(d.keys()))\n"
      "print(d['Ingest_Cache_Path'].encode('utf-8').hex())\n";
  const RunResult p = RunCommand(std::string(kPython) + " -c " + Sh(py), json);
  ASSERT_EQ(p.status, 0) << p.out;
  // Python dictionaries keep insertion order, so this checks the order of the keys too. In the
  // path each of the two invalid bytes has become U+FFFD (ef bf bd), while the escaped characters
  // decode back to themselves.
  EXPECT_EQ(p.out,
            "Enable_Compression Ingester_Name Connection_Timeout Cleartext_Backend_Target Encrypted_Backend_Target "
            "Pipe_Backend_Target Log_Level Log_File Disable_Self_Ingest Source_Override Rate_Limit Ingester_UUID "
            "Cache_Depth Cache_Mode Ingest_Cache_Path Max_Ingest_Cache Log_Source_Override Label "
            "Disable_Multithreading Stats_Sample_Interval Timestamp_Max_Past_Delta Timestamp_Max_Future_Delta "
            "Max_Entry_Size\n" +
                Hex("/var/cache/\xef\xbf\xbd\xef\xbf\xbd\x01<x>\xe2\x80\xa8") + "\n");
  EXPECT_EQ(json.find("s3cret"), std::string::npos);
  EXPECT_EQ(json.find(secretFile), std::string::npos);

  // The validator switch reports the file valid, and a bad level invalid.
  const RunResult v = RunCommand(kDemo + " -validate -config " + Sh(path) + " -overlay " + Sh(overlay));
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, path + " with overlay " + overlay + " is valid\n");
  // This file joins the overlay only after the valid run. Its level has to override the main
  // file's " info " for the next run to fail.
  dir.Write("conf.d/c.conf", "[global]\nLog-Level = chatty\n");
  const RunResult bad = RunCommand(kDemo + " -validate -config " + Sh(path) + " -overlay " + Sh(overlay));
  // An exit status keeps eight bits, so -1 would also be seen as 255.
  EXPECT_EQ(bad.status, 255);
  EXPECT_EQ(bad.out, "Config Verify function returned error (*main.cfgType): Invalid Log Level\n");
}

TEST(IngestOptions, SecretFromTheEnvironment) {
  // The two passes cover the two ways to supply the secret, the variable itself and the variable
  // naming a file.
  for (const bool viaFile : {false, true}) {
    Env env;
    TempDir dir;
    const std::string path = dir.Write("ingest.conf", "[global]\nPipe-Backend-Target = /run/p\n");
    // Only the first line counts, and its CR LF is stripped: the secret is "from file", without
    // "not this".
    if (viaFile) env.Set("TARNISOL_INGEST_SECRET_FILE", dir.Write("s", "from file\r\nnot this\n"));
    else env.Set("TARNISOL_INGEST_SECRET", "from var");
    env.Set("DEMO_EXPECT_SECRET", viaFile ? "from file" : "from var");
    const auto out = Lines(RunCommand(kDemo + " -config " + Sh(path)).out);
    EXPECT_EQ(One(out, "verify"), "ok");
    EXPECT_EQ(One(out, "secret"), "match") << viaFile;
    // A nearly empty file shows the defaults, such as level ERROR and cache depth 128. It also
    // shows which fields are written when unset: Disable_Self_Ingest appears as false, whereas
    // Enable_Compression is left out.
    EXPECT_EQ(One(out, "json"),
              "{\"Pipe_Backend_Target\":[\"/run/p\"],\"Log_Level\":\"ERROR\",\"Disable_Self_Ingest\":false,"
              "\"Cache_Depth\":128,\"Cache_Mode\":\"always\",\"Disable_Multithreading\":false,"
              "\"Timestamp_Max_Past_Delta\":\"\",\"Timestamp_Max_Future_Delta\":\"\",\"Max_Entry_Size\":1073741823}");
  }
}

// The messages that embed Go's failures (time, net), against Go's
// own texts put together with the same formats.
TEST(IngestOptions, FailureTextsAgainstThePlatform) {
  struct Case {
    std::string kind, text;
  };
  // The kind selects the code path below and the text is the raw setting. Good values are mixed
  // in, so "ok" must match as well; 3.4028235e38, for instance, is the largest finite 32-bit
  // float, whereas -3.5e38 is beyond the range.
  const Case cases[] = {
      {"timeout", "abc"},   {"timeout", "-1s"},       {"timeout", " 5m "},     {"timeout", "1.5.2s"},
      {"timeout", ""},      {"udp", "host"},          {"udp", ":514"},          {"udp", "host:"},
      {"udp", "host:0"},    {"udp", "host:70000"},    {"udp", "[::1]:514"},     {"udp", "a:b:c"},
      {"udp", "[::1"},      {"udp", "host:-1"},       {"stats", "5"},           {"stats", "1x"},
      {"stats", "10s"},     {"past", "x"},            {"past", "9999999999h"}, {"bool", "yes"},
      {"bool", "TRUE"},     {"bool", ""},             {"float", "abc"},        {"float", "1e400"},
      {"float", "0x1p-2"},  {"float", "1_000.5"},     {"float32", "1e39"},     {"float32", "-3.5e38"},
      {"float32", "3.4028235e38"},                    {"float32", "inf"},      {"int8", "300"},
      {"int8", "-128"},     {"int8", "-129"},
  };
  std::string in;
  for (const auto& c : cases) in += c.kind + "\t" + Hex(c.text) + "\n";
  const RunResult go = RunCommand(kOracle + " errors", in);
  ASSERT_EQ(go.status, 0) << go.out;
  std::istringstream want(go.out);
  Env env;
  for (const auto& c : cases) {
    std::string expected;
    // The Go program answers with one line per case in input order, so exactly one line must be
    // taken on each turn, or later cases would be compared with the wrong text.
    ASSERT_TRUE(std::getline(want, expected));
    std::string got;
    if (c.kind == "timeout" || c.kind == "udp" || c.kind == "stats" || c.kind == "past") {
      IngestConfig g;
      // A secret and one target are filled in so that the setting under test is what Verify has to
      // judge.
      g.Ingest_Secret = "s";
      g.Pipe_Backend_Target = {"/p"};
      if (c.kind == "timeout") g.Connection_Timeout = c.text;
      if (c.kind == "udp") g.Log_UDP_Target = c.text;
      if (c.kind == "stats") g.Stats_Sample_Interval = c.text;
      if (c.kind == "past") g.Timestamp_Max_Past_Delta = c.text;
      const platform::Error err = g.Verify();
      got = err ? err.Message() : "ok";
    } else {
      // One variable X, read by the getters or mapped onto a member X.
      VariableConfig v;
      // The variable is stored as X but the getters ask for x, so the lookup must ignore case;
      // otherwise each message would be about a missing variable and not the bad value.
      v.add("X");
      v.Vals[v.Idx("X")] = std::make_shared<std::vector<std::string>>(std::vector<std::string>{c.text});
      platform::Error err;
      if (c.kind == "bool") {
        auto b = v.GetBool("x");
        if (!b) err = b.error();
      } else if (c.kind == "float") {
        auto f = v.GetFloat("x");
        if (!f) err = f.error();
      } else if (c.kind == "float32") {
        oracletest::f32rec rec;
        err = v.MapTo(rec);
      } else {
        oracletest::i8rec rec;
        err = v.MapTo(rec);
      }
      got = err ? err.Message() : "ok";
    }
    EXPECT_EQ(got, expected) << c.kind << " " << c.text;
  }
}

// UUIDs from uuidgen in every form we accept: python3's uuid reads the same
// 16 bytes and writes the same 36-character text.
TEST(IngestOptions, UUIDFormsAgainstPython) {
  std::vector<std::string> forms;
  for (int i = 0; i < 8; i++) {
    // Even turns make random UUIDs and odd turns time-based ones, four of each.
    RunResult g = RunCommand(i % 2 == 0 ? "uuidgen -r" : "uuidgen -t");
    ASSERT_EQ(g.status, 0);
    // The 36 characters are 32 hex digits and 4 hyphens; the cut drops the line end.
    std::string u = g.out.substr(0, 36);
    std::string upper = u, plain;
    // toupper is undefined for negative values, hence the step through unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char c : u) {
      if (c != '-') plain += c;
    }
    // (python3 reads the "urn:uuid:" prefix in lower case only;
    // Go's uuid parsing takes it in any case, and so do we.)
    forms.insert(forms.end(), {u, upper, "{" + u + "}", "urn:uuid:" + u, "urn:uuid:" + upper, plain});
  }
  // The nil UUID parses like the others, but IngesterUUID must return false for it, as checked at
  // the end of the loop. With six forms for each of eight UUIDs this makes 49 inputs.
  forms.push_back("00000000-0000-0000-0000-000000000000");
  std::string in;
  for (const auto& f : forms) in += f + "\n";
  const RunResult py = RunCommand(std::string(kPython) +
                                      " -c 'import sys,uuid\nfor l in sys.stdin: u=uuid.UUID(l.strip()); "
                                      "print(u.bytes.hex(), u)'",
                                  in);
  ASSERT_EQ(py.status, 0) << py.out;
  std::istringstream want(py.out);
  for (const auto& f : forms) {
    std::string bytes, text;
    // Python prints the bytes and the text separated by a blank, and neither contains one, so two
    // extractions consume exactly one line.
    ASSERT_TRUE(want >> bytes >> text);
    IngestConfig g;
    g.Ingester_UUID = f;
    auto [id, ok] = g.IngesterUUID();
    std::string got(reinterpret_cast<const char*>(id.bytes().data()), 16);
    EXPECT_EQ(Hex(got), bytes) << f;
    EXPECT_EQ(id.String(), text) << f;
    EXPECT_EQ(ok, text != "00000000-0000-0000-0000-000000000000") << f;
  }
}

// The rewrite on hand-written files; `git config` reads the new identity
// back from every file it wrote.
TEST(IngestOptions, SetIngesterUUIDFixtures) {
  const auto id = *platform::UUID::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  struct Case {
    std::string name;
    platform::Error err;
  } cases[] = {
      {"indented", {}},
      {"absent", {}},
      {"Global", {}},
      {"noglobal", ErrGlobalSectionNotFound},
      {"lastline", ErrInvalidLineLocation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string original = ReadFile(kFixtures + "/" + c.name + ".conf");
    // The rewrite works on a copy in a fresh directory, which leaves the fixtures unchanged and
    // makes the count of directory entries below meaningful.
    const std::string path = dir.Write(c.name + ".conf", original);
    IngestConfig g;
    // A marker that is no UUID: after a failure it must still be there, which proves that the
    // record is changed only when the file was.
    g.Ingester_UUID = "before";
    EXPECT_EQ(g.SetIngesterUUID(id, path), c.err);
    if (c.err) {
      EXPECT_EQ(ReadFile(path), original);
      EXPECT_EQ(g.Ingester_UUID, "before");
      continue;
    }
    EXPECT_EQ(g.Ingester_UUID, id.String());
    EXPECT_EQ(ReadFile(path), ReadFile(kFixtures + "/" + c.name + ".want"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 includes the setuid, setgid and sticky bits, so the rewritten file must have
    // exactly mode 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const RunResult git = RunCommand("git config -f " + Sh(path) + " --get global.ingester-uuid");
    EXPECT_EQ(git.status, 0);
    EXPECT_EQ(git.out, id.String() + "\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary left";
  }
}

// A Log-File without extension gets ".log"; past 4 MiB several times it
// leaves three compressed history files.
TEST(IngestOptions, LocalLogFileRotates) {
  TempDir dir;
  IngestConfig g;
  g.Log_Level = "INFO";
  g.Log_File = dir.path() + "/ingest";
  auto lg = log::NewDiscardLogger();
  g.AddLocalLogging(lg);
  // AddLocalLogging writes the completed name back into the record, and the size check at the end
  // relies on it.
  ASSERT_EQ(g.Log_File, dir.path() + "/ingest.log");
  const std::string filler(1000, 'x');
  // 20000 lines of over 1000 bytes make more than 20,000,000 bytes, over four times 4 MiB
  // (4,194,304). That is more rotations than the three history files kept, so the oldest must have
  // been dropped.
  for (int i = 0; i < 20000; i++) ASSERT_FALSE(lg->Info(filler, {log::KV("n", i)}));
  // The logger is closed before the directory is listed, so nothing is still being logged while
  // the files are counted and tested.
  lg->Close();
  std::vector<std::string> gz;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().extension() == ".gz") gz.push_back(e.path().string());
  }
  ASSERT_EQ(gz.size(), 3u);
  for (const auto& f : gz) EXPECT_EQ(RunCommand("gzip -t " + Sh(f)).status, 0) << f;
  EXPECT_LE(fs::file_size(g.Log_File), static_cast<std::uintmax_t>(kLocalLogMaxSize));
}

// A Log-UDP-Target gets one datagram per line.
TEST(IngestOptions, LocalLogToUDP) {
  // Binding to port 0 lets the system choose a free port, which the script prints first. Each
  // datagram then becomes one hex line. The flushes matter because output to a pipe is buffered,
  // and the test waits for these lines. The timeout ends the script if a datagram is lost.
  const std::string py =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.bind(('127.0.0.1',0))\n"
      "s.settimeout(10)\n"
      "print(s.getsockname()[1],flush=True)\n"
      "for i in range(int(sys.argv[1])):\n"
      "  try: d,_=s.recvfrom(65536)\n"
      "  except socket.timeout: break\n"
      "  print(d.hex(),flush=True)\n";
  constexpr int kLines = 5;
  // The script is passed as an argument of its own, so it needs no shell quoting.
  tarnisol::testing::Process p({kPython, "-c", py, std::to_string(kLines)});
  ASSERT_TRUE(p.Started());
  // The port is printed after the bind, so once this line arrives the socket can queue datagrams,
  // even before the script calls recvfrom.
  const std::string first = p.ReadLine();
  ASSERT_FALSE(first.empty());
  const int port = std::atoi(first.c_str());
  IngestConfig g;
  g.Log_UDP_Target = "127.0.0.1:" + std::to_string(port);
  // With both targets set, the UDP one is used and no file may appear. The final check looks for
  // the name with ".log", which a local file would have been given.
  g.Log_File = "never-opened";
  auto lg = log::NewDiscardLogger();
  g.AddLocalLogging(lg);
  for (int i = 0; i < kLines; i++) ASSERT_FALSE(lg->Warn("line " + std::to_string(i)));
  std::vector<std::string> got;
  // An empty result marks the end of the script's output; it stops by itself after kLines
  // datagrams or a timeout.
  for (std::string l; !(l = p.ReadLine()).empty();) got.push_back(l);
  p.Wait(std::chrono::seconds(20));
  lg->Close();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; i++) {
    // The rest of the log line is not fixed, so only the message with the blank before it is
    // searched for, in hex. Matching index by index also checks the order of arrival.
    const std::string want = Hex(" line " + std::to_string(i));
    EXPECT_NE(got[static_cast<std::size_t>(i)].find(want), std::string::npos) << i;
  }
  EXPECT_FALSE(fs::exists("never-opened.log"));
}

}  // namespace
}  // namespace tarnisol::config
