/*
 * Exercises the shared ingester options end to end: text is bound into a record, Verify completes
 * and checks it, and the accessors, the logger set-up, the identity rewrite and the JSON form are
 * tried as well. Table-driven tests that need a record build a new one for each row, because
 * Verify and AddLocalLogging change the record they run on. Where a test copies a record that
 * Verify has already seen, it starts from the completed state. Code that ends the process, or that
 * must run as another user, is run in a child process.
 */
#include "ingest/config/ingest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "ingest/config/config.hpp"
#include "ingest/log/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ingest_env.hpp"

namespace ingesttest {

// The smallest configuration with a [global] section. The description below it is what lets the
// loader find the member that belongs to the section header.
struct cfgType {
  tarnisol::config::IngestConfig Global;
};
BOOST_DESCRIBE_STRUCT(cfgType, (), (Global))

}  // namespace ingesttest

namespace tarnisol::config {
namespace {

namespace fs = std::filesystem;
using ingesttest::cfgType;

using testing::ReadFile;
using testing::TempDir;
using Env = testing::IngestEnv;

// The [global] section of a valid configuration, with extra lines.
std::string Global(std::string_view extra) {
  // Supplies the two things Verify refuses to go without, a secret and a target. The extra text
  // lands in the same section, so it must consist of whole lines.
  return "[global]\nIngest-Secret = s3cret\nCleartext-Backend-Target = 10.0.0.1\n" + std::string(extra);
}

// Binds only and does not call Verify, so callers see the values as the text gave them, without
// defaults or range checks.
platform::Result<cfgType> Load(std::string_view text) {
  cfgType c;
  if (auto err = LoadConfigBytes(&c, text)) return platform::Fail(err);
  return c;
}

TEST(IngestConfig, BindsTheGlobalSection) {
  Env env;
  // The text mixes spellings on purpose: section and key names differ in case, hyphens stand for
  // underscores, a repeated key appends to its list, and a switch without a value counts as true.
  auto c = Load(
      "[Global]\n"
      "Enable-Compression = true\n"
      "ingester-name = \"edge one\"\n"
      "Ingest-Secret = s\n"
      "Cleartext-Backend-Target = a\n"
      "Cleartext-Backend-Target = b:5\n"
      "Pipe-Backend-Target = /run/x.sock\n"
      "Cache-Depth = -4\n"
      "Max-Entry-Size = 0x10\n"
      "Disable-Self-Ingest\n");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  const IngestConfig& g = c->Global;
  EXPECT_TRUE(g.Enable_Compression);
  EXPECT_EQ(g.Ingester_Name, "edge one");
  EXPECT_EQ(g.Cleartext_Backend_Target, (std::vector<std::string>{"a", "b:5"}));
  EXPECT_EQ(g.Pipe_Backend_Target, (std::vector<std::string>{"/run/x.sock"}));
  // Binding checks no ranges, so the negative number arrives unchanged.
  EXPECT_EQ(g.Cache_Depth, -4);
  // The number keeps its base prefix: 0x10 is 16.
  EXPECT_EQ(g.Max_Entry_Size, 16);
  EXPECT_TRUE(g.Disable_Self_Ingest);
  EXPECT_FALSE(g.SelfIngest());
  EXPECT_EQ(gcfg::TypeOf<IngestConfig>()->name, "config.IngestConfig");
  // The member is a C++ long, yet its reflected name is "int"; code that matches on type names has
  // to expect that.
  EXPECT_EQ(gcfg::TypeOf<decltype(g.Cache_Depth)>()->name, "int");
}

// Verify over one change to a valid configuration at a time: the failure
// text, or what the record holds afterwards.
TEST(IngestConfig, VerifyChecks) {
  TempDir dir;
  const std::string logFile = dir.path() + "/x.log";
  // One row: the lines and variables to add, the whole failure text expected, and an optional look
  // at the record afterwards. A null check means that only the outcome of Verify is compared.
  struct Case {
    std::string name;
    std::string extra;                           // lines added to [global]
    std::vector<std::pair<std::string, std::string>> env;
    std::string err;                             // "" for success
    std::function<void(const IngestConfig&)> check;
  };
  const Case cases[] = {
      {"defaults", "", {}, "",
       [](const IngestConfig& g) {
         EXPECT_EQ(g.Log_Level, "ERROR");
         EXPECT_EQ(g.Cache_Mode, "always");
         EXPECT_EQ(g.Cache_Depth, 128);
         EXPECT_EQ(g.Max_Entry_Size, 1073741823);
         // The default of 1000 depends on a cache path; without one the size stays 0.
         EXPECT_EQ(g.Max_Ingest_Cache, 0);
         EXPECT_EQ(g.Ingest_Secret, "s3cret");
       }},
      {"verify certificates wins", "Verify-Remote-Certificates = true\nInsecure-Skip-TLS-Verify = true\n", {}, "",
       [](const IngestConfig& g) { EXPECT_FALSE(g.InsecureSkipTLSVerification()); }},
      {"skip verification kept", "Insecure-Skip-TLS-Verify = true\n", {}, "",
       [](const IngestConfig& g) { EXPECT_TRUE(g.InsecureSkipTLSVerification()); }},
      {"level trimmed and upper-cased", "Log-Level = \" warn \"\n", {}, "",
       [](const IngestConfig& g) { EXPECT_EQ(g.LogLevel(), "WARN"); }},
      {"level of blanks from the environment", "", {{"TARNISOL_LOG_LEVEL", "   "}}, "",
       [](const IngestConfig& g) { EXPECT_EQ(g.Log_Level, "ERROR"); }},
      {"level from the environment", "", {{"TARNISOL_LOG_LEVEL", "debug"}}, "",
       [](const IngestConfig& g) { EXPECT_EQ(g.Log_Level, "DEBUG"); }},
      {"file level wins over the environment", "Log-Level = info\n", {{"TARNISOL_LOG_LEVEL", "debug"}}, "",
       [](const IngestConfig& g) { EXPECT_EQ(g.Log_Level, "INFO"); }},
      {"unknown level", "Log-Level = verbose\n", {}, "Invalid Log Level", nullptr},
      {"negative timeout", "Connection-Timeout = -1s\n", {}, "Invalid connection timeout", nullptr},
      {"unparsable timeout", "Connection-Timeout = abc\n", {}, "time: invalid duration \"abc\"", nullptr},
      {"timeout with blanks", "Connection-Timeout = \" 90s \"\n", {}, "",
       [](const IngestConfig& g) { EXPECT_EQ(g.Timeout(), platform::Second * 90); }},
      {"empty timeout", "Connection-Timeout = \"\"\n", {}, "",
       [](const IngestConfig& g) { EXPECT_EQ(g.Timeout(), platform::Duration(0)); }},
      {"malformed uuid", "Ingester-UUID = xyz\n", {}, "Malformed ingester UUID xyz: invalid UUID length: 3", nullptr},
      {"uuid in braces", "Ingester-UUID = {f47ac10b-58cc-4372-a567-0e02b2c3d479}\n", {}, "", nullptr},
      {"udp and file", "Log-UDP-Target = 127.0.0.1:514\nLog-File = /tmp/x.log\n", {},
       "Log-File and Log-UDP-Target are mutually exclusive", nullptr},
      {"udp without port", "Log-UDP-Target = host\n", {},
       "Invalid Log-UDP-Target \"host\" address host: missing port in address", nullptr},
      {"udp without host", "Log-UDP-Target = :514\n", {}, "Invalid Log-UDP-Target \":514\" missing host", nullptr},
      {"udp empty port", "Log-UDP-Target = host:\n", {}, "Invalid Log-UDP-Target \"host:\" missing port", nullptr},
      {"udp port 0", "Log-UDP-Target = host:0\n", {}, "Invalid Log-UDP-Target \"host:0\" port 0 is invalid", nullptr},
      {"udp port out of range", "Log-UDP-Target = host:70000\n", {},
       "Invalid Log-UDP-Target \"host:70000\" port 70000 is invalid strconv.ParseUint: parsing \"70000\": value out "
       "of range",
       nullptr},
      {"udp named port", "Log-UDP-Target = host:syslog\n", {},
       "Invalid Log-UDP-Target \"host:syslog\" port syslog is invalid strconv.ParseUint: parsing \"syslog\": invalid "
       "syntax",
       nullptr},
      {"udp fine", "Log-UDP-Target = \"[::1]:514\"\n", {}, "", nullptr},
      {"bad source override", "Source-Override = 1.2.3\n", {}, "Failed to parse Source_Override", nullptr},
      {"ipv6 source override", "Source-Override = fe80::1\n", {}, "", nullptr},
      {"bad log source override", "Log-Source-Override = host\n", {}, "Failed to parse Log_Source_Override",
       nullptr},
      {"cache mode keeps its case", "Cache-Mode = FAIL\n", {}, "",
       [](const IngestConfig& g) { EXPECT_EQ(g.Cache_Mode, "FAIL"); }},
      {"cache mode never", "Cache-Mode = never\n", {}, "Cache-Mode must be [always,fail]", nullptr},
      {"cache mode from the environment", "", {{"TARNISOL_CACHE_MODE", "fail"}}, "",
       [](const IngestConfig& g) { EXPECT_EQ(g.Cache_Mode, "fail"); }},
      {"negative cache depth stays", "Cache-Depth = -5\n", {}, "",
       [](const IngestConfig& g) { EXPECT_EQ(g.Cache_Depth, -5); }},
      {"cache path gives a cache size", "Ingest-Cache-Path = /var/cache/x\n", {}, "",
       [](const IngestConfig& g) { EXPECT_EQ(g.Max_Ingest_Cache, 1000); }},
      {"cache size kept", "Ingest-Cache-Path = /var/cache/x\nMax-Ingest-Cache = 7\n", {}, "",
       [](const IngestConfig& g) { EXPECT_EQ(g.Max_Ingest_Cache, 7); }},
      {"cache size from the environment", "", {{"TARNISOL_CACHE_PATH", "/c"}, {"TARNISOL_CACHE_SIZE", "0x20"}}, "",
       [](const IngestConfig& g) {
         // The path comes from the environment too, and with it the default size would apply; the
         // size given there keeps that default away.
         EXPECT_EQ(g.Ingest_Cache_Path, "/c");
         // Environment numbers accept a base prefix as well: 0x20 is 32.
         EXPECT_EQ(g.Max_Ingest_Cache, 32);
       }},
      {"bad cache size in the environment", "", {{"TARNISOL_CACHE_SIZE", "many"}},
       "strconv.ParseInt: parsing \"many\": invalid syntax", nullptr},
      {"bad stats interval", "Stats-Sample-Interval = 5\n", {},
       "invalid Stats-Sample-Interval 5 time: missing unit in duration \"5\"", nullptr},
      {"bad past delta", "Timestamp-Max-Past-Delta = x\n", {},
       "Could not parse Timestamp-Max-Past-Delta: time: invalid duration \"x\"", nullptr},
      {"bad future delta", "Timestamp-Max-Future-Delta = 1q\n", {},
       "Could not parse Timestamp-Max-Future-Delta: time: unknown unit \"q\" in duration \"1q\"", nullptr},
      {"entry size above the largest", "Max-Entry-Size = 1073741824\n", {}, "Invalid Max-Entry-Size 1073741824",
       nullptr},
      {"negative entry size", "Max-Entry-Size = -1\n", {}, "Invalid Max-Entry-Size -1", nullptr},
      {"largest entry size", "Max-Entry-Size = 1073741823\n", {}, "", nullptr},
      {"compression and self-ingest from the environment",
       "",
       {{"TARNISOL_ENABLE_COMPRESSION", "yes"}, {"TARNISOL_DISABLE_SELF_INGEST", "T"}},
       "",
       [](const IngestConfig& g) {
         // "yes" and "T" both count as true, whereas "on" in the next row is refused.
         EXPECT_TRUE(g.Enable_Compression);
         EXPECT_TRUE(g.Disable_Self_Ingest);
       }},
      {"bad boolean in the environment", "", {{"TARNISOL_ENABLE_COMPRESSION", "on"}}, "Unknown boolean value",
       nullptr},
      {"targets from the environment", "", {{"TARNISOL_ENCRYPTED_TARGETS", " idx1 ,, idx2:9 "}}, "",
       [](const IngestConfig& g) {
         // The list is split at commas, each piece is trimmed and empty pieces are dropped, so "
         // idx1 ,, idx2:9 " leaves two targets.
         EXPECT_EQ(g.Encrypted_Backend_Target, (std::vector<std::string>{"idx1", "idx2:9"}));
       }},
      {"log file directory", "Log-File = " + logFile + "\n", {}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // The variables have to be in place before Verify runs, since that is where they are read.
    for (const auto& [k, v] : c.env) env.Set(k, v);
    // Every row must load, even those with bad values: the failures in this table belong to
    // Verify, not to the parser.
    auto cfg = Load(Global(c.extra));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    platform::Error err = cfg->Global.Verify();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err);
    }
    // Runs after the comparison of the error, on the record as Verify left it.
    if (c.check) c.check(cfg->Global);
  }
}

TEST(IngestConfig, VerifyFixedFailuresAndPartialCompletion) {
  Env env;
  // The records here are filled by hand rather than loaded, which makes it plain which members are
  // unset when Verify starts.
  IngestConfig noSecret;
  noSecret.Cleartext_Backend_Target = {"a"};
  EXPECT_EQ(noSecret.Verify(), ErrMissingIngestSecret);

  IngestConfig noTargets;
  noTargets.Ingest_Secret = "s";
  // The level and the cache path are set so that their completion can be seen even though the
  // missing targets make Verify fail.
  noTargets.Log_Level = " info ";
  noTargets.Ingest_Cache_Path = "/c";
  EXPECT_EQ(noTargets.Verify(), ErrNoConnections);
  // Completed up to the failing check, not beyond it.
  EXPECT_EQ(noTargets.Log_Level, "INFO");
  // Together with the next two checks this fixes the order of the steps: the level and the cache
  // size are settled before the targets are counted, the cache mode and the entry size only after
  // that.
  EXPECT_EQ(noTargets.Max_Ingest_Cache, 1000);
  EXPECT_EQ(noTargets.Cache_Mode, "");
  EXPECT_EQ(noTargets.Max_Entry_Size, 0);

  IngestConfig badLevel;
  badLevel.Ingest_Secret = "s";
  badLevel.Pipe_Backend_Target = {"/p"};
  badLevel.Log_Level = "verbose";
  EXPECT_EQ(badLevel.Verify(), ErrInvalidLogLevel);

  IngestConfig badTimeout = badLevel;
  // The copy still carries the bad level; clearing it lets the level fall back to its default, so
  // that the time-out is the only thing left to fail.
  badTimeout.Log_Level.clear();
  // One nanosecond below zero is the smallest step into the refused range.
  badTimeout.Connection_Timeout = "-1ns";
  EXPECT_EQ(badTimeout.Verify(), ErrInvalidConnectionTimeout);

  // A failing environment file ends Verify with its failure.
  TempDir dir;
  // The _FILE form of a variable names a file that holds the value. The secret is still unset in
  // the copied record, so Verify has to consult the environment and meets the empty file.
  env.Set("TARNISOL_INGEST_SECRET_FILE", dir.Write("empty", ""));
  IngestConfig envFail = noSecret;
  EXPECT_EQ(envFail.Verify(), ErrEmptyEnvFile);
}

TEST(IngestConfig, SecretFile) {
  TempDir dir;
  const std::string six = dir.Write("six", "abcdef\n");
  // The explicit length is needed because the text contains NUL bytes, which would end a plain C
  // string. It is 13: twelve written characters and the literal's own closing NUL. Tabs, line ends
  // and NULs are stripped from both ends, but blanks are not, which leaves " a b ".
  const std::string trimmed = dir.Write("trimmed", std::string("\t\r\n\0 a b \0\n\r", 13));
  const std::string empty = dir.Write("empty", "");
  // Exactly kMaxSecretFileSize bytes are accepted; the next file is one byte longer and is refused
  // with its size in the message.
  const std::string largest = dir.Write("largest", std::string(16384, 'k'));
  const std::string tooLarge = dir.Write("toolarge", std::string(16385, 'k'));
  const std::string fifo = dir.path() + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, so a check made after a
  // plain open would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir.path() + "/missing";
  struct Case {
    std::string file, secret, err;
  } cases[] = {
      {six, "abcdef", ""},
      {trimmed, " a b ", ""},
      {empty, "", ""},
      {largest, std::string(16384, 'k'), ""},
      {tooLarge, "", "Failed to load Ingest-Secret from Ingest-Secret-File \"" + tooLarge + "\" \"" + tooLarge +
                         "\" is too large 16385"},
      // A FIFO is refused at once instead of waiting for a writer.
      {fifo, "", "Failed to load Ingest-Secret from Ingest-Secret-File \"" + fifo + "\" \"" + fifo +
                     "\" is not a regular file"},
      {dir.path(), "", "Failed to load Ingest-Secret from Ingest-Secret-File \"" + dir.path() + "\" \"" +
                           dir.path() + "\" is not a regular file"},
      {missing, "", "Failed to load Ingest-Secret from Ingest-Secret-File \"" + missing + "\" open " + missing +
                        ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Env env;
    IngestConfig g;
    g.Ingest_Secret_File = c.file;
    g.Cleartext_Backend_Target = {"a"};
    platform::Error err = g.Verify();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(g.Secret(), c.secret);
    } else {
      EXPECT_EQ(err.Message(), c.err);
      // A refused file leaves the secret empty; no partial content gets into the record.
      EXPECT_EQ(g.Secret(), "");
    }
  }
  // A secret given in the file or the environment wins over the file.
  Env env;
  // The file named below does not exist and would make Verify fail if it were opened. Success
  // therefore shows that a secret from the environment keeps the file from being read at all.
  env.Set("TARNISOL_INGEST_SECRET", "from-env");
  IngestConfig g;
  g.Ingest_Secret_File = missing;
  g.Cleartext_Backend_Target = {"a"};
  EXPECT_FALSE(g.Verify());
  EXPECT_EQ(g.Secret(), "from-env");
}

TEST(IngestConfig, LogDirectory) {
  Env env;
  TempDir dir;
  // The umask belongs to the whole process and limits the modes of new directories. Fixing it
  // makes the modes checked below independent of the caller: 0700 with 022 masked out is still
  // 0700. The old value is put back at the end.
  const mode_t old = ::umask(022);
  IngestConfig g;
  g.Ingest_Secret = "s";
  g.Cleartext_Backend_Target = {"a"};
  // Three levels are missing, so the parents have to be made as well as the last directory.
  g.Log_File = dir.path() + "/a/b/c/ingest.log";
  EXPECT_FALSE(g.Verify());
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask also covers the set-id and sticky bits, and it is applied to each level, so the
    // parents must be as closed as the last directory.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
  }
  EXPECT_FALSE(fs::exists(g.Log_File)) << "the log file itself is not made";

