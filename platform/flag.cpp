/*
 * Parses command-line switches into typed values and prints their usage. Defining a flag stores a
 * Value object under its name and hands the caller a pointer into that object, so a later parse is
 * seen through the pointer. Parse copies the arguments and strips switches off the front one at a
 * time; what remains is the positional arguments. Flags have to be defined before parsing, since
 * an unknown name is an error. A failed switch prints its message and the usage, then ends the
 * process or is returned, depending on the set's error handling.
 */
#include "platform/flag.hpp"

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "platform/text/fmt.hpp"
#include "platform/text/strconv.hpp"

namespace tarnisol::platform::flag {

Error ErrHelp = NewError("flag: help requested");

namespace {

// The reasons a value is refused, as the switch parser reports them.
const Error errParse = NewError("parse error");
const Error errRange = NewError("value out of range");

// Swaps the number parser's error for the short reason shown after "invalid value ..."; an error
// of another kind passes through unchanged.
Error NumError(const Error& err) {
  if (!err) return {};
  if (Is(err, strconv::ErrSyntax)) return errParse;
  if (Is(err, strconv::ErrRange)) return errRange;
  return err;
}

// Hides the concrete type from the parser, which needs only Set and a few questions about the
// type. Each subclass keeps its value in a public v_, whose address is given to the caller.
class Value {
 public:
  virtual ~Value() = default;
  virtual Error Set(std::string_view s) = 0;
  virtual std::string String() const = 0;
  // The text form of the type's zero value; a default equal to it is not
  // shown in the usage.
  virtual std::string_view ZeroText() const = 0;
  // The type word of the usage line ("" for booleans).
  virtual std::string_view TypeWord() const = 0;
  virtual bool IsBool() const { return false; }
  virtual bool IsString() const { return false; }
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool v) : v_(v) {}
  Error Set(std::string_view s) override {
    auto r = strconv::ParseBool(s);
    // A refused text stores false, so the previous value is not kept.
    v_ = r.value_or(false);
    return r ? Error() : errParse;
  }
  std::string String() const override { return v_ ? "true" : "false"; }
  std::string_view ZeroText() const override { return "false"; }
  std::string_view TypeWord() const override { return ""; }
  bool IsBool() const override { return true; }
  bool v_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string v) : v_(std::move(v)) {}
  Error Set(std::string_view s) override {
    v_ = std::string(s);
    return {};
  }
  std::string String() const override { return v_; }
  std::string_view ZeroText() const override { return ""; }
  std::string_view TypeWord() const override { return "string"; }
  bool IsString() const override { return true; }
  std::string v_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int64_t v) : v_(v) {}
  Error Set(std::string_view s) override {
    auto r = strconv::ParseIntValue(s, 0, 64);
    v_ = r.value;  // the clamped limit on a range failure, as Go's flag package keeps it
    return NumError(r.err);
  }
  std::string String() const override { return std::to_string(v_); }
  std::string_view ZeroText() const override { return "0"; }
  std::string_view TypeWord() const override { return "int"; }
  int64_t v_;
};

class UintValue final : public Value {
 public:
  explicit UintValue(uint64_t v) : v_(v) {}
  Error Set(std::string_view s) override {
    auto r = strconv::ParseUintValue(s, 0, 64);
    // Stored before the error is looked at, so a refused text changes the value too.
    v_ = r.value;
    return NumError(r.err);
  }
  std::string String() const override { return std::to_string(v_); }
  std::string_view ZeroText() const override { return "0"; }
  std::string_view TypeWord() const override { return "uint"; }
  uint64_t v_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(Duration v) : v_(v) {}
  Error Set(std::string_view s) override {
    auto r = ParseDuration(s);
    v_ = r.value_or(Duration());
    return r ? Error() : errParse;
  }
  std::string String() const override { return v_.String(); }
  std::string_view ZeroText() const override { return "0s"; }
  std::string_view TypeWord() const override { return "duration"; }
  Duration v_;
};

struct Flag {
  // defValue is the text taken when the flag was defined, so the usage still shows the default
  // after a parse has changed the value.
  std::string name, usage, defValue;
  std::unique_ptr<Value> value;
};

// The name between the first pair of backquotes in the usage text, and the
// usage with those backquotes removed; else the type word.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  const std::string& usage = f.usage;
  // For "load `path` first" i is 5 and j is 10, which gives the word "path" and the usage "load
  // path first". A lone backquote has no partner, so it stays in the text and the type word is
  // used.
  std::size_t i = usage.find('`');
  if (i != std::string::npos) {
    std::size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  return {std::string(f.value->TypeWord()), usage};
}

