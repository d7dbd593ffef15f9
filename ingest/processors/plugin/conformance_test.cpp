// The rows of the general-purpose packages against the script language's own
// list of exported names: the api files that ship with its Debian source
// package (one line per exported name, "pkg strings, func Contains(string,
// string) bool"). A row that names a member its package lacks, or names it
// as another kind, fails; so does a function whose parameters or results of
// the basic types (numbers, texts, byte lists, errors) are not the language's,
// and an operation of a type that is no method of that type. The test prints
// the rows per package.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ingest/processors/plugin/plugin.hpp"
#include "ipfix/ipfix.hpp"

namespace tarnisol::plugin {
namespace {

using platform::Error;

// Where golang-1.19-src puts them (golang-go points /usr/lib/go-1.19/api there).
const std::vector<std::string> kApiDirs = {"/usr/share/go-1.19/api", "/usr/lib/go-1.19/api"};

// Import paths that are not packages of the language's library: the own
// components and the published libraries.
const std::set<std::string_view> kNotStandard = {
    kIngestPath, kConfigPath, kEntryPath, kIpfixPath, kJsonparserPath, kJsonparserAliasPath, "uuid",
};

// The platform layer's stream interfaces count bytes in size_t, and every
// reader and writer of the program implements them: their counts stay uint
// until that layer changes.
const std::set<std::string> kKnownCounts = {
    "io.Writer.Write: result 0 is uint, not int",         "io.Reader.Read: result 0 is uint, not int",
    "hash.Hash.Write: result 0 is uint, not int",         "compress/zlib.Writer.Write: result 0 is uint, not int",
    "compress/gzip.Writer.Write: result 0 is uint, not int", "compress/gzip.Reader.Read: result 0 is uint, not int",
};

// What the api files say of one package.
struct Api {
  // Exported identifier to its kind: "func", "var", "type", "const" (typed),
  // "number" or "string" (untyped constants).
  std::map<std::string, std::string> members;
  // Type name to the names of its methods (value and pointer receivers,
  // promoted ones and an interface's own).
  std::map<std::string, std::set<std::string>> methods;
  // Function name to its parameter and result types ("(string, int) bool").
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> funcs;
  // "Type.Method" to its parameter and result types.
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> methodSigs;
};

// The types of one parenthesised list, or of a lone result type.
std::vector<std::string> typeList(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  if (s.front() != '(') return {std::string(s)};
  s = s.substr(1, s.size() - 2);
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || (s[i] == ',' && depth == 0)) {
      std::string_view t = s.substr(start, i - start);
      while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
      if (!t.empty()) out.emplace_back(t);
      start = i + 1;
    } else if (s[i] == '(' || s[i] == '[' || s[i] == '{') {
      depth++;
    } else if (s[i] == ')' || s[i] == ']' || s[i] == '}') {
      depth--;
    }
  }
  return out;
}

// "(string, int) (int64, error)" as its two lists.
std::pair<std::vector<std::string>, std::vector<std::string>> signatureOf(std::string_view s) {
  int depth = 0;
  std::size_t i = 0;
  for (; i < s.size(); i++) {
    if (s[i] == '(') depth++;
    if (s[i] == ')' && --depth == 0) break;
  }
  std::string_view results = i + 1 < s.size() ? s.substr(i + 2) : std::string_view();
  return {typeList(s.substr(0, i + 1)), typeList(results)};
}

// Types whose names this program's descriptions write as the language does:
// a parameter or result of one of them must be of exactly that type.
bool basicType(std::string_view t) {
  static const std::set<std::string_view> basic = {
      "bool",   "string", "int",     "int8",    "int16",   "int32",  "int64",    "uint",     "uint8",   "uint16",
      "uint32", "uint64", "float32", "float64", "error",   "[]uint8", "[]string", "...string", "[]int", "[]float64",
  };
  return basic.contains(t) || (t.starts_with("[") && t.ends_with("]uint8"));
}

std::string identAt(const std::string& s, std::size_t pos) {
  std::size_t end = pos;
  while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) end++;
  return s.substr(pos, end - pos);
}