  // The copy comes from a record that has passed Verify, so the new log path is the only thing
  // that can fail.
  IngestConfig notDir = g;
  // Here the parent of the log file exists but is a plain file. Looking it up succeeds, and it is
  // the kind of the entry that is refused.
  notDir.Log_File = dir.Write("plain", "x") + "/ingest.log";
  EXPECT_EQ(notDir.Verify().Message(), "Log Location is not a directory");

  // A parent that is a file cannot hold the missing directory.
  IngestConfig blocked = g;
  // One level deeper the lookup itself fails, with "not a directory" instead of "no such file".
  // That is not the case of a missing directory, so nothing is made and the lookup error is
  // returned.
  blocked.Log_File = dir.path() + "/plain/deeper/ingest.log";
  EXPECT_EQ(blocked.Verify().Message(), "stat " + dir.path() + "/plain/deeper: not a directory");

  // The directory step can be replaced.
  IngestConfig seam = g;
  seam.Log_File = "/nowhere/x.log";
  std::string seen;
  // LogDirFunc is a plain function pointer, and a lambda with captures does not convert to one.
  // The static pointer carries the result out instead.
  static std::string* seenPtr;
  seenPtr = &seen;
  EXPECT_FALSE(seam.verify([](const std::string& d) {
    *seenPtr = d;
    // An empty Error means success, so Verify goes on as if the directory existed.
    return platform::Error();
  }));
  // The step receives the directory without the file name.
  EXPECT_EQ(seen, "/nowhere");
  ::umask(old);
}