// The search resumes after the match in the source, so inserted text is not scanned again; the
// line-break replacement below contains a line break itself and relies on this. `from` must not be
// empty, or pos would never advance.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t i = s.find(from, pos);
    if (i == std::string_view::npos) break;
    out += s.substr(pos, i - pos);
    out += to;
    pos = i + from.size();
  }
  out += s.substr(pos);
  return out;
}

}  // namespace

struct FlagSet::Impl {
  std::string name;
  ErrorHandling handling;
  std::ostream* out = nullptr;
  bool parsed = false;
  // Ordered by name, which also orders the usage listing. The transparent comparison allows
  // lookups by string_view.
  std::map<std::string, Flag, std::less<>> formal;
  // Only the presence of a name counts: it is added once a value has been accepted.
  std::map<std::string, bool, std::less<>> actual;
  std::vector<std::string> args;

  std::ostream& Output() const { return out ? *out : std::cerr; }

  // Writes the message and its line end to the output; returns the message.
  std::string Say(std::string msg) {
    Output() << msg << '\n';
    return msg;
  }

  // Used for mistakes in flag definitions, which end the process whatever error handling the set
  // has.
  [[noreturn]] void Fatal(std::string msg) {
    Say(std::move(msg));
    Output().flush();
    std::exit(2);
  }

  template <class V>
  V* Define(std::string name, std::string usage, std::unique_ptr<V> v) {
    if (!name.empty() && name[0] == '-') Fatal(Sprintf("flag %q begins with -", name));
    if (name.find('=') != std::string::npos) Fatal(Sprintf("flag %q contains =", name));
    if (formal.find(name) != formal.end()) {
      if (this->name.empty()) Fatal("flag redefined: " + name);
      Fatal(this->name + " flag redefined: " + name);
    }
    // Taken before ownership moves into the map. The object itself stays where it is on the heap,
    // so the pointer remains good.
    V* raw = v.get();
    // Braced initialisers run left to right, so String() reads the default before v is moved from.
    Flag f{name, std::move(usage), v->String(), std::move(v)};
    formal.emplace(std::move(name), std::move(f));
    return raw;
  }

  void PrintDefaults(std::ostream& o) const {
    for (const auto& [name, f] : formal) {
      // A boolean v gives "  -v", four bytes, and its usage follows after a tab; an integer n
      // gives "  -n int", eight bytes, and its usage goes on the next line.
      std::string b = "  -" + name;
      auto [word, usage] = UnquoteUsage(f);
      if (!word.empty()) {
        b += ' ';
        b += word;
      }
      // A one-byte name with no type word keeps the usage on its line.
      b += b.size() <= 4 ? "\t" : "\n    \t";
      b += ReplaceAll(usage, "\n", "\n    \t");
      // Compares texts, so a duration default of "0s" or an empty string is left out. String
      // defaults are quoted to make their limits visible.
      if (f.defValue != f.value->ZeroText()) {
        b += f.value->IsString() ? " (default " + Quote(f.defValue) + ")" : " (default " + f.defValue + ")";
      }
      b += '\n';
      o << b;
    }
  }

  std::string UsageText() const {
    std::ostringstream o;
    if (name.empty()) {
      o << "Usage:\n";
    } else {
      o << "Usage of " << name << ":\n";
    }
    PrintDefaults(o);
    return o.str();
  }

  void PrintUsage() { Output() << UsageText(); }

  // The returned error carries the text already printed, so a caller that gets it back need not
  // print it again.
  Error Failf(std::string msg) {
    Say(msg);
    PrintUsage();
    return NewError(std::move(msg));
  }

  // One switch off the front of args. Returns whether one was taken; an
  // error ends the parse.
  bool ParseOne(Error& err) {
    if (args.empty()) return false;
    // A copy, because the element is erased from args below while s is still needed.
    std::string s = args.front();
    // A lone "-" or a word without a dash is positional: it stays in args and ends the parse
    // without an error.
    if (s.size() < 2 || s[0] != '-') return false;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the switches
        args.erase(args.begin());
        return false;
      }
    }
    std::string name = s.substr(minuses);
    // Refuses forms such as "---x" and "-=x". The argument is still in args at this point, while
    // later failures happen after it has been removed.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err = Failf("bad flag syntax: " + s);
      return false;
    }
    args.erase(args.begin());
    bool hasValue = false;
    std::string value;
    // The first "=" splits the switch, so "--size=a=b" sets size to "a=b". The search can start at
    // 1 because a leading "=" was refused above.
    std::size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      // Kept apart from the text so that "-name=" means an empty value and does not take the next
      // argument.
      hasValue = true;
      name.resize(eq);
    }
    auto it = formal.find(name);
    if (it == formal.end()) {
      // Reached only for undefined names, so a program can define its own "h" or "help".
      if (name == "help" || name == "h") {
        PrintUsage();
        err = ErrHelp;
        return false;
      }
      err = Failf("flag provided but not defined: -" + name);
      return false;
    }
    Flag& f = it->second;
    // Given "-v false", v becomes true and "false" is left as the first positional argument.
    if (f.value->IsBool()) {
      // A boolean takes a value only as -name=value.
      if (hasValue) {
        if (Error e = f.value->Set(value)) {
          err = Failf(Sprintf("invalid boolean value %q for -%s: %v", value, name, e));
          return false;
        }
      } else if (Error e = f.value->Set("true")) {
        err = Failf(Sprintf("invalid boolean flag %s: %v", name, e));
        return false;
      }
    } else {
      // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
      if (!hasValue && !args.empty()) {
        hasValue = true;
        value = args.front();
        args.erase(args.begin());
      }
      if (!hasValue) {
        err = Failf("flag needs an argument: -" + name);
        return false;
      }
      if (Error e = f.value->Set(value)) {
        err = Failf(Sprintf("invalid value %q for flag -%s: %v", value, name, e));
        return false;
      }
    }
    // Runs only after Set succeeded, so IsSet is not turned on by a refused value.
    actual[name] = true;
    return true;
  }
};

