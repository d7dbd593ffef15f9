// The JSON forms of the entry model's types (internal): writers that append
// to a text and readers that apply a parsed JSON value the way Go's
// encoding/json decoder applies one to a record (keys matched ignoring case,
// in text order, type mismatches of plain members collected and the first one
// reported at the end, a failing hook ending the read).
#pragma once

#include <string>
#include <vector>

#include "ingest/entry/entry.hpp"
#include "platform/codec/json.hpp"

namespace tarnisol::entry::jsonforms {

Error AppendData(std::string& out, const EnumeratedData& d);
Error AppendValue(std::string& out, const EnumeratedValue& ev);
Error AppendBlock(std::string& out, const EVBlock& b);
Error AppendEntry(std::string& out, const Entry& e);

// The text a writer above gives for v, or its failure.
template <class T>
platform::Result<std::string> Text(Error (*append)(std::string&, const T&), const T& v) {
  std::string out;
  if (Error err = append(out, v)) return platform::Fail(err);
  return out;
}

Error DataFromJSON(const platform::json::Value& v, EnumeratedData& d);
Error ValueFromJSON(const platform::json::Value& v, EnumeratedValue& ev);
// `null` gives no values.
Error ValuesFromJSON(const platform::json::Value& v, std::vector<EnumeratedValue>& out);
Error EntryFromJSON(const platform::json::Value& v, Entry& e);

}  // namespace tarnisol::entry::jsonforms
