// How the multiplexer's queued entries travel in the spill files of its disk
// caches: an entry as "*entry.Entry", a batch as "[]*entry.Entry", the
// forms the entry model registers with the object encoding.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "chancacher/chancacher.hpp"
#include "ingest/entry/entry.hpp"

namespace tarnisol::chancacher {

template <>
struct Codec<std::shared_ptr<entry::Entry>> {
  static bool Absent(const std::shared_ptr<entry::Entry>& e) { return !e; }
  static platform::gob::Any Pack(const std::shared_ptr<entry::Entry>& e) {
    return platform::gob::Any::Of(std::optional<entry::Entry>(*e));
  }
  static std::optional<std::shared_ptr<entry::Entry>> Unpack(const platform::gob::Any& a) {
    if (auto* e = a.Get<std::optional<entry::Entry>>(); e && *e) return std::make_shared<entry::Entry>(**e);
    return std::nullopt;
  }
  // The same bytes and values without the copies into and out of an
  // interface value.
  static Error EncodeTo(platform::gob::Encoder& enc, std::string& out, const std::shared_ptr<entry::Entry>& e) {
    return enc.EncodeInterfaceTo<std::optional<entry::Entry>>(out, *e);
  }
  static Error DecodeFrom(platform::gob::Decoder& dec, std::optional<std::shared_ptr<entry::Entry>>& out) {
    auto e = std::make_shared<entry::Entry>();
    auto got = dec.DecodeInterfaceAs<std::optional<entry::Entry>>(*e);
    if (!got) return got.error();
    if (*got) out = std::move(e);
    return {};
  }
};

// A list travels whole; its absent elements stay absent.
template <>
struct Codec<std::vector<std::shared_ptr<entry::Entry>>> {
  using List = std::vector<std::shared_ptr<entry::Entry>>;
  static bool Absent(const List&) { return false; }
  static platform::gob::Any Pack(const List& l) {
    std::vector<std::optional<entry::Entry>> out;
    out.reserve(l.size());
    for (const auto& e : l) {
      if (e) out.emplace_back(*e);
      else out.emplace_back();
    }
    return platform::gob::Any::Of(std::move(out));
  }
  static std::optional<List> Unpack(const platform::gob::Any& a) {
    const auto* l = a.Get<std::vector<std::optional<entry::Entry>>>();
    if (!l) return std::nullopt;
    List out;
    out.reserve(l->size());
    for (const auto& e : *l) out.push_back(e ? std::make_shared<entry::Entry>(*e) : nullptr);
    return out;
  }
};

}  // namespace tarnisol::chancacher
