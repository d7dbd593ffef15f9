// Paths for the property targets. An input may start with a path line,
//   #a/b/[0];x/y\n<document>
// (paths split by ";", elements by "/"); besides, paths are made from the
// document's own keys, so a target reaches its members without the fuzzer
// having to guess them: each key alone, after the key before it, and both
// followed by an index element.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "jsonparser/jsonparser.hpp"
#include "jsonparser/scan.hpp"
#include "tests/support/split.hpp"

namespace tarnisol::jsonparser::fuzzing {

struct Input {
  Bytes doc;
  std::vector<std::vector<std::string>> paths;
};

inline void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}


inline Input ReadInput(const std::uint8_t* data, std::size_t size, std::size_t maxPaths = 64) {
  Input in{Bytes(data, size), {}};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && text[0] == '#') {
    std::size_t nl = text.find('\n');
    if (nl != std::string_view::npos && nl <= 512) {
      for (const std::string& p : testing::Split(text.substr(1, nl - 1), ';')) in.paths.push_back(testing::Split(p, '/'));
      in.doc = in.doc.subspan(nl + 1);
    }
  }
  // The document's keys, unescaped, in order.
  std::vector<std::string> keys;
  const Bytes doc = in.doc;
  for (std::size_t i = 0; i < doc.size() && keys.size() < 16; i++) {
    if (doc[i] != '"') continue;
    StringEnd se = stringEnd(doc.subspan(i + 1));
    if (se.end == -1) break;
    const std::size_t after = i + 1 + static_cast<std::size_t>(se.end);
    std::ptrdiff_t t = nextToken(doc.subspan(after));
    if (t != -1 && doc[after + static_cast<std::size_t>(t)] == ':') {
      std::uint8_t scratch[64];
      std::vector<std::uint8_t> spill;
      UnescapeResult u = Unescape(doc.subspan(i + 1, after - i - 2), scratch, spill);
      if (!u.err) keys.emplace_back(asText(u.value));
    }
    i = after - 1;
  }
  for (std::size_t k = 0; k < keys.size(); k++) {
    in.paths.push_back({keys[k]});
    in.paths.push_back({keys[k], "[0]"});
    in.paths.push_back({"[0]", keys[k]});
    if (k > 0) {
      in.paths.push_back({keys[k - 1], keys[k]});
      in.paths.push_back({keys[k - 1], keys[k], "[1]"});
    }
  }
  in.paths.push_back({"[0]"});
  in.paths.push_back({"[1]", "[0]"});
  if (in.paths.size() > maxPaths) in.paths.resize(maxPaths);
  return in;
}

inline std::vector<std::string_view> Views(const std::vector<std::string>& path) {
  return std::vector<std::string_view>(path.begin(), path.end());
}

// Whether the text is valid UTF-8 (JSON texts are; a key written as given
// must be for the result to be JSON).
inline bool IsUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t r, least;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c >> 5) == 0x6) {
      n = 1, r = c & 0x1F, least = 0x80;
    } else if ((c >> 4) == 0xE) {
      n = 2, r = c & 0x0F, least = 0x800;
    } else if ((c >> 3) == 0x1E) {
      n = 3, r = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; k++) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b >> 6) != 0x2) return false;
      r = (r << 6) | (b & 0x3F);
    }
    if (r < least || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Whether the bytes are one JSON text. (The library's check stops at a zero
// byte, which JSON never holds outside a string, nor raw inside one.)
inline bool IsJSON(Bytes b) {
  if (std::memchr(b.data(), 0, b.size()) != nullptr) return false;
  return nlohmann::json::accept(b.begin(), b.end());
}

inline bool IsKeyOnly(const std::vector<std::string>& path) {
  if (path.empty()) return false;
  for (const std::string& k : path) {
    if (!k.empty() && k[0] == '[') return false;
  }
  return true;
}

}  // namespace tarnisol::jsonparser::fuzzing
