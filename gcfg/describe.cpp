/*
 * Gives run-time type descriptions their readable names, reads field tags, and copies values whose
 * C++ type is known only through a TypeInfo. The naming helpers turn kinds, demangled C++ names
 * and function signatures into short Go-like text, which also appears in error messages. The
 * method helpers fill and order a list of Method entries, and MethodByName searches such a list
 * from front to back. DeepCopy walks a value by its kind, calling the function pointers of its
 * TypeInfo and recursing into fields, elements and pointees.
 */
#include "gcfg/describe.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/core/demangle.hpp>

#include "platform/text/unicode.hpp"

namespace tarnisol::gcfg {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Opaque: return "opaque";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::String: return "string";
    case Kind::Struct: return "struct";
    case Kind::Slice: return "slice";
    case Kind::Map: return "map";
    case Kind::Pointer: return "ptr";
    case Kind::Bytes: return "bytes";
    case Kind::Array: return "array";
    case Kind::Interface: return "interface";
    case Kind::Func: return "func";
    case Kind::BigInt: return "bigint";
  }
  // Reached only by a value outside the enumerators, since the switch covers them without a
  // default.
  return "opaque";
}

// BigInt is not counted here, so callers must handle it apart from the fixed-size integers.
bool IsSignedKind(Kind k) {
  return k == Kind::Int || k == Kind::Int8 || k == Kind::Int16 || k == Kind::Int32 || k == Kind::Int64;
}

bool IsUnsignedKind(Kind k) {
  return k == Kind::Uint || k == Kind::Uint8 || k == Kind::Uint16 || k == Kind::Uint32 || k == Kind::Uint64;
}

// Drops leading stars and everything up to the last dot: "**b.C" gives "C". The result is a view
// into name and must not outlive it.
std::string_view TypeInfo::ShortName() const {
  std::string_view n = name;
  while (!n.empty() && n.front() == '*') n.remove_prefix(1);
  auto dot = n.rfind('.');
  if (dot != std::string_view::npos) n.remove_prefix(dot + 1);
  return n;
}

const Method* TypeInfo::MethodByName(std::string_view n) const {
  for (const Method& m : Methods()) {
    if (m.name == n) return &m;
  }
  return nullptr;
}

// Decodes a whole rune, so a capital outside ASCII counts too. An empty name decodes to size 0 and
// is not exported.
bool IsExported(std::string_view name) {
  auto d = platform::utf8::DecodeRune(name);
  return d.size > 0 && platform::unicode::IsUpper(d.rune);
}

// The first part is taken as the ident whatever it holds, so ",int=d" gives an empty ident and
// intMode "d". Unknown parts are ignored, and a repeated key keeps its last value.
Tag ParseTag(std::string_view text) {
  Tag t;
  bool first = true;
  while (true) {
    auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    if (first) {
      t.ident = std::string(part);
      first = false;
    } else if (part.starts_with("int=")) {
      t.intMode = std::string(part.substr(4));
    } else if (part.starts_with("section=")) {
      t.sectionMode = std::string(part.substr(8));
    } else if (part.starts_with("ident=")) {
      t.identMode = std::string(part.substr(6));
    }
    // Tested after the part is handled, so the text behind the last comma is not lost.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return t;
}

namespace describe_detail {

std::string Demangle(const char* mangled) { return boost::core::demangle(mangled); }

// "a::b::C<x::y>" gives "b.C<x::y>": the innermost namespace and the name.
std::string GoNameFromCpp(std::string_view s) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '<' || c == '(') depth++;
    if (c == '>' || c == ')') depth--;
    // Only a "::" outside brackets splits the name; those in template arguments or parameter lists
    // stay within their part.
    if (depth == 0 && c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      parts.push_back(s.substr(start, i - start));
      start = i + 2;
      i++;
    }
  }
  parts.push_back(s.substr(start));
  // Removed before the last two parts are picked, so "a::(anonymous namespace)::C" gives "a.C".
  std::erase(parts, std::string_view("(anonymous namespace)"));
  if (parts.empty()) return std::string(s);
  if (parts.size() == 1) return std::string(parts[0]);
  return std::string(parts[parts.size() - 2]) + "." + std::string(parts.back());
}

