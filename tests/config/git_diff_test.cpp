// Differential test of the configuration reader against `git config -f FILE
// --list -z` on generated files of the syntax both dialects accept: sections
// (any case, dashes), quoted subsections with \" and \\, names, values with
// quoted parts, escapes inside quotes, \" outside quotes, comments,
// continuation lines, empty and blank values. Both must find the same
// sections, subsections, names and values.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gcfg/gcfg.hpp"
#include "tests/support/process.hpp"

namespace gitdiff {

struct Vars : tarnisol::gcfg::Idxer {
  std::map<tarnisol::gcfg::Idx, std::shared_ptr<std::vector<std::string>>> Vals;
};
BOOST_DESCRIBE_STRUCT(Vars, (tarnisol::gcfg::Idxer), (Vals))

using Subs = std::map<std::string, std::shared_ptr<Vars>>;
struct Root {
  Subs Alpha;
  Subs Beta_Two;
  Subs G3;
};
BOOST_DESCRIBE_STRUCT(Root, (), (Alpha, Beta_Two, G3))

}  // namespace gitdiff

namespace tarnisol {
namespace {

namespace fs = std::filesystem;

// (section, subsection or "", lower-case name) -> values; nullopt is a blank.
using Model = std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::optional<std::string>>>;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string File() {
    std::string out;
    blanks_.clear();
    used_.clear();
    int sections = pick(1, 5);
    for (int i = 0; i < sections; i++) {
      if (chance(4)) out += comment() + "\n";
      auto [text, sect, sub] = header();
      out += text;
      int vars = pick(0, 5);
      for (int v = 0; v < vars; v++) out += variable(sect, sub);
      if (chance(3)) out += "\n";
    }
    return out;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int oneIn) { return pick(1, oneIn) == 1; }
  char from(std::string_view set) { return set[static_cast<std::size_t>(pick(0, static_cast<int>(set.size()) - 1))]; }

  std::string blanks(int lo, int hi) {
    std::string s;
    for (int n = pick(lo, hi); n > 0; n--) s += chance(3) ? '\t' : ' ';
    return s;
  }
  std::string comment() { return std::string(chance(2) ? "#" : ";") + " note [x] = \"y\""; }

  // A spelling of one of the three section names.
  std::tuple<std::string, std::string, std::string> header() {
    static const std::string names[] = {"alpha", "beta-two", "g3"};
    std::string canon = names[pick(0, 2)];
    std::string spelled;
    for (char c : canon) spelled += chance(2) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    std::string sub;
    std::string text = blanks(0, 1) + "[" + spelled;
    if (!chance(3)) {
      static const std::string subs[] = {"web1", "Web1", "a b", "q\"uote", "back\\slash", "x]#;=.y", "caf\xC3\xA9", "  pad  "};
      sub = subs[pick(0, 7)];
      std::string esc;
      for (char c : sub) {
        if (c == '"' || c == '\\') esc += '\\';
        esc += c;
      }
      text += " \"" + esc + "\"";
    }
    text += "]";
    if (chance(4)) text += " " + comment();
    text += "\n";
    return {text, canon, sub};
  }

  std::string name() {
    static const std::string names[] = {"Key", "key-2", "Port", "x", "Long-Name-3"};
    std::string n = names[pick(0, 4)];
    std::string out;
    for (char c : n) out += chance(3) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    return out;
  }

  // One unquoted word (no blanks, no specials).
  std::string word() {
    std::string w;
    for (int n = pick(1, 4); n > 0; n--) w += from("abcXYZ019.,:/@+-_");
    return w;
  }
  // A quoted part: blanks kept, specials and the four escapes allowed. Never
  // empty: after an empty quoted part at the start of a value the other
  // dialect counts the following blanks as leading ones and drops them.
  std::string quoted() {
    std::string q = "\"";
    for (int n = pick(1, 5); n > 0; n--) {
      switch (pick(0, 6)) {
        case 0: q += " "; break;
        case 1: q += "\\t"; break;
        case 2: q += "\\n"; break;
        case 3: q += "\\\\"; break;
        case 4: q += "\\\""; break;
        case 5: q += from("#;=[]`"); break;
        default: q += word(); break;
      }
    }
    return q + "\"";
  }
  std::string value() {
    std::string v;
    int parts = pick(1, 4);
    for (int i = 0; i < parts; i++) {
      if (i > 0) v += std::string(static_cast<std::size_t>(pick(0, 2)), ' ');
      switch (pick(0, 4)) {
        case 0: v += quoted(); break;
        case 1: v += "\\\""; break;
        case 2:
          // A continuation, neither first nor last: blanks before a final
          // backslash are kept here and dropped by the other dialect.
          if (i > 0 && i + 1 < parts) {
            v += "\\\n" + std::string(static_cast<std::size_t>(pick(0, 2)), ' ');
            break;
          }
          [[fallthrough]];
        default: v += word(); break;
      }
    }
    return v;
  }

