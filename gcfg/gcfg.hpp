// The configuration-file reader: INI-style texts bound to option records.
//
//   [Global]                      ; a section: a member of the option record
//   Log-Dir = /var/log/x          # a variable: a member of the section's record
//   [Overrides "web1"]            ; a subsection: an entry of a map member
//   Webserver = 10.0.0.1
//
// ReadInto binds a whole text to an option record described at run time
// (gcfg/describe.hpp), in two passes: first everything except subsection
// maps, then the subsection maps, so that a section "default-NAME" anywhere
// in the text seeds every new entry of the subsection map NAME.
//
// Sections and variables match members with '-' read as '_' and without
// regard to case (Log-Dir, log-dir: Log_Dir); a member's tag may give another
// name. Member kinds: a record (plain section); a map from std::string to a
// pointer to a record (subsection map; the entry of a header without
// subsection has the empty name); a map from std::string to std::string with
// the tag option "section=raw" (raw section: names kept as written, values
// unparsed, a repeated name is fatal); a free-variable record (an embedded
// Idxer or CasedIdxer and one map from Idx to pointers: every variable of the
// section, whatever its name, lands there).
//
// Integers on this platform: `long` (the word-sized integer) and `long
// long` are both 64 bits, and so are their unsigned forms, so the word-sized
// kinds and the 64-bit kinds take the same values and the same range checks.
// `uintptr_t` is `unsigned long` here, so a member of that type cannot be
// told from the word-sized unsigned integer: it takes that type's default
// notations (decimal and hexadecimal), not the address-sized integer's
// (decimal, hexadecimal and octal); an `int=` tag option sets them. A
// `boost::multiprecision::cpp_int` member (or a list of them, or a reference
// to one) is an integer of unbounded size: no range limit, a sign, decimal
// and hexadecimal by default, the `int=` notations like any integer.
//
// Variables: a list (std::vector) gets one element per assignment and is
// emptied by a name alone on its line; a boolean alone on its line is true;
// values are converted by the member's type (UnmarshalText, text, boolean,
// integers in the tag's "int=" notations, else the formatted input).
//
// Result: nothing; a fatal problem ("12:5: expected '='"), which ends the
// read; or, after everything else has been bound, the collected non-fatal
// problems (text that has no place in the record) as one Warnings error:
//   warning:
//   can't store data into key "x" at section "Global"
#pragma once

#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gcfg/describe.hpp"
#include "platform/error.hpp"

namespace tarnisol::gcfg {

// Binds the whole text to the record `config` refers to. A Ref to anything
// but a record fails with "config must be a pointer to a struct" at the first
// section header.
platform::Error ReadStringInto(Ref config, std::string_view text);
// The same for everything `in` holds; a read failure is returned.
platform::Error ReadInto(Ref config, std::istream& in);

template <class T>
platform::Error ReadStringInto(T* config, std::string_view text) {
  if (config == nullptr) return ReadStringInto(Ref{TypeOf<T>(), nullptr}, text);
  return ReadStringInto(RefOf(*config), text);
}
template <class T>
platform::Error ReadInto(T* config, std::istream& in) {
  if (config == nullptr) return ReadInto(Ref{TypeOf<T>(), nullptr}, in);
  return ReadInto(RefOf(*config), in);
}

// The non-fatal problems of a read, in the order they arose.
class Warnings final : public platform::ErrorValue {
 public:
  explicit Warnings(std::vector<platform::Error> list) : list_(std::move(list)) {}
  // "warning:" or "warnings:", then each problem; every line ends in "\n".
  std::string Message() const override;
  std::span<const platform::Error> Causes() const override { return list_; }
  const std::vector<platform::Error>& List() const { return list_; }

 private:
  std::vector<platform::Error> list_;
};

// A read that ended abnormally: an exception thrown while binding a value
// (by a type's own UnmarshalText, or a failed allocation). The reader turns
// it into this error so that nothing is thrown to its callers.
class AbnormalError final : public platform::ErrorValue {
 public:
  explicit AbnormalError(std::string what) : what_(std::move(what)) {}
  std::string Message() const override { return what_; }

 private:
  std::string what_;
};

// The key of a free-variable map: a variable's name as first recorded. The
// empty Idx means "not found".
class Idx {
 public:
  Idx() = default;
  bool empty() const { return n_.empty(); }
  const std::string& Name() const { return n_; }
  auto operator<=>(const Idx&) const = default;
  bool operator==(const Idx&) const = default;
  static constexpr std::string_view kTypeName = "gcfg.Idx";

 private:
  friend class Idxer;
  friend class CasedIdxer;
  explicit Idx(std::string n) : n_(std::move(n)) {}
  std::string n_;
};

// The recorded variable names of a free-variable section, looked up without
// regard to case (simple case folding). A free-variable record embeds one
// and holds one map keyed by Idx (inside such a record the member function
// Idx hides the type: write gcfg::Idx):
//   struct VariableConfig : gcfg::Idxer {
//     std::map<gcfg::Idx, std::shared_ptr<std::vector<std::string>>> Vals;
//   };
//   BOOST_DESCRIBE_STRUCT(VariableConfig, (gcfg::Idxer), (Vals))
class Idxer {
 public:
  // The recorded name equal to `name` ignoring case, or the empty Idx.
  ::tarnisol::gcfg::Idx Idx(std::string_view name) const;
  // Every recorded name (in no promised order).
  std::vector<std::string> Names() const;
  // Records a name (used by the reader).
  void add(std::string_view name);

  static constexpr std::string_view kTypeName = "gcfg.Idxer";

 protected:
  bool has(std::string_view name) const { return names_ && names_->contains(std::string(name)); }

 private:
  std::optional<std::set<std::string>> names_;   // absent until the first name
  std::unordered_map<std::string, std::string> folded_;  // folded name -> first spelling
};
BOOST_DESCRIBE_STRUCT(Idxer, (), ())

// An Idxer whose look-up requires exact equality.
class CasedIdxer : public Idxer {
 public:
  ::tarnisol::gcfg::Idx Idx(std::string_view name) const;
  static constexpr std::string_view kTypeName = "gcfg.CasedIdxer";
};
BOOST_DESCRIBE_STRUCT(CasedIdxer, (Idxer), ())

// The final text of a value or subsection literal: double quotes removed,
// \\ \" \n \t unescaped, a backslash before a line break (a continuation)
// dropped with it. Fails with "invalid escape sequence" or "missing end
// quote".
platform::Result<std::string> unquote(std::string_view literal);

}  // namespace tarnisol::gcfg
