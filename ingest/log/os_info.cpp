#include "ingest/log/os_info.hpp"

#include "platform/text/fmt.hpp"

namespace tarnisol::log {

namespace {

// The words for the system and processor this program is built for.
constexpr std::string_view kSystemWord = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArchWord = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArchWord = "arm64";
#else
#error "unknown processor architecture"
#endif

// Read once at start-up and kept for the life of the process.
const std::string kKernelRelease = ReadKernelRelease(host::DefaultSource());

void Write(std::ostream& w, const std::string& line) {
  w.write(line.data(), static_cast<std::streamsize>(line.size()));
  w.flush();
  w.clear();  // a failed write is ignored
}

}  // namespace

std::string ReadKernelRelease(const host::Source& src) {
  auto text = src.ReadFile("/proc/sys/kernel/osrelease");
  if (!text) return "";
  std::string_view s = *text;
  auto strip = [](char c) { return c == ' ' || c == '\n' || c == '\r'; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string OSInfoLine(std::string_view kernelRelease, const platform::Result<host::HostInfo>& info) {
  if (!info) return platform::Sprintf("OS:\t\tERROR %v\n", info.error());
  return platform::Sprintf("OS:\t\t%s %s [%s] (%s %s)\n", kSystemWord, kArchWord, kernelRelease, info->Platform,
                           info->PlatformVersion);
}

void PrintOSInfo(std::ostream& w) { Write(w, OSInfoLine(kKernelRelease, host::GetHostInfo(host::DefaultSource()))); }

void PrintOSInfo(std::ostream& w, const host::Source& src) {
  Write(w, OSInfoLine(ReadKernelRelease(src), host::GetHostInfo(src)));
}

}  // namespace tarnisol::log
