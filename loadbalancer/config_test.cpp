/*
 * Sends configuration texts through GetConfig and checks the record or the error text that comes
 * back, with a real temporary directory, a generated key pair and the process environment. A table
 * covers the fallbacks, default ports, refusals and accessors; separate tests look at what loading
 * does to the file system and at the limits of the duration conversion. TARNISOL_ variables are
 * cleared around each fixture test and before each table row, because a leftover one would change
 * the result. The rows share one directory and one configuration path, so they have to run one
 * after another.
 */
#include "loadbalancer/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tarnisol::loadbalancer {
namespace {

namespace fs = std::filesystem;

void clearTarnisolEnv() {
  // The names are collected first and removed afterwards, because unsetenv may shift the entries
  // of the array that the loop is walking.
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    // An entry reads "NAME=value", so the text before the first equals sign is the name. The
    // prefix also catches the _FILE variants.
    if (kv.starts_with("TARNISOL_")) names.emplace_back(kv.substr(0, kv.find('=')));
  }
  for (const auto& n : names) ::unsetenv(n.c_str());
}

std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // expanded again. `from` must not be empty: it would match at each position and the loop would
  // not end.
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// Gives the tests a shared scratch directory holding cert.pem and key.pem, and an environment
// without TARNISOL_ variables. Files made by one test remain for the next, so tests that expect a
// missing directory each use a path of their own.
class ConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process number keeps two test programs running at the same time out of each other's
    // directory.
    dir_ = new std::string(fs::temp_directory_path() / ("lbcfg-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    // The -nodes switch leaves the key without a passphrase, so it can be loaded without a prompt.
    // Doing this once per suite means that only one key is generated.
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + *dir_ +
                      "/key.pem -out " + *dir_ + "/cert.pem >/dev/null 2>&1";
    // The command's output is discarded, so its exit status is the only sign of trouble, for
    // example when openssl is not installed.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    // The directory goes first, since its path is read from the string that is deleted next.
    fs::remove_all(*dir_);
    delete dir_;
  }
  // Drops what the calling shell may have set; TearDown then drops what the test itself has set,
  // so that nothing reaches the tests that follow.
  void SetUp() override { clearTarnisolEnv(); }
  void TearDown() override { clearTarnisolEnv(); }

  // Writes the text (with ${DIR} standing for the test directory) and loads it.
  platform::Result<std::shared_ptr<cfgType>> load(const std::string& text) {
    std::string path = *dir_ + "/lb.conf";
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before GetConfig opens the path. Each call overwrites the file of the one before.
    std::ofstream(path) << replaceAll(text, "${DIR}", *dir_);
    return GetConfig(path);
  }
  // Allocated in SetUpTestSuite and deleted in TearDownTestSuite, so it may be used only while the
  // suite runs.
  static std::string* dir_;
};
std::string* ConfigTest::dir_ = nullptr;

// Settings most cases share: no TLS files needed, logs into the test
// directory, static backends only.
const char* kPlain =
    "[Global]\n"
    "Insecure-Disable-HTTPS=true\n"
    "Log-Dir=${DIR}/logs\n"
    "Disable-Datastore=true\n"
    "[Overrides \"a\"]\n"
    "Webserver=web1\n";

// One row of the table. ${DIR} is expanded in the text, in the values of env and in err. An err
// that ends in a blank is compared as a prefix, for messages whose tail comes from the code that
// parses or reads the value; any other must match in full. check is skipped when err is set, and
// may be null when it is enough that the text loads.
struct Case {
  std::string name;
  std::string text;
  std::map<std::string, std::string> env;
  std::string err;  // expected failure text; empty: loads
  std::function<void(const cfgType&)> check;
};

