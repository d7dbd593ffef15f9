// Edits: Set and Delete, with the scanners only they use.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jsonparser/jsonparser.hpp"
#include "jsonparser/scan.hpp"

namespace tarnisol::jsonparser {

namespace {

bool isIndexElement(std::string_view k) { return !k.empty() && k.front() == '['; }

// A key written by Set is JSON-escaped, so that it reads back as the caller
// wrote it and cannot end its string early.
std::size_t escapedKeyLength(std::string_view k) {
  std::size_t n = 0;
  for (char ch : k) {
    auto c = static_cast<std::uint8_t>(ch);
    n += (c == '"' || c == '\\') ? 2 : c < 0x20 ? 6 : 1;
  }
  return n;
}

void appendKey(std::vector<std::uint8_t>& out, std::string_view k) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : k) {
    auto c = static_cast<std::uint8_t>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c < 0x20) {
      const std::uint8_t esc[6] = {'\\', 'u', '0', '0', static_cast<std::uint8_t>(kHex[c >> 4]),
                                   static_cast<std::uint8_t>(kHex[c & 0xF])};
      out.insert(out.end(), esc, esc + 6);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  out.push_back(':');
}

void append(std::vector<std::uint8_t>& out, Bytes b) { out.insert(out.end(), b.begin(), b.end()); }

// Appends the insertion text and checks that its length is the one computed
// beforehand: a mismatch would mean storage sized wrongly, so it stops the
// process in every build.
void appendInsertChecked(std::vector<std::uint8_t>& out, KeyPath keys, Bytes value, bool comma, bool object) {
  const std::size_t want = calcAllocateSpace(keys, value, comma, object);
  const std::size_t wrote = appendInsertComponent(out, keys, value, comma, object);
  if (wrote != want) {
    std::fprintf(stderr, "jsonparser: insertion text of %zu bytes, %zu computed\n", wrote, want);
    std::abort();
  }
}

// What Set does to a document: keep data[0, point), write the middle (the
// value, or the insertion text built from `missing`), keep data[tail, end).
struct SetPlan {
  Error err;
  std::size_t point = 0;
  std::size_t tail = 0;
  bool replace = false;  // the middle is the value itself
  KeyPath missing;
  bool comma = false;
  bool object = false;
};

SetPlan planSet(Bytes data, KeyPath keys) {
  SetPlan plan;
  if (keys.empty()) {
    plan.err = KeyPathNotFoundError;
    return plan;
  }
  InternalGet whole = internalGet(data, keys);
  if (!whole.err) {
    plan.replace = true;
    plan.point = static_cast<std::size_t>(whole.start);
    plan.tail = static_cast<std::size_t>(whole.end);
    return plan;
  }
  if (whole.err != KeyPathNotFoundError) {
    plan.err = whole.err;
    return plan;
  }
  // The longest prefix of the path that exists.
  std::size_t depth = 0;
  InternalGet prefix;
  for (std::size_t k = 1; k < keys.size(); k++) {
    InternalGet g = internalGet(data, keys.first(k));
    if (g.err) break;
    depth = k;
    prefix = g;
  }
  plan.missing = keys.subpath(depth);
  const bool index = isIndexElement(plan.missing[0]);
  if (depth == 0) {
    std::ptrdiff_t first = nextToken(data);
    if (first == -1 || data[static_cast<std::size_t>(first)] != '{' || index) {
      // An index element cannot be added to an object: there is no key for it.
      plan.err = KeyPathNotFoundError;
      return plan;
    }
    std::ptrdiff_t t = nextToken(data.subspan(static_cast<std::size_t>(first) + 1));
    plan.comma = !(t != -1 && data[static_cast<std::size_t>(first + 1 + t)] == '}');
    plan.point = static_cast<std::size_t>(lastToken(data));
    plan.tail = plan.point;
    return plan;
  }
  const auto start = static_cast<std::size_t>(prefix.start);
  const auto end = static_cast<std::size_t>(prefix.end);
  const std::uint8_t v = data[start];
  std::ptrdiff_t after = nextToken(data.subspan(start + 1));
  const std::uint8_t t = after == -1 ? v : data[start + 1 + static_cast<std::size_t>(after)];
  if (v == '{' && t != '}') {
    if (index) {
      plan.err = KeyPathNotFoundError;
      return plan;
    }
    plan.point = plan.tail = end - 1;  // a member at the end of the object
    plan.comma = true;
  } else if (v == '[' && t == '{' && index) {
    plan.point = plan.tail = end - 1;  // an element at the end of the array
    plan.comma = true;
  } else {
    // The prefix's value is replaced by a value built from the missing part.
    plan.point = start;
    plan.tail = end;
    plan.object = true;
  }
  return plan;
}

std::size_t resultLength(const SetPlan& plan, Bytes data, Bytes value) {
  const std::size_t middle =
      plan.replace ? value.size() : calcAllocateSpace(plan.missing, value, plan.comma, plan.object);
  return plan.point + middle + (data.size() - plan.tail);
}

std::vector<std::uint8_t> buildSet(const SetPlan& plan, Bytes data, Bytes value) {
  std::vector<std::uint8_t> out;
  out.reserve(resultLength(plan, data, value));
  append(out, data.first(plan.point));
  if (plan.replace) {
    append(out, value);
  } else {
    appendInsertChecked(out, plan.missing, value, plan.comma, plan.object);
  }
  append(out, data.subspan(plan.tail));
  return out;
}

// What Delete removes: data[cut, end), or nothing.
struct DeletePlan {
  bool remove = false;
  std::size_t cut = 0;
  std::size_t end = 0;
};

DeletePlan planDelete(Bytes data, KeyPath keys) {
  DeletePlan none;
  const std::string_view last = keys[keys.size() - 1];
  std::size_t start = 0, end = 0;
  std::uint8_t closing = ']';
  bool member = !isIndexElement(last);
  if (!member) {
    InternalGet g = internalGet(data, keys);
    if (g.err) return none;
    start = static_cast<std::size_t>(g.start);
    end = static_cast<std::size_t>(g.end);
    // At an object an element beginning with "[" names a key: the member
    // goes, not its value alone.
    std::ptrdiff_t before = lastToken(data.first(start));
    member = before >= 0 && data[static_cast<std::size_t>(before)] == ':';
  }
  if (member) {
    std::size_t parentAt = 0;
    Bytes parent = data;
    if (keys.size() > 1) {
      InternalGet g = internalGet(data, keys.first(keys.size() - 1));
      if (g.err) return none;
      parentAt = static_cast<std::size_t>(g.start);
      parent = data.subspan(parentAt, static_cast<std::size_t>(g.end - g.start));
    }
    OffsetResult key = findKeyStart(parent, last);
    if (key.err) return none;
    // Remove only the member whose key was found: the search must have found
    // its value right after that key's colon. The two scans differ on escaped
    // path elements and on malformed documents, and a start and an end from
    // different members would cut the wrong bytes.
    const auto keyAt = static_cast<std::size_t>(key.offset);
    StringEnd se = stringEnd(parent.subspan(keyAt + 1));
    if (se.end == -1) return none;
    const std::size_t afterKey = keyAt + 1 + static_cast<std::size_t>(se.end);
    std::ptrdiff_t colon = nextToken(parent.subspan(afterKey));
    if (colon == -1) return none;
    const std::ptrdiff_t valueFrom = static_cast<std::ptrdiff_t>(afterKey) + colon + 1;
    const KeyPath lastOnly = keys.subpath(keys.size() - 1);
    if (searchKeys(parent, lastOnly) != valueFrom) return none;
    InternalGet g = valueAt(parent, valueFrom);
    if (g.err) return none;
    start = parentAt + keyAt;
    end = parentAt + static_cast<std::size_t>(g.end);
    closing = '}';
  }
  const std::size_t n = data.size();
  const std::size_t next = end + static_cast<std::size_t>(tokenEnd(data.subspan(end)));
  const auto prev = static_cast<std::size_t>(findTokenStart(data.first(start), ','));
  if (next < n) {
    std::ptrdiff_t t = nextToken(data.subspan(next));
    if (data[next] == ',') {
      end = next + 1;
    } else if (isSpace(data[next]) && t != -1 && data[next + static_cast<std::size_t>(t)] == ',') {
      // The comma after the value goes, past any white space before it (not
      // only a single space: a line break before the comma would otherwise
      // leave it dangling).
      end = next + static_cast<std::size_t>(t) + 1;
    } else if (data[next] == closing && prev < n && data[prev] == ',') {
      start = prev;
    }
  }
  // White space before the removed text goes with it; so does a comma when
  // the removed member was the last.
  const std::ptrdiff_t p = lastToken(data.first(start));
  std::size_t cut = static_cast<std::size_t>(p + 1);
  std::ptrdiff_t t = nextToken(data.subspan(end));
  if (p >= 0 && t != -1 && data[end + static_cast<std::size_t>(t)] == closing && data[static_cast<std::size_t>(p)] == ',') {
    cut = static_cast<std::size_t>(p);
  }
  if (cut > end) return none;
  return {true, cut, end};
}

std::vector<std::uint8_t> buildDelete(const DeletePlan& plan, Bytes data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size());
  append(out, data.first(plan.cut));
  append(out, data.subspan(plan.end));
  return out;
}

}  // namespace

