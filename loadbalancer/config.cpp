/*
 * Turns a configuration file into a record that the load balancer can run on. GetConfig loads the
 * file and then validates from the top down: the global section takes its environment fallbacks
 * and default ports, then its listener, datastore and log settings are checked, and the overrides
 * follow. The checks write into the record as they go, so later ones see the filled values, and
 * the first failure ends the run. Verify sends a deep copy down the same path. The accessors read
 * the finished record and turn its counts into durations that saturate instead of wrapping.
 */
#include "loadbalancer/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "ingest/config/config.hpp"
#include "pkg/utils/utils.hpp"
#include "platform/text/fmt.hpp"
#include "platform/http/http.hpp"
#include "platform/net/net.hpp"
#include "platform/text/unicode.hpp"

#ifndef TARNISOL_DEFAULT_CONTROL_SECRET
#error "TARNISOL_DEFAULT_CONTROL_SECRET must be defined by the build"
#endif

namespace tarnisol::loadbalancer {

namespace {

using platform::Error;
using platform::Errorf;
using platform::NewError;

constexpr uint32_t kMaxPort = 65535;

// Changes only the ASCII letters A to Z and keeps other bytes, so the result does not depend on
// the process locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One environment fallback. A value that the option cannot take is refused
// with the variable's name, so that a typing error never leaves a listener
// on a port nobody asked for.
template <class T, class... D>
Error fallback(T* member, const char* name, const D&... def) {
  // A member at its zero value counts as unset, so a false, 0 or empty text written in the file
  // still gives way to the environment and then to `def`.
  Error err = config::LoadEnvVar(member, name, def...);
  if (!err) return {};
  if (const char* v = std::getenv(name)) {
    return Errorf("environment variable %s has an invalid value %q: %v", name, std::string(v), err);
  }
  // The variable itself is not set, so its _FILE twin, which names a file holding the value, may
  // be the cause. The message then quotes the path.
  std::string file = std::string(name) + "_FILE";
  if (const char* p = std::getenv(file.c_str())) {
    return Errorf("environment variable %s names %q, which gives no valid value: %v", file, std::string(p), err);
  }
  return err;
}

// Creates the directory and its missing parents with `mode`.
Error mkdirAll(const std::string& path, unsigned mode) {
  // stat follows symbolic links, so a link to a directory passes. Any stat failure leads on to
  // mkdir, whose own error is the one reported.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return platform::SysErr("mkdir", path, ENOTDIR);
  }
  // The parent first.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // Trailing slashes are left out, so the parent of "/a/b/" is "/a" and not "/a/b": end is 4, the
  // search starts at index 3 and finds the slash at 2. A slash at index 0 (the root) or none at
  // all (the working directory) ends the recursion.
  std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Error e = mkdirAll(path.substr(0, slash), mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved at once, because the stat below may overwrite errno.
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return platform::SysErr("mkdir", path, e);
  }
  return {};
}

// A port that is a number (signed, as a dial reads it) must be one a
// socket can have; a name (a service such as "https") is left to the
// lookup when dialing.
Error checkPort(std::string_view port) {
  // The sign is taken off only to see whether the rest is a number: "-1" leaves the digits "1" and
  // is refused for its sign, while "+80" passes.
  std::string_view digits = port;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
  uint32_t n = 0;
  // Stopping as soon as n exceeds kMaxPort keeps it from wrapping: it can reach at most 65535 * 10
  // + 9 = 655359. Leading zeros leave n at 0, so their number does not matter.
  for (char c : digits) {
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > kMaxPort) break;
  }
  if (!negative && n >= 1 && n <= kMaxPort) return {};
  return Errorf("Invalid webserver port, %s is not between 1 and %d", std::string(port), kMaxPort);
}

}  // namespace

const std::string& DefaultControlSecret() {
  // Built on the first call and kept until the program exits, so the returned reference stays
  // valid for callers.
  static const std::string s = TARNISOL_DEFAULT_CONTROL_SECRET;
  return s;
}

platform::Duration secondsToDuration(unsigned long long n, platform::Duration unit) {
  const auto per = static_cast<unsigned long long>(unit.Nanoseconds());
  if (per == 0) return platform::Duration{};
  // Dividing the limit tests for overflow before the product could wrap. With seconds, per is
  // 1000000000 and 9223372036 is the last count that fits; 9223372037 gives MaxDuration. The zero
  // test above keeps this division defined.
  if (n > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) / per) return platform::MaxDuration;
  return platform::Duration(static_cast<int64_t>(n * per));
}

// ---- logconfig ----

