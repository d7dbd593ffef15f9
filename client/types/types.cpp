/*
 * Turns a capability number into its texts through one constant table, and derives the public
 * lists from that table. Lookups use the number as the row index, so a row's position is what ties
 * it to its enum value. The lists build on one another: descriptors come from the lookups, the
 * capability and name lists from the descriptors, and the full-access template from the capability
 * list. Each list is a function-local static, so a call to a later one first builds those it
 * needs, whatever order callers use. The references returned stay valid until the statics are
 * destroyed at program exit.
 */
#include "client/types/types.hpp"

#include <array>
#include <limits>

namespace tarnisol::types {

namespace {

// Plain pointers to string literals let the whole table be a compile-time constant, ready before
// any static initialiser runs.
struct Entry {
  // Must not be null, because Find reads its first character. If the array were declared larger
  // than its list of rows, the extra rows would hold null pointers here.
  const char* name;
  const char* category;
  const char* desc;
};

// By value; an empty name marks an unassigned value.
constexpr std::array<Entry, 52> kTable = {{
    {"Search", "Search", "User can execute ad-hoc queries"},
    {"Download", "Search", "User can download search results"},
    {"SaveSearch", "Search", "User can save search results for later viewing"},
    {"AttachSearch", "Search", "User can attach to existing queries"},
    {"BackgroundSearch", "Search", "User can launch queries in the background"},
    {"", "", ""},
    {"SetSearchGroup", "Search", "User can set the default search group"},
    {"SearchHistory", "Search", "User can view their own search history"},
    {"SearchGroupHistory", "Search", "User can view the search history for their groups"},
    {"SearchAllHistory", "Search", "User can see the search history for all available groups"},
    {"DashboardRead", "Dashboards", "User can load a dashboard"},
    {"DashboardWrite", "Dashboards", "User can create and modify dashboards"},
    {"ResourceRead", "Resources", "User can read and list resources"},
    {"ResourceWrite", "Resources", "User can create and update resources"},
    {"TemplateRead", "Templates", "User can read and use search templates"},
    {"TemplateWrite", "Templates", "User can create and modify templates"},
    {"PivotRead", "Actionables", "User can read and use actionables"},
    {"PivotWrite", "Actionables", "User can create and modify actionables"},
    {"MacroRead", "Macros", "User can read and use macros"},
    {"MacroWrite", "Macros", "User can create and modify macros"},
    {"LibraryRead", "Query Library", "User can view and execute search library queries"},
    {"LibraryWrite", "Query Library", "User can create and modify search library queries"},
    {"ExtractorRead", "Extractors", "User can view and use auto extractors"},
    {"ExtractorWrite", "Extractors", "User can create and modify auto extractors"},
    {"UserFileRead", "Files", "User can view user files"},
    {"UserFileWrite", "Files", "User can create and update user files"},
    {"KitRead", "Kits", "User can view kits"},
    {"KitWrite", "Kits", "User can install, update, and remove kits"},
    {"KitBuild", "Kits", "User can build new kits"},
    {"KitDownload", "Kits", "User can download an installed or staged kit"},
    {"ScheduleRead", "Automations", "User can view scheduled queries and see results"},
    {"ScheduleWrite", "Automations", "User can create and update scheduled queries and SOAR scripts"},
    {"SOARLibs", "Automations", "User can import SOAR libraries"},
    {"SOAREmail", "Automations", "User can use SOAR email functions"},
    {"PlaybookRead", "Playbooks", "User can read playbooks"},
    {"PlaybookWrite", "Playbooks", "User can create, update, and delete playbooks"},
    {"LicenseRead", "System and Stats", "User can view license information"},
    {"Stats", "System and Stats", "User can view system and ingest stats"},
    {"Ingest", "Data Ingest", "User can ingest data through webserver"},
    {"ListUsers", "Users and Groups", "User can list all users on the system"},
    {"ListGroups", "Users and Groups", "User can list all groups on the system"},
    {"ListGroupMembers", "Users and Groups", "User can list the members of a group"},
    {"NotificationRead", "Notifications", "User can read notifications"},
    {"NotificationWrite", "Notifications", "User can dismiss notifications and create new ones"},
    {"SystemInfoRead", "System and Stats", "User can read system info about indexers and webservers"},
    {"TokenRead", "Tokens", "User can read authorization tokens"},
    {"TokenWrite", "Tokens", "User can write authorization tokens"},
    {"SecretRead", "Secrets", "User can read and access secrets"},
    {"SecretWrite", "Secrets", "User can create, update, and delete secrets"},
    {"AlertRead", "Automations", "User can read and access alerts"},
    {"AlertWrite", "Automations", "User can create, update, and delete alerts"},
    {"AIServices", "AI Services", "User can use the AI completions and MCP services"},
}};

// Returns the row for a value, or nullptr if it has none, which the three text functions turn into
// "UNKNOWN". For example, 51 gives the last row, 5 hits the empty row and 52 equals the table
// size, so the last two give nullptr.
const Entry* Find(Capability c) {
  // The enum's underlying type is unsigned, so no negative index can arise and an upper bound is
  // enough.
  auto v = static_cast<std::size_t>(c);
  // The range test must come first: it short-circuits, so the row is read only when the index
  // exists.
  if (v >= kTable.size() || kTable[v].name[0] == '\0') return nullptr;
  return &kTable[v];
}

}  // namespace

// Both arms are C strings, and the return converts the chosen one into a string the caller owns.
std::string Name(Capability c) {
  const Entry* e = Find(c);
  return e ? e->name : "UNKNOWN";
}

CapabilityCategory Category(Capability c) {
  const Entry* e = Find(c);
  return e ? e->category : "UNKNOWN";
}

std::string Description(Capability c) {
  const Entry* e = Find(c);
  return e ? e->desc : "UNKNOWN";
}

// The initialisers follow the member order Cap, Name, Desc, Category. The last three are all
// strings, so a swap would still compile. An unassigned value keeps its number in Cap beside three
// "UNKNOWN" texts.
CapabilityDesc DescOf(Capability c) { return CapabilityDesc{c, Name(c), Description(c), Category(c)}; }

// The source of the order that the other lists inherit. Positions differ from values: index 2
// holds value 3, and from index 5 on the value is the index plus one, so index 50 holds 51.
const std::vector<CapabilityDesc>& CapabilityDescriptors() {
  static const std::vector<CapabilityDesc> v = [] {
    std::vector<CapabilityDesc> d;
    // "AttachSearch" comes before "SaveSearch".
    for (int x : {0, 1, 3, 2, 4}) d.push_back(DescOf(static_cast<Capability>(x)));
    // Starts at 6 to skip the unassigned 5, giving 46 entries after the first 5. The upper bound
    // is written out, so a new capability needs it raised as well as a new table row.
    for (int x = 6; x <= 51; x++) d.push_back(DescOf(static_cast<Capability>(x)));
    return d;
  }();
  return v;
}

// Projected from the descriptors, so both lists keep the same length and order and can be indexed
// together.
const std::vector<Capability>& AllCapabilities() {
  static const std::vector<Capability> v = [] {
    std::vector<Capability> c;
    for (const auto& d : CapabilityDescriptors()) c.push_back(d.Cap);
    return c;
  }();
  return v;
}

const std::vector<std::string>& AllCapabilityNames() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> n;
    for (const auto& d : CapabilityDescriptors()) n.push_back(d.Name);
    return n;
  }();
  return v;
}

