/*
 * Keeps the host and application names of loggerBase and implements the logger that drops records.
 * A name is a shared immutable string that is replaced whole, never edited. The dropping logger's
 * control calls still check their arguments and store their state.
 */
#include <unistd.h>

#include <climits>

#include "pkg/logging/file_logger.hpp"

namespace tarnisol::logging {

namespace {
// One shared empty string, so the names point to a string from construction on and need no null
// check.
const std::shared_ptr<const std::string>& emptyName() {
  static const auto e = std::make_shared<const std::string>();
  return e;
}
}  // namespace

loggerBase::loggerBase() {
  hostname_.store(emptyName());
  appname_.store(emptyName());
}

std::vector<std::string> loggerBase::AvailableLevels() { return availableLevels(); }

platform::Error loggerBase::SetAppname(std::string_view name) {
  if (name.empty()) {
    appname_.store(emptyName());
    return nullptr;
  }
  if (auto err = checkName(name)) return err;
  // The check above covers the whole name, so a bad character past byte 48 still refuses it.
  // Accepted characters are ASCII, so the cut cannot split one.
  if (name.size() > 48) name = name.substr(0, 48);
  appname_.store(std::make_shared<const std::string>(name));
  return nullptr;
}

platform::Error loggerBase::SetHostname(std::string_view name) {
  if (name.empty()) {
    // The operating system's name, unchecked.
    char buf[HOST_NAME_MAX + 2] = {};
    // The last byte of the zeroed buffer is held back, so the text is terminated even when the
    // system cuts it. A failed call gives an empty name, not an error.
    if (gethostname(buf, sizeof buf - 1) != 0) {
      hostname_.store(emptyName());
      return nullptr;
    }
    std::string h(buf);
    if (h.size() > 255) h.resize(255);
    hostname_.store(std::make_shared<const std::string>(std::move(h)));
    return nullptr;
  }
  if (auto err = checkName(name)) return err;
  hostname_.store(std::make_shared<const std::string>(name));
  return nullptr;
}

// ---- the dropping logger ----

platform::Error nilLogger::AddRelay(std::shared_ptr<LogRelay> relay) {
  if (!relay) return ErrInvalidRelay;
  std::lock_guard<std::mutex> g(mtx_);
  relays_.push_back(std::move(relay));
  return nullptr;
}

std::size_t nilLogger::relayCount() {
  std::lock_guard<std::mutex> g(mtx_);
  return relays_.size();
}

platform::Error nilLogger::Close() {
  active_.store(false);
  return nullptr;
}

platform::Error nilLogger::EnableAccessLog() {
  accessEnabled_.store(true);
  return nullptr;
}

platform::Error nilLogger::DisableAccessLog() {
  accessEnabled_.store(false);
  return nullptr;
}

platform::Error nilLogger::DisableAccessLogRelays() {
  // With the access log off this succeeds and changes nothing.
  if (accessEnabled_.load()) accessFileOnly_.store(true);
  return nullptr;
}

platform::Error nilLogger::SetLogLevel(LogLevelId level) {
  logLevel_.store(level);
  return nullptr;
}

platform::Error nilLogger::SetLogLevelText(std::string_view text) {
  auto l = levelText(text);
  if (!l) return l.error();
  logLevel_.store(*l);
  return nullptr;
}

std::shared_ptr<Logger> NilLogger() { return std::make_shared<nilLogger>(); }

}  // namespace tarnisol::logging
