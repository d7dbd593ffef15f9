// The scans of the parser written out one byte at a time, straight from their
// rules, for the differential fuzz target: the word-at-a-time scans of the
// library must give the very same results on any bytes.
#pragma once

#include <algorithm>
#include <memory>

#include "jsonparser/scan.hpp"

namespace tarnisol::jsonparser::reference {

// After the first backslash, a quote ends the string when the backslashes
// right before it are even in number.
inline StringEnd stringEnd(Bytes data) {
  bool escaped = false;
  for (std::size_t i = 0; i < data.size(); i++) {
    if (data[i] == '\\') escaped = true;
    if (data[i] != '"') continue;
    if (!escaped) return {static_cast<std::ptrdiff_t>(i + 1), false};
    std::size_t k = i;
    while (k > 0 && data[k - 1] == '\\') k--;
    if ((i - k) % 2 == 0) return {static_cast<std::ptrdiff_t>(i + 1), true};
  }
  return {-1, escaped};
}

inline std::ptrdiff_t blockEnd(Bytes data, std::uint8_t open, std::uint8_t close) {
  std::ptrdiff_t depth = 0;
  for (std::size_t i = 0; i < data.size(); i++) {
    const std::uint8_t c = data[i];
    if (c == '"') {
      StringEnd se = stringEnd(data.subspan(i + 1));
      if (se.end == -1) return -1;
      i += static_cast<std::size_t>(se.end);
    } else if (c == open) {
      depth++;
    } else if (c == close && --depth == 0) {
      return static_cast<std::ptrdiff_t>(i + 1);
    }
  }
  return -1;
}

inline constexpr std::ptrdiff_t kDescend = -2;

inline std::ptrdiff_t searchLevel(Bytes& data, KeyPath& keys, std::ptrdiff_t* skip, KeyScratch& scratch) {
  const std::uint8_t* p = data.data();
  const size_t n = data.size();
  const auto nkeys = static_cast<std::ptrdiff_t>(keys.size());
  std::ptrdiff_t depth = 0;    // objects the scan is inside
  std::ptrdiff_t matched = 0;  // leading path elements found
  bool lastMatched = true;     // whether the last key seen matched
  for (size_t i = 0; i < n; i++) {
    switch (p[i]) {
      case '"': {
        const size_t keyBegin = i + 1;
        StringEnd se = stringEnd(data.subspan(keyBegin));
        if (se.end == -1) return -1;
        i = keyBegin + static_cast<size_t>(se.end);  // just after the closing quote
        const size_t keyEnd = i - 1;
        std::ptrdiff_t t = nextToken(data.subspan(i));
        if (t == -1) return -1;
        i += static_cast<size_t>(t);
        if (p[i] != ':') {
          i--;  // a string value: the token after it is scanned next
          break;
        }
        if (depth < 1) return -1;
        Bytes key = data.subspan(keyBegin, keyEnd - keyBegin);
        if (se.escaped) {
          UnescapeResult u = scratch.unescape(key);
          if (u.err) return -1;
          key = u.value;
        }
        if (depth > nkeys) return -1;
        if (equalBytes(key, keys[static_cast<size_t>(depth - 1)])) {
          lastMatched = true;
          if (depth == matched + 1) {
            matched++;
            if (matched == nkeys) return static_cast<std::ptrdiff_t>(i) + 1;
          }
        } else {
          lastMatched = false;
        }
        break;
      }
      case '{':
        if (lastMatched) {
          depth++;
        } else {
          std::ptrdiff_t e = blockEnd(data.subspan(i), '{', '}');
          if (e == -1) return -1;
          i += static_cast<size_t>(e) - 1;
        }
        break;
      case '}':
        depth--;
        if (depth == matched) matched--;
        break;
      case '[': {
        // An array is entered only as the value of the key just matched (or
        // as the top of the document or element), and only for an index
        // element.
        if (lastMatched && matched == depth && matched >= 0 && matched < nkeys) {
          std::string_view want = keys[static_cast<size_t>(matched)];
          if (!want.empty() && want.front() == '[') {
            std::int64_t index = 0;
            if (!parseArrayIndex(want, index) || index < 0) return -1;
            Bytes arr = data.subspan(i);
            Bytes found;
            std::ptrdiff_t start = -1;
            std::int64_t count = 0;
            walkArray(arr, 1, [&](Bytes value, ValueType type, std::ptrdiff_t at) {
              if (count++ != index) return true;
              if (type == ValueType::String) {
                start = at - 2;  // the opening quote
                found = arr.subspan(static_cast<size_t>(start), value.size() + 2);
              } else {
                start = at;
                found = value;
              }
              return false;
            });
            if (start == -1) return -1;
            *skip = static_cast<std::ptrdiff_t>(i) + start;
            data = found;
            keys = keys.subpath(static_cast<size_t>(matched) + 1);
            return kDescend;
          }
        }
        std::ptrdiff_t e = blockEnd(data.subspan(i), '[', ']');
        if (e == -1) return -1;
        i += static_cast<size_t>(e) - 1;
        break;
      }
      case ':':
        return -1;
      default:
        break;
    }
  }
  return -1;
}

inline std::ptrdiff_t searchKeys(Bytes data, KeyPath keys) {
  KeyScratch scratch;
  std::ptrdiff_t base = 0;  // where `data` starts in the caller's document
  while (!keys.empty()) {
    std::ptrdiff_t skip = 0;
    std::ptrdiff_t r = reference::searchLevel(data, keys, &skip, scratch);
    if (r != kDescend) return r == -1 ? -1 : base + r;
    base += skip;
  }
  return base;
}

inline constexpr std::size_t kStackPaths = 128;

// Whether the path's first `depth` elements equal the current keys.
inline bool chainMatches(const KeyPath& path, SmallBuffer<Bytes, kStackPaths>& current, std::size_t depth) {
  for (std::size_t k = 0; k < depth; k++) {
    if (!equalBytes(current[k], path[k])) return false;
  }
  return true;
}

inline std::ptrdiff_t EachKey(Bytes data, EachKeyCallback cb, std::span<const KeyPath> paths) {
  const std::size_t npaths = paths.size();
  std::size_t maxPath = 0;
  for (const KeyPath& p : paths) maxPath = std::max(maxPath, p.size());

  SmallBuffer<bool, kStackPaths> found(npaths);
  // The key the scan stands under at each depth (entry d-1 for depth d). An
  // unescaped key lives in its depth's own storage, so the keys of outer
  // depths stay valid while deeper keys come and go.
  SmallBuffer<Bytes, kStackPaths> current(maxPath);
  std::unique_ptr<std::vector<std::uint8_t>[]> unescaped;
  // The paths that take part in the array being walked, with their element
  // numbers.
  struct Wanted {
    std::size_t path;
    std::int64_t index;
  };
  SmallBuffer<Wanted, kStackPaths> wanted(npaths);

  std::size_t foundCount = 0;
  std::ptrdiff_t depth = 0;
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  const auto maxDepth = static_cast<std::ptrdiff_t>(maxPath);
  const Error none;

  auto malformed = [&] { cb(-1, Bytes(), ValueType::Unknown, MalformedJsonError); };

  for (std::size_t i = 0; i < n; i++) {
    switch (p[i]) {
      case '"': {
        const std::size_t keyBegin = i + 1;
        StringEnd se = stringEnd(data.subspan(keyBegin));
        if (se.end == -1) return -1;
        i = keyBegin + static_cast<std::size_t>(se.end);
        const std::size_t keyEnd = i - 1;
        std::ptrdiff_t t = nextToken(data.subspan(i));
        if (t == -1) return -1;
        i += static_cast<std::size_t>(t);
        if (p[i] != ':') {
          i--;
          break;
        }
        Bytes key = data.subspan(keyBegin, keyEnd - keyBegin);
        const bool stored = depth >= 1 && depth <= maxDepth;
        if (se.escaped) {
          if (stored) {
            if (!unescaped) unescaped = std::make_unique<std::vector<std::uint8_t>[]>(maxPath);
            std::vector<std::uint8_t>& room = unescaped[static_cast<std::size_t>(depth - 1)];
            room.resize(key.size());
            std::vector<std::uint8_t> spill;
            UnescapeResult u = Unescape(key, room, spill);
            if (u.err) return -1;
            key = u.value;
          } else {
            KeyScratch scratch;
            if (scratch.unescape(key).err) return -1;
          }
        }
        if (depth > maxDepth) break;  // deeper than any path: takes part in nothing
        if (depth < 1) {
          malformed();
          return -1;
        }
        const auto d = static_cast<std::size_t>(depth);
        current[d - 1] = key;
        for (std::size_t k = 0; k < npaths; k++) {
          const KeyPath& path = paths[k];
          if (found[k] || path.size() != d || !equalBytes(key, path[d - 1]) || !chainMatches(path, current, d - 1)) {
            continue;
          }
          found[k] = true;
          foundCount++;
          GetResult v = Get(data.subspan(i + 1));
          cb(static_cast<int>(k), v.value, v.type, v.err);
          if (foundCount == npaths) return static_cast<std::ptrdiff_t>(i);
        }
        break;
      }
      case '{':
        depth++;
        break;
      case '}':
      case ']':
        depth--;
        break;
      case '[': {
        if (depth < 0) {
          malformed();
          return -1;
        }
        const auto d = static_cast<std::size_t>(depth);
        std::size_t nwanted = 0;
        for (std::size_t k = 0; k < npaths; k++) {
          const KeyPath& path = paths[k];
          std::int64_t index = 0;
          if (found[k] || path.size() <= d || !parseArrayIndex(path[d], index) || !chainMatches(path, current, d)) {
            continue;
          }
          wanted[nwanted++] = {k, index};
        }
        Bytes arr = data.subspan(i);
        if (nwanted == 0) {
          std::ptrdiff_t e = blockEnd(arr, '[', ']');
          if (e == -1) return -1;
          i += static_cast<std::size_t>(e) - 1;
          break;
        }
        depth++;
        std::int64_t number = 0;
        OffsetResult walked = walkArray(arr, 1, [&](Bytes value, ValueType type, std::ptrdiff_t) {
          for (std::size_t w = 0; w < nwanted; w++) {
            if (wanted[w].index != number) continue;
            const std::size_t k = wanted[w].path;
            std::ptrdiff_t at = reference::searchKeys(value, paths[k].subpath(d + 1));
            found[k] = true;
            foundCount++;
            if (at == -1) continue;
            if (type == ValueType::String) {
              cb(static_cast<int>(k), value.subspan(static_cast<std::size_t>(at)), ValueType::String, none);
            } else {
              GetResult v = Get(value.subspan(static_cast<std::size_t>(at)));
              cb(static_cast<int>(k), v.value, v.type, v.err);
            }
          }
          number++;
          return true;
        });
        if (foundCount == npaths) return static_cast<std::ptrdiff_t>(i);
        if (walked.offset < 1) return -1;
        // Resume at the "]" (or where the walk failed); the "]" lowers the
        // depth again.
        i += static_cast<std::size_t>(walked.offset) - 1;
        break;
      }
      default:
        break;
    }
  }
  return -1;
}

}  // namespace tarnisol::jsonparser::reference
