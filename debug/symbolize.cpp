/*
 * Code addresses become names through ModuleSymbols, a sorted copy of one ELF file's function
 * symbols. Symbolizer::Lookup serves ordinary code: it asks the dynamic linker which object holds
 * the address, loads that object's table on first use and demangles the result. SymbolSnapshot
 * splits the work for places that cannot allocate: Take reads the tables of all listed objects in
 * advance, and Find then only scans memory and returns raw names. Tables hold file addresses, so
 * the load bias is subtracted before a search and added back to the start that is returned.
 */
#include "debug/symbolize.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tarnisol::debug {

namespace {

// Stands in for the main program, which the dynamic linker lists with an empty name. readlink adds
// no terminator, so the length comes from its result.
std::string ExePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// A read-only mapping of a whole file.
struct MappedFile {
  const unsigned char* data = nullptr;
  size_t size = 0;
  // On any failure, or for an empty file, data stays null. The descriptor can be closed at once
  // because the mapping outlives it.
  explicit MappedFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data = static_cast<const unsigned char*>(p);
        size = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data) ::munmap(const_cast<unsigned char*>(data), size);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // Compares by subtraction because off + len could wrap. With size 100, off 90 and len 20, only
  // 10 bytes remain, so the answer is false.
  bool Has(uint64_t off, uint64_t len) const { return off <= size && len <= size - off; }
};

}  // namespace

// The result is not null even when the file is unreadable or not 64-bit ELF: it then has a path
// and bias but no symbols, and Find returns nullptr.
std::shared_ptr<const ModuleSymbols> ModuleSymbols::Load(const std::string& path, uintptr_t bias) {
  auto m = std::make_shared<ModuleSymbols>();
  m->path_ = path;
  m->bias_ = bias;
  MappedFile f(path);
  if (!f.data || !f.Has(0, sizeof(Elf64_Ehdr))) return m;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(f.data);
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return m;
  if (eh->e_shentsize != sizeof(Elf64_Shdr) || !f.Has(eh->e_shoff, uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr))) {
    return m;
  }
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(f.data + eh->e_shoff);
  // Appends the function symbols of each section of the given type; sh_link is the index of the
  // string table that holds their names.
  auto readTable = [&](uint32_t type) {
    for (int i = 0; i < eh->e_shnum; i++) {
      if (sh[i].sh_type != type || sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& str = sh[sh[i].sh_link];
      if (!f.Has(sh[i].sh_offset, sh[i].sh_size) || !f.Has(str.sh_offset, str.sh_size)) continue;
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(f.data + sh[i].sh_offset);
      size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
      const char* strs = reinterpret_cast<const char*>(f.data + str.sh_offset);
      for (size_t k = 0; k < n; k++) {
        unsigned t = ELF64_ST_TYPE(syms[k].st_info);
        if ((t != STT_FUNC && t != STT_GNU_IFUNC) || syms[k].st_shndx == SHN_UNDEF || syms[k].st_value == 0) continue;
        if (syms[k].st_name >= str.sh_size) continue;
        const char* name = strs + syms[k].st_name;
        // The name might lack a terminator inside the table, so its length is capped at the bytes
        // left there.
        size_t len = strnlen(name, str.sh_size - syms[k].st_name);
        // An offset rather than a pointer, since names_ can move as it grows.
        m->syms_.push_back({static_cast<uintptr_t>(syms[k].st_value), syms[k].st_size,
                            static_cast<uint32_t>(m->names_.size())});
        m->names_.append(name, len);
        m->names_.push_back('\0');
      }
    }
  };
  readTable(SHT_SYMTAB);
  if (m->syms_.empty()) readTable(SHT_DYNSYM);
  // At equal addresses the larger symbol sorts first, so Find, walking backwards, meets the
  // smaller one first.
  std::sort(m->syms_.begin(), m->syms_.end(), [](const Sym& a, const Sym& b) {
    return a.value != b.value ? a.value < b.value : a.size > b.size;
  });
  return m;
}

