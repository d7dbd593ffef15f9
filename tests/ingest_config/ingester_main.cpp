// A test ingester: its record holds the shared options in [global], a
// free-variable section and custom time formats. It loads a file and an
// overlay directory, verifies, and prints one "key=value" line per result:
// Verify's verdict, the targets, the accessors, the variables, the custom
// formats at work on the lines of -extract, and the JSON form. With
// -validate the validator switch answers instead.
//
//   ingest_config_demo -config F [-overlay D] [-extract "line\nline"]
//
// The secret itself is never printed: "secret=match" tells whether it
// equals DEMO_EXPECT_SECRET.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ingest/config/config.hpp"
#include "ingest/config/validate/validate.hpp"
#include "platform/flag.hpp"
#include "platform/text/fmt.hpp"

namespace demo {

namespace config = tarnisol::config;
namespace platform = tarnisol::platform;

// What the free variables map onto.
struct mapped {
  std::string Name;
  long Port = 0;
  bool Debug = false;
  double Ratio = 0;
  std::vector<std::string> Tags;
};
BOOST_DESCRIBE_STRUCT(mapped, (), (Name, Port, Debug, Ratio, Tags))

struct cfgType {
  config::IngestConfig Global;
  config::VariableConfig Preprocessor;
  config::CustomTimeFormat TimeFormat;

  platform::Error Verify() { return Global.Verify(); }
  static constexpr std::string_view kTypeName = "main.cfgType";
};
BOOST_DESCRIBE_STRUCT(cfgType, (), (Global, Preprocessor, TimeFormat))

platform::Result<std::shared_ptr<cfgType>> GetConfig(std::string path, std::string overlay) {
  auto c = std::make_shared<cfgType>();
  if (auto err = config::LoadConfigFile(c.get(), path)) return platform::Fail(err);
  if (auto err = config::LoadConfigOverlays(c.get(), overlay)) return platform::Fail(err);
  return c;
}

void Put(std::string_view key, const std::string& value) {
  std::printf("%.*s=%s\n", static_cast<int>(key.size()), key.data(), value.c_str());
}

std::string Text(const platform::Error& err) { return err ? err.Message() : "ok"; }

template <class T>
std::string Text(const platform::Result<T>& r) {
  return r ? platform::Sprintf("%v", *r) : "error " + r.error().Message();
}

int Report(cfgType& c, const std::string& extract) {
  config::IngestConfig& g = c.Global;
  Put("verify", Text(g.Verify()));
  if (auto t = g.Targets()) {
    for (const auto& x : *t) Put("target", x);
  } else {
    Put("targets", t.error().Message());
  }
  Put("timeout", g.Timeout().String());
  const char* want = std::getenv("DEMO_EXPECT_SECRET");
  Put("secret", want != nullptr && g.Secret() == want ? "match" : "mismatch");
  Put("loglevel", g.LogLevel());
  Put("insecure", g.InsecureSkipTLSVerification() ? "true" : "false");
  Put("selfingest", g.SelfIngest() ? "true" : "false");
  auto rate = g.RateLimit();
  Put("ratelimit", platform::Sprintf("%d %s", rate.value, Text(rate.err)));
  auto [id, ok] = g.IngesterUUID();
  Put("uuid", id.String() + (ok ? " true" : " false"));
  Put("stats", g.StatsSampleInterval().String());
  auto [w, werr] = g.GlobalTimestampWindow();
  Put("window", w.MaxPastDelta.String() + " " + w.MaxFutureDelta.String() + " " + Text(werr));

  Put("var.port", Text(c.Preprocessor.GetInt("PORT")));
  Put("var.ratio", Text(c.Preprocessor.GetFloat("ratio")));
  Put("var.debug", Text(c.Preprocessor.GetBool("Debug")));
  Put("var.ports", platform::Sprintf("%v", c.Preprocessor.GetStringSlice("port")));
  mapped m;
  Put("mapto", Text(c.Preprocessor.MapTo(m)));
  Put("mapped", platform::Sprintf("%s %d %t %v %v", m.Name, m.Port, m.Debug, m.Ratio, m.Tags));

  // A fresh extractor per line: the one that read the last line is asked
  // first, which would hide the order the formats were added in.
  auto load = [&c](tarnisol::timegrinder::TimeGrinder& grinder) { return c.TimeFormat.LoadFormats(grinder); };
  {
    auto [grinder, gerr] = tarnisol::timegrinder::New(tarnisol::timegrinder::Config{});
    Put("formats", Text(load(grinder)));
  }
  std::string_view rest = extract;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string line(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto [grinder, gerr] = tarnisol::timegrinder::New(tarnisol::timegrinder::Config{});
    load(grinder);
    auto r = grinder.DebugExtract(line);
    Put("extract", r.err ? r.err.Message() : r.name + " " + r.time.UTC().Format(platform::RFC3339Nano));
  }

  auto json = g.MarshalJSON();
  Put("json", json ? *json : "error " + json.error().Message());
  return 0;
}

}  // namespace demo

int main(int argc, char** argv) {
  namespace flag = tarnisol::platform::flag;
  std::string* path = flag::CommandLine().String("config", "", "configuration file");
  std::string* overlay = flag::CommandLine().String("overlay", "", "overlay directory");
  std::string* extract = flag::CommandLine().String("extract", "", "lines to extract timestamps from");
  flag::Parse(argc, argv);
  tarnisol::validate::ValidateConfig(demo::GetConfig, *path, *overlay);
  auto c = demo::GetConfig(*path, *overlay);
  if (!c) {
    std::printf("load=%s\n", c.error().Message().c_str());
    return 255;
  }
  return demo::Report(**c, *extract);
}