platform::Result<int> logconfig::LogLevel() const {
  // Only the comparison uses the trimmed, lower-case text; the error quotes Log_Level as written.
  // An empty level matches no name, which is why global::validate fills in the default before this
  // runs.
  std::string w = lower(platform::strings::TrimSpace(Log_Level));
  if (w == "off" || w == "none" || w == "disabled") return 0;
  if (w == "error") return 1;
  if (w == "warn" || w == "warning") return 2;
  if (w == "info" || w == "information") return 3;
  return platform::Fail(Errorf("Unknown logging level %s", Log_Level));
}

Error logconfig::checkLoggingDir() const {
  if (Log_Dir.empty()) return {};
  struct stat st;
  if (::stat(Log_Dir.c_str(), &st) != 0) {
    int e = errno;
    // Only a path that does not exist is created. Another stat failure, such as a parent that may
    // not be searched, is returned as it is.
    if (e == ENOENT) return mkdirAll(Log_Dir, kLogDirMode);
    return platform::SysErr("stat", Log_Dir, e);
  }
  if (S_ISDIR(st.st_mode)) return utils::DirIsWritable(Log_Dir);
  return Errorf("%s is not a directory", Log_Dir);
}

Error logconfig::validate() {
  auto lvl = LogLevel();
  if (!lvl) return lvl.error();
  // With the level off and no access log nothing gets written, so Log_Dir is neither filled in nor
  // checked and may name an unusable path.
  if (*lvl == 0 && !Enable_Access_Log) return {};
  if (Log_Dir.empty()) Log_Dir = std::string(kDefaultLogDir);
  return checkLoggingDir();
}

std::pair<std::shared_ptr<logging::Logger>, Error> logconfig::GetLogger() const {
  auto lvl = LogLevel();
  if (!lvl) return {nullptr, lvl.error()};
  // The same condition as in validate, so a directory that was left unchecked there is not opened
  // here either.
  if (*lvl == 0 && !Enable_Access_Log) return {logging::NilLogger(), {}};
  auto lg = logging::GetLogger(Log_Dir);
  if (!lg) return {nullptr, lg.error()};
  std::shared_ptr<logging::Logger> l = *lg;
  (void)l->SetMaxFiles(kLogMaxFiles);
  (void)l->SetHostname("");
  (void)l->SetAppname(kAppName);
  if (Error e = l->SetLogLevel(logging::LogLevelId(*lvl))) return {l, e};
  if (Enable_Access_Log) return {l, l->EnableAccessLog()};
  return {l, {}};
}

// ---- global ----

Error global::validate() {
  // The fallbacks, in this order: the default port depends on the first.
  if (Error e = fallback(&Insecure_Disable_HTTPS, "TARNISOL_INSECURE_DISABLE_HTTPS", false)) return e;
  if (Error e = fallback(&Insecure_Disable_Client_HTTPS, "TARNISOL_INSECURE_DISABLE_CLIENT_HTTPS", false)) return e;
  if (Error e = fallback(&Datastore, "TARNISOL_DATASTORE", std::string())) return e;
  if (Error e = fallback(&Control_Secret, "TARNISOL_CONTROL_SECRET", DefaultControlSecret())) return e;
  const uint16_t port = Insecure_Disable_HTTPS ? kDefaultHTTPPort : kDefaultHTTPSPort;
  if (Error e = fallback(&Web_Port, "TARNISOL_WEB_PORT", port)) return e;
  if (Error e = fallback(&Disable_HTTP_Redirector, "TARNISOL_DISABLE_HTTP_REDIRECTOR", false)) return e;
  if (Error e = fallback(&Insecure_Skip_TLS_Verify, "TARNISOL_INSECURE_SKIP_TLS_VERIFY", false)) return e;
  if (Error e = fallback(&Bind_Addr, "TARNISOL_BIND_ADDR", std::string(kDefaultBindAddr))) return e;
  if (Error e = fallback(&Datastore_Insecure_Disable_TLS, "TARNISOL_DATASTORE_INSECURE_DISABLE_TLS", false)) return e;
  if (Error e = fallback(&Datastore_Insecure_Skip_TLS_Verify, "TARNISOL_DATASTORE_INSECURE_SKIP_TLS_VERIFY", false))
    return e;
  if (Error e = fallback(&Log_Dir, "TARNISOL_LOG_DIR", std::string(kDefaultLogDir))) return e;
  if (Error e = fallback(&Log_Level, "TARNISOL_LOG_LEVEL", std::string(kDefaultLogLevel))) return e;
  if (Error e = fallback(&Enable_Access_Log, "TARNISOL_LOG_ENABLED_ACCESS_LOG", false)) return e;
  if (Error e = fallback(&Key_File, "TARNISOL_KEY_FILE", std::string())) return e;
  if (Error e = fallback(&Certificate_File, "TARNISOL_CERTIFICATE_FILE", std::string())) return e;

  // From here on the stored address carries a port: an empty Datastore becomes ":9405", and an
  // address that has a port keeps it.
  Datastore = config::AppendDefaultPort(Datastore, kDefaultDatastorePort);
  if (!Insecure_Disable_HTTPS) {
    // An empty name is said as such, not as a file that cannot be opened.
    auto empty = [](const char* key) {
      return Errorf("%s is empty: HTTPS needs Certificate-File and Key-File (or Insecure-Disable-HTTPS)", key);
    };
    if (Certificate_File.empty()) return empty("Certificate-File");
    if (Key_File.empty()) return empty("Key-File");
    // A pair that does not load fails the configuration here, before a listener is started with
    // it.
    if (Error e = platform::http::LoadX509KeyPair(Certificate_File, Key_File)) return e;
  }
  // Tested after the fallbacks, so a port 80 taken from the environment is caught like one from
  // the file.
  if (!Disable_HTTP_Redirector && !Insecure_Disable_HTTPS && Web_Port == 80) {
    return NewError("Web-Port cannot be 80 without disabling HTTPS and/or HTTP Redirector");
  }
  // Runs with Disable_Datastore set too, so a malformed address stops the load even when no
  // datastore is used.
  if (auto hp = platform::net::SplitHostPort(Datastore); !hp) return hp.error();
  // Coming last, the log part creates no directory for a record whose other global settings have
  // failed.
  return logconfig::validate();
}

