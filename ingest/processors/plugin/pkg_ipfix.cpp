// The flow record codec (package ipfix).
#include "ingest/processors/plugin/rows.hpp"
#include "ingest/processors/plugin/tables.hpp"
#include "ipfix/ipfix.hpp"

namespace tarnisol::plugin::tables {

using namespace rows;
namespace x = ipfix;

namespace {
// Function types the component writes as aliases.
struct OptionName {
  // An alias of a function type is no new type in C++, so the name would be lost once a template
  // has been given x::Option. NamedAs gets it back from this constant.
  static constexpr std::string_view kTypeName = "ipfix.Option";
};
// A second struct keeps the callback's name apart from Option's. Sharing one would give both types
// the same name.
struct RecordCallbackName {
  static constexpr std::string_view kTypeName = "ipfix.RecordCallback";
};
}  // namespace

// Offers the codec's functions, types, errors and field type constants to scripts. Option and
// RecordCallback go through NamedAs within their rows, since each is used just once; the other
// types are distinguished by their C++ type and need no name struct.
std::span<const Row> Ipfix() {
  // Names must match what scripts write, letter for letter, including the uneven capitals:
  // IPfixIDTypeLookup has a capital P, IpfixIDLookup has not. In the byte order kept here that
  // puts the first before Int16 and the second after Interpreter. FieldType and FieldTypes are
  // also two things, a type and a variable. The Const rows pass no type function, so the C++ type
  // of each constant decides what the script sees; changing that type in ipfix.hpp changes the
  // type in scripts as well.
  static const Row rows[] = {
      Const("Boolean", &x::Boolean),
      TypeRow<x::DataRecord>("DataRecord"),
      Const("DateTimeMicroseconds", &x::DateTimeMicroseconds),
      Const("DateTimeMilliseconds", &x::DateTimeMilliseconds),
      Const("DateTimeNanoseconds", &x::DateTimeNanoseconds),
      Const("DateTimeSeconds", &x::DateTimeSeconds),
      TypeRow<x::DictionaryEntry>("DictionaryEntry"),
      Var("ErrFieldOverflow", &x::ErrFieldOverflow),
      Var("ErrNilCallback", &x::ErrNilCallback),
      Var("ErrProtocol", &x::ErrProtocol),
      Var("ErrRead", &x::ErrRead),
      Var("ErrTooManyTemplates", &x::ErrTooManyTemplates),
      Var("ErrUnknownTemplate", &x::ErrUnknownTemplate),
      Var("ErrVersion", &x::ErrVersion),
      TypeRow<x::FieldType>("FieldType"),
      Var("FieldTypes", &x::FieldTypes),
      TypeRow<x::Filter>("Filter"),
      Const("Float32", &x::Float32),
      Const("Float64", &x::Float64),
      TypeRow<x::HeaderFilter>("HeaderFilter"),
      Func("IPfixIDTypeLookup", &x::IPfixIDTypeLookup),
      Const("Int16", &x::Int16),
      Const("Int32", &x::Int32),
      Const("Int64", &x::Int64),
      Const("Int8", &x::Int8),
      TypeRow<x::InterpretedField>("InterpretedField"),
      TypeRow<x::InterpretedTemplateFieldSpecifier>("InterpretedTemplateFieldSpecifier"),
      TypeRow<x::Interpreter>("Interpreter"),
      Func("IpfixIDLookup", &x::IpfixIDLookup),
      Func("IpfixNameLookup", &x::IpfixNameLookup),
      Const("Ipv4Address", &x::Ipv4Address),
      Const("Ipv6Address", &x::Ipv6Address),
      Func("LookupAndIdentify", &x::LookupAndIdentify),
      Const("MacAddress", &x::MacAddress),
      TypeRow<x::Message>("Message"),
      TypeRow<x::MessageHeader>("MessageHeader"),
      Func("NetflowV9IDLookup", &x::NetflowV9IDLookup),
      Func("NetflowV9IDTypeLookup", &x::NetflowV9IDTypeLookup),
      Func("NetflowV9NameLookup", &x::NetflowV9NameLookup),
      Func("NewInterpreter", &x::NewInterpreter),
      Func("NewInterpreterVersion", &x::NewInterpreterVersion),
      Func("NewSession", &x::NewSession),
      Func("NewWalker", &x::NewWalker),
      Const("OctetArray", &x::OctetArray),
      TypeRow("Option", &gcfg::NamedAs<OptionName, x::Option>),
      Func("Read", &x::Read),
      TypeRow<x::Record>("Record"),
      TypeRow("RecordCallback", &gcfg::NamedAs<RecordCallbackName, x::RecordCallback>),
      TypeRow<x::Session>("Session"),
      Const("String", &x::String),
      TypeRow<x::TemplateFieldSpecifier>("TemplateFieldSpecifier"),
      TypeRow<x::TemplateRecord>("TemplateRecord"),
      Const("Uint16", &x::Uint16),
      Const("Uint24", &x::Uint24),
      Const("Uint32", &x::Uint32),
      Const("Uint64", &x::Uint64),
      Const("Uint8", &x::Uint8),
      Const("Unknown", &x::Unknown),
      Const("VarInt", &x::VarInt),
      TypeRow<x::Walker>("Walker"),
      Func("WithIDAliasing", &x::WithIDAliasing),
  };
  // The span covers the whole static array and stays valid after the call, so callers can keep it
  // without copying the rows.
  return rows;
}

}  // namespace tarnisol::plugin::tables
