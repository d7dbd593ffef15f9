/*
 * Resolves configured name and value pairs into enumerated values and adds them to log entries.
 * Attachments turns the raw map into a checked list, which Verify, MarshalJSON and NewAttacherEx
 * share. NewAttacherEx resolves each item once into evs and, for values that change over time,
 * records the index in evs together with an object to run again. Attach passes evs on directly
 * when nothing is dynamic, and otherwise fills those indexes in a copy.
 */
#include "ingest/attach/attach.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "platform/text/fmt.hpp"
#include "platform/codec/json.hpp"

namespace tarnisol::attach {

using platform::Errorf;
using platform::Fail;
using platform::Result;

namespace {

Result<std::string> SystemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, because gethostname need not terminate a truncated
  // name; the zeroed last byte then ends the string.
  if (gethostname(buf, sizeof buf - 1) != 0) return Fail(platform::SysErr("hostname", "", errno));
  return std::string(buf);
}

std::optional<std::string> SystemEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Keeps an unset variable apart from one set to empty text, a difference envDynamic::run relies
  // on.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool TooLong(std::string_view v) { return v.size() > static_cast<std::size_t>(entry::MaxEvDataLength); }

}  // namespace

// Items come out in the order of Names(). The index in the messages is the position among those
// names, with skipped ones counted. The first bad item ends the call, and no partial list is
// returned.
Result<std::vector<attachItem>> AttachConfig::Attachments() const {
  std::vector<attachItem> items;
  std::vector<std::string> names = Names();
  if (names.empty() || Vals.empty()) return items;
  for (std::size_t i = 0; i < names.size(); i++) {
    const std::string& name = names[i];
    auto it = Vals.find(Idx(name));
    // A name with no entry, a null list or an empty list counts as not configured and is passed
    // over without an error.
    if (it == Vals.end() || !it->second || it->second->empty()) continue;
    const auto& list = *it->second;
    if (list.size() > 1) return Fail(Errorf("attach key of %q is duplicated %d times", name, list.size()));
    const std::string& value = list.front();
    if (name.empty()) return Fail(Errorf("Attach item %d has an empty name", i));
    if (value.empty()) return Fail(Errorf("Attach item (%s)%d has an empty value", name, i));
    // An entry refuses a value whose name or datum breaks the value rules;
    // such an item is refused here instead of being dropped at every Attach.
    if (name.size() > static_cast<std::size_t>(entry::MaxEvNameLength))
      return Fail(Errorf("Attach item (%s)%d has a name longer than %d bytes", name, i, entry::MaxEvNameLength));
    // A value starting with $ stands for another text, so its own length says nothing; the text of
    // an environment variable is measured when it is looked up. Reading front() needs the check
    // for an empty value above.
    if (value.front() != '$' && TooLong(value))
      return Fail(Errorf("Attach item (%s)%d has a value longer than %d bytes", name, i, entry::MaxEvDataLength));
    items.push_back({name, value});
  }
  return items;
}

Error AttachConfig::Verify() const {
  if (Vals.empty()) return {};
  auto r = Attachments();
  return r ? Error() : r.error();
}

Result<std::string> AttachConfig::MarshalJSON() const {
  auto r = Attachments();
  if (!r) return Fail(r.error());
  if (r->empty()) return std::string("{}");
  // Sorted by key, so the output does not depend on the order of the configuration.
  std::sort(r->begin(), r->end(), [](const attachItem& a, const attachItem& b) { return a.key < b.key; });
  std::string out;
  platform::json::Writer w(out);
  w.BeginObject();
  for (const auto& it : *r) w.Key(it.key).String(it.value);
  w.EndObject();
  return out;
}

std::pair<std::shared_ptr<Attacher>, Error> NewAttacher(const AttachConfig& config, const platform::UUID& uuid) {
  return NewAttacherEx(config, uuid, Hooks{});
}