std::size_t calcAllocateSpace(KeyPath keys, Bytes value, bool comma, bool object) {
  std::size_t n = 0;
  if (comma) n++;
  const bool firstIndex = isIndexElement(keys[0]);
  if (firstIndex && !comma) {
    n += 2;  // "[" and "]"
  } else {
    if (object) n++;
    if (!firstIndex) {
      n += escapedKeyLength(keys[0]) + 3;  // quotes and ":"
      if (object) n++;                     // "}"
    }
  }
  for (std::size_t k = 1; k < keys.size(); k++) {
    n += isIndexElement(keys[k]) ? 2 : escapedKeyLength(keys[k]) + 5;  // "{", quotes, ":", "}"
  }
  return n + value.size();
}

std::size_t appendInsertComponent(std::vector<std::uint8_t>& out, KeyPath keys, Bytes value, bool comma,
                                  bool object) {
  const std::size_t before = out.size();
  if (comma) out.push_back(',');
  const bool firstIndex = isIndexElement(keys[0]);
  if (firstIndex && !comma) {
    out.push_back('[');
  } else {
    if (object) out.push_back('{');
    if (!firstIndex) appendKey(out, keys[0]);
  }
  for (std::size_t k = 1; k < keys.size(); k++) {
    if (isIndexElement(keys[k])) {
      out.push_back('[');
    } else {
      out.push_back('{');
      appendKey(out, keys[k]);
    }
  }
  append(out, value);
  for (std::size_t k = keys.size(); k-- > 1;) out.push_back(isIndexElement(keys[k]) ? ']' : '}');
  if (firstIndex && !comma) {
    out.push_back(']');
  } else if (object && !firstIndex) {
    out.push_back('}');
  }
  return out.size() - before;
}