// Reads every go1*.txt of the directory; lines for other systems than
// linux/amd64 are left out.
std::map<std::string, Api> readApi(const std::string& dir) {
  std::map<std::string, Api> out;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    const std::string name = f.path().filename().string();
    if (!name.starts_with("go1") || !name.ends_with(".txt")) continue;
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("pkg ")) continue;
      const std::size_t comma = line.find(", ");
      if (comma == std::string::npos) continue;
      std::string path = line.substr(4, comma - 4);
      if (const std::size_t sp = path.find(' '); sp != std::string::npos) {
        const std::string sys = path.substr(sp + 1);
        if (sys != "(linux-amd64)" && sys != "(linux-amd64-cgo)") continue;
        path.resize(sp);
      }
      Api& api = out[path];
      const std::string rest = line.substr(comma + 2);
      if (rest.starts_with("func ")) {
        const std::string id = identAt(rest, 5);
        api.members[id] = "func";
        api.funcs[id] = signatureOf(std::string_view(rest).substr(5 + id.size()));
      } else if (rest.starts_with("var ")) {
        api.members[identAt(rest, 4)] = "var";
      } else if (rest.starts_with("const ")) {
        const std::string id = identAt(rest, 6);
        const std::string type = rest.substr(6 + id.size() + 1);
        // "const Pi = 3.14159" gives the value; the kind comes with its own line.
        if (type.starts_with("=")) {
          api.members.try_emplace(id, "const?");
          continue;
        }
        std::string kind = "const";
        if (type == "ideal-string") kind = "string";
        else if (type.starts_with("ideal-")) kind = "number";
        api.members[id] = kind;
      } else if (rest.starts_with("type ")) {
        const std::string id = identAt(rest, 5);
        api.members[id] = "type";
        // "type Reader interface, Read([]uint8) (int, error)"
        const std::string iface = "type " + id + " interface, ";
        if (rest.starts_with(iface)) {
          const std::string m = identAt(rest, iface.size());
          api.methods[id].insert(m);
          api.methodSigs[id + "." + m] = signatureOf(std::string_view(rest).substr(iface.size() + m.size()));
        }
      } else if (rest.starts_with("method (")) {
        std::size_t pos = 8;
        if (rest[pos] == '*') pos++;
        const std::string recv = identAt(rest, pos);
        const std::size_t close = rest.find(") ", pos);
        if (close != std::string::npos) {
          const std::string m = identAt(rest, close + 2);
          api.methods[recv].insert(m);
          api.methodSigs[recv + "." + m] = signatureOf(std::string_view(rest).substr(close + 2 + m.size()));
        }
      }
    }
  }
  return out;
}

std::string apiKind(const Declaration& d) {
  switch (d.kind) {
    case DeclKind::Function: return "func";
    case DeclKind::Variable: return "var";
    case DeclKind::Type: return "type";
    case DeclKind::TypedConstant: return "const";
    case DeclKind::UntypedNumber: return "number";
    case DeclKind::UntypedString: return "string";
  }
  return "?";
}