TEST(IngestConfig, MkdirAll) {
  TempDir dir;
  // A doubled slash and a trailing slash add no empty path components.
  EXPECT_FALSE(mkdirAll(dir.path() + "/x//y/", 0700));
  EXPECT_TRUE(fs::is_directory(dir.path() + "/x/y"));
  EXPECT_FALSE(mkdirAll(dir.path() + "/x/y", 0700)) << "an existing directory is fine";
  const std::string file = dir.Write("f", "");
  EXPECT_EQ(mkdirAll(file, 0700).Message(), "mkdir " + file + ": not a directory");
  // The message names the ancestor that is in the way, not the full path that was asked for.
  EXPECT_EQ(mkdirAll(file + "/sub", 0700).Message(), "mkdir " + file + ": not a directory");
}

TEST(IngestConfig, Targets) {
  IngestConfig g;
  auto none = g.Targets();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrNoConnections);

  g.Cleartext_Backend_Target = {"10.0.0.1", "idx:5000"};
  // The bare IPv6 address gets brackets before its port is added, giving [::1]:4024. The second
  // text is neither a bare address nor a host with a single port, and it passes through unchanged.
  g.Encrypted_Backend_Target = {"::1", "h:1:2"};
  g.Pipe_Backend_Target = {"/run/x.sock"};
  auto t = g.Targets();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (std::vector<std::string>{"tcp://10.0.0.1:4023", "tcp://idx:5000", "tls://[::1]:4024", "tls://h:1:2",
                                          "pipe:///run/x.sock"}));
}