std::vector<std::uint8_t> createInsertComponent(KeyPath keys, Bytes value, bool comma, bool object) {
  std::vector<std::uint8_t> out;
  out.reserve(calcAllocateSpace(keys, value, comma, object));
  appendInsertChecked(out, keys, value, comma, object);
  return out;
}

SetResult Set(Bytes data, Bytes value, KeyPath keys) {
  SetPlan plan = planSet(data, keys);
  if (plan.err) return {{}, plan.err};
  return {buildSet(plan, data, value), nullptr};
}

Error Set(std::vector<std::uint8_t>& doc, Bytes value, KeyPath keys) {
  const Bytes data(doc.data(), doc.size());
  SetPlan plan = planSet(data, keys);
  if (plan.err) return plan.err;
  const std::size_t length = resultLength(plan, data, value);
  if (plan.replace || length > doc.capacity()) {
    std::vector<std::uint8_t> out = buildSet(plan, data, value);
    doc.swap(out);
    return nullptr;
  }
  // In place: the insertion text and the tail go to separate storage first,
  // then over the document from the insertion point on.
  std::vector<std::uint8_t> moved;
  moved.reserve(length - plan.point);
  appendInsertChecked(moved, plan.missing, value, plan.comma, plan.object);
  append(moved, data.subspan(plan.tail));
  doc.resize(length);
  std::memcpy(doc.data() + plan.point, moved.data(), moved.size());
  return nullptr;
}

