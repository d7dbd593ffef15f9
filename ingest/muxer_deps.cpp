// The ingester state record's copy, JSON form and trimming.
#include "ingest/muxer_deps.hpp"

#include "platform/json.hpp"

namespace tarnisol::ingest {

namespace {

// A child is written by the same function, so the JSON nests as deep as the tree of children does.
void Put(platform::json::Writer& w, const IngesterState& s) {
  w.BeginObject();
  w.Key("UUID").String(s.UUID);
  w.Key("Name").String(s.Name);
  w.Key("Version").String(s.Version);
  w.Key("Label").String(s.Label);
  w.Key("IP").String(s.IP.size() ? s.IP.String() : "");
  w.Key("Hostname").String(s.Hostname);
  w.Key("Entries").Uint(s.Entries);
  w.Key("Size").Uint(s.Size);
  w.Key("Uptime").Int(s.Uptime.Nanoseconds());
  w.Key("Tags").BeginArray();
  for (const auto& t : s.Tags) w.String(t);
  w.EndArray();
  w.Key("CacheState").String(s.CacheState);
  w.Key("CacheSize").Uint(s.CacheSize);
  w.Key("LastSeen").Time(s.LastSeen);
  w.Key("Children").BeginObject();
  for (const auto& [name, child] : s.Children) {
    w.Key(name);
    Put(w, child);
  }
  w.EndObject();
  // The raw text goes in as it stands, so it must already be valid JSON; a null or empty one
  // leaves the key out altogether.
  if (s.Configuration && !s.Configuration->empty()) w.Key("Configuration").Raw(*s.Configuration);
  if (s.Metadata && !s.Metadata->empty()) w.Key("Metadata").Raw(*s.Metadata);
  w.EndObject();
}

}  // namespace

IngesterState IngesterState::Copy() const {
  IngesterState c = *this;  // the children copy themselves; the raw members are shared
  return c;
}

platform::Result<std::string> IngesterState::MarshalJSON() const {
  std::string out;
  platform::json::Writer w(out);
  Put(w, *this);
  // Checked once, after the whole tree is written: an error drops the partial text.
  if (w.Err()) return platform::Fail(w.Err());
  return out;
}

platform::Result<uint32_t> IngesterState::EncodedSize() const {
  auto j = MarshalJSON();
  if (!j) return platform::Fail(j.error());
  return static_cast<uint32_t>(j->size() + 1);
}

// Works in place and drops only this map's references, so a state copied earlier keeps its raw
// members. With depth 0 the direct children stay but lose their own children; with depth 1 the
// grandchildren stay too, also without raw members, and everything below them goes.
void trimChildConfigs(std::map<std::string, IngesterState>& children, int depth) {
  for (auto& [name, child] : children) {
    child.Configuration.reset();
    child.Metadata.reset();
    if (depth <= 0) {
      child.Children.clear();
    } else {
      trimChildConfigs(child.Children, depth - 1);
    }
  }
}

}  // namespace tarnisol::ingest
