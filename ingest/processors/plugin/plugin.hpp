// The native package registry: the import table that a plugin script
// interpreter resolves import paths through. Every import path a script may
// import maps to a native package, which gives the package's name and, for
// each exported identifier, a declaration: a function, a variable, a type or
// a constant of this program.
//
// The registry is filled once by Startup, during the components' start-up
// work, and is read-only afterwards (readers on any thread take no lock). It
// calls nothing of the components it binds: it only refers to their
// functions, variables, type descriptions and constants. No code of this
// program reads it; the interpreter is not part of the program.
//
//   plugin::Startup();
//   const plugin::NativePackage* p = plugin::Packages().Find(plugin::kIpfixPath);
//   const plugin::Declaration* d = p->Find("IpfixIDLookup");
//   uint32_t pen = 0; uint16_t id = 1;
//   std::vector<plugin::Value> out;
//   d->Call({gcfg::RefOf(pen), gcfg::RefOf(id)}, out);   // "octetDeltaCount", true
//   const plugin::Declaration* t = plugin::Packages().Find(plugin::kConfigPath)->Find("IngestConfig");
//   t->CallMethod("Verify", gcfg::RefOf(cfg), {}, out);   // the record's own Verify
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gcfg/describe.hpp"
#include "platform/error.hpp"

namespace tarnisol::plugin {

// Import paths of the own components; each ends in its package name.
inline constexpr std::string_view kIngestPath = "tarnisol/ingest";
inline constexpr std::string_view kConfigPath = "tarnisol/ingest/config";
inline constexpr std::string_view kEntryPath = "tarnisol/ingest/entry";
inline constexpr std::string_view kIpfixPath = "tarnisol/ipfix";
inline constexpr std::string_view kJsonparserPath = "tarnisol/jsonparser";
// A second path of the JSON path parser's package (the same package).
inline constexpr std::string_view kJsonparserAliasPath = "tarnisol/ingest/jsonparser";

// ---- declarations ----

enum class DeclKind : uint8_t {
  Function,       // type: the signature; the function and its invoker
  Variable,       // type: pointer to the variable's type; its address
  Type,           // type: the exported type itself
  TypedConstant,  // type: the declared type; the address of the constant
  UntypedNumber,  // the literal text of the exact value ("52", "1000.0")
  UntypedString,  // the text itself
};
std::string_view DeclKindName(DeclKind k);

using TypeFn = const gcfg::TypeInfo* (*)();
using AnyFn = void (*)();

// A value made by a call: its description and storage of its own.
class Value {
 public:
  Value() = default;
  Value(const gcfg::TypeInfo* type, std::shared_ptr<void> data) : type_(type), data_(std::move(data)) {}
  template <class T>
  static Value Of(T v) {
    using U = std::remove_cvref_t<T>;
    return Value(gcfg::TypeOf<U>(), std::make_shared<U>(std::move(v)));
  }
  const gcfg::TypeInfo* Type() const { return type_; }
  gcfg::CRef Ref() const { return {type_, data_.get()}; }
  // The value as a T, or nullptr when it is of another type.
  template <class T>
  const T* As() const {
    return type_ == gcfg::TypeOf<T>() ? static_cast<const T*>(data_.get()) : nullptr;
  }

 private:
  const gcfg::TypeInfo* type_ = nullptr;
  std::shared_ptr<void> data_;
};

// Calls `fn` (of the function type the invoker was made for) with arguments
// of exactly the parameter types; appends the results.
using Invoker = platform::Error (*)(AnyFn fn, std::span<const gcfg::Ref> args, std::vector<Value>& results);

// Calls one operation on the value `self` points to (of the type the
// invoker was made for) with arguments of exactly the parameter types;
// appends the results.
using MethodInvoker = platform::Error (*)(void* self, std::span<const gcfg::Ref> args, std::vector<Value>& results);

// One operation of a type: its name, its function type without the
// receiver, and the call.
struct Operation {
  std::string_view name;
  TypeFn type = nullptr;
  MethodInvoker invoke = nullptr;
};
// A type's operations in ascending byte order of the name.
using OperationsFn = std::span<const Operation> (*)();

// One exported identifier's declaration. The kind and the description say
// what the data is; descriptions are made when first asked for.
struct Declaration {
  DeclKind kind = DeclKind::Type;
  TypeFn type = nullptr;
  const void* data = nullptr;  // Variable: the variable; TypedConstant: the constant
  AnyFn fn = nullptr;          // Function: the component's function
  Invoker invoke = nullptr;    // Function
  std::string_view text;       // untyped constants
  OperationsFn operations = nullptr;  // Type: the type's operations

