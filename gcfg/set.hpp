// Binding one statement to the option record (internal to the reader).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gcfg/describe.hpp"
#include "platform/error.hpp"

namespace tarnisol::gcfg::set_detail {

// The member of a record that a name as written in a file matches, or none.
struct Found {
  Ref ref;
  const Field* field = nullptr;
};
std::optional<Found> fieldFold(Ref record, std::string_view name);

// Gathers the non-fatal problems of a read (text that has no place in the
// record), and remembers the last section member looked up: a file binds
// statement after statement of one section.
class Collector {
 public:
  void Warn(platform::Error e) { warnings_.push_back(std::move(e)); }
  // None, or the Warnings of the read.
  platform::Error Done() const;

  // fieldFold(record, sect) and fieldFold(record, "default-" + sect),
  // looked up again only when the record or the section differs from the
  // last call's.
  const std::optional<Found>& SectionOf(Ref record, const std::string& sect);
  const std::optional<Found>& DefaultOf(Ref record, const std::string& sect);

  // The entry of a subsection map for the key, as the last RememberEntry
  // saw it, or nullptr. The map kinds (std::map, std::unordered_map) keep
  // their entries in place while others are added, and a read removes none.
  void* LastEntry(const void* map, const std::string& key) const {
    return map == entry_.map && key == entry_.key ? entry_.entry : nullptr;
  }
  void RememberEntry(const void* map, const std::string& key, void* entry) {
    if (map != entry_.map || key != entry_.key) {
      entry_.map = map;
      entry_.key = key;
    }
    entry_.entry = entry;
  }

 private:
  struct Memo {
    bool valid = false;
    Ref record;
    std::string sect;
    std::optional<Found> found;
  };
  static const std::optional<Found>& remember(Memo& m, Ref record, const std::string& sect, bool dflt);
  std::vector<platform::Error> warnings_;
  Memo section_, default_;
  struct {
    const void* map = nullptr;
    std::string key;
    void* entry = nullptr;
  } entry_;
};

struct Result {
  const Tag* tag = nullptr;  // the section member's options (also when skipped)
  platform::Error err;    // a fatal problem
  bool deferred = false;  // first pass: a subsection map's, for the second pass
};

// Binds a header (empty name) or a variable of one pass.
Result set(Collector& c, Ref config, const std::string& sect, const std::optional<std::string>& sub,
           const std::string& name, bool blank, const std::string& value, bool subsectPass);

// The setter chain for one target.
platform::Error setValue(Ref target, bool blank, std::string_view value, const Tag& tag);

extern const platform::Error errUnsupportedType;    // "unsupported type"
extern const platform::Error errBlankUnsupported;   // "blank value not supported for type"

}  // namespace tarnisol::gcfg::set_detail
