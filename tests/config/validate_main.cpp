// A program with the -validate switch: its loader reads a configuration file,
// applies an overlay directory and fills the secret from the environment
// (DEMO_SECRET, else the first line of DEMO_SECRET_FILE); Verify requires a
// secret and a port. Without -validate it prints "running" and exits 3.
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "ingest/config/config.hpp"
#include "ingest/config/validate/validate.hpp"
#include "platform/flag.hpp"

namespace demo {

struct global {
  std::string Name;
  std::string Secret;
  uint16_t Port = 0;
};
BOOST_DESCRIBE_STRUCT(global, (), (Name, Secret, Port))

struct peer {
  std::string Address;
};
BOOST_DESCRIBE_STRUCT(peer, (), (Address))

struct cfgType {
  global Global;
  std::map<std::string, std::shared_ptr<peer>> Peer;

  tarnisol::platform::Error Verify() const {
    if (Global.Secret.empty()) return tarnisol::platform::NewError("no secret");
    if (Global.Port == 0) return tarnisol::platform::NewError("no port");
    return {};
  }
  static constexpr std::string_view kTypeName = "main.cfgType";
};
BOOST_DESCRIBE_STRUCT(cfgType, (), (Global, Peer))

tarnisol::platform::Result<std::shared_ptr<cfgType>> GetConfig(std::string path, std::string overlay) {
  namespace config = tarnisol::config;
  auto c = std::make_shared<cfgType>();
  if (auto err = config::LoadConfigFile(c.get(), path)) return tarnisol::platform::Fail(err);
  if (auto err = config::LoadConfigOverlays(c.get(), overlay)) return tarnisol::platform::Fail(err);
  if (auto err = config::LoadEnvVar(&c->Global.Secret, "DEMO_SECRET")) return tarnisol::platform::Fail(err);
  return c;
}

}  // namespace demo

int main(int argc, char** argv) {
  namespace flag = tarnisol::platform::flag;
  std::string* path = flag::CommandLine().String("config", "", "configuration file");
  std::string* overlay = flag::CommandLine().String("overlay", "", "overlay directory");
  flag::Parse(argc, argv);
  tarnisol::validate::ValidateConfig(demo::GetConfig, *path, *overlay);
  std::puts("running");
  return 3;
}