FlagSet::FlagSet(std::string name, ErrorHandling handling) : impl_(std::make_shared<Impl>()) {
  impl_->name = std::move(name);
  impl_->handling = handling;
}

// The pointer refers to storage owned by the set's Impl and must not be freed by the caller or
// used after that is gone.
bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  return &impl_->Define(std::move(name), std::move(usage), std::make_unique<BoolValue>(value))->v_;
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  return &impl_->Define(std::move(name), std::move(usage), std::make_unique<StringValue>(std::move(value)))->v_;
}

int64_t* FlagSet::Int(std::string name, int64_t value, std::string usage) {
  return &impl_->Define(std::move(name), std::move(usage), std::make_unique<IntValue>(value))->v_;
}

uint64_t* FlagSet::Uint(std::string name, uint64_t value, std::string usage) {
  return &impl_->Define(std::move(name), std::move(usage), std::make_unique<UintValue>(value))->v_;
}

Duration* FlagSet::DurationVar(std::string name, Duration value, std::string usage) {
  return &impl_->Define(std::move(name), std::move(usage), std::make_unique<DurationValue>(value))->v_;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  Impl& m = *impl_;
  m.parsed = true;
  // Starts from a fresh copy of the arguments, but values and names set by earlier calls are kept.
  m.args = args;
  while (true) {
    Error err;
    if (m.ParseOne(err)) continue;
    // False without an error is the normal end: no arguments left, a positional one, or "--".
    if (!err) return {};
    if (m.handling == ErrorHandling::ExitOnError) {
      m.Output().flush();
      // Asking for help is a success and exits with 0; any other failure exits with 2.
      std::exit(err == ErrHelp ? 0 : 2);
    }
    return err;
  }
}

bool FlagSet::Parsed() const { return impl_->parsed; }

const std::vector<std::string>& FlagSet::Args() const { return impl_->args; }

bool FlagSet::IsSet(std::string_view name) const { return impl_->actual.find(name) != impl_->actual.end(); }

// Sets a flag as if it had been given on the command line, but reports failures only through the
// returned error, without printing or exiting.
Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = impl_->formal.find(name);
  if (it == impl_->formal.end()) return NewError("no such flag -" + std::string(name));
  if (Error e = it->second.value->Set(value)) return e;
  impl_->actual[std::string(name)] = true;
  return {};
}

bool FlagSet::Has(std::string_view name) const { return impl_->formal.find(name) != impl_->formal.end(); }

void FlagSet::PrintDefaults(std::ostream& out) const { impl_->PrintDefaults(out); }

std::string FlagSet::Usage() const { return impl_->UsageText(); }

// Null selects std::cerr again. The stream is not owned and has to outlive its use here.
void FlagSet::SetOutput(std::ostream* out) { impl_->out = out; }

// Leaves the defined flags alone, which lets Parse name the shared set after flags were added to
// it.
void FlagSet::Init(std::string name, ErrorHandling handling) {
  impl_->name = std::move(name);
  impl_->handling = handling;
}

const std::string& FlagSet::Name() const { return impl_->name; }

FlagSet& CommandLine() {
  // Built on the first call, so flags can be defined even during static initialisation.
  static FlagSet set("", ErrorHandling::ExitOnError);
  return set;
}

void Parse(int argc, char** argv) {
  FlagSet& set = CommandLine();
  // Without a program name the set keeps the name it has, and the usage heading is a plain
  // "Usage:" if that is empty.
  if (argc > 0 && argv[0] != nullptr) set.Init(argv[0], ErrorHandling::ExitOnError);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  set.Parse(args);
}

}  // namespace tarnisol::platform::flag
