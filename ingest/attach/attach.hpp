// Attached values: a configuration section of free variables `name = value`
// whose values an Attacher stamps on every entry as enumerated values.
//
// A value is literal text, or one of the dynamic forms (matched exactly, on
// the whole value):
//   $NOW        the current timestamp, at every Attach
//   $UUID       the ingester's UUID as text, fixed
//   $HOSTNAME   the host name at creation, fixed
//   $NAME       the environment variable NAME as text (empty when unset),
//               looked up again at the first Attach after each 5-minute tick
//
//   [Attach]
//   site = north
//   when = $NOW
//
//   auto [att, err] = attach::NewAttacher(cfg.Attach, uuid);
//   if (att) att->Attach(entry);        // safe from many threads at once
//
// Names must have 1 to 1024 bytes and literal values at most 64503 bytes;
// Attachments (and so Verify and NewAttacher) refuse the others, so that
// Attach never meets a value an entry would refuse.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "gcfg/gcfg.hpp"
#include "ingest/entry/entry.hpp"
#include "platform/error.hpp"
#include "platform/time/time.hpp"
#include "platform/time/time_source.hpp"
#include "platform/text/uuid.hpp"

namespace tarnisol::attach {

using platform::Error;

// How often environment values are looked up again.
inline constexpr platform::Duration kEnvRefreshPeriod = platform::Minute * 5;

struct attachItem {
  std::string key;
  std::string value;
  friend bool operator==(const attachItem&, const attachItem&) = default;
};

struct AttachConfig : gcfg::Idxer {
  std::map<gcfg::Idx, std::shared_ptr<std::vector<std::string>>> Vals;

  // The configured items, names in no fixed order.
  platform::Result<std::vector<attachItem>> Attachments() const;
  Error Verify() const;
  // {"name":"value",...}, names sorted; "{}" for none.
  platform::Result<std::string> MarshalJSON() const;

  static constexpr std::string_view kTypeName = "attach.AttachConfig";
};
BOOST_DESCRIBE_STRUCT(AttachConfig, (gcfg::Idxer), (Vals))

// What an attacher takes from its surroundings; empty members take the
// system's (its time source, the process environment, the host name, and no
// logger).
struct Hooks {
  // The $NOW stamps and the environment's refresh ticks.
  std::shared_ptr<platform::TimeSource> time;
  std::function<std::optional<std::string>(const std::string&)> lookupEnv;
  std::function<platform::Result<std::string>()> hostname;
  // Receives each problem Attach met (once per value and kind of problem).
  std::function<void(const std::string&)> warn;
};

// A value that is recomputed before use.
class dynamic {
 public:
  virtual ~dynamic() = default;
  // Gives the datum to attach now.
  virtual entry::EnumeratedData run() = 0;
};

class Attacher {
 public:
  Attacher() = default;
  Attacher(const Attacher&) = delete;
  Attacher& operator=(const Attacher&) = delete;

  // Adds every value to the entry (replacing values of the same names).
  void Attach(entry::Entry& e);
  bool Active() const { return active; }

 private:
  friend std::pair<std::shared_ptr<Attacher>, Error> NewAttacherEx(const AttachConfig&, const platform::UUID&, Hooks);
  Hooks hooks;
  bool active = false;
  bool haveDynamic = false;
  // One value per item, in item order. The data of the dynamic ones are
  // replaced in a copy per Attach, never in place.
  std::vector<entry::EnumeratedValue> evs;
  // (index into evs, its dynamic value)
  std::vector<std::pair<std::size_t, std::unique_ptr<dynamic>>> dynamics;
};

std::pair<std::shared_ptr<Attacher>, Error> NewAttacher(const AttachConfig& config, const platform::UUID& uuid);
std::pair<std::shared_ptr<Attacher>, Error> NewAttacherEx(const AttachConfig& config, const platform::UUID& uuid,
                                                          Hooks hooks);

// The current timestamp at every run.
class timeDynamic final : public dynamic {
 public:
  explicit timeDynamic(const Hooks& hooks) : hooks(hooks) {}
  entry::EnumeratedData run() override;

 private:
  const Hooks& hooks;
};

// An environment variable, looked up again after each tick of a 5-minute
// ticker started at creation (ticks missed in between count as one). A
// variable set, even to the empty text, replaces the datum; an unset one
// keeps it; one too long for a value keeps it and is reported once.
class envDynamic final : public dynamic {
 public:
  envDynamic(std::string key, std::string name, entry::EnumeratedData initial, const Hooks& hooks);
  entry::EnumeratedData run() override;

 private:
  std::string key;   // the environment variable
  std::string name;  // the item's name, for reports
  const Hooks& hooks;
  platform::MonoClock::time_point start;
  std::mutex mu;
  int64_t lastTick = 0;  // ticks of the period since start, as last seen
  entry::EnumeratedData datum;
  bool reported = false;
};

}  // namespace tarnisol::attach