std::vector<std::uint8_t> Delete(Bytes data, KeyPath keys) {
  if (keys.empty()) return {};
  DeletePlan plan = planDelete(data, keys);
  if (!plan.remove) return std::vector<std::uint8_t>(data.begin(), data.end());
  return buildDelete(plan, data);
}

void Delete(std::vector<std::uint8_t>& doc, KeyPath keys) {
  if (keys.empty()) {
    doc.clear();
    return;
  }
  const Bytes data(doc.data(), doc.size());
  DeletePlan plan = planDelete(data, keys);
  if (!plan.remove) return;
  std::vector<std::uint8_t> out = buildDelete(plan, data);
  doc.swap(out);
}

OffsetResult findKeyStart(Bytes data, std::string_view key) {
  const std::size_t n = data.size();
  std::ptrdiff_t first = nextToken(data);
  if (first == -1) return {-1, KeyPathNotFoundError};
  std::size_t i = static_cast<std::size_t>(first);
  if (data[i] == '{' || data[i] == '[') i++;

  KeyScratch keyScratch;
  if (key.find('\\') != std::string_view::npos) {
    UnescapeResult u = keyScratch.unescape(StringToBytes(key));
    if (!u.err) key = asText(u.value);
  }
  KeyScratch scratch;
  // A string or a nested block that never closes ends the search: whatever
  // follows it is inside it, not a member of this object. (Going on after it
  // would scan the rest again from every byte of a run of such openings:
  // quadratic time on one hostile record.)
  while (i < n) {
    const std::uint8_t c = data[i];
    if (c == '"') {
      StringEnd se = stringEnd(data.subspan(i + 1));
      if (se.end == -1) break;
      const std::size_t afterQuote = i + 1 + static_cast<std::size_t>(se.end);
      std::ptrdiff_t t = nextToken(data.subspan(afterQuote));
      if (t == -1) {
        i = afterQuote + 1;  // the second byte after the closing quote
        continue;
      }
      const std::size_t token = afterQuote + static_cast<std::size_t>(t);
      if (data[token] == ':') {
        Bytes k = data.subspan(i + 1, afterQuote - i - 2);
        bool ok = true;
        if (se.escaped) {
          UnescapeResult u = scratch.unescape(k);
          ok = !u.err;
          k = u.value;
        }
        if (ok && equalBytes(k, key)) return {static_cast<std::ptrdiff_t>(i), nullptr};
      }
      i = token + 1;
    } else if (c == '[' || c == '{') {
      std::ptrdiff_t e = blockEnd(data.subspan(i), c, c == '[' ? ']' : '}');
      if (e == -1) break;
      // Past the closing bracket and the byte after it.
      i += static_cast<std::size_t>(e) + 1;
    } else {
      i++;
    }
  }
  return {-1, KeyPathNotFoundError};
}

std::ptrdiff_t findTokenStart(Bytes data, std::uint8_t token) {
  for (std::size_t i = data.size(); i > 0; i--) {
    const std::uint8_t c = data[i - 1];
    if (c == token) return static_cast<std::ptrdiff_t>(i - 1);
    if (c == '[' || c == '{') return 0;
  }
  return 0;
}

std::ptrdiff_t tokenStart(Bytes data) {
  for (std::size_t i = data.size(); i > 0; i--) {
    const std::uint8_t c = data[i - 1];
    if (c == '\n' || c == '\r' || c == '\t' || c == ',' || c == '{' || c == '[') {
      return static_cast<std::ptrdiff_t>(i - 1);
    }
  }
  return 0;
}

}  // namespace tarnisol::jsonparser
