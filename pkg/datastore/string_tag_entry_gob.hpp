// The encoded form of the self-ingest record (utils::StringTagEntry and its
// parts) in the object encoding: the members under their own names, in
// their order, with the client API's type names. Include this header
// wherever such records are encoded or decoded.
#pragma once

#include <boost/describe.hpp>

#include "pkg/utils/log_buffer.hpp"
#include "platform/gob/gob.hpp"

namespace tarnisol::utils {
BOOST_DESCRIBE_STRUCT(RawEnumeratedValue, (), (Type, Data))
BOOST_DESCRIBE_STRUCT(EnumeratedPair, (), (Name, Value, RawValue))
BOOST_DESCRIBE_STRUCT(StringTagEntry, (), (TS, Tag, SRC, Data, Enumerated))
}  // namespace tarnisol::utils

namespace tarnisol::platform {

namespace gob {
template <>
struct TypeName<utils::StringTagEntry> {
  static std::string Get() { return "types.StringTagEntry"; }
};
template <>
struct TypeName<utils::EnumeratedPair> {
  static std::string Get() { return "types.EnumeratedPair"; }
};
template <>
struct TypeName<utils::RawEnumeratedValue> {
  static std::string Get() { return "types.RawEnumeratedValue"; }
};
}  // namespace gob

}  // namespace tarnisol::platform