TEST_F(ConfigTest, EdgeCases) {
  // For rows that leave HTTPS on: without both names, loading would stop at the certificate check
  // before reaching what the row is about.
  const std::string tls = "Certificate-File=${DIR}/cert.pem\nKey-File=${DIR}/key.pem\n";
  // Many rows append to kPlain. A second [Global] section adds to the first, so the keys that
  // kPlain sets still hold and a row names only what it changes.
  const std::vector<Case> cases = {
      {"https off in the file gives port 80",
       "[Global]\nInsecure-Disable-HTTPS=true\nLog-Dir=${DIR}/logs\nDisable-Datastore=true\n"
       "[Overrides \"a\"]\nWebserver=web1\n",
       {},
       "",
       [](const cfgType& c) { EXPECT_EQ(c.Global.Web_Port, 80); }},
      {"https off in the environment gives port 80",
       "[Global]\nLog-Dir=${DIR}/logs\nDisable-Datastore=true\n[Overrides \"a\"]\nWebserver=web1\n",
       {{"TARNISOL_INSECURE_DISABLE_HTTPS", "true"}},
       "",
       [](const cfgType& c) {
         // The fallback writes into the record, so later readers such as DisableHTTPS see the
         // environment's choice too.
         EXPECT_TRUE(c.Global.Insecure_Disable_HTTPS);
         // Shows the order of the fallbacks: a default port chosen before the switch was read
         // would be 443.
         EXPECT_EQ(c.Global.Web_Port, 80);
       }},
      {"https on gives port 443",
       "[Global]\n" + tls + "Log-Dir=${DIR}/logs\nDisable-Datastore=true\n[Overrides \"a\"]\nWebserver=web1\n",
       {},
       "",
       [](const cfgType& c) { EXPECT_EQ(c.Global.Web_Port, 443); }},
      {"port 80 with https and redirector",
       "[Global]\nWeb-Port=80\n" + tls + "Log-Dir=${DIR}/logs\nDisable-Datastore=true\n[Overrides \"a\"]\nWebserver=web1\n",
       {},
       "Web-Port cannot be 80 without disabling HTTPS and/or HTTP Redirector",
       nullptr},
      {"port 80 with https and the redirector off",
       "[Global]\nWeb-Port=80\nDisable-HTTP-Redirector=true\n" + tls +
           "Log-Dir=${DIR}/logs\nDisable-Datastore=true\n[Overrides \"a\"]\nWebserver=web1\n",
       {},
       "",
       [](const cfgType& c) { EXPECT_EQ(c.Global.Web_Port, 80); }},
      {"https on without certificate and key names",
       "[Global]\nLog-Dir=${DIR}/logs\nDisable-Datastore=true\n[Overrides \"a\"]\nWebserver=web1\n",
       {},
       "Certificate-File is empty: HTTPS needs Certificate-File and Key-File (or Insecure-Disable-HTTPS)",
       nullptr},
      {"https on with a certificate and no key",
       "[Global]\nCertificate-File=${DIR}/cert.pem\nLog-Dir=${DIR}/logs\nDisable-Datastore=true\n"
       "[Overrides \"a\"]\nWebserver=web1\n",
       {},
       "Key-File is empty: HTTPS needs Certificate-File and Key-File (or Insecure-Disable-HTTPS)",
       nullptr},
      {"https on with a key from the environment and no certificate",
       "[Global]\nLog-Dir=${DIR}/logs\nDisable-Datastore=true\n[Overrides \"a\"]\nWebserver=web1\n",
       {{"TARNISOL_KEY_FILE", "${DIR}/key.pem"}},
       "Certificate-File is empty: HTTPS needs Certificate-File and Key-File (or Insecure-Disable-HTTPS)",
       nullptr},
      {"empty datastore", kPlain, {}, "", [](const cfgType& c) { EXPECT_EQ(c.Global.Datastore, ":9405"); }},
      {"datastore without port",
       std::string(kPlain) + "[Global]\nDatastore=10.0.0.5\n",
       {},
       "",
       [](const cfgType& c) {
         // The completed address is stored in the record itself, not just computed on request.
         EXPECT_EQ(c.Global.Datastore, "10.0.0.5:9405");
         // The accessor appends the default port again and must leave an address that already has
         // one alone.
         EXPECT_EQ(c.DatastoreAddress(), "10.0.0.5:9405");
       }},
      {"datastore IPv6 without port",
       std::string(kPlain) + "[Global]\nDatastore=fe80::1\n",
       {},
       "",
       [](const cfgType& c) { EXPECT_EQ(c.Global.Datastore, "[fe80::1]:9405"); }},
      {"datastore from the environment",
       kPlain,
       {{"TARNISOL_DATASTORE", "ds.example:1234"}},
       "",
       [](const cfgType& c) { EXPECT_EQ(c.Global.Datastore, "ds.example:1234"); }},
      {"datastore with too many colons, datastore disabled",
       std::string(kPlain) + "[Global]\nDatastore=host:1:2\n",
       {},
       "address host:1:2: too many colons in address",
       nullptr},
      {"level with blanks and capitals",
       std::string(kPlain) + "[Global]\nLog-Level=\"  WARNING \"\n",
       {},
       "",
       [](const cfgType& c) { EXPECT_EQ(*c.Global.LogLevel(), 2); }},
      {"unknown level", std::string(kPlain) + "[Global]\nLog-Level=verbose\n", {}, "Unknown logging level verbose",
       nullptr},
      {"unknown level names the untrimmed text",
       std::string(kPlain) + "[Global]\nLog-Level=\" loud\"\n",
       {},
       "Unknown logging level  loud",
       nullptr},
      {"default level", kPlain, {}, "", [](const cfgType& c) { EXPECT_EQ(c.Global.Log_Level, "error"); }},
      {"level from the environment",
       kPlain,
       {{"TARNISOL_LOG_LEVEL", "info"}},
       "",
       [](const cfgType& c) { EXPECT_EQ(*c.Global.LogLevel(), 3); }},
      {"override without port",
       kPlain,
       {},
       "",
       [](const cfgType& c) { EXPECT_EQ(c.Overrides.at("a")->Webserver, "web1:443"); }},
      {"override without port and without https",
       std::string(kPlain) + "[Overrides \"b\"]\nWebserver=web2\nInsecure-Disable-HTTPS=true\n",
       {},
       "",
       [](const cfgType& c) {
         // kPlain turns HTTPS off for the front listener only. Override "a" does not set its own
         // switch and so keeps 443, while "b" sets it and gets 80.
         EXPECT_EQ(c.Overrides.at("a")->Webserver, "web1:443");
         EXPECT_EQ(c.Overrides.at("b")->Webserver, "web2:80");
       }},
      {"override IPv6 without port",
       std::string(kPlain) + "[Overrides \"v6\"]\nWebserver=fe80::2\n",
       {},
       "",
       [](const cfgType& c) { EXPECT_EQ(c.Overrides.at("v6")->Webserver, "[fe80::2]:443"); }},
      {"override without host",
       "[Global]\nInsecure-Disable-HTTPS=true\nLog-Dir=${DIR}/logs\nDisable-Datastore=true\n"
       "[Overrides \"a\"]\nWebserver=:8443\n",
       {},
       "Override \"a\" error: Invalid webserver specification, missing host\"",
       nullptr},
      {"override port 0",
       std::string(kPlain) + "[Overrides \"b\"]\nWebserver=web2:0\n",
       {},
       "Override \"b\" error: Invalid webserver port, 0 is not between 1 and 65535\"",
       nullptr},
      {"override port beyond 16 bits",
       std::string(kPlain) + "[Overrides \"b\"]\nWebserver=web2:99999\n",
       {},
       "Override \"b\" error: Invalid webserver port, 99999 is not between 1 and 65535\"",
       nullptr},
      {"override port one past the last",
       std::string(kPlain) + "[Overrides \"b\"]\nWebserver=[fe80::2]:65536\n",
       {},
       "Override \"b\" error: Invalid webserver port, 65536 is not between 1 and 65535\"",
       nullptr},
      {"override port negative",
       std::string(kPlain) + "[Overrides \"b\"]\nWebserver=web2:-1\n",
       {},
       "Override \"b\" error: Invalid webserver port, -1 is not between 1 and 65535\"",
       nullptr},
      {"override port with many digits",
       std::string(kPlain) + "[Overrides \"b\"]\nWebserver=web2:000000000000000000000000443\n",
       {},
       "",
       [](const cfgType& c) { EXPECT_EQ(c.Overrides.at("b")->Webserver, "web2:000000000000000000000000443"); }},
      {"override ports at both ends and a service name",
       std::string(kPlain) + "[Overrides \"b\"]\nWebserver=web2:1\n[Overrides \"c\"]\nWebserver=web3:65535\n"
           "[Overrides \"d\"]\nWebserver=web4:https\n",
       {},
       "",
       [](const cfgType& c) {
         // 1 and 65535 are the outermost ports accepted; the rows above show 0 and 65536 refused.
         EXPECT_EQ(c.Overrides.at("b")->Webserver, "web2:1");
         EXPECT_EQ(c.Overrides.at("c")->Webserver, "web3:65535");
         // The letters make checkPort return before its range test, so the name stays as written.
         EXPECT_EQ(c.Overrides.at("d")->Webserver, "web4:https");
       }},
      {"override that does not split",
       "[Global]\nInsecure-Disable-HTTPS=true\nLog-Dir=${DIR}/logs\nDisable-Datastore=true\n"
       "[Overrides \"a\"]\nWebserver=a:1:2\n",
       {},
       "Override \"a\" error: address a:1:2: too many colons in address\"",
       nullptr},
      {"datastore disabled without overrides",
       "[Global]\nInsecure-Disable-HTTPS=true\nLog-Dir=${DIR}/logs\nDisable-Datastore=true\n",
       {},
       "At least one Override must be specified if not using the datastore",
       nullptr},
      {"datastore on without overrides",
       "[Global]\nInsecure-Disable-HTTPS=true\nLog-Dir=${DIR}/logs\n",
       {},
       "",
       nullptr},
      {"zero values in the file count as unset",
       "[Global]\nInsecure-Disable-HTTPS=false\nWeb-Port=0\nBind-Addr=\"\"\nLog-Dir=${DIR}/logs\n"
       "Disable-Datastore=true\n[Overrides \"a\"]\nWebserver=web1\n",
       {{"TARNISOL_INSECURE_DISABLE_HTTPS", "true"}},
       "",
       [](const cfgType& c) {
         // The false in the file equals the member's initial value and cannot be told from a
         // missing key, so the environment's true is taken.
         EXPECT_TRUE(c.Global.Insecure_Disable_HTTPS);
         // Web-Port=0 counts as unset as well, and the default follows the switch that was just
         // read from the environment.
         EXPECT_EQ(c.Global.Web_Port, 80);
         // An empty Bind-Addr with no variable set ends at kDefaultBindAddr.
         EXPECT_EQ(c.Global.Bind_Addr, "0.0.0.0");
       }},
      {"the file wins over the environment",
       std::string(kPlain) + "[Global]\nWeb-Port=8080\nBind-Addr=127.0.0.1\n",
       {{"TARNISOL_WEB_PORT", "9090"}, {"TARNISOL_BIND_ADDR", "10.1.1.1"}},
       "",
       [](const cfgType& c) {
         EXPECT_EQ(c.Global.Web_Port, 8080);
         EXPECT_EQ(c.Global.Bind_Addr, "127.0.0.1");
         // Fixes the order of the pair, address first and port second, which callers rely on when
         // they unpack it.
         EXPECT_EQ(c.HttpServerConfig(), (std::pair<std::string, uint16_t>{"127.0.0.1", 8080}));
       }},
      {"port from the environment", kPlain, {{"TARNISOL_WEB_PORT", "8081"}}, "",
       [](const cfgType& c) { EXPECT_EQ(c.Global.Web_Port, 8081); }},
      {"unparsable port in the environment",
       kPlain,
       {{"TARNISOL_WEB_PORT", "abc"}},
       "environment variable TARNISOL_WEB_PORT has an invalid value \"abc\": ",
       nullptr},
      {"port beyond 16 bits in the environment",
       kPlain,
       {{"TARNISOL_WEB_PORT", "70000"}},
       "environment variable TARNISOL_WEB_PORT has an invalid value \"70000\": ",
       nullptr},
      {"unparsable boolean in the environment",
       kPlain,
       {{"TARNISOL_DISABLE_HTTP_REDIRECTOR", "maybe"}},
       "environment variable TARNISOL_DISABLE_HTTP_REDIRECTOR has an invalid value \"maybe\": ",
       nullptr},
      {"unreadable secret file",
       kPlain,
       {{"TARNISOL_CONTROL_SECRET_FILE", "/nonexistent/secret"}},
       "environment variable TARNISOL_CONTROL_SECRET_FILE names \"/nonexistent/secret\", which gives no valid value: ",
       nullptr},
      {"default control secret",
       kPlain,
       {},
       "",
       [](const cfgType& c) {
         // Neither the file nor the environment gives a secret in this row, so the value set by
         // the build has to arrive unchanged.
         EXPECT_EQ(c.Global.Control_Secret, TARNISOL_DEFAULT_CONTROL_SECRET);
         // Spells the text out instead of using the macro, so it holds only in a build that
         // defines the same default; the two have to change together.
         EXPECT_EQ(c.DatastoreSecret(), "BrightHarbours");
       }},
      {"control secret from a file named by the environment",
       kPlain,
       {{"TARNISOL_CONTROL_SECRET_FILE", "${DIR}/secret"}},
       "",
       [](const cfgType& c) { EXPECT_EQ(c.Global.Control_Secret, "s3cret"); }},
      {"client https settings",
       std::string(kPlain) + "[Global]\nInsecure-Skip-TLS-Verify=true\n",
       {},
       "",
       [](const cfgType& c) {
         // The first value says that client HTTPS is not disabled, which is what lets the second
         // pass the skip setting on.
         EXPECT_EQ(c.HTTPSClientConfig(), (std::pair<bool, bool>{false, true}));
         // This accessor returns the field as it stands, whereas HTTPSClientConfig reports false
         // for it once client HTTPS is off.
         EXPECT_TRUE(c.DisableTLSVerify());
       }},
      {"client https off drops skip-verify",
       std::string(kPlain) + "[Global]\nInsecure-Skip-TLS-Verify=true\nInsecure-Disable-Client-HTTPS=true\n",
       {},
       "",
       [](const cfgType& c) { EXPECT_EQ(c.HTTPSClientConfig(), (std::pair<bool, bool>{true, false})); }},
      {"datastore TLS settings",
       std::string(kPlain) + "[Global]\nDatastore-Insecure-Skip-TLS-Verify=true\n",
       {},
       "",
       [](const cfgType& c) { EXPECT_EQ(c.DatastoreTLSConfig(), (std::pair<bool, bool>{false, true})); }},
      {"datastore TLS off drops skip-verify",
       std::string(kPlain) + "[Global]\nDatastore-Insecure-Skip-TLS-Verify=true\nDatastore-Insecure-Disable-TLS=true\n",
       {},
       "",
       [](const cfgType& c) { EXPECT_EQ(c.DatastoreTLSConfig(), (std::pair<bool, bool>{true, false})); }},
      {"durations",
       std::string(kPlain) + "[Global]\nUpdate-Interval=5\nSession-Timeout=2\n",
       {},
       "",
       [](const cfgType& c) {
         // The two counts have different units: 5 is taken as seconds, while 2 is taken as minutes
         // and so makes 120 seconds.
         EXPECT_EQ(c.UpdateInterval(), platform::Second * 5);
         EXPECT_EQ(c.SessionTimeout(), platform::Minute * 2);
       }},
      {"durations have no environment fallback",
       kPlain,
       {{"TARNISOL_UPDATE_INTERVAL", "5"}, {"TARNISOL_SESSION_TIMEOUT", "5"}},
       "",
       [](const cfgType& c) {
         // Both variables are set in this row, but global::validate has no fallback for either
         // count, so they stay at 0.
         EXPECT_EQ(c.UpdateInterval(), platform::Duration{});
         EXPECT_EQ(c.SessionTimeout(), platform::Duration{});
       }},
      {"a huge interval saturates",
       std::string(kPlain) + "[Global]\nUpdate-Interval=18446744073709551615\nSession-Timeout=9223372036854775807\n",
       {},
       "",
       [](const cfgType& c) {
         // The counts are 2^64 - 1 and 2^63 - 1. Both fit the unsigned fields, so the file loads,
         // but either would wrap once multiplied by the nanoseconds of its unit.
         EXPECT_EQ(c.UpdateInterval(), platform::MaxDuration);
         EXPECT_EQ(c.SessionTimeout(), platform::MaxDuration);
       }},
      {"log path that is a file",
       "[Global]\nInsecure-Disable-HTTPS=true\nLog-Dir=${DIR}/cert.pem\nDisable-Datastore=true\n"
       "[Overrides \"a\"]\nWebserver=web1\n",
       {},
       "${DIR}/cert.pem is not a directory",
       nullptr},
  };
  {
    // The matching row expects the first line alone, without its line break; the second line is
    // there to show that the rest of the file is ignored.
    std::ofstream(*dir_ + "/secret") << "s3cret\nsecond line\n";
  }
  for (const auto& c : cases) {
    // The rows share the assertions below, so a failure needs the row's name to be traced back.
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so each row has to drop the variables of the row before
    // it.
    clearTarnisolEnv();
    // setenv copies its arguments, so the temporary string from replaceAll may end with the
    // statement.
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), replaceAll(v, "${DIR}", *dir_).c_str(), 1);
    auto r = load(c.text);
    if (!c.err.empty()) {
      // An ASSERT leaves the whole test, so one row that loads against expectation also stops the
      // rows after it. It has to be fatal, because r.error() is read next.
      ASSERT_FALSE(r.has_value());
      std::string want = replaceAll(c.err, "${DIR}", *dir_);
      // c.err is not empty in this branch, so there is a last character to look at. A port of
      // "abc", for example, is compared up to the blank after the colon, and what follows is only
      // printed on a failure.
      if (want.back() == ' ') {
        EXPECT_TRUE(r.error().Message().starts_with(want)) << r.error().Message();
      } else {
        EXPECT_EQ(r.error().Message(), want);
      }
      // r holds an error here and must not reach the lines below, which dereference it.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    if (c.check) c.check(**r);
    // Runs validate a second time over a record that is already filled in. Ports that were
    // appended and defaults that were set must be accepted again, and a Verify without an error
    // converts to false.
    EXPECT_FALSE((*r)->Verify()) << "a loaded configuration verifies";
  }
}

