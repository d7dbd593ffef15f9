// The import paths of the registry and the fixed list of each package's
// rows, in ascending byte order of the path.
#include "ingest/processors/plugin/plugin.hpp"
#include "ingest/processors/plugin/tables.hpp"

namespace tarnisol::plugin {

namespace {
constexpr PackageSpec kSpecs[] = {
    {kIngestPath, &tables::Ingest},
    {kConfigPath, &tables::Config},
    {kEntryPath, &tables::Entry},
    {kIpfixPath, &tables::Ipfix},
    {kJsonparserPath, &tables::Jsonparser},
};
}  // namespace

std::span<const PackageSpec> Specs() { return kSpecs; }

}  // namespace tarnisol::plugin