const char* ModuleSymbols::Find(uintptr_t addr, uintptr_t* start) const {
  uintptr_t a = addr - bias_;
  // The last symbol starting at or before a.
  size_t lo = 0, hi = syms_.size();
  // Ends with lo at the first symbol above a. For starts 0x100, 0x200, 0x300 and a = 0x250, lo is
  // 2 and the walk below begins at index 1.
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (syms_[mid].value <= a) lo = mid + 1;
    else hi = mid;
  }
  // Walk back over symbols at the same address or ending before a (nested
  // or aliased symbols), a few steps at most.
  for (size_t i = lo, steps = 0; i > 0 && steps < 8; i--, steps++) {
    const Sym& s = syms_[i - 1];
    // A symbol of size 0 has no known end and is accepted. Otherwise, with an outer function at
    // 0x100 of size 0x100 and an inner one at 0x140 of size 0x10, a = 0x180 misses the inner and
    // finds the outer.
    if (s.size == 0 || a < s.value + s.size) {
      if (start) *start = s.value + bias_;
      return names_.data() + s.name;
    }
  }
  return nullptr;
}

std::string Demangle(const char* name) {
  if (!name) return "";
  int status = 0;
  // The demangler returns a malloc'ed buffer, which must be freed here; when it fails, the name is
  // returned unchanged.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && d) {
    std::string out(d);
    std::free(d);
    return out;
  }
  std::free(d);
  return name;
}

std::shared_ptr<const ModuleSymbols> Symbolizer::ModuleFor(const std::string& path, uintptr_t bias) {
  std::lock_guard lock(mu_);
  auto it = modules_.find(path);
  // The bias must match too: an object unloaded and loaded again elsewhere would give wrong
  // starts. The stale table is then replaced, and callers still holding it keep it alive.
  if (it != modules_.end() && it->second->Bias() == bias) return it->second;
  auto m = ModuleSymbols::Load(path, bias);
  modules_[path] = m;
  return m;
}

Frame Symbolizer::Lookup(uintptr_t pc, bool leaf) {
  Frame f;
  f.pc = pc;
  // A call can be the last instruction of its function, so the return address may already belong
  // to the next one. For a return address of 0x2000, the byte at 0x1fff is still inside the
  // caller. The offsets below are nevertheless taken from pc itself.
  uintptr_t at = leaf ? pc : pc - 1;
  Dl_info info{};
  struct link_map* lm = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(at), &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0 || !lm) {
    return f;
  }
  std::string path = (lm->l_name && lm->l_name[0]) ? lm->l_name : ExePath();
  f.module = path;
  f.moduleOffset = pc - static_cast<uintptr_t>(lm->l_addr);
  auto mod = ModuleFor(path, static_cast<uintptr_t>(lm->l_addr));
  uintptr_t start = 0;
  if (const char* name = mod->Find(at, &start)) {
    f.function = Demangle(name);
    f.offset = pc - start;
  } else if (info.dli_sname) {
    f.function = Demangle(info.dli_sname);
    f.offset = pc - reinterpret_cast<uintptr_t>(info.dli_saddr);
  }
  return f;
}

std::shared_ptr<const SymbolSnapshot> SymbolSnapshot::Take() {
  auto snap = std::make_shared<SymbolSnapshot>();
  struct Ctx {
    SymbolSnapshot* snap;
    std::string exe;
  } ctx{snap.get(), ExePath()};
  ::dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) -> int {
        auto* c = static_cast<Ctx*>(data);
        std::string path = (info->dlpi_name && info->dlpi_name[0]) ? info->dlpi_name : c->exe;
        // The vDSO is mapped by the kernel and has no file to read symbols from.
        if (path.empty() || path.starts_with("linux-vdso")) return 0;
        std::shared_ptr<const ModuleSymbols> syms;
        for (int i = 0; i < info->dlpi_phnum; i++) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
          // Read once per object, at its first executable segment; further segments share the
          // table.
          if (!syms) syms = ModuleSymbols::Load(path, info->dlpi_addr);
          uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          c->snap->ranges_.push_back({start, start + ph.p_memsz, syms});
        }
        return 0;
      },
      &ctx);
  return snap;
}

// Takes no lock and allocates nothing. The returned strings belong to the snapshot's tables, so
// they are valid only while the snapshot lives.
void SymbolSnapshot::Find(uintptr_t pc, const char** module, const char** function, uintptr_t* offset) const {
  *module = nullptr;
  *function = nullptr;
  *offset = 0;
  for (const Range& r : ranges_) {
    if (pc < r.start || pc >= r.end) continue;
    *module = r.syms->Path().c_str();
    uintptr_t start = 0;
    *function = r.syms->Find(pc, &start);
    *offset = *function ? pc - start : pc - r.syms->Bias();
    return;
  }
}

}  // namespace tarnisol::debug
