/*
 * Fills an import table once at start-up and answers lookups from it, then carries out calls on
 * what was found. A caller goes from an import path to a package, from an identifier to a
 * declaration, and from there into a function or an operation through a stored invoker. Startup
 * must have finished before lookups, because the maps are read without a lock. Failed lookups give
 * nullptr, while refused calls come back as an Error.
 */
#include "ingest/processors/plugin/plugin.hpp"

#include <algorithm>
#include <mutex>

#include "platform/text/fmt.hpp"
#include "platform/startup.hpp"

namespace tarnisol::plugin {

std::string_view DeclKindName(DeclKind k) {
  switch (k) {
    case DeclKind::Function: return "function";
    case DeclKind::Variable: return "variable";
    case DeclKind::Type: return "type";
    case DeclKind::TypedConstant: return "typed constant";
    case DeclKind::UntypedNumber: return "untyped numeric constant";
    case DeclKind::UntypedString: return "untyped string constant";
  }
  return "?";
}

namespace {
gcfg::TypeInfo marker(std::string_view name, gcfg::Kind kind) {
  gcfg::TypeInfo t;
  t.kind = kind;
  t.name = std::string(name);
  return t;
}
}  // namespace

// Untyped constants are recognised by the address of this one static object, so it must be
// returned itself and not a copy.
const gcfg::TypeInfo* UntypedNumberType() {
  static const gcfg::TypeInfo t = marker("untyped number", gcfg::Kind::Opaque);
  return &t;
}

const gcfg::TypeInfo* UntypedStringType() {
  static const gcfg::TypeInfo t = marker("untyped string", gcfg::Kind::String);
  return &t;
}

platform::Error Declaration::Call(std::span<const gcfg::Ref> args, std::vector<Value>& results) const {
  if (kind != DeclKind::Function || invoke == nullptr) {
    return platform::Errorf("a %s cannot be called", DeclKindName(kind));
  }
  return invoke(fn, args, results);
}

std::span<const Operation> Declaration::Operations() const {
  if (kind != DeclKind::Type || operations == nullptr) return {};
  return operations();
}

// The binary search relies on the operations being in ascending byte order of the name; an
// unsorted list could hide an existing operation.
const Operation* Declaration::FindOperation(std::string_view name) const {
  std::span<const Operation> ops = Operations();
  auto it = std::lower_bound(ops.begin(), ops.end(), name, [](const Operation& o, std::string_view n) { return o.name < n; });
  return it != ops.end() && it->name == name ? &*it : nullptr;
}

platform::Error Declaration::CallMethod(std::string_view name, gcfg::Ref self, std::span<const gcfg::Ref> args,
                                        std::vector<Value>& results) const {
  const Operation* op = FindOperation(name);
  // Kinds other than Type have an empty operation list, so they end here and their Type() is not
  // asked for a name.
  if (op == nullptr) return platform::Errorf("%s has no operation %s", kind == DeclKind::Type ? Type()->name : "it", name);
  const gcfg::TypeInfo* t = Type();
  void* p = self.ptr;
  // A reference to a value of the type (a pointer, shared or plain) stands
  // for the value.
  if (self.type != t) {
    // Exactly one level of reference is accepted, and the null test comes before deref touches the
    // pointer object.
    if (self.type == nullptr || self.type->kind != gcfg::Kind::Pointer || self.type->elem != t || p == nullptr) {
      return platform::Errorf("the receiver is %s, not %s", self.type != nullptr ? self.type->name : "nil", t->name);
    }
    p = self.type->deref(p);
  }
  // Catches a null plain receiver as well as a reference that deref resolved to nothing.
  if (p == nullptr) return platform::Errorf("the receiver is a nil %s", t->name);
  return op->invoke(p, args, results);
}

NativePackage::NativePackage(std::string_view name, std::size_t rows) : name_(name) { decls_.reserve(rows); }

const Declaration* NativePackage::Find(std::string_view identifier) const {
  auto it = decls_.find(identifier);
  return it == decls_.end() ? nullptr : &it->second;
}

platform::Error NativePackage::Walk(
    const std::function<platform::Error(std::string_view, const Declaration&)>& visit) const {
  for (const auto& [id, d] : decls_) {
    if (auto err = visit(id, d)) return err;
  }
  return {};
}

const NativePackage* Registry::Find(std::string_view path) const {
  auto it = byPath_.find(path);
  return it == byPath_.end() ? nullptr : it->second;
}

void Registry::Each(const std::function<void(std::string_view, const NativePackage&)>& fn) const {
  for (const auto& [path, p] : byPath_) fn(path, *p);
}

void Registry::build() {
  std::span<const PackageSpec> specs = Specs();
  // 1. The registry with room for every key (the alias included).
  byPath_.reserve(specs.size() + 1);
  own_.reserve(specs.size());
  // 2. The packages in ascending byte order of the path, each with its rows
  // in ascending byte order of the identifier.
  for (const PackageSpec& s : specs) {
    std::span<const Row> rows = s.rows();
    std::string_view name = s.path.substr(s.path.rfind('/') + 1);  // npos + 1 is 0
    auto pkg = std::make_unique<NativePackage>(name, rows.size());
    for (const Row& r : rows) pkg->insert(r.name, r.decl);
    // The map keeps a bare pointer, taken before the move below empties pkg. The package lives on
    // the heap, so handing its ownership to own_ leaves that pointer valid.
    byPath_.emplace(s.path, pkg.get());
    own_.push_back(std::move(pkg));
    // 3. The alias: the same package, found under the parser's own path.
    if (s.path == kJsonparserPath) byPath_.emplace(kJsonparserAliasPath, Find(kJsonparserPath));
  }
}

namespace {
// The object is deliberately leaked, so pointers into it remain usable even while static
// destructors run at exit.
Registry& global() {
  static Registry* r = new Registry;  // never released
  return *r;
}
}  // namespace

const Registry& Packages() { return global(); }

void Startup() {
  static std::once_flag once;
  // Concurrent callers wait here until the first one has finished build, so none returns to a
  // half-filled registry.
  std::call_once(once, [] {
    platform::StartupStep("plugin");
    global().build();
  });
}

}  // namespace tarnisol::plugin