// ---- override ----

Error override::validate() {
  // The port follows this override's own switch and not the global one: "web1" becomes "web1:443"
  // even when the front listener runs without HTTPS.
  Webserver = config::AppendDefaultPort(Webserver, Insecure_Disable_HTTPS ? kDefaultHTTPPort : kDefaultHTTPSPort);
  auto hp = platform::net::SplitHostPort(Webserver);
  if (!hp) return hp.error();
  // ":8443" splits without an error into an empty host and a port, so the host needs its own test.
  if (hp->first.empty()) return NewError("Invalid webserver specification, missing host");
  return checkPort(hp->second);
}

// ---- cfgType ----

Error cfgType::validate() {
  if (Error e = Global.validate()) return e;
  for (auto& [name, ov] : Overrides) {
    // Must come before the call below, which dereferences the pointer.
    if (!ov) return Errorf("Override \"%s\" is empty", name);
    if (Error e = ov->validate()) return Errorf("Override \"%s\" error: %v\"", name, e);
  }
  if (Global.Disable_Datastore && Overrides.empty()) {
    return NewError("At least one Override must be specified if not using the datastore");
  }
  return {};
}

Error cfgType::Verify() const {
  cfgType copy;
  copy.Global = Global;
  for (const auto& [name, ov] : Overrides) {
    // Copying the map alone would share the override objects, and validate would rewrite the
    // caller's Webserver values. A null entry stays null so that validate still reports it. The
    // file system is not copied: the log check can create a missing directory from here too.
    copy.Overrides[name] = ov ? std::make_shared<override>(*ov) : nullptr;
  }
  return copy.validate();
}

// Neither this count nor the session timeout has an environment fallback or a default, so a file
// that leaves one out gives a zero duration.
platform::Duration cfgType::UpdateInterval() const { return secondsToDuration(Global.Update_Interval, platform::Second); }

platform::Duration cfgType::SessionTimeout() const { return secondsToDuration(Global.Session_Timeout, platform::Minute); }

std::string cfgType::DatastoreAddress() const {
  // After validate the address already has its port and passes through unchanged; the call matters
  // for a record that was not validated.
  return config::AppendDefaultPort(Global.Datastore, kDefaultDatastorePort);
}

std::pair<bool, bool> cfgType::DatastoreTLSConfig() const {
  const bool off = Global.Datastore_Insecure_Disable_TLS;
  return {off, off ? false : Global.Datastore_Insecure_Skip_TLS_Verify};
}

std::pair<bool, bool> cfgType::HTTPSClientConfig() const {
  const bool off = Global.Insecure_Disable_Client_HTTPS;
  return {off, off ? false : Global.Insecure_Skip_TLS_Verify};
}

platform::Result<std::shared_ptr<cfgType>> GetConfig(const std::string& path) {
  auto c = std::make_shared<cfgType>();
  if (Error e = config::LoadConfigFile(c.get(), path)) return platform::Fail(e);
  // A failure here drops the record, so a caller gets either a fully validated configuration or an
  // error.
  if (Error e = c->validate()) return platform::Fail(e);
  return c;
}

}  // namespace tarnisol::loadbalancer