TEST(IngestConfig, Accessors) {
  // The units are powers of 1024: 128kbit is 128 * 1024 = 131072, exactly the lowest rate
  // accepted, and 127kbit is 130048. A number without a unit is taken as bits. The text "0" is a
  // rate and is refused, while an empty text means that no limit is set.
  struct RateCase {
    std::string text;
    int64_t value;
    std::string err;
  } rates[] = {
      {"", 0, ""},
      {"1mbit", 1048576, ""},
      {"128kbit", 131072, ""},
      {"127kbit", 130048, "Ingest cannot be limited below 1mbit"},
      {"0", 0, "Ingest cannot be limited below 1mbit"},
      {"-2Gbit", -2147483648LL, "Ingest cannot be limited below 1mbit"},
      {"fast", 0, "strconv.ParseInt: parsing \"fast\": invalid syntax"},
      {"9223372036854775807", 9223372036854775807LL, ""},
  };
  for (const auto& c : rates) {
    IngestConfig g;
    g.Rate_Limit = c.text;
    auto r = g.RateLimit();
    // The value is compared for failing rows too, because a rate below the minimum is returned
    // along with its error.
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err) << c.text;
  }

  // Both accessors get the same text, which shows where they part: for "-5s" the time-out falls
  // back to 0 while the sample interval stays negative. Neither reports the unparsable "soon";
  // both return 0.
  struct DurationCase {
    std::string text;
    platform::Duration timeout, stats;
  } durations[] = {
      {"", platform::Duration(0), platform::Duration(0)},
      {"1m30s", platform::Second * 90, platform::Second * 90},
      {"-5s", platform::Duration(0), platform::Second * -5},
      {"0", platform::Duration(0), platform::Duration(0)},
      {"soon", platform::Duration(0), platform::Duration(0)},
  };
  for (const auto& c : durations) {
    IngestConfig g;
    g.Connection_Timeout = c.text;
    g.Stats_Sample_Interval = c.text;
    EXPECT_EQ(g.Timeout(), c.timeout) << c.text;
    EXPECT_EQ(g.StatsSampleInterval(), c.stats) << c.text;
  }

  const std::array<uint8_t, 16> want = {0xf4, 0x7a, 0xc1, 0x0b, 0x58, 0xcc, 0x43, 0x72,
                                        0xa5, 0x67, 0x0e, 0x02, 0xb2, 0xc3, 0xd4, 0x79};
  const std::array<uint8_t, 16> kZero{};
  // Upper case, a urn:uuid: prefix and missing dashes are accepted and give the same bytes. The
  // all-zero identity is well formed, yet it counts as not set.
  struct UUIDCase {
    std::string text;
    bool ok;
  } ids[] = {
      {"", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"nonsense", false},
      {"F47AC10B-58CC-4372-A567-0E02B2C3D479", true},
      {"urn:uuid:f47ac10b-58cc-4372-a567-0e02b2c3d479", true},
      {"f47ac10b58cc4372a5670e02b2c3d479", true},
  };
  for (const auto& c : ids) {
    IngestConfig g;
    g.Ingester_UUID = c.text;
    auto [id, ok] = g.IngesterUUID();
    EXPECT_EQ(ok, c.ok) << c.text;
    // When the flag is false the identity is all zero, also for text that could not be parsed.
    EXPECT_EQ(id.bytes(), c.ok ? want : kZero) << c.text;
  }
}