TEST_F(ConfigTest, LevelOffTouchesNoDirectoryAndDropsEverything) {
  // The directory in this text is missing and so is its parent, so any attempt to prepare it would
  // leave a trace on disk.
  auto r = load(
      "[Global]\nInsecure-Disable-HTTPS=true\nLog-Level=off\nLog-Dir=${DIR}/never/made\nDisable-Datastore=true\n"
      "[Overrides \"a\"]\nWebserver=web1\n");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Looks at the topmost missing part of the path, so a chain of directories that was only partly
  // made would be noticed too.
  EXPECT_FALSE(fs::exists(*dir_ + "/never"));
  auto [lg, err] = (*r)->GetLogger();
  ASSERT_FALSE(err);
  ASSERT_TRUE(lg);
  // This is the logger from the early return of GetLogger, which comes before any level is set on
  // a logger.
  EXPECT_EQ(lg->GetLogLevel(), logging::OFF);
  // Checked again because GetLogger is a second place that could have opened the directory.
  EXPECT_FALSE(fs::exists(*dir_ + "/never"));
}

TEST_F(ConfigTest, MissingLogDirIsCreatedForOwnerAndGroup) {
  // All three levels are missing at first, so mkdirAll has to climb to "/made" and create them
  // from there downwards.
  auto r = load(
      "[Global]\nInsecure-Disable-HTTPS=true\nLog-Dir=${DIR}/made/deep/logs\nDisable-Datastore=true\n"
      "[Overrides \"a\"]\nWebserver=web1\n");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  for (std::string d : {"/made", "/made/deep", "/made/deep/logs"}) {
    struct stat st;
    ASSERT_EQ(::stat((*dir_ + d).c_str(), &st), 0) << d;
    // mkdir removes the umask's bits from kLogDirMode, so the exact mode depends on who runs the
    // test. Under a umask of 022, 0770 becomes 0750, and 0750 & 07007 is 0. The test below
    // therefore only rules out bits for others and the special bits.
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Never more than the mode asks for; the search bit for the owner.
    EXPECT_EQ(st.st_mode & 07007, 0u) << d;
    EXPECT_NE(st.st_mode & S_IXUSR, 0u) << d;
  }
  auto [lg, err] = (*r)->GetLogger();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(lg);
  // The text sets no Log-Level, so this is kDefaultLogLevel, "error", which LogLevel turns into 1.
  EXPECT_EQ(lg->GetLogLevel(), logging::ERROR);
  (void)lg->Close();
}