  const gcfg::TypeInfo* Type() const { return type(); }
  // Variable: the live variable, for reading and writing.
  void* Address() const { return const_cast<void*>(data); }
  // Function: the call through the invoker (a failure when this is no
  // function or the arguments do not fit).
  platform::Error Call(std::span<const gcfg::Ref> args, std::vector<Value>& results) const;
  platform::Error Call(std::initializer_list<gcfg::Ref> args, std::vector<Value>& results) const {
    return Call(std::span<const gcfg::Ref>(args.begin(), args.size()), results);
  }

  // Type: the operations of the type (none for other kinds).
  std::span<const Operation> Operations() const;
  const Operation* FindOperation(std::string_view name) const;
  // Type: calls the operation `name` on `self`, a value of the type or a
  // reference to one (a failure when there is no such operation, `self` is
  // of another type or refers to nothing, or the arguments do not fit).
  platform::Error CallMethod(std::string_view name, gcfg::Ref self, std::span<const gcfg::Ref> args,
                             std::vector<Value>& results) const;
  platform::Error CallMethod(std::string_view name, gcfg::Ref self, std::initializer_list<gcfg::Ref> args,
                             std::vector<Value>& results) const {
    return CallMethod(name, self, std::span<const gcfg::Ref>(args.begin(), args.size()), results);
  }
};

// The markers of untyped constants.
const gcfg::TypeInfo* UntypedNumberType();
const gcfg::TypeInfo* UntypedStringType();

// ---- packages ----

class NativePackage {
 public:
  NativePackage(std::string_view name, std::size_t rows);

  // The name scripts qualify the members with: the last element of the path.
  std::string_view Name() const { return name_; }
  // The declaration of one exported identifier, or nullptr.
  const Declaration* Find(std::string_view identifier) const;
  // Hands every identifier and its declaration, in no fixed order, to the
  // visitor; the first error it reports ends the walk and is returned.
  platform::Error Walk(const std::function<platform::Error(std::string_view, const Declaration&)>& visit) const;
  std::size_t Size() const { return decls_.size(); }

  void insert(std::string_view identifier, const Declaration& d) { decls_.emplace(identifier, d); }

 private:
  std::string_view name_;
  std::unordered_map<std::string_view, Declaration> decls_;
};

// The import table: import path (compared byte for byte) to package.
class Registry {
 public:
  const NativePackage* Find(std::string_view path) const;
  std::size_t Size() const { return byPath_.size(); }
  // Every import path and its package, in no fixed order.
  void Each(const std::function<void(std::string_view, const NativePackage&)>& fn) const;

  // Fills an empty registry (the start-up work's three steps).
  void build();

 private:
  std::vector<std::unique_ptr<NativePackage>> own_;
  std::unordered_map<std::string_view, const NativePackage*> byPath_;
};

// The process-wide registry: empty until Startup, complete afterwards.
const Registry& Packages();
// The start-up work of `plugin`; runs once however often it is called.
void Startup();

// ---- the fixed list of packages (for tests and benchmarks) ----

struct Row {
  std::string_view name;
  Declaration decl;
};
struct PackageSpec {
  std::string_view path;
  std::span<const Row> (*rows)();
};
// The packages in ascending byte order of the path (the alias not included).
std::span<const PackageSpec> Specs();

}  // namespace tarnisol::plugin