TEST(Conformance, GeneralRowsAreMembersOfTheirPackages) {
  std::string dir;
  for (const std::string& d : kApiDirs) {
    if (std::filesystem::exists(d + "/go1.19.txt")) {
      dir = d;
      break;
    }
  }
  if (dir.empty()) GTEST_SKIP() << "the script language's api files (Debian's golang-1.19-src) are not installed";
  const std::map<std::string, Api> api = readApi(dir);

  ipfix::Startup();
  Startup();
  std::map<std::string, std::string> counts;  // path to its line of figures
  std::size_t keys = 0, rows = 0, ownKeys = 0, ownRows = 0, libKeys = 0, libRows = 0;
  std::vector<std::string> faults;
  Packages().Each([&](std::string_view path, const NativePackage& pkg) {
    if (kNotStandard.contains(path)) {
      // The alias is a key of its own but no further rows.
      const bool own = path != "uuid";
      (own ? ownKeys : libKeys)++;
      if (path != kJsonparserAliasPath) (own ? ownRows : libRows) += pkg.Size();
      return;
    }
    keys++;
    rows += pkg.Size();
    const auto it = api.find(std::string(path));
    if (it == api.end()) {
      faults.push_back(std::string(path) + ": no such package");
      return;
    }
    const Api& a = it->second;
    std::map<std::string, int> byKind;
    EXPECT_FALSE(pkg.Walk([&](std::string_view id, const Declaration& d) {
      const std::string where = std::string(path) + "." + std::string(id);
      const std::string want = apiKind(d);
      byKind[want]++;
      const auto m = a.members.find(std::string(id));
      if (m == a.members.end()) {
        faults.push_back(where + ": no such member");
        return Error();
      }
      const bool constant = want == "const" || want == "number" || want == "string";
      if (m->second != want && !(constant && m->second == "const?")) {
        faults.push_back(where + ": a " + want + " row for a " + m->second);
      }
      // Parameters and results of the basic types are those of the language.
      auto compare = [&](const std::string& what, const gcfg::TypeInfo* fn,
                         const std::pair<std::vector<std::string>, std::vector<std::string>>& want) {
        if (fn == nullptr || fn->signature == nullptr) return;
        for (const auto& [list, have, part] : {std::tuple(&want.first, &fn->signature->in, "parameter"),
                                               std::tuple(&want.second, &fn->signature->out, "result")}) {
          if (list->size() != have->size()) {
            faults.push_back(what + ": " + std::to_string(have->size()) + " " + part + "s, not " +
                             std::to_string(list->size()));
            continue;
          }
          for (std::size_t i = 0; i < list->size(); i++) {
            const std::string w = (*list)[i] == "...string" ? "[]string" : (*list)[i];
            if (basicType((*list)[i]) && (*have)[i]->name != w) {
              faults.push_back(what + ": " + part + " " + std::to_string(i) + " is " + (*have)[i]->name + ", not " + w);
            }
          }
        }
      };
      if (d.kind == DeclKind::Function && a.funcs.contains(std::string(id))) {
        compare(where, d.Type(), a.funcs.at(std::string(id)));
      }
      if (d.kind == DeclKind::Type) {
        const auto ms = a.methods.find(std::string(id));
        for (const Operation& op : d.Operations()) {
          if (ms == a.methods.end() || !ms->second.contains(std::string(op.name))) {
            faults.push_back(where + ": no method " + std::string(op.name));
            continue;
          }
          const std::string key = std::string(id) + "." + std::string(op.name);
          if (a.methodSigs.contains(key)) compare(where + "." + std::string(op.name), op.type(), a.methodSigs.at(key));
        }
      }
      return Error();
    }));
    const std::size_t exported = a.members.size();
    char line[160];
    std::snprintf(line, sizeof line, "%-18s %4zu of %4zu  (func %d, var %d, type %d, const %d)", std::string(path).c_str(),
                  pkg.Size(), exported, byKind["func"], byKind["var"], byKind["type"],
                  byKind["const"] + byKind["number"] + byKind["string"]);
    counts[std::string(path)] = line;
  });
  std::printf("rows of the general-purpose packages (of the exported names in %s):\n", dir.c_str());
  for (const auto& [path, line] : counts) std::printf("  %s\n", line.c_str());
  std::printf("general-purpose packages: %zu keys, %zu rows\n", keys, rows);
  std::printf("own components: %zu keys (the alias included), %zu rows\n", ownKeys, ownRows);
  std::printf("published libraries: %zu keys, %zu rows\n", libKeys, libRows);
  std::printf("registry: %zu keys\n", Packages().Size());
  std::vector<std::string> known;
  std::erase_if(faults, [&](const std::string& f) {
    if (!kKnownCounts.contains(f)) return false;
    known.push_back(f);
    return true;
  });
  for (const std::string& k : known) std::printf("left as it is: %s\n", k.c_str());
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

}  // namespace
}  // namespace tarnisol::plugin
