// The entry model (package entry).
#include "ingest/entry/entry.hpp"
#include "ingest/processors/plugin/rows.hpp"
#include "ingest/processors/plugin/tables.hpp"

namespace tarnisol::plugin::tables {

using namespace rows;
namespace e = entry;

namespace {
// Types the component writes as aliases of numbers.
struct EntryTagName {
  // The name is a static constant, so NamedAs can take it from the type alone and no object of the
  // struct is needed. It carries the package prefix, and the part after the dot matches the
  // "EntryTag" row in Entry().
  static constexpr std::string_view kTypeName = "entry.EntryTag";
};
// Does the same job for EntryKey. Each alias needs a struct of its own, because the struct is what
// tells two NamedAs instances apart when both aliases stand for numbers.
struct EntryKeyName {
  static constexpr std::string_view kTypeName = "entry.EntryKey";
};
// A C++ alias has no identity of its own: a template given e::EntryTag sees just the number type
// behind it. Pairing the alias with EntryTagName keeps the name. Three rows use this pointer: the
// type itself and the constants DefaultTagId and TarnisolTagId.
constexpr TypeFn kEntryTag = &gcfg::NamedAs<EntryTagName, e::EntryTag>;
// Used by the "EntryKey" type row alone, as no constant in the table is given this type.
constexpr TypeFn kEntryKey = &gcfg::NamedAs<EntryKeyName, e::EntryKey>;
}  // namespace

// Gives the table of names a script may use from the package. The row kinds differ in what they
// are handed: Func, Var and Const take the address of something in ingest/entry, TypeRow takes a
// C++ type or a type function, and Number takes its value as text.
std::span<const Row> Entry() {
  // Built on the first call and kept for later ones. Rows stand in byte order of their names,
  // capitals before small letters, which is why ENTRY_HEADER_SIZE and EVBlock come ahead of Entry.
  // The Number rows repeat values as text, so a change to such a limit has to be made here too:
  // MaxEvBlockSize, 33554432, is 32 * 1024 * 1024, and MaxEvSize, 65535, is the largest 16-bit
  // number.
  static const Row rows[] = {
      Func("BoolEnumData", &e::BoolEnumData),
      Func("ByteEnumData", &e::ByteEnumData),
      Func("DecodeEVBlockHeader", &e::DecodeEVBlockHeader),
      Func("DecodeHeader", &e::DecodeHeader),
      Func("DecodeHeaderTagSec", &e::DecodeHeaderTagSec),
      Func("DecodePartialHeader", &e::DecodePartialHeader),
      Const("DefaultTagId", kEntryTag, &e::DefaultTagId),
      Var("DefaultTagName", &e::DefaultTagName),
      Func("DurationEnumData", &e::DurationEnumData),
      Const("ENTRY_HEADER_SIZE", &e::ENTRY_HEADER_SIZE),
      TypeRow<e::EVBlock>("EVBlock"),
      TypeRow<e::EVBlockHeader>("EVBlockHeader"),
      Number("EVBlockHeaderLen", "8"),
      TypeRow<e::Entry>("Entry"),
      TypeRow<e::EntryBlock>("EntryBlock"),
      Number("EntryBlockHeaderSize", "16"),
      TypeRow("EntryKey", kEntryKey),
      Func("EntrySize", &e::EntrySize),
      TypeRow<e::EntrySlice>("EntrySlice"),
      TypeRow("EntryTag", kEntryTag),
      TypeRow<e::EnumeratedData>("EnumeratedData"),
      TypeRow<e::EnumeratedValue>("EnumeratedValue"),
      Var("ErrBadKey", &e::ErrBadKey),
      Var("ErrBlockTooLarge", &e::ErrBlockTooLarge),
      Var("ErrCorruptedEnumeratedValue", &e::ErrCorruptedEnumeratedValue),
      Var("ErrDataSizeTooLarge", &e::ErrDataSizeTooLarge),
      Var("ErrEnumeratedValueBlockCorrupt", &e::ErrEnumeratedValueBlockCorrupt),
      Var("ErrEnumeratedValueBlockInvalidCount", &e::ErrEnumeratedValueBlockInvalidCount),
      Var("ErrEnumeratedValueBlockInvalidSize", &e::ErrEnumeratedValueBlockInvalidSize),
      Var("ErrFailedBodyRead", &e::ErrFailedBodyRead),
      Var("ErrFailedBodyWrite", &e::ErrFailedBodyWrite),
      Var("ErrFailedHeaderWrite", &e::ErrFailedHeaderWrite),
      Var("ErrInvalid", &e::ErrInvalid),
      Var("ErrInvalidBufferSize", &e::ErrInvalidBufferSize),
      Var("ErrInvalidDestBuff", &e::ErrInvalidDestBuff),
      Var("ErrInvalidEntryBlock", &e::ErrInvalidEntryBlock),
      Var("ErrInvalidEnumeratedData", &e::ErrInvalidEnumeratedData),
      Var("ErrInvalidHeader", &e::ErrInvalidHeader),
      Var("ErrInvalidKey", &e::ErrInvalidKey),
      Var("ErrInvalidName", &e::ErrInvalidName),
      Var("ErrInvalidSrcBuff", &e::ErrInvalidSrcBuff),
      Var("ErrKeyAlreadySet", &e::ErrKeyAlreadySet),
      Var("ErrNilEntry", &e::ErrNilEntry),
      Var("ErrPartialDecode", &e::ErrPartialDecode),
      Var("ErrSliceLenTooLarge", &e::ErrSliceLenTooLarge),
      Var("ErrSliceSizeTooLarge", &e::ErrSliceSizeTooLarge),
      Var("ErrTSDataSizeInvalid", &e::ErrTSDataSizeInvalid),
      Var("ErrTruncatedEnumeratedValue", &e::ErrTruncatedEnumeratedValue),
      Var("ErrUnknownType", &e::ErrUnknownType),
      Func("Float32EnumData", &e::Float32EnumData),
      Func("Float64EnumData", &e::Float64EnumData),
      Func("FromStandard", &e::FromStandard),
      Func("IPEnumData", &e::IPEnumData),
      Const("IPV4_SRC_SIZE", &e::IPV4_SRC_SIZE),
      Func("InferEnumeratedData", &e::InferEnumeratedData),
      Func("Int16EnumData", &e::Int16EnumData),
      Func("Int32EnumData", &e::Int32EnumData),
      Func("Int64EnumData", &e::Int64EnumData),
      Func("Int8EnumData", &e::Int8EnumData),
      Func("IntEnumData", &e::IntEnumData),
      Func("MACEnumData", &e::MACEnumData),
      Const("MaxDataSize", &e::MaxDataSize),
      Number("MaxEvBlockCount", "65535"),
      Number("MaxEvBlockSize", "33554432"),
      Number("MaxEvDataLength", "64503"),
      Number("MaxEvNameLength", "1024"),
      Number("MaxEvSize", "65535"),
      Const("MaxSliceCount", &e::MaxSliceCount),
      Func("NewDeepCopyEntryBlock", &e::NewDeepCopyEntryBlock),
      Func("NewEntryBlock", &e::NewEntryBlock),
      Func("NewEntryBlockNP", &e::NewEntryBlockNP),
      Func("NewEnumeratedData", &e::NewEnumeratedData),
      Func("NewEnumeratedValue", &e::NewEnumeratedValue),
      Func("Now", &e::Now),
      Func("RawEnumeratedData", &e::RawEnumeratedData),
      Const("SRC_SIZE", &e::SRC_SIZE),
      Func("Since", &e::Since),
      Func("SliceEnumData", &e::SliceEnumData),
      Func("StringEnumData", &e::StringEnumData),
      Func("StringEnumDataTail", &e::StringEnumDataTail),
      Func("TSEnumData", &e::TSEnumData),
      Const("TS_SIZE", &e::TS_SIZE),
      Const("TarnisolTagId", kEntryTag, &e::TarnisolTagId),
      Var("TarnisolTagName", &e::TarnisolTagName),
      TypeRow<e::Timestamp>("Timestamp"),
      Func("Uint16EnumData", &e::Uint16EnumData),
      Func("Uint32EnumData", &e::Uint32EnumData),
      Func("Uint64EnumData", &e::Uint64EnumData),
      Func("UintEnumData", &e::UintEnumData),
      Func("UnixTime", &e::UnixTime),
  };
  // The span only points at the array and takes its length from it, so a new row needs no count to
  // be updated. The array must stay static: a plain local one would be gone when the caller reads
  // the span.
  return rows;
}

}  // namespace tarnisol::plugin::tables
