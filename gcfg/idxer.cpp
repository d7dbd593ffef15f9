#include "gcfg/gcfg.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::gcfg {

namespace {

// A text under which all texts equal by simple case folding meet: each
// character replaced by the smallest member of its folding orbit.
std::string foldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = platform::utf8::DecodeRune(s);
    s.remove_prefix(static_cast<std::size_t>(d.size));
    char32_t min = d.rune;
    for (char32_t r = platform::unicode::SimpleFold(d.rune); r != d.rune; r = platform::unicode::SimpleFold(r)) {
      if (r < min) min = r;
    }
    platform::utf8::AppendRune(out, min);
  }
  return out;
}

}  // namespace

Idx Idxer::Idx(std::string_view name) const {
  auto it = folded_.find(foldKey(name));
  if (it == folded_.end()) return {};
  return ::tarnisol::gcfg::Idx(it->second);
}

std::vector<std::string> Idxer::Names() const {
  if (!names_) return {};
  return {names_->begin(), names_->end()};
}

void Idxer::add(std::string_view name) {
  if (!names_) names_.emplace();
  names_->emplace(name);
  folded_.emplace(foldKey(name), std::string(name));
}

Idx CasedIdxer::Idx(std::string_view name) const {
  if (!has(name)) return {};
  return ::tarnisol::gcfg::Idx(std::string(name));
}

}  // namespace tarnisol::gcfg
