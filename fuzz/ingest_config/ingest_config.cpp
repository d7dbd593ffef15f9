// Fuzz target over an ingester's configuration: any text bound to a record
// with the shared [global] options, a free-variable section and custom time
// formats, then Verify (its log directory step replaced, so nothing is made
// on disk), the accessors, the JSON form, the variable getters, MapTo and
// the formats' validation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ingest/config/config.hpp"
#include "platform/codec/json.hpp"

namespace fuzzingest {

struct mapped {
  bool Flag = false;
  int8_t Small = 0;
  uint16_t Port = 0;
  long Count = 0;
  unsigned long long Big = 0;
  float Ratio = 0;
  double Scale = 0;
  std::string Name;
  std::vector<std::string> Tags;
  std::vector<int> Numbers;
};
BOOST_DESCRIBE_STRUCT(mapped, (), (Flag, Small, Port, Count, Big, Ratio, Scale, Name, Tags, Numbers))

struct cfgType {
  tarnisol::config::IngestConfig Global;
  tarnisol::config::VariableConfig Vars;
  tarnisol::config::CustomTimeFormat TimeFormat;
};
BOOST_DESCRIBE_STRUCT(cfgType, (), (Global, Vars, TimeFormat))

}  // namespace fuzzingest

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace config = tarnisol::config;
  namespace platform = tarnisol::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzingest::cfgType c;
  (void)config::LoadConfigBytes(&c, text);

  config::IngestConfig& g = c.Global;
  (void)g.verify([](const std::string&) { return platform::Error(); });
  (void)g.Targets();
  (void)g.Timeout();
  (void)g.RateLimit();
  (void)g.IngesterUUID();
  (void)g.StatsSampleInterval();
  (void)g.GlobalTimestampWindow();
  auto json = g.MarshalJSON();
  if (!json || !platform::json::Valid(*json)) std::abort();

  for (const std::string& name : c.Vars.Names()) {
    (void)c.Vars.GetString(name);
    (void)c.Vars.GetInt(name);
    (void)c.Vars.GetUint(name);
    (void)c.Vars.GetFloat(name);
    (void)c.Vars.GetBool(name);
    (void)c.Vars.GetStringSlice(name);
  }
  fuzzingest::mapped m;
  (void)c.Vars.MapTo(m);
  (void)c.TimeFormat.Validate();
  return 0;
}