// Results follow Go's form: none gives "func(int)", one gives "func(int) error", and two give
// "func(int) (int, error)".
std::string FuncName(const std::vector<std::string>& in, const std::vector<std::string>& out) {
  std::string s = "func(";
  for (std::size_t i = 0; i < in.size(); i++) {
    if (i > 0) s += ", ";
    s += in[i];
  }
  s += ')';
  if (out.size() == 1) {
    s += ' ';
    s += out[0];
  } else if (!out.empty()) {
    s += " (";
    for (std::size_t i = 0; i < out.size(); i++) {
      if (i > 0) s += ", ";
      s += out[i];
    }
    s += ')';
  }
  return s;
}

// Built on the first call and kept for the whole run, so the reference stays valid.
const std::vector<Method>& ErrorMethods() {
  static const std::vector<Method> methods{{"Error", TypeOf<std::string()>()}};
  return methods;
}

// The first entry of a name wins and later ones are dropped, so the order of the calls decides
// which type is kept.
void AddMethod(std::vector<Method>& methods, std::string_view name, const TypeInfo* type) {
  for (const Method& m : methods) {
    if (m.name == name) return;
  }
  methods.push_back({std::string(name), type});
}

void SortMethods(std::vector<Method>& methods) {
  std::sort(methods.begin(), methods.end(), [](const Method& a, const Method& b) { return a.name < b.name; });
}

// A wrong tag table is a programming error, so the process ends. The views need not end in NUL,
// hence the explicit lengths.
void BadTag(std::string_view type, std::string_view member) {
  std::fprintf(stderr, "gcfg: tag table of %.*s names no member %.*s\n", static_cast<int>(type.size()), type.data(),
               static_cast<int>(member.size()), member.data());
  std::abort();
}

}  // namespace describe_detail

// Both sides must share the very same TypeInfo object; equal names are not enough. After an error
// dst may be partly overwritten, as nothing is rolled back.
platform::Error DeepCopy(Ref dst, CRef src) {
  if (dst.type == nullptr || dst.type != src.type || dst.ptr == nullptr || src.ptr == nullptr) {
    return platform::Errorf("cannot copy %s into %s", src.type ? src.type->name : "nil",
                            dst.type ? dst.type->name : "nil");
  }
  // Must come before the cases below: clearing dst would otherwise empty the source as well.
  if (dst.ptr == src.ptr) return {};
  const TypeInfo* t = dst.type;
  switch (t->kind) {
    case Kind::Struct:
      for (const Field& f : t->Fields()) {
        // Unexported fields keep the value dst had. Embedded ones are entered even when
        // unexported, to reach the exported fields inside them.
        if (!f.embedded && !f.exported) continue;
        if (auto err = DeepCopy(f.In(dst.ptr), f.In(src.ptr))) return err;
      }
      return {};
    case Kind::Slice: {
      // A missing function in the table means the type cannot be copied this way; the break leads
      // to the error at the end.
      if (t->append == nullptr) break;
      t->clear(dst.ptr);
      void* s = const_cast<void*>(src.ptr);
      std::size_t n = t->len(s);
      for (std::size_t i = 0; i < n; i++) {
        void* d = t->append(dst.ptr);
        // The new element is filled before the next append, so its address is not needed after the
        // slice grows.
        if (auto err = DeepCopy({t->elem, d}, CRef{t->elem, t->index(s, i)})) return err;
      }
      return {};
    }
    case Kind::Map: {
      if (t->insert == nullptr) break;
      t->clear(dst.ptr);
      platform::Error err;
      t->each(const_cast<void*>(src.ptr), [&](const void* k, void* v) {
        // The key goes to insert directly; only the value is copied by recursion.
        void* d = t->insert(dst.ptr, k);
        err = DeepCopy({t->elem, d}, CRef{t->elem, v});
        // False asks each to stop at the first failure, because a further call would overwrite
        // err.
        return !err;
      });
      return err;
    }
    case Kind::Pointer: {
      void* s = t->deref(const_cast<void*>(src.ptr));
      // Handled before the alloc check, so a null pointer can be copied even when its type has no
      // alloc.
      if (s == nullptr) {
        t->release(dst.ptr);
        return {};
      }
      if (t->alloc == nullptr) break;
      void* d = t->alloc(dst.ptr);
      return DeepCopy({t->elem, d}, CRef{t->elem, s});
    }
    // Kinds without a case of their own are copied whole by assign, with no recursion.
    default:
      if (t->assign == nullptr) break;
      t->assign(dst.ptr, src.ptr);
      return {};
  }
  return platform::Errorf("cannot copy a value of type %s", t->name);
}

}  // namespace tarnisol::gcfg