  std::string variable(const std::string& sect, const std::string& sub) {
    std::string n = name();
    auto key = std::make_tuple(sect, sub, lower(n));
    std::string line = blanks(0, 2) + n;
    // A blank value empties a list here, so blanks go only to names used once.
    if (!used_.contains(key) && chance(5)) {
      blanks_.insert(key);
      used_.insert(key);
      return line + "\n";
    }
    if (blanks_.contains(key)) {
      n = "Other";
      key = std::make_tuple(sect, sub, "other");
      line = blanks(0, 2) + n;
    }
    used_.insert(key);
    line += blanks(0, 1) + "=";
    if (chance(8)) return line + "\n";  // the empty text
    line += blanks(0, 2) + value() + std::string(static_cast<std::size_t>(pick(0, 2)), ' ');
    if (chance(4)) line += comment();
    return line + "\n";
  }

  std::mt19937 rng_;
  std::set<std::tuple<std::string, std::string, std::string>> blanks_, used_;
};

// What git finds, from its NUL-separated listing.
Model gitModel(const std::string& path, const std::string& home) {
  std::string cmd = "env HOME=" + home + " GIT_CONFIG_NOSYSTEM=1 git config -f '" + path + "' --list -z";
  const auto r = tarnisol::testing::Run(cmd);
  EXPECT_EQ(r.status, 0) << "git failed on " << path;
  const std::string& out = r.out;
  Model m;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\0', pos);
    std::string entry = out.substr(pos, end - pos);
    pos = end + 1;
    std::optional<std::string> value;
    if (auto nl = entry.find('\n'); nl != std::string::npos) {
      value = entry.substr(nl + 1);
      entry.resize(nl);
    }
    auto first = entry.find('.');
    auto last = entry.rfind('.');
    std::string sect = entry.substr(0, first);
    std::string sub = first == last ? "" : entry.substr(first + 1, last - first - 1);
    std::string key = entry.substr(last + 1);
    m[{sect, sub, key}].push_back(value);
  }
  return m;
}

// What our reader binds, in the same form.
Model ourModel(const std::string& text, std::string& err) {
  gitdiff::Root root;
  auto e = gcfg::ReadStringInto(&root, text);
  err = e ? e.Message() : "";
  Model m;
  auto add = [&](const std::string& sect, const gitdiff::Subs& subs) {
    for (const auto& [sub, vars] : subs) {
      for (const auto& [idx, vals] : vars->Vals) {
        auto& dst = m[{sect, sub, lower(idx.Name())}];
        if (vals->empty()) dst.push_back(std::nullopt);
        for (const auto& v : *vals) dst.push_back(v);
      }
    }
  };
  add("alpha", root.Alpha);
  add("beta-two", root.Beta_Two);
  add("g3", root.G3);
  return m;
}

TEST(GitConfigDiff, GeneratedFiles) {
  const fs::path dir = fs::temp_directory_path() / ("gcfg-git-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int compared = 0;
  for (uint32_t seed = 1; seed <= 300; seed++) {
    Generator g(seed);
    std::string text = g.File();
    const std::string path = (dir / ("f" + std::to_string(seed) + ".conf")).string();
    std::ofstream(path, std::ios::binary) << text;
    std::string err;
    Model ours = ourModel(text, err);
    ASSERT_EQ(err, "") << "seed " << seed << ":\n" << text;
    Model theirs = gitModel(path, dir.string());
    // git lists nothing for a header without variables; neither do we.
    EXPECT_EQ(ours, theirs) << "seed " << seed << ":\n" << text;
    compared += static_cast<int>(theirs.size());
  }
  EXPECT_GT(compared, 500);  // the generator produced real work
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnisol
