// The load balancer service: command line, start-up in a fixed order, the
// wait for a termination signal or the end of the front web server, and the
// ordered shutdown (web server, datastore client, logger), bounded as a whole.
//
// Exit codes: 0 after a clean shutdown, -version or a help request; 2 for an
// unparsable command line or a component whose start-up work stopped the
// process; 255 for every fatal start-up or run failure, a logger that could
// not be closed and a shutdown that outlasted its limit.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/types/types.hpp"
#include "debug/debug.hpp"
#include "ingest/config/validate/validate.hpp"
#include "ingest/entry/entry.hpp"
#include "ingest/link/auth.hpp"
#include "ingest/processors/processors.hpp"
#include "ingesters/utils/caps/caps.hpp"
#include "ipfix/ipfix.hpp"
#include "loadbalancer/loadbalancer.hpp"
#include "pkg/datastore/datastore.hpp"
#include "pkg/host/host.hpp"
#include "pkg/logging/logging.hpp"
#include "pkg/search/search_api/search_api.hpp"
#include "pkg/utils/utils.hpp"
#include "pkg/webstore/webstore.hpp"
#include "platform/sync/chan.hpp"
#include "platform/flag.hpp"
#include "platform/text/fmt.hpp"
#include "platform/os/path.hpp"
#include "platform/os/rlimit.hpp"
#include "timegrinder/timegrinder.hpp"
#ifndef TARNISOL_WITHOUT_REGISTRY
#include "ingest/processors/plugin/plugin.hpp"
#endif
#ifdef TARNISOL_SERVICE_ALLOCATOR
#include "loadbalancer/allocator.hpp"
#endif

