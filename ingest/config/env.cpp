// Environment fallbacks of options: NAME, else the first line of NAME_FILE,
// else a default.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ingest/config/config.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::config {

namespace {

namespace strconv = platform::strconv;

// Neither NAME nor NAME_FILE is set (never leaves this file).
const platform::Error errNoEnvArg = platform::NewError("no env arg");

struct EnvValue {
  std::string value;
  platform::Error err;
};

// The first line of the file named by the variable `var`: the line end
// ("\n" or "\r\n") removed, nothing else trimmed. Only a regular file is
// read; it is opened without blocking, so that a FIFO (whose open would wait
// for a writer) or a device is refused at once. A failure to close comes
// with the line read.
EnvValue loadEnvFile(const std::string& var, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {{}, platform::SysErr("open", path, errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return {{}, platform::SysErr("stat", path, e)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {{}, platform::Errorf("%s: %q is not a regular file", var, path)};
  }
  std::string line;
  bool ended = false;
  char buf[4096];
  // Enough for the longest line plus "\r\n".
  while (!ended && line.size() <= kMaxEnvFileLine + 1) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {{}, platform::SysErr("read", path, e)};
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    auto nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      chunk = chunk.substr(0, nl);
      ended = true;
    }
    line.append(chunk);
  }
  if (ended && !line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxEnvFileLine) {
    ::close(fd);
    return {{}, platform::NewError("bufio.Scanner: token too long")};
  }
  if (line.empty()) {
    ::close(fd);
    return {{}, ErrEmptyEnvFile};
  }
  if (::close(fd) != 0) return {line, platform::SysErr("close", path, errno)};
  return {line, {}};
}

// NAME (even when empty), else NAME_FILE's first line, else errNoEnvArg.
EnvValue loadEnv(std::string_view name) {
  const std::string n(name);
  if (const char* v = std::getenv(n.c_str())) return {v, {}};
  const std::string fileVar = n + "_FILE";
  if (const char* f = std::getenv(fileVar.c_str())) return loadEnvFile(fileVar, f);
  return {{}, errNoEnvArg};
}

template <class T>
bool isType(const gcfg::TypeInfo* t) {
  return t == gcfg::TypeOf<T>();
}

bool supported(const gcfg::TypeInfo* t) {
  return isType<std::string>(t) || isType<std::vector<std::string>>(t) || isType<bool>(t) || isType<long>(t) ||
         isType<long long>(t) || isType<int32_t>(t) || isType<int16_t>(t) || isType<int8_t>(t) ||
         isType<unsigned long>(t) || isType<unsigned long long>(t) || isType<uint32_t>(t) || isType<uint16_t>(t) ||
         isType<uint8_t>(t);
}

strconv::Parsed<int64_t> parseInt64Value(std::string_view s) {
  if (s.size() >= 2 && s.starts_with("0x")) return strconv::ParseIntValue(s.substr(2), 16, 64);
  return strconv::ParseIntValue(s, 10, 64);
}
strconv::Parsed<uint64_t> parseUint64Value(std::string_view s) {
  if (s.size() >= 2 && s.starts_with("0x")) return strconv::ParseUintValue(s.substr(2), 16, 64);
  return strconv::ParseUintValue(s, 10, 64);
}

platform::Error loadList(std::vector<std::string>& list, std::string_view name) {
  if (!list.empty() || name.empty()) return {};
  EnvValue v = loadEnv(name);
  if (v.err) return {};  // no variable, or an unreadable NAME_FILE: unchanged
  std::string_view rest = v.value;
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = platform::strings::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) list.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {};
}

}  // namespace

platform::Error LoadEnvVar(gcfg::Ref target, std::string_view name, gcfg::CRef def) {
  const gcfg::TypeInfo* t = target.type;
  if (t == nullptr || !supported(t)) return ErrInvalidArg;
  const bool isList = isType<std::vector<std::string>>(t);
  if (!isList && def.type != nullptr && def.type != t) return ErrInvalidArg;
  if (target.ptr == nullptr) return isList ? platform::NewError("Invalid argument") : ErrInvalidArg;
  if (isList) return loadList(*static_cast<std::vector<std::string>*>(target.ptr), name);

  if (!t->is_zero(target.ptr) || name.empty()) return {};
  EnvValue v = loadEnv(name);
  if (v.err == errNoEnvArg) {
    if (def) t->assign(target.ptr, def.ptr);
    return {};
  }
  if (isType<std::string>(t)) {
    // The line read stays even when only closing the file failed.
    if (!v.err || !v.value.empty()) *static_cast<std::string*>(target.ptr) = v.value;
    return v.err;
  }
  if (v.err) return v.err;

  if (isType<bool>(t)) {
    auto b = ParseBool(v.value);
    if (!b) return b.error();
    *static_cast<bool*>(target.ptr) = *b;
    return {};
  }
  if (gcfg::IsSignedKind(t->kind)) {
    auto p = parseInt64Value(v.value);
    if (t->kind == gcfg::Kind::Int64) {  // long long keeps the parser's value
      t->set_int(target.ptr, p.value);
      return p.err;
    }
    if (p.err) return p.err;
    if (t->bits < 64) {
      const int64_t lim = (int64_t{1} << (t->bits - 1)) - 1;
      if (p.value < -lim || p.value > lim) return ErrBadValue;
    }
    t->set_int(target.ptr, p.value);
    return {};
  }
  auto p = parseUint64Value(v.value);
  if (t->kind == gcfg::Kind::Uint64) {
    t->set_uint(target.ptr, p.value);
    return p.err;
  }
  if (p.err) return p.err;
  if (t->bits < 64 && (p.value >> t->bits) != 0) return ErrBadValue;
  t->set_uint(target.ptr, p.value);
  return {};
}

platform::Result<int64_t> ParseInt64(std::string_view text) {
  auto p = parseInt64Value(text);
  if (p.err) return platform::Fail(p.err);
  return p.value;
}

platform::Result<uint64_t> ParseUint64(std::string_view text) {
  auto p = parseUint64Value(text);
  if (p.err) return platform::Fail(p.err);
  return p.value;
}

}  // namespace tarnisol::config