// The error must be tested before the pointer is used: a rejected configuration returns an
// attacher without values, while a failed hostname lookup or an over-long variable returns null.
std::pair<std::shared_ptr<Attacher>, Error> NewAttacherEx(const AttachConfig& config, const platform::UUID& uuid,
                                                          Hooks hooks) {
  auto a = std::make_shared<Attacher>();
  // Defaults are filled in before the loop because the dynamic items are built from a->hooks.
  if (!hooks.time) hooks.time = platform::SystemTime();
  if (!hooks.lookupEnv) hooks.lookupEnv = SystemEnv;
  if (!hooks.hostname) hooks.hostname = SystemHostname;
  a->hooks = std::move(hooks);
  auto items = config.Attachments();
  if (!items) return {a, items.error()};
  if (items->empty()) return {a, {}};
  for (std::size_t i = 0; i < items->size(); i++) {
    // Each pass that does not return pushes exactly one value, so i is also the item's index in
    // evs, and the dynamics depend on that.
    const auto& [key, value] = (*items)[i];
    entry::EnumeratedValue ev;
    ev.Name = key;
    if (value == "$NOW") {
      // Value is left unset here, since Attach fills it with the current time on each call.
      a->haveDynamic = true;
      a->dynamics.emplace_back(i, std::make_unique<timeDynamic>(a->hooks));
    } else if (value == "$UUID") {
      ev.Value = entry::StringEnumData(uuid.String());
    } else if (value == "$HOSTNAME") {
      auto h = a->hooks.hostname();
      if (!h) return {nullptr, Errorf("Attach item %s(%d) failed to get hostname: %v", key, i, h.error())};
      ev.Value = entry::StringEnumData(*h);
    } else if (value.front() == '$') {
      std::string var = value.substr(1);
      // A variable that is unset at start-up gives empty text, not a failure.
      std::string cur = a->hooks.lookupEnv(var).value_or(std::string());
      if (TooLong(cur))
        return {nullptr, Errorf("Attach item %s(%d) environment variable %q is longer than %d bytes", key, i, var,
                                entry::MaxEvDataLength)};
      ev.Value = entry::StringEnumData(cur);
      a->haveDynamic = true;
      // The value just read is handed over as the first datum, so run has something to return
      // before its first refresh.
      a->dynamics.emplace_back(i, std::make_unique<envDynamic>(var, key, ev.Value, a->hooks));
    } else {
      ev.Value = entry::StringEnumData(value);
    }
    a->evs.push_back(std::move(ev));
  }
  a->active = !a->evs.empty();
  return {a, {}};
}

void Attacher::Attach(entry::Entry& e) {
  if (!active) return;
  if (!haveDynamic) {
    (void)e.AddEnumeratedValues(evs);
    return;
  }
  // The shared values stay as they are; this call's data go into a copy.
  std::vector<entry::EnumeratedValue> now = evs;
  for (auto& [i, d] : dynamics) now[i].Value = d->run();
  (void)e.AddEnumeratedValues(now);
}

entry::EnumeratedData timeDynamic::run() { return entry::TSEnumData(entry::FromStandard(hooks.time->Now())); }

envDynamic::envDynamic(std::string k, std::string n, entry::EnumeratedData initial, const Hooks& h)
    : key(std::move(k)), name(std::move(n)), hooks(h), start(h.time->Mono()), datum(std::move(initial)) {}

// Looks the variable up at most once per refresh period, counted from construction. With a period
// P, a call at 2.5P gives tick 2 and reads the environment, one at 2.9P returns the stored datum,
// and one at 3.1P reads again.
entry::EnumeratedData envDynamic::run() {
  auto now = hooks.time->Mono();
  std::lock_guard lock(mu);
  auto since = now - start;
  int64_t tick = since.count() <= 0 ? 0 : since / kEnvRefreshPeriod.Chrono();
  // The clock is read before the lock, so a thread that waited may bring an older tick; the
  // comparison makes it use the stored datum.
  if (tick > lastTick) {
    // Recorded before the lookup, so an unset or over-long variable is also not tried again until
    // the next period.
    lastTick = tick;
    // A variable that has since been unset keeps its last value.
    if (auto v = hooks.lookupEnv(key)) {
      if (!TooLong(*v)) {
        datum = entry::StringEnumData(*v);
      } else if (!reported) {
        // Never cleared again, so each item warns at most once, even if the variable becomes short
        // and then too long again.
        reported = true;
        if (hooks.warn)
          hooks.warn(platform::Sprintf("Attach item %s: environment variable %q is longer than %d bytes, keeping its "
                                       "previous value",
                                       name, key, entry::MaxEvDataLength));
      }
    }
  }
  // The returned copy is made while the lock is still held, so no other call can change datum
  // halfway through.
  return datum;
}

}  // namespace tarnisol::attach
