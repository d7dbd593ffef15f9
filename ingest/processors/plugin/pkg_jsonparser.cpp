// The JSON path parser (package jsonparser; also under a second path).
#include "ingest/processors/plugin/rows.hpp"
#include "ingest/processors/plugin/tables.hpp"
#include "jsonparser/jsonparser.hpp"

namespace tarnisol::plugin::tables {

using namespace rows;
namespace j = jsonparser;
using j::Bytes;
using j::KeyPath;

// Binds the parser under its own names. The value kinds, such as Array and Null, sit in the inner
// namespace consts, but scripts see them directly in the package, next to the ValueType type.
// Errors here end in Error instead of starting with Err, so they are spread among the functions by
// name.
std::span<const Row> Jsonparser() {
  // Delete and Set give Func an explicit signature, since the address of an overloaded function
  // can't be deduced. The signature selects by parameters and result together: Delete takes a
  // document and a path and returns a vector of bytes, Set takes two byte arguments and a path and
  // returns a SetResult. If that form changed in the header, the row would stop compiling instead
  // of switching to another overload. The remaining functions are named without a signature, which
  // works only while each has a single form; adding an overload to one of them calls for a
  // signature here.
  static const Row rows[] = {
      Const("Array", &j::consts::Array),
      Func("ArrayEach", &j::ArrayEach),
      Const("Boolean", &j::consts::Boolean),
      // Set and Delete also have forms that edit a document in place: the
      // rows take the forms that return new storage.
      Func<std::vector<std::uint8_t>(Bytes, KeyPath)>("Delete", &j::Delete),
      Func("EachKey", &j::EachKey),
      Func("FuzzDelete", &j::FuzzDelete),
      Func("FuzzEachKey", &j::FuzzEachKey),
      Func("FuzzGetBoolean", &j::FuzzGetBoolean),
      Func("FuzzGetFloat", &j::FuzzGetFloat),
      Func("FuzzGetInt", &j::FuzzGetInt),
      Func("FuzzGetString", &j::FuzzGetString),
      Func("FuzzGetUnsafeString", &j::FuzzGetUnsafeString),
      Func("FuzzObjectEach", &j::FuzzObjectEach),
      Func("FuzzParseBool", &j::FuzzParseBool),
      Func("FuzzParseFloat", &j::FuzzParseFloat),
      Func("FuzzParseInt", &j::FuzzParseInt),
      Func("FuzzParseString", &j::FuzzParseString),
      Func("FuzzSet", &j::FuzzSet),
      Func("FuzzTokenStart", &j::FuzzTokenStart),
      Func("Get", &j::Get),
      Func("GetBoolean", &j::GetBoolean),
      Func("GetFloat", &j::GetFloat),
      Func("GetInt", &j::GetInt),
      Func("GetString", &j::GetString),
      Func("GetUnsafeString", &j::GetUnsafeString),
      Var("KeyPathNotFoundError", &j::KeyPathNotFoundError),
      Var("MalformedArrayError", &j::MalformedArrayError),
      Var("MalformedJsonError", &j::MalformedJsonError),
      Var("MalformedObjectError", &j::MalformedObjectError),
      Var("MalformedStringError", &j::MalformedStringError),
      Var("MalformedStringEscapeError", &j::MalformedStringEscapeError),
      Var("MalformedValueError", &j::MalformedValueError),
      Const("NotExist", &j::consts::NotExist),
      Const("Null", &j::consts::Null),
      Var("NullValueError", &j::NullValueError),
      Const("Number", &j::consts::Number),
      Const("Object", &j::consts::Object),
      Func("ObjectEach", &j::ObjectEach),
      Var("OverflowIntegerError", &j::OverflowIntegerError),
      Func("ParseBoolean", &j::ParseBoolean),
      Func("ParseFloat", &j::ParseFloat),
      Func("ParseInt", &j::ParseInt),
      Func("ParseString", &j::ParseString),
      Func<j::SetResult(Bytes, Bytes, KeyPath)>("Set", &j::Set),
      Const("String", &j::consts::String),
      Func("StringToBytes", &j::StringToBytes),
      Func("Unescape", &j::Unescape),
      Const("Unknown", &j::consts::Unknown),
      Var("UnknownValueTypeError", &j::UnknownValueTypeError),
      TypeRow<j::ValueType>("ValueType"),
      Func("WriteToBuffer", &j::WriteToBuffer),
  };
  return rows;
}

}  // namespace tarnisol::plugin::tables
