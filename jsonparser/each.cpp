// Multi-path reads (EachKey) and object iteration (ObjectEach).
#include <algorithm>

#include "jsonparser/jsonparser.hpp"
#include "jsonparser/scan.hpp"
#include "jsonparser/structure.hpp"

namespace tarnisol::jsonparser {

namespace {

// Reads several paths in one pass over a JSON document, and walks the members of a single object.
// EachKey follows the quotes and brackets that Structure yields, remembers the key at each depth,
// and calls back once a path's last key or array index is reached under the right chain of outer
// keys. Arrays that an open path wants are walked with walkArray; the others are skipped as a
// block. ObjectEach goes token by token instead and stops at the first error.
constexpr std::size_t kStackPaths = 128;

// Whether the path's first `depth` elements equal the current keys.
bool chainMatches(const KeyPath& path, SmallBuffer<Bytes, kStackPaths>& current, std::size_t depth) {
  // Depth 0 compares nothing and gives true. Callers test path.size() first, which keeps path[k]
  // in range.
  for (std::size_t k = 0; k < depth; k++) {
    if (!equalBytes(current[k], path[k])) return false;
  }
  return true;
}

}  // namespace

// Returns the offset of the colon or "[" at which the last open path was resolved, or -1 if the
// input ends or breaks before that. So a well-formed document that lacks one path also gives -1,
// after the callback has had the values that were found.
std::ptrdiff_t EachKey(Bytes data, EachKeyCallback cb, std::span<const KeyPath> paths) {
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
  // A path adds at most one entry per array, so npaths entries are enough, and each array reuses
  // the buffer.
  SmallBuffer<Wanted, kStackPaths> wanted(npaths);

  std::size_t foundCount = 0;
  std::ptrdiff_t depth = 0;
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  const auto maxDepth = static_cast<std::ptrdiff_t>(maxPath);
  const Error none;

  auto malformed = [&] { cb(-1, Bytes(), ValueType::Unknown, MalformedJsonError); };

  // Only quotes and brackets act; every other byte is passed over.
  Structure scan(data, true);
  for (;;) {
    std::size_t i = scan.next();
    if (i >= n) return -1;
    switch (p[i]) {
      case '"': {
        const std::size_t keyBegin = i + 1;
        const std::size_t keyEnd = scan.next();  // nothing acts inside a string
        if (keyEnd >= n) return -1;
        std::ptrdiff_t t = nextToken(data.subspan(keyEnd + 1));
        if (t == -1) return -1;
        i = keyEnd + 1 + static_cast<std::size_t>(t);
        if (p[i] != ':') break;  // a string value: the token after it is scanned next
        scan.next();  // the colon, the next acting byte
        Bytes key = data.subspan(keyBegin, keyEnd - keyBegin);
        const bool stored = depth >= 1 && depth <= maxDepth;
        if (scan.anyBackslash(keyBegin, keyEnd)) {
          if (stored) {
            if (!unescaped) unescaped = std::make_unique<std::vector<std::uint8_t>[]>(maxPath);
            std::vector<std::uint8_t>& room = unescaped[static_cast<std::size_t>(depth - 1)];
            // Room as long as the escaped text is enough, since a JSON escape is never shorter
            // than the UTF-8 it stands for.
            room.resize(key.size());
            std::vector<std::uint8_t> spill;
            UnescapeResult u = Unescape(key, room, spill);
            if (u.err) return -1;
            key = u.value;
          } else {
            // No path can use this key, but a bad escape in it still ends the read.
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
          // The found flag makes the first of several equal keys win.
          if (found[k] || path.size() != d || !equalBytes(key, path[d - 1]) || !chainMatches(path, current, d - 1)) {
            continue;
          }
          found[k] = true;
          foundCount++;
          // The scan itself stays just after the colon, so keys inside this value are still seen,
          // and the paths "a" and "a", "b" can both be reported.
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
        // The depth is also the position of the index element in a path. For "arr", "[1]", "b" at
        // depth 1, path[1] is the index, and subpath(2), which is "b", is searched inside the
        // element.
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
          if (scan.skipBlock(false) == -1) return -1;
          break;
        }
        depth++;
        std::int64_t number = 0;
        OffsetResult walked = walkArray(arr, 1, [&](Bytes value, ValueType type, std::ptrdiff_t) {
          for (std::size_t w = 0; w < nwanted; w++) {
            if (wanted[w].index != number) continue;
            const std::size_t k = wanted[w].path;
            std::ptrdiff_t at = searchKeys(value, paths[k].subpath(d + 1));
            // Set before the search result is checked, so a path whose inner keys are absent
            // counts as resolved: it gets no callback, and a later array cannot satisfy it.
            found[k] = true;
            foundCount++;
            if (at == -1) continue;
            // A string element arrives without its quotes, so Get could not read it as a string
            // again.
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
        // Tested before the walk's own result, so a walk that fails after the last path was
        // resolved still returns the position of the "[".
        if (foundCount == npaths) return static_cast<std::ptrdiff_t>(i);
        if (walked.offset < 1) return -1;
        // Resume at the "]" (or where the walk failed); the "]" lowers the
        // depth again.
        scan.restart(i + static_cast<std::size_t>(walked.offset));
        break;
      }
      default:  // ":" acts only after a key
        break;
    }
  }
}

Error ObjectEach(Bytes data, ObjectCallback cb, KeyPath keys) {
  std::size_t offset = 0;
  if (!keys.empty()) {
    std::ptrdiff_t off = searchKeys(data, keys);
    if (off == -1) return KeyPathNotFoundError;
    offset = static_cast<std::size_t>(off);
  }
  auto skip = [&](std::size_t from) -> std::ptrdiff_t {
    std::ptrdiff_t t = nextToken(data.subspan(from));
    return t == -1 ? -1 : static_cast<std::ptrdiff_t>(from) + t;
  };
  std::ptrdiff_t at = skip(offset);
  if (at == -1 || data[static_cast<std::size_t>(at)] != '{') return MalformedObjectError;
  at = skip(static_cast<std::size_t>(at) + 1);
  if (at == -1) return MalformedJsonError;
  if (data[static_cast<std::size_t>(at)] == '}') return nullptr;
  for (;;) {
    auto o = static_cast<std::size_t>(at);
    if (data[o] == '}') return nullptr;  // a comma before the closing brace
    if (data[o] != '"') return MalformedObjectError;
    StringEnd se = stringEnd(data.subspan(o + 1));
    if (se.end == -1) return MalformedJsonError;
    const std::size_t afterKey = o + 1 + static_cast<std::size_t>(se.end);
    // se.end counts the closing quote. In {"a":1}, o is 1, se.end is 2 and afterKey is 4, which
    // leaves a key of length 1.
    Bytes key = data.subspan(o + 1, afterKey - o - 2);
    // Lives for one round of the loop, so an unescaped key is valid only until the callback
    // returns.
    KeyScratch scratch;
    if (se.escaped) {
      UnescapeResult u = scratch.unescape(key);
      if (u.err) return MalformedStringEscapeError;
      key = u.value;
    }
    at = skip(afterKey);
    if (at == -1 || data[static_cast<std::size_t>(at)] != ':') return MalformedJsonError;
    const std::size_t valueFrom = static_cast<std::size_t>(at) + 1;
    GetResult v = Get(data.subspan(valueFrom));
    if (v.err) return v.err;
    // Counted from the start of data, even when keys lead to an inner object.
    const std::size_t valueEnd = valueFrom + static_cast<std::size_t>(v.offset);
    if (Error e = cb(key, v.value, v.type, static_cast<std::ptrdiff_t>(valueEnd))) return e;
    at = skip(valueEnd);
    if (at == -1) return MalformedObjectError;
    std::uint8_t c = data[static_cast<std::size_t>(at)];
    if (c == '}') return nullptr;
    if (c != ',') return MalformedObjectError;
    at = skip(static_cast<std::size_t>(at) + 1);
    if (at == -1) return MalformedObjectError;
  }
}

}  // namespace tarnisol::jsonparser
