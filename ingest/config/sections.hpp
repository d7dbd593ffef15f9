// Section records that ingesters put into their configuration records:
// a section of free variables, and a set of custom time formats.
//
//   [Preprocessor]                     ; VariableConfig Preprocessor
//   Max-Size = 0x100
//   Port = 1
//   port = 2                           ; the same variable, a second value
//
//   [TimeFormat "foo"]                 ; CustomTimeFormat TimeFormat
//   Format = "2006-01-02 15:04:05"
//   Regex = "\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"
//
//   int64_t port = *cfg.Preprocessor.GetInt("Port");        // 1
//   cfg.Preprocessor.MapTo(opts);      // opts.Max_Size = 256, ...
//   cfg.TimeFormat.LoadFormats(grinder);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gcfg/describe.hpp"
#include "gcfg/gcfg.hpp"
#include "platform/error.hpp"
#include "timegrinder/timegrinder.hpp"

namespace tarnisol::config {

// A section of free variables: any names, each with every value given for
// it, in file order. Names are looked up with '_' read as '-' and without
// regard to case. The reader fills Vals; it stays empty until the first
// variable is stored.
struct VariableConfig : gcfg::Idxer {
  std::map<gcfg::Idx, std::shared_ptr<std::vector<std::string>>> Vals;

  // A variable that is not set gives the zero value and no failure; else
  // its first value converted (ParseInt64, ParseUint64, Go's strconv
  // float parser, the boolean words 1 t true 0 f false in any case).
  platform::Result<std::string> GetString(std::string_view name) const;
  platform::Result<int64_t> GetInt(std::string_view name) const;
  platform::Result<uint64_t> GetUint(std::string_view name) const;
  platform::Result<double> GetFloat(std::string_view name) const;
  platform::Result<bool> GetBool(std::string_view name) const;
  // Every value: a view of the stored list itself (changing a value
  // changes the section), or an empty view; never fails.
  std::span<std::string> GetStringSlice(std::string_view name) const;

  // Fills the members of the record `target` refers to from the variables
  // named like them (Max_Size from Max-Size, any case), in declaration
  // order: booleans, integers of every width (refusing values that do not
  // fit: "%d overflows %T"), floats ("%f overflows %T" for a finite value
  // beyond float32), texts (the first value) and lists of texts (every
  // value appended). A member of any other type named by a variable fails
  // with "Cannot store into member %v: unknown type %T". Members without a
  // variable, and members that are not exported, are left alone. The first
  // failure stops the walk; members filled before it stay filled.
  // ErrBadMap when no variable was ever stored; ErrInvalidImportParameter
  // for an empty reference, ErrInvalidMapValueType for one to a non-record.
  platform::Error MapTo(gcfg::Ref target) const;
  template <class T>
    requires gcfg::DescribedRecord<T>
  platform::Error MapTo(T& target) const {
    return MapTo(gcfg::RefOf(target));
  }

  // Idx(name) and Names() are those of the embedded Idxer.

  static constexpr std::string_view kTypeName = "config.VariableConfig";

 private:
  // The values of a variable, or null when it is not set.
  const std::vector<std::string>* lookup(std::string_view name) const;
};
BOOST_DESCRIBE_STRUCT(VariableConfig, (gcfg::Idxer), (Vals))

// One custom time format (a subsection of its own).
struct TimeFormat {
  std::string Format;            // a time layout, or the name of a built-in processor
  std::string Regex;             // finds the timestamp; empty with a built-in name
  std::string Extraction_Regex;  // optional: one named group that narrows the data

  static constexpr std::string_view kTypeName = "config.TimeFormat";
};
BOOST_DESCRIBE_STRUCT(TimeFormat, (), (Format, Regex, Extraction_Regex))

// The custom time formats by name. Entries are visited in byte order of
// their names, so the failure reported and the order of the processors
// added are the same on every run; null entries are skipped.
struct CustomTimeFormat : std::map<std::string, std::shared_ptr<TimeFormat>> {
  using map_type = std::map<std::string, std::shared_ptr<TimeFormat>>;
  using map_type::map_type;

  // Every format through the extractor's custom-format check.
  platform::Error Validate() const;
  // Validates all, then adds one processor per format to the extractor
  // (each put first, so all of them end up ahead of the built-ins). A name
  // already present in the extractor fails and stops the walk; formats
  // added before it stay.
  platform::Error LoadFormats(timegrinder::TimeGrinder& grinder) const;

  static constexpr std::string_view kTypeName = "config.CustomTimeFormat";
};

}  // namespace tarnisol::config