TEST(IngestConfig, GlobalTimestampWindow) {
  // A sign makes no difference to the result: "-48h" gives a window of 48 hours.
  struct Case {
    std::string past, future;
    platform::Duration wantPast, wantFuture;
    std::string err;
  } cases[] = {
      {"", "", platform::Duration(0), platform::Duration(0), ""},
      {"-48h", "5m", platform::Hour * 48, platform::Minute * 5, ""},
      // The most negative duration has no positive twin: the largest one.
      {"-2562047h47m16.854775808s", "", platform::MaxDuration, platform::Duration(0), ""},
      {"bad", "5m", platform::Duration(0), platform::Duration(0), "time: invalid duration \"bad\""},
      {"-1h", "bad", platform::Hour, platform::Duration(0), "time: invalid duration \"bad\""},
  };
  for (const auto& c : cases) {
    IngestConfig g;
    g.Timestamp_Max_Past_Delta = c.past;
    g.Timestamp_Max_Future_Delta = c.future;
    // The past delta is parsed first. If it is bad, the future delta stays 0 although "5m" is
    // fine; if only the future delta is bad, the hour parsed for the past is still returned.
    auto [w, err] = g.GlobalTimestampWindow();
    EXPECT_EQ(w.MaxPastDelta, c.wantPast) << c.past;
    EXPECT_EQ(w.MaxFutureDelta, c.wantFuture) << c.future;
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.past << " " << c.future;
  }
}