TEST_F(ConfigTest, AccessLogWithLevelOffUsesTheDirectory) {
  // Level off alone would skip the directory; the access log is the only reason to use it here.
  auto r = load(
      "[Global]\nInsecure-Disable-HTTPS=true\nLog-Level=off\nEnable-Access-Log=true\nLog-Dir=${DIR}/access\n"
      "Disable-Datastore=true\n[Overrides \"a\"]\nWebserver=web1\n");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Checked before GetLogger is called, so it is loading that made the directory.
  EXPECT_TRUE(fs::is_directory(*dir_ + "/access"));
  auto [lg, err] = (*r)->GetLogger();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(lg);
  // Switching the access log on must not raise the level: the other records stay off.
  EXPECT_EQ(lg->GetLogLevel(), logging::OFF);
  (void)lg->Close();
}

TEST_F(ConfigTest, DefaultLogDirWhenEmpty) {
  // Works on a bare logconfig, so no fallback from global::validate fills in Log_Dir beforehand.
  logconfig lc;
  lc.Log_Level = "off";
  // Returns before the line that would put in kDefaultLogDir, so the test needs no access to that
  // path.
  EXPECT_FALSE(lc.validate());
  EXPECT_EQ(lc.Log_Dir, "");  // nothing checked at level off
  // Called directly, it returns before stat, which would fail on an empty path.
  EXPECT_FALSE(lc.checkLoggingDir()) << "an empty directory is valid";
}

TEST(ConfigDuration, Saturation) {
  EXPECT_EQ(secondsToDuration(0, platform::Second), platform::Duration{});
  EXPECT_EQ(secondsToDuration(30, platform::Second), platform::Second * 30);
  // The largest 64-bit signed value is 9223372036854775807 nanoseconds and so holds 9223372036
  // whole seconds. One second more no longer fits and saturates.
  EXPECT_EQ(secondsToDuration(9223372036ULL, platform::Second), platform::Second * 9223372036LL);
  EXPECT_EQ(secondsToDuration(9223372037ULL, platform::Second), platform::MaxDuration);
  // A minute is 60000000000 nanoseconds: 153722867 of them make 9223372020000000000, just below
  // the limit, while 153722868 would make 9223372080000000000, which is above it.
  EXPECT_EQ(secondsToDuration(153722867ULL, platform::Minute), platform::Minute * 153722867LL);
  EXPECT_EQ(secondsToDuration(153722868ULL, platform::Minute), platform::MaxDuration);
}

}  // namespace
}  // namespace tarnisol::loadbalancer
