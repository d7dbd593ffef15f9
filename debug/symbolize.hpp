// Function names for code addresses, from the symbol tables of the loaded
// objects (.symtab where the file has one, else .dynsym). No line numbers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarnisol::debug {

// The symbols of one loaded object, immutable once read.
class ModuleSymbols {
 public:
  // Reads the function symbols of the ELF file at `path`.
  static std::shared_ptr<const ModuleSymbols> Load(const std::string& path, uintptr_t bias);

  const std::string& Path() const { return path_; }
  uintptr_t Bias() const { return bias_; }
  // The function containing `addr` (a run-time address): its raw (mangled)
  // name and start, or nullptr. Allocates nothing, so it may run in a signal
  // handler as long as the object is not modified.
  const char* Find(uintptr_t addr, uintptr_t* start) const;

 private:
  struct Sym {
    uintptr_t value;  // file address
    uint64_t size;
    uint32_t name;  // offset into names_
  };
  std::string path_;
  uintptr_t bias_ = 0;
  std::vector<Sym> syms_;  // sorted by value
  std::string names_;
};

// One symbolized frame.
struct Frame {
  uintptr_t pc = 0;
  std::string function;  // demangled; empty when unknown
  uintptr_t offset = 0;  // pc minus the function's start
  uintptr_t moduleOffset = 0;  // pc minus the object's load address
  std::string module;    // file of the loaded object
};

// Symbolizes addresses of this process, caching each object's table.
class Symbolizer {
 public:
  // `leaf` is true for an interrupted instruction; otherwise pc is a return
  // address and the call before it is looked up.
  Frame Lookup(uintptr_t pc, bool leaf);

 private:
  std::shared_ptr<const ModuleSymbols> ModuleFor(const std::string& path, uintptr_t bias);
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const ModuleSymbols>> modules_;
};

// The names of every object loaded now, for use where nothing may be
// allocated (a crash handler). Objects loaded later are not covered.
class SymbolSnapshot {
 public:
  static std::shared_ptr<const SymbolSnapshot> Take();
  // The module path and raw function name of `pc`; either may be nullptr.
  void Find(uintptr_t pc, const char** module, const char** function, uintptr_t* offset) const;

 private:
  struct Range {
    uintptr_t start, end;
    std::shared_ptr<const ModuleSymbols> syms;
  };
  std::vector<Range> ranges_;
};

std::string Demangle(const char* name);

}  // namespace tarnisol::debug