TEST(IngestConfig, GetLogger) {
  TempDir dir;
  IngestConfig g;
  // Verify has not run on this record, so GetLogger must refuse an unknown level by itself, with
  // the log package's error rather than Verify's.
  g.Log_Level = "loud";
  auto [none, err] = g.GetLogger();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err, log::ErrInvalidLevel);

  g.Log_Level = "warn";
  // With neither a file nor a UDP target the caller still gets a usable logger with the configured
  // level, not a null pointer.
  auto [discard, err2] = g.GetLogger();
  ASSERT_NE(discard, nullptr);
  EXPECT_FALSE(err2);
  EXPECT_EQ(discard->GetLevel(), log::WARN);

  // The file as given: no ".log" added, appended to.
  g.Log_File = dir.Write("plain", "before\n");
  auto [file, err3] = g.GetLogger();
  ASSERT_NE(file, nullptr) << err3.Message();
  // A line below the level is dropped without an error; the search further down confirms that it
  // never reached the file.
  EXPECT_FALSE(file->Info("below the level"));
  EXPECT_FALSE(file->Error("written"));
  // The logger is closed before the file is read back, so that nothing is still on its way.
  file->Close();
  const std::string text = ReadFile(g.Log_File);
  // rfind with position 0 matches at the start only, which makes this a prefix test.
  EXPECT_EQ(text.rfind("before\n", 0), 0u);
  EXPECT_NE(text.find("written"), std::string::npos);
  EXPECT_EQ(text.find("below the level"), std::string::npos);

  // GetLogger makes no directories; that step belongs to Verify.
  g.Log_File = dir.path() + "/missing/x.log";
  auto [bad, err4] = g.GetLogger();
  EXPECT_EQ(bad, nullptr);
  EXPECT_NE(err4.Message().find("no such file or directory"), std::string::npos) << err4.Message();

  // Log_File still names the missing directory, so an error about the port shows that the UDP
  // target is looked at first. Verify would refuse the pair, but GetLogger does not check for it.
  g.Log_UDP_Target = "127.0.0.1:nosuchservice";
  auto [udp, err5] = g.GetLogger();
  EXPECT_EQ(udp, nullptr);
  EXPECT_EQ(err5.Message(), "lookup udp/nosuchservice: unknown port");
}

// AddLocalLogging, in a child process each where it ends the process.
TEST(IngestConfigDeathTest, AddLocalLoggingFailuresExit255) {
  // In this style the child starts the test program anew and runs this test from its beginning,
  // instead of continuing a bare fork, which is the sounder choice when threads may exist. The
  // child therefore makes a TempDir of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // EXPECT_EXIT matches its pattern against the child's standard error, so the FATAL line has to
  // go there. If the stream cannot be opened the logger is null, AddLocalLogging does nothing, and
  // the expected exit does not happen.
  auto stderrLogger = [] {
    auto lg = log::NewFile("/dev/stderr");
    return lg ? *lg : nullptr;
  };
  {
    IngestConfig g;
    g.Log_Level = "loud";
    EXPECT_EXIT(g.AddLocalLogging(stderrLogger()), ::testing::ExitedWithCode(255),
                "loglevel=\"loud\" error=\"Log level is invalid\"\\] invalid Log Level");
  }
  {
    IngestConfig g;
    g.Log_UDP_Target = "127.0.0.1:nosuchservice";
    EXPECT_EXIT(g.AddLocalLogging(stderrLogger()), ::testing::ExitedWithCode(255),
                "target=\"127.0.0.1:nosuchservice\" error=\"lookup udp/nosuchservice: unknown port\"\\] failed to open UDP writer");
  }
  {
    IngestConfig g;
    // The name has no extension and its directory is missing. The pattern below expects
    // "ingest.log", so the suffix is added before the file is opened. The directory part of the
    // pattern is left open.
    g.Log_File = dir.path() + "/missing/ingest";
    EXPECT_EXIT(g.AddLocalLogging(stderrLogger()), ::testing::ExitedWithCode(255),
                "path=\"[^\"]*/missing/ingest.log\" error=\"open [^\"]*: no such file or directory\"\\] failed to open log file");
  }
  {
    // A closed logger takes no writer.
    IngestConfig g;
    g.Log_File = dir.path() + "/ingest.log";
    // Here the file can be opened, and it is adding the writer that fails. The logger has no
    // output to carry a message, so the pattern is empty and the exit status alone is checked.
    EXPECT_EXIT(
        {
          auto lg = log::NewDiscardLogger();
          lg->Close();
          g.AddLocalLogging(lg);
        },
        ::testing::ExitedWithCode(255), "");
  }
}

