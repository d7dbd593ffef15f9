// The load balancer's configuration record: section Global (with the log
// keys at its start) and the subsections Overrides "name", one per statically
// configured backend. GetConfig loads a file into it, fills what the file left
// unset from the environment and validates (and normalises) it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "gcfg/describe.hpp"
#include "pkg/logging/logging.hpp"
#include "platform/error.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::loadbalancer {

inline constexpr uint16_t kDefaultDatastorePort = 9405;
inline constexpr std::string_view kDefaultLogDir = "/opt/tarnisol/log/loadbalance";
inline constexpr std::string_view kDefaultLogLevel = "error";
inline constexpr std::string_view kDefaultBindAddr = "0.0.0.0";
inline constexpr uint16_t kDefaultHTTPPort = 80;
inline constexpr uint16_t kDefaultHTTPSPort = 443;
// Permission bits of a log directory that checkLoggingDir creates: the owner
// and its group may list, search and create files.
inline constexpr unsigned kLogDirMode = 0770;
// Files the service logger keeps per kind on rotation.
inline constexpr int kLogMaxFiles = 10;
inline constexpr std::string_view kAppName = "loadbalancer";

// The control secret used when neither the file nor the environment gives
// one; fixed when the program is built.
const std::string& DefaultControlSecret();

// Log levels of Log-Level: 0 nothing, 1 errors, 2 and warnings, 3 and
// informational records.
struct logconfig {
  std::string Log_Dir;
  std::string Log_Level;
  bool Enable_Access_Log = false;

  // The level of Log_Level (trimmed, any case); "Unknown logging level %s".
  platform::Result<int> LogLevel() const;
  // Creates a missing Log_Dir (with its parents) or checks that the existing
  // directory is writable.
  platform::Error checkLoggingDir() const;
  platform::Error validate();
  // The service logger for these settings. The error may come with a logger
  // (a failed level or access-log switch).
  std::pair<std::shared_ptr<logging::Logger>, platform::Error> GetLogger() const;
};
BOOST_DESCRIBE_STRUCT(logconfig, (), (Log_Dir, Log_Level, Enable_Access_Log))

struct global : logconfig {
  bool Disable_HTTP_Redirector = false;
  bool Insecure_Disable_HTTPS = false;
  uint16_t Web_Port = 0;
  std::string Bind_Addr;
  std::string Key_File;
  std::string Certificate_File;
  bool Insecure_Skip_TLS_Verify = false;
  bool Insecure_Disable_Client_HTTPS = false;
  unsigned long long Update_Interval = 0;  // seconds
  unsigned long long Session_Timeout = 0;  // minutes
  std::string Datastore;
  std::string Control_Secret;
  bool Disable_Datastore = false;
  bool Datastore_Insecure_Disable_TLS = false;
  bool Datastore_Insecure_Skip_TLS_Verify = false;
  bool Disable_Self_Ingest = false;

  // Applies the environment fallbacks, normalises Datastore and checks the
  // front listener's settings and the log part.
  platform::Error validate();
};
BOOST_DESCRIBE_STRUCT(global, (logconfig),
                      (Disable_HTTP_Redirector, Insecure_Disable_HTTPS, Web_Port, Bind_Addr, Key_File,
                       Certificate_File, Insecure_Skip_TLS_Verify, Insecure_Disable_Client_HTTPS, Update_Interval,
                       Session_Timeout, Datastore, Control_Secret, Disable_Datastore, Datastore_Insecure_Disable_TLS,
                       Datastore_Insecure_Skip_TLS_Verify, Disable_Self_Ingest))

// One statically configured backend.
struct override {
  std::string Webserver;
  bool Insecure_Disable_HTTPS = false;
  bool Insecure_Skip_TLS_Verify = false;

  // Adds the default port (80 without HTTPS, else 443) and checks the host.
  platform::Error validate();
};
BOOST_DESCRIBE_STRUCT(override, (), (Webserver, Insecure_Disable_HTTPS, Insecure_Skip_TLS_Verify))

struct cfgType {
  global Global;
  std::map<std::string, std::shared_ptr<override>> Overrides;

  platform::Error validate();
  // For the -validate switch: the checks of validate, run on a copy (the
  // record itself is only read).
  platform::Error Verify() const;

  platform::Duration UpdateInterval() const;
  platform::Duration SessionTimeout() const;
  std::pair<std::shared_ptr<logging::Logger>, platform::Error> GetLogger() const { return Global.GetLogger(); }
  std::string DatastoreAddress() const;
  const std::string& DatastoreSecret() const { return Global.Control_Secret; }
  bool DisableDatastore() const { return Global.Disable_Datastore; }
  bool DisableRedirector() const { return Global.Disable_HTTP_Redirector; }
  bool DisableHTTPS() const { return Global.Insecure_Disable_HTTPS; }
  bool DisableTLSVerify() const { return Global.Insecure_Skip_TLS_Verify; }
  // (Bind_Addr, Web_Port)
  std::pair<std::string, uint16_t> HttpServerConfig() const { return {Global.Bind_Addr, Global.Web_Port}; }
  // (Certificate_File, Key_File)
  std::pair<std::string, std::string> HttpsConfig() const { return {Global.Certificate_File, Global.Key_File}; }
  // (TLS disabled, skip verification); the second only with TLS on.
  std::pair<bool, bool> DatastoreTLSConfig() const;
  // (client HTTPS disabled, skip verification); the second only with HTTPS on.
  std::pair<bool, bool> HTTPSClientConfig() const;
};
BOOST_DESCRIBE_STRUCT(cfgType, (), (Global, Overrides))

// Loads and validates the configuration file.
platform::Result<std::shared_ptr<cfgType>> GetConfig(const std::string& path);

// Whole seconds or minutes as a duration; counts too large for a duration
// give the largest one.
platform::Duration secondsToDuration(unsigned long long n, platform::Duration unit);

}  // namespace tarnisol::loadbalancer
