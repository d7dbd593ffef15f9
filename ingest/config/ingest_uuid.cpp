// Writing a new ingester identity back into the configuration file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ingest/config/config.hpp"
#include "ingest/config/files.hpp"
#include "platform/os/file.hpp"
#include "ingest/config/lines.hpp"
#include "platform/text/fmt.hpp"
#include "platform/os/path.hpp"

namespace tarnisol::config {

namespace {

using platform::Error;

constexpr std::string_view kUUIDKey = "Ingester-UUID";

// The whole file, refused before reading when it is larger than any
// configuration file could be.
platform::Result<std::string> readConfigText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::Fail(platform::SysErr("open", path, errno));
  fdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::Fail(platform::SysErr("stat", path, errno));
  if (st.st_size > kMaxConfigSize) return platform::Fail(ErrConfigFileTooLarge);
  // One byte more than the limit tells a file that grew past it.
  auto text = readUpTo(fd, static_cast<std::size_t>(kMaxConfigSize) + 1, path);
  if (text && text->size() > static_cast<std::size_t>(kMaxConfigSize)) return platform::Fail(ErrConfigFileTooLarge);
  return text;
}

// Replaces the file by a new one holding `text`: a temporary file in the
// same directory (mode 0600), written, flushed to disk, closed and renamed
// over the file. On any failure the temporary is removed and the file is
// as it was.
Error replaceFile(const std::string& path, std::string_view text) {
  return platform::WriteFileAtomic(path, text, 0600);
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    const auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

platform::Result<std::string> rewriteIngesterUUID(std::string_view text, const platform::UUID& id) {
  std::vector<std::string> lines = splitLines(text);
  const std::string idText = id.String();
  if (const int idx = argInGlobalLines(lines, kUUIDKey); idx >= 0) {
    auto updated = updateLine(std::move(lines), kUUIDKey, platform::Sprintf("\"%s\"", idText), idx);
    if (!updated) return platform::Fail(updated.error());
    lines = std::move(*updated);
  } else {
    const LineBoundary b = globalLineBoundary(lines);
    if (!b.found) return platform::Fail(ErrGlobalSectionNotFound);
    const std::size_t at = static_cast<std::size_t>(b.start) + 1;
    if (at >= lines.size()) return platform::Fail(ErrInvalidLineLocation);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), platform::Sprintf("%s=\"%s\"", kUUIDKey, idText));
  }
  std::string out;
  out.reserve(text.size() + 64);
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Error IngestConfig::SetIngesterUUID(const platform::UUID& id, std::string_view path) {
  if (id.IsNil()) return platform::NewError("UUID is empty");
  if (path.empty()) return platform::NewError("not loaded from file");
  const std::string p(path);
  auto text = readConfigText(p);
  if (!text) return text.error();
  auto updated = rewriteIngesterUUID(*text, id);
  if (!updated) return updated.error();
  Ingester_UUID = id.String();
  return replaceFile(p, *updated);
}

}  // namespace tarnisol::config