// The first template copies the complete capability list, so it grows with that list. The second
// is written out by hand, so a new capability stays out of it until added here.
const std::vector<CapabilityTemplate>& CapabilityTemplates() {
  using C = Capability;
  static const std::vector<CapabilityTemplate> v = {
      {"Full User",
       "Standard user that can operate all aspects of Tarnisol.\nThis user has full access to automations.",
       AllCapabilities()},
      {"Read Only User",
       "Standard user that can access all resources, but not create or modify stored data.\n"
       "This user can execute queries.\nThis user cannot access automations.",
       {C::Search, C::Download, C::AttachSearch, C::SetSearchGroup, C::SearchHistory, C::SearchGroupHistory,
        C::SearchAllHistory, C::DashboardRead, C::ResourceRead, C::TemplateRead, C::PivotRead, C::MacroRead,
        C::LibraryRead, C::ExtractorRead, C::UserFileRead, C::KitRead, C::PlaybookRead, C::LicenseRead, C::Stats,
        C::NotificationRead, C::SystemInfoRead, C::TokenRead, C::SecretRead, C::AlertRead, C::AIServices}},
  };
  return v;
}

// Looks each name up again from its value instead of copying it from the descriptor. The result
// equals AllCapabilityNames, but it is a separate vector.
const std::vector<std::string>& CapabilityNames() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> n;
    for (Capability c : AllCapabilities()) n.push_back(Name(c));
    return n;
  }();
  return v;
}

// The result compares unequal to everything, itself included, so callers must test it with
// std::isnan and not with ==.
double NotANumber() { return std::numeric_limits<double>::quiet_NaN(); }

const platform::Time& FarFuture() {
  // The day is 12, not 31, and the 99 before the zone is nanoseconds, not a fraction in
  // hundredths.
  static const platform::Time t =
      platform::Time::Date(9999, platform::Month::December, 12, 23, 59, 59, 99, platform::UTC());
  return t;
}

const platform::Time& CenturyEnd() {
  // Noon, not the end of the day: instants in the last twelve hours of that date compare as later.
  static const platform::Time t =
      platform::Time::Date(2099, platform::Month::December, 31, 12, 0, 0, 0, platform::UTC());
  return t;
}

}  // namespace tarnisol::types