namespace tarnisol::loadbalancer {
namespace {

using platform::Error;
using platform::Sprintf;

constexpr std::string_view kAppName = "loadbalancer";
constexpr std::string_view kDefaultConfigPath = "/opt/tarnisol/etc/loadbalancer.conf";
constexpr std::string_view kSelfIngestTag = "tarnisol";
constexpr uint64_t kSelfIngestRecords = 4096;
constexpr uint32_t kAPIVersionMajor = 0, kAPIVersionMinor = 2;
constexpr platform::Duration kDatastoreWait = platform::Second * 10;
// The whole shutdown stays within the service unit's TimeoutStopSec of 10 s:
// the front server's 1 s, then the datastore link, then the logger's 5 s stop
// limit. A step held up past this (a log call waiting for room that a stuck
// log writer never makes) ends the process with 255.
constexpr std::chrono::seconds kShutdownLimit{9};

// Process-wide values, written during start-up only.
bool* verFlag = nullptr;
std::string* confLoc = nullptr;
std::string* stderrOverride = nullptr;
std::string configPath;
std::shared_ptr<logging::Logger> lg;
std::shared_ptr<utils::InternalLogBuffer> selfIngest;

// A formatted write to standard error that adds no line end.
template <class... A>
void debugout(std::string_view format, const A&... args) {
  std::string s = Sprintf(format, args...);
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string versionBlock() {
  const utils::Version& v = utils::BuildVersion();
  std::string out;
  out += Sprintf("Version\t\t%d.%d.%d\n", v.Major, v.Minor, v.Point);
  out += Sprintf("API Version\t%d.%d\n", kAPIVersionMajor, kAPIVersionMinor);
  out += Sprintf("Build Date\t%s\n", v.BuildDate.Format(utils::kBuildDateLayout));
  out += Sprintf("Build ID\t%s\n", v.BuildID);
  return out;
}

void printVer(int fd) { writeAll(fd, versionBlock()); }

// The start-up work of the components this program carries: tables,
// registrations and seeds that other programs of the deployment rely on.
void componentStartup() {
  (void)utils::BuildVersion();  // loopback constant, build date, generator seed
  (void)types::CapabilityDescriptors();
  (void)types::CapabilityTemplates();
  (void)webstore::BucketNames();
  (void)webstore::RegisterOpenTypes();
  (void)search_api::seeder();
  // The library components, in this order; one whose start-up work fails
  // stops the process with exit code 2 and its message.
  ipfix::Startup();        // dictionaries, IPFIXDEBUG and IPFIX_IP_HASH
  timegrinder::Startup();  // the default timestamp extractor
  entry::Startup();        // record types of the object encoding
  ingest::Startup();       // challenge generator, seeded from the cryptographic source
#ifndef TARNISOL_WITHOUT_REGISTRY
  plugin::Startup();  // the native package registry
#endif
  processors::Startup();  // header patterns, prefix masks, entry-set allocator
}

// ---- termination signals ----

int quitPipe[2] = {-1, -1};

void onQuitSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(quitPipe[1], &b, 1);
  errno = saved;
}

// A channel of one that receives SIGINT, SIGQUIT and SIGTERM from now on;
// before this call the three signals keep their default effect.
platform::Chan<int> GetQuitChannel() {
  platform::Chan<int> q(1);
  if (::pipe2(quitPipe, O_CLOEXEC) != 0) return q;
  std::thread([q] {
    for (;;) {
      unsigned char b;
      ssize_t n = ::read(quitPipe[0], &b, 1);
      if (n == 1) {
        (void)q.TrySend(b);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGQUIT, SIGTERM}) sigaction(s, &sa, nullptr);
  return q;
}

// Blocks until a termination signal (no error) or the web server's end (its
// error, or "Webserver exited" for an empty value or a closed channel).
Error waitForExit(const platform::Chan<Error>& errch) {
  auto quit = GetQuitChannel();
  std::optional<Error> v;
  if (platform::Select(platform::Recv(quit), platform::Recv(errch, v)) == 0) return {};
  if (!v || !*v) return ErrWebserverExited;
  return *v;
}

// ---- configuration hash ----

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

// The whole file, read again for its digest.
platform::Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::Fail(platform::SysErr("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return platform::Fail(platform::SysErr("read", path, e));
    }
  }
  ::close(fd);
  return data;
}

void logConfigHash() {
  std::string data;
  if (auto r = readWholeFile(configPath)) {
    data = std::move(*r);
  } else {
    lg->Error(0xf0000124, "could not compute config file hash", logging::KVErr(r.error()));
  }
  lg->Info(0x200500f5, "config file hash", logging::NewKV("path", configPath),
           logging::NewKV("hash", sha256Hex(data)));
}

// ---- the service run ----

// Arms the bound of the shutdown that begins now: a process still running
// at kShutdownLimit writes so to standard error and ends with 255 at once,
// running nothing more (some thread may still be inside the logger).
void boundShutdown() {
  try {
    std::thread([] {
      std::this_thread::sleep_for(kShutdownLimit);
      const std::string line = Sprintf("Failed to shut down within %ds\n", static_cast<int>(kShutdownLimit.count()));
      writeAll(STDERR_FILENO, line);
      ::_exit(255);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the shutdown goes on unbounded.
  }
}

void closeDatastore(const std::shared_ptr<datastore::RPCDatastoreClient>& ds) {
  if (ds) (void)ds->Close();
}

int mainmain(const std::shared_ptr<cfgType>& cfg) {
  std::shared_ptr<datastore::RPCDatastoreClient> ds;
  if (!cfg->DisableDatastore()) {
    auto [disableTLS, skipVerify] = cfg->DatastoreTLSConfig();
    datastore::RPCDatastoreClientConfig dcfg;
    dcfg.Logger = lg;
    dcfg.RPCDialString = cfg->DatastoreAddress();  // with the default port added
    dcfg.Secret = cfg->DatastoreSecret();
    dcfg.DisableTLS = disableTLS;
    dcfg.SkipTLSVerify = !disableTLS && skipVerify;
    auto c = datastore::NewRPCDatastoreClient(dcfg);
    if (!c) {
      debugout("Failed to connect to the datastore: %v\n", c.error());
      lg->Error(0xf00000b7, "failed to connect to the datastore", logging::KVErr(c.error()));
      return -1;
    }
    ds = *c;
    if (Error err = ds->Start()) {
      debugout("Failed to connect to the datastore: %v\n", err);
      lg->Error(0xf00000b7, "failed to connect to the datastore", logging::KVErr(err));
      return -1;
    }
    if (Error err = ds->WaitForConnection(kDatastoreWait)) {
      debugout("Failed to connect to the datastore: %v\n", err);
      lg->Error(0xf00000b8, "failed to connect to the datastore", logging::KVErr(err));
      debugout("Continuing...\n");
    }
  }

  auto [noHttps, skipTLS] = cfg->HTTPSClientConfig();
  auto ec = newEndpointControl(noHttps, skipTLS, wrapDatastoreClient(ds), cfg->Overrides, lg, {},
                               platform::SystemTime());
  if (!ec) {
    debugout("Failed to create an endpoint control client: %v\n", ec.error());
    lg->Error(0xf00000b9, "failed to create an endpoint control client", logging::KVErr(ec.error()));
    closeDatastore(ds);
    return -1;
  }
  const auto [alive, dead] = (*ec)->test();

  std::fputs("starting loadbalancer\n", stdout);
  std::fflush(stdout);

  auto [bindAddr, port] = cfg->HttpServerConfig();
  auto [cert, key] = cfg->HttpsConfig();
  auto ws = newWebserver(cfg->DisableRedirector(), cfg->DisableHTTPS(), cfg->UpdateInterval(),
                         cfg->SessionTimeout(), port, bindAddr, cert, key, lg, *ec, {}, platform::SystemTime());
  if (!ws) {
    debugout("Failed to create webserver: %v\n", ws.error());
    lg->Error(0xf00000bb, "failed to create webserver", logging::KVErr(ws.error()));
    closeDatastore(ds);
    return -1;
  }
  // Where clients reach the service (the front listener is bound by now),
  // and what it has to send them to.
  std::vector<logging::KV> where{logging::NewKV("address", (*ws)->listener()->Addr()),
                                 logging::NewKV("https", !cfg->DisableHTTPS())};
  if (redirector* r = (*ws)->redir()) where.push_back(logging::NewKV("redirector", r->listener()->Addr()));
  lg->Info(0x20050181, "listening", where, logging::NewKV("alive", alive), logging::NewKV("dead", dead));

  platform::Chan<Error> errch(1);
  (*ws)->Start(errch);
  Error exitErr = waitForExit(errch);
  boundShutdown();
  if (Error err = exitErr) {
    debugout("execution error: %v\n", err);
    lg->Error(0xf00000bc, "execution error", logging::KVErr(err));
    (void)(*ws)->Close();
    closeDatastore(ds);
    return -1;
  }
  if (Error err = (*ws)->Close()) {
    debugout("Failed to close webserver: %v\n", err);
    lg->Error(0xf00000bd, "failed to close webserver", logging::KVErr(err));
    closeDatastore(ds);
    return -1;
  }
  if (!ds) return 0;
  if (Error err = ds->Close()) {
    debugout("Failed to close datastore connection: %v\n", err);
    lg->Error(0xf00000be, "failed to close datastore connection", logging::KVErr(err));
    return -1;
  }
  return 0;
}

// Sends standard error to /dev/shm/<name> and writes the host report there.
void redirectStderr(const std::string& name) {
  std::string path = platform::filepath::Join("/dev/shm/", name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) {
    debugout("Failed to create %s: %v\n", path, platform::SysErr("open", path, errno));
  } else {
    printVer(fd);
    if (::dup3(fd, STDERR_FILENO, 0) < 0) {
      debugout("Failed to dup2 stderr: %v\n", platform::SysErr("", "", errno));
      ::close(fd);
      std::exit(255);
    }
    // The file stays open for the life of the process.
  }
  host::OutputDebugInfo(std::cerr);
  std::cerr.flush();
}

int run(int argc, char** argv) {
  componentStartup();

  // Package start-up.
  auto& cl = platform::flag::CommandLine();
  verFlag = cl.Bool("version", false, "Print version and exit");
  confLoc = cl.String("config-override", "", "Override the default configuration file for tarnisol");
  stderrOverride = cl.String("stderr", "", "Redirect stderr to a shared memory file");
  platform::flag::Parse(argc, argv);

  if (*verFlag) {
    printVer(STDOUT_FILENO);
    return 0;
  }
  configPath = confLoc->empty() ? std::string(kDefaultConfigPath) : platform::filepath::Clean(*confLoc);
  validate::ValidateConfig(GetConfig, configPath, "");
  if (!stderrOverride->empty()) redirectStderr(*stderrOverride);
  (void)bufferPool();  // the copy buffers shared by every reverse proxy

  // Start-up sequence.
  debug::StartDebugSignalHandler(kAppName);
  debug::EnableCrashTraces();

  auto cfg = GetConfig(configPath);
  if (!cfg) {
    debugout("Failed to get config: %v\n", cfg.error());
    return -1;
  }
  auto [logger, lerr] = (*cfg)->GetLogger();
  lg = logger ? logger : logging::NilLogger();
  if (lerr || !logger) {
    debugout("Failed to get logger: %v\n", lerr);
    return -1;
  }
  (void)lg->SetAppname(kAppName);

  auto buf = utils::NewInternalLogBuffer(kSelfIngestTag, platform::net::IP(), kSelfIngestRecords);
  if (!buf) {
    debugout("Failed to get log buffer: %v\n", buf.error());
    return -1;
  }
  selfIngest = *buf;
  SetLogBuffer(selfIngest);
  if (!(*cfg)->Global.Disable_Self_Ingest) (void)lg->AddRelay(selfIngest);

  logConfigHash();

  if (!caps::Has(caps::NET_BIND_SERVICE)) {
    lg->Warn(0x400000c6, "missing capability", logging::NewKV("capability", "NET_BIND_SERVICE"),
             logging::NewKV("warning", "may not be able to bind to service ports"));
    debugout("missing capability NET_BIND_SERVICE, may not be able to bind to service ports");
  }

  int rc = mainmain(*cfg);
  if (Error err = lg->Close()) {
    debugout("Failed to close logger: %v\n", err);
    if (lg->Running()) {
      // Its writer is stuck: it is left as it is, its files open under it,
      // and the process ends without waiting for it any longer.
      std::fflush(stdout);
      ::_exit(255);
    }
    return -1;
  }
  return rc;
}

}  // namespace
}  // namespace tarnisol::loadbalancer

int main(int argc, char** argv) {
  // A peer that closes its end must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  tarnisol::platform::RaiseOpenFileLimit();
#ifdef TARNISOL_SERVICE_ALLOCATOR
  // The memory given back after a burst of connections includes jemalloc's.
  tarnisol::platform::http::SetAllocatorHooks(tarnisol::loadbalancer::ServiceAllocatorHooks());
#endif
  int rc = tarnisol::loadbalancer::run(argc, argv);
  return rc < 0 ? 255 : rc;
}