TEST(IngestConfig, AddLocalLoggingFiles) {
  TempDir dir;
  IngestConfig none;
  none.AddLocalLogging(nullptr);  // nothing happens

  // Only the last path component counts when an extension is looked for: the dot in "v1.d" does
  // not keep ".log" from being added.
  struct Case {
    std::string file, opened;
  } cases[] = {
      {dir.path() + "/ingest", dir.path() + "/ingest.log"},
      {dir.path() + "/ingest.txt", dir.path() + "/ingest.txt"},
      {dir.path() + "/v1.d/ingest", dir.path() + "/v1.d/ingest.log"},
  };
  // The directory has to exist beforehand, because AddLocalLogging does not make it.
  fs::create_directory(dir.path() + "/v1.d");
  for (const auto& c : cases) {
    IngestConfig g;
    g.Log_Level = "info";
    g.Log_File = c.file;
    auto lg = log::NewDiscardLogger();
    // Starting from a different level shows that Log_Level is applied to a logger that already
    // exists; at ERROR the Info line below would be dropped.
    lg->SetLevel(log::ERROR);
    g.AddLocalLogging(lg);
    // The name actually opened is written back to the record, which is why AddLocalLogging is not
    // a const method.
    EXPECT_EQ(g.Log_File, c.opened);
    EXPECT_EQ(lg->GetLevel(), log::INFO);
    EXPECT_FALSE(lg->Info("to the local file"));
    lg->Close();
    EXPECT_NE(ReadFile(c.opened).find("to the local file"), std::string::npos) << c.opened;
    struct stat st {};
    ASSERT_EQ(::stat(c.opened.c_str(), &st), 0);
    // The umask can take bits away from 0640 but cannot add any, so the test asks for no bits
    // outside 0640 rather than for an exact mode.
    EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);
  }

  // "/dev/null" adds no output: only the discarding writer stays.
  IngestConfig devnull;
  devnull.Log_File = "/dev/null";
  auto lg = log::NewDiscardLogger();
  devnull.AddLocalLogging(lg);
  // The device is recognised before a suffix is added, so the name stays as it was. The level is
  // empty here, and unlike an unknown one that does not end the process.
  EXPECT_EQ(devnull.Log_File, "/dev/null");
  EXPECT_FALSE(fs::exists("/dev/null.log"));
}

