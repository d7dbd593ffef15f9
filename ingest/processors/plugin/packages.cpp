// The import paths of the registry and the fixed list of each package's
// rows, in ascending byte order of the path.
#include "ingest/processors/plugin/plugin.hpp"
#include "ingest/processors/plugin/tables.hpp"

namespace tarnisol::plugin {

namespace {
constexpr PackageSpec kSpecs[] = {
    {"bufio", &tables::Bufio},
    {"bytes", &tables::BytesPackage},
    {"compress/gzip", &tables::CompressGzip},
    {"compress/zlib", &tables::CompressZlib},
    {"context", &tables::Context},
    {"crypto/hmac", &tables::CryptoHmac},
    {"crypto/md5", &tables::CryptoMd5},
    {"crypto/sha1", &tables::CryptoSha1},
    {"crypto/sha256", &tables::CryptoSha256},
    {"crypto/sha512", &tables::CryptoSha512},
    {"crypto/subtle", &tables::CryptoSubtle},
    {"encoding/base64", &tables::EncodingBase64},
    {"encoding/hex", &tables::EncodingHex},
    {"errors", &tables::Errors},
    {"flag", &tables::Flag},
    {"hash", &tables::Hash},
    {"hash/adler32", &tables::HashAdler32},
    {"hash/crc32", &tables::HashCrc32},
    {"io", &tables::Io},
    {"io/fs", &tables::IoFs},
    {"math", &tables::Math},
    {"math/bits", &tables::MathBits},
    {"net", &tables::Net},
    {"path", &tables::Path},
    {"path/filepath", &tables::PathFilepath},
    {"regexp", &tables::Regexp},
    {"sort", &tables::Sort},
    {"strconv", &tables::Strconv},
    {"strings", &tables::Strings},
    {kIngestPath, &tables::Ingest},
    {kConfigPath, &tables::Config},
    {kEntryPath, &tables::Entry},
    {kIpfixPath, &tables::Ipfix},
    {kJsonparserPath, &tables::Jsonparser},
    {"time", &tables::Time},
    {"unicode", &tables::Unicode},
    {"unicode/utf8", &tables::UnicodeUtf8},
    // A published library: UUIDs in the 36-character text form.
    {"uuid", &tables::Uuid},
};
}  // namespace

std::span<const PackageSpec> Specs() { return kSpecs; }

}  // namespace tarnisol::plugin
