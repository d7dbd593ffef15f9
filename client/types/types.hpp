// Shared record types of the client API: the capability descriptors and
// user templates of the web interface's access rights.
//
// A Capability is one access right (an unsigned 16-bit number; values 0 to 51
// are assigned except 5). Name, Category and Description map a value to its
// texts; any other value gives "UNKNOWN" for all three. The tables are built
// once, on first use, and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "platform/time/time.hpp"

namespace tarnisol::types {

enum class Capability : uint16_t {
  Search = 0,
  Download = 1,
  SaveSearch = 2,
  AttachSearch = 3,
  BackgroundSearch = 4,
  SetSearchGroup = 6,
  SearchHistory = 7,
  SearchGroupHistory = 8,
  SearchAllHistory = 9,
  DashboardRead = 10,
  DashboardWrite = 11,
  ResourceRead = 12,
  ResourceWrite = 13,
  TemplateRead = 14,
  TemplateWrite = 15,
  PivotRead = 16,
  PivotWrite = 17,
  MacroRead = 18,
  MacroWrite = 19,
  LibraryRead = 20,
  LibraryWrite = 21,
  ExtractorRead = 22,
  ExtractorWrite = 23,
  UserFileRead = 24,
  UserFileWrite = 25,
  KitRead = 26,
  KitWrite = 27,
  KitBuild = 28,
  KitDownload = 29,
  ScheduleRead = 30,
  ScheduleWrite = 31,
  SOARLibs = 32,
  SOAREmail = 33,
  PlaybookRead = 34,
  PlaybookWrite = 35,
  LicenseRead = 36,
  Stats = 37,
  Ingest = 38,
  ListUsers = 39,
  ListGroups = 40,
  ListGroupMembers = 41,
  NotificationRead = 42,
  NotificationWrite = 43,
  SystemInfoRead = 44,
  TokenRead = 45,
  TokenWrite = 46,
  SecretRead = 47,
  SecretWrite = 48,
  AlertRead = 49,
  AlertWrite = 50,
  AIServices = 51,  // the AI completion and MCP services
};

using CapabilityCategory = std::string;

std::string Name(Capability c);
CapabilityCategory Category(Capability c);
std::string Description(Capability c);

struct CapabilityDesc {
  Capability Cap = Capability::Search;
  std::string Name;
  std::string Desc;
  CapabilityCategory Category;
  bool operator==(const CapabilityDesc&) const = default;
  static constexpr std::string_view kTypeName = "types.CapabilityDesc";
};
BOOST_DESCRIBE_STRUCT(CapabilityDesc, (), (Cap, Name, Desc, Category))

// The descriptor of a value (its Name, Description and Category).
CapabilityDesc DescOf(Capability c);

struct CapabilityTemplate {
  std::string Name;
  std::string Desc;
  std::vector<Capability> Caps;
  bool operator==(const CapabilityTemplate&) const = default;
  static constexpr std::string_view kTypeName = "types.CapabilityTemplate";
};
BOOST_DESCRIBE_STRUCT(CapabilityTemplate, (), (Name, Desc, Caps))

// The 51 descriptors, in the order 0, 1, 3, 2, 4, then 6 to 51.
const std::vector<CapabilityDesc>& CapabilityDescriptors();
// The Cap of each descriptor, in descriptor order, and their names.
const std::vector<Capability>& AllCapabilities();
const std::vector<std::string>& AllCapabilityNames();
// "Full User" (every capability) and "Read Only User" (25).
const std::vector<CapabilityTemplate>& CapabilityTemplates();
// A second list of the names of all capabilities, in the same order.
const std::vector<std::string>& CapabilityNames();

// Further package values: a not-a-number, the instant
// 9999-12-12 23:59:59.000000099 UTC and the instant 2099-12-31 12:00:00 UTC.
double NotANumber();
const platform::Time& FarFuture();
const platform::Time& CenturyEnd();

}  // namespace tarnisol::types