// The fixtures of the rewrite: [global] with the key indented and
// commented, without the key, without [global], as the last line, and
// spelt [Global].
TEST(IngestConfig, RewriteIngesterUUID) {
  // The identity is parsed from upper case while the expected line is in lower case: what gets
  // written is the canonical form, not the text that was given.
  const auto id = *platform::UUID::Parse("F47AC10B-58CC-4372-A567-0E02B2C3D479");
  const std::string q = "\"f47ac10b-58cc-4372-a567-0e02b2c3d479\"";
  // A row has either the complete new text or an error. Comparing the whole text also proves that
  // the lines around the identity, including other sections, are untouched. The two rows that end
  // in the header differ by one newline: after "[global]\n" there is a place to insert a line,
  // after "[global]" there is none.
  struct Case {
    std::string name, in, out;
    platform::Error err;
  } cases[] = {
      {"indented with comment", "[global]\n  ingester-uuid = old # keep\nLabel=x\n",
       "[global]\n  Ingester-UUID=" + q + " # keep\nLabel=x\n", {}},
      {"no comment keeps the blank", "[global]\nIngester-UUID=\"old\"\n", "[global]\nIngester-UUID=" + q + " \n", {}},
      {"semicolon comment dropped", "[global]\nIngester-UUID=old ; note\n", "[global]\nIngester-UUID=" + q + " \n",
       {}},
      {"longer key taken", "[global]\nIngester-UUIDs = x\n", "[global]\nIngester-UUID=" + q + " \n", {}},
      {"key absent", "# head\n[global]\nLabel = x\n", "# head\n[global]\nIngester-UUID=" + q + "\nLabel = x\n", {}},
      {"key in another section", "[global]\nLabel=x\n[other]\nIngester-UUID=y\n",
       "[global]\nIngester-UUID=" + q + "\nLabel=x\n[other]\nIngester-UUID=y\n", {}},
      {"Global spelling", "  [Global]\r\nx=1\r\n", "  [Global]\r\nIngester-UUID=" + q + "\nx=1\r\n", {}},
      {"header before final newline", "[global]\n", "[global]\nIngester-UUID=" + q + "\n", {}},
      {"no global", "[other]\nx=1\n", "", ErrGlobalSectionNotFound},
      {"empty text", "", "", ErrGlobalSectionNotFound},
      {"header as the last line", "x=1\n[global]", "", ErrInvalidLineLocation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rewriteIngesterUUID(c.in, id);
    if (c.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.err);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(IngestConfig, SetIngesterUUID) {
  TempDir dir;
  const auto id = platform::UUID::New();
  IngestConfig g;
  // The identity is checked before the path is used, so the path given here does not matter.
  EXPECT_EQ(g.SetIngesterUUID(platform::UUID(), "/x").Message(), "UUID is empty");
  EXPECT_EQ(g.SetIngesterUUID(id, "").Message(), "not loaded from file");
  EXPECT_EQ(g.SetIngesterUUID(id, dir.path() + "/missing").Message(),
            "open " + dir.path() + "/missing: no such file or directory");

  const std::string noGlobal = dir.Write("noglobal.conf", "[other]\nx=1\n");
  // The rewrite fails before anything is stored, so both the record and the file keep what they
  // had.
  EXPECT_EQ(g.SetIngesterUUID(id, noGlobal), ErrGlobalSectionNotFound);
  EXPECT_EQ(g.Ingester_UUID, "");
  EXPECT_EQ(ReadFile(noGlobal), "[other]\nx=1\n");

  // A file no configuration could be is refused before it is read.
  const std::string big = dir.Write("big.conf", "[global]\n" + std::string(kMaxConfigSize, '#'));
  EXPECT_EQ(g.SetIngesterUUID(id, big), ErrConfigFileTooLarge);

  const std::string path = dir.Write("ok.conf", "[global]\nLabel = x\n");
  ::chmod(path.c_str(), 0644);
  // The file was set to 0644 just above, so the 0600 found below comes from the replacement and
  // not from the old file.
  ASSERT_FALSE(g.SetIngesterUUID(id, path));
  EXPECT_EQ(g.Ingester_UUID, id.String());
  EXPECT_EQ(ReadFile(path), "[global]\nIngester-UUID=\"" + id.String() + "\"\nLabel = x\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Loads back with the new identity; a second call replaces the line.
  cfgType back;
  // Reading the file back through the normal loader proves that the written line is valid
  // configuration and not merely the expected text.
  ASSERT_FALSE(LoadConfigFile(&back, path));
  EXPECT_EQ(back.Global.IngesterUUID(), std::make_pair(id, true));
  const auto id2 = platform::UUID::New();
  ASSERT_FALSE(g.SetIngesterUUID(id2, path));
  // A replaced line ends in a blank before the newline, where a comment would follow; the line
  // inserted by the first call has none.
  EXPECT_EQ(ReadFile(path), "[global]\nIngester-UUID=\"" + id2.String() + "\" \nLabel = x\n");
  // The three entries are the configuration files written above. A fourth would be a temporary
  // left behind by one of the replacements.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// With the directory read-only (for a user without the power to ignore
// that) the replacement fails, the file stays and no temporary is left.
TEST(IngestConfig, SetIngesterUUIDReadOnlyDirectory) {
  TempDir dir;
  const std::string sub = dir.path() + "/ro";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const std::string path = sub + "/ingest.conf";
  // The stream is a temporary and closes at the end of this statement, so the content is on file
  // before the modes change. The file must also exist before its directory becomes read-only. The
  // outer directory is opened to others so that the child's user can reach it.
  std::ofstream(path) << "[global]\nLabel = x\n";
  ::chmod(path.c_str(), 0644);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(sub.c_str(), 0555);
  const auto id = platform::UUID::New();
  // The child's memory is separate after the fork, so the pipe is how the error text and the
  // record's identity get back to the parent.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // Giving up the user identity affects the whole process and cannot be undone, so a child does
  // it. The parent keeps its rights for the checks and the clean-up.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // The group has to change first, since after setuid the process may no longer change it.
    // Status 3 sets a failed switch apart from the 0 and 1 that report the call's own outcome.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    IngestConfig g;
    platform::Error err = g.SetIngesterUUID(id, path);
    std::string msg = err.Message() + "\n" + g.Ingester_UUID;
    (void)!::write(pipefd[1], msg.data(), msg.size());
    // _exit runs no destructors or exit handlers, so the child does not remove the directory that
    // the parent still needs.
    _exit(err ? 1 : 0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  // read returns 0 only once every write end is closed. That is why the parent closes its own copy
  // first; otherwise this loop would wait for ever.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 1) << got;
  // The replacement goes through a temporary in the same directory, and creating it is the step
  // that fails. Its name starts with a dot and the target's name; the rest varies and is not
  // compared.
  EXPECT_EQ(got.rfind("open " + sub + "/.ingest.conf.tmp-", 0), 0u) << got;
  // The identity is stored once the new text is made and before the file is replaced, so it is
  // present in spite of the failure.
  EXPECT_NE(got.find(": permission denied\n" + id.String()), std::string::npos)
      << "the record keeps the new identity: " << got;
  EXPECT_EQ(ReadFile(path), "[global]\nLabel = x\n");
  // Just the configuration file itself remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator()), 1);
}

TEST(IngestConfig, JSONForm) {
  // Even an untouched record writes four members, because leaving them out when empty is not
  // permitted for these.
  IngestConfig empty;
  EXPECT_EQ(empty.MarshalJSON(),
            "{\"Disable_Self_Ingest\":false,\"Disable_Multithreading\":false,\"Timestamp_Max_Past_Delta\":\"\","
            "\"Timestamp_Max_Future_Delta\":\"\"}");

  IngestConfig g;
  g.Enable_Compression = true;
  g.Ingester_Name = "a<b>&c\u2028";
  g.Ingest_Secret = "never";
  g.Ingest_Secret_File = "/never";
  g.Verify_Remote_Certificates = true;
  g.Cleartext_Backend_Target = {"x", "y:1"};
  g.Cache_Depth = -3;
  g.Label = std::string("\xff\t\"q\"", 4);
  g.Max_Entry_Size = 1073741823;
  // The secret, its file and the certificate switch are all set above and must still be missing
  // here. Comparing the text as a whole also fixes the order of the members.
  EXPECT_EQ(g.MarshalJSON(),
            "{\"Enable_Compression\":true,\"Ingester_Name\":\"a\\u003cb\\u003e\\u0026c\\u2028\","
            "\"Cleartext_Backend_Target\":[\"x\",\"y:1\"],\"Disable_Self_Ingest\":false,\"Cache_Depth\":-3,"
            "\"Label\":\"\\ufffd\\t\\\"q\",\"Disable_Multithreading\":false,\"Timestamp_Max_Past_Delta\":\"\","
            "\"Timestamp_Max_Future_Delta\":\"\",\"Max_Entry_Size\":1073741823}");
}

}  // namespace
}  // namespace tarnisol::config
