// General-purpose packages whose functions the program computes with its own
// code, the compression library, the RE2 engine or the C++ library (see
// stdlib.hpp): byte lists, base64 and hexadecimal text, checksums, floating
// point and bit operations, regular expressions, sorting.
#include <zlib.h>

#include <limits>

#include "ingest/entry/le.hpp"
#include "ingest/processors/plugin/rows.hpp"
#include "ingest/processors/plugin/stdlib.hpp"
#include "ingest/processors/plugin/tables.hpp"

namespace tarnisol::plugin::tables {

using namespace rows;
namespace s = stdlib;

// The counterpart of Strings() for byte lists, with all rows from stdlib::bytes. The two sets are
// close but not equal: Equal and Runes are here only, Join, SplitAfter and SplitAfterN there only.
// Several rows share a line, and the order by name runs from left to right.
std::span<const Row> BytesPackage() {
  namespace b = s::bytes;
  static const Row rows[] = {
      Func("Compare", &b::Compare),       Func("Contains", &b::Contains),       Func("ContainsAny", &b::ContainsAny),
      Func("ContainsRune", &b::ContainsRune), Func("Count", &b::Count),         Func("Cut", &b::Cut),
      Func("Equal", &b::Equal),           Func("EqualFold", &b::EqualFold),     Func("Fields", &b::Fields),
      Func("HasPrefix", &b::HasPrefix),   Func("HasSuffix", &b::HasSuffix),     Func("Index", &b::Index),
      Func("IndexAny", &b::IndexAny),     Func("IndexByte", &b::IndexByte),     Func("IndexRune", &b::IndexRune),
      Func("LastIndex", &b::LastIndex),   Func("LastIndexByte", &b::LastIndexByte), Func("Replace", &b::Replace),
      Func("ReplaceAll", &b::ReplaceAll), Func("Runes", &b::Runes),             Func("Split", &b::Split),
      Func("SplitN", &b::SplitN),         Func("ToLower", &b::ToLower),         Func("ToTitle", &b::ToTitle),
      Func("ToUpper", &b::ToUpper),       Func("Trim", &b::Trim),               Func("TrimLeft", &b::TrimLeft),
      Func("TrimPrefix", &b::TrimPrefix), Func("TrimRight", &b::TrimRight),     Func("TrimSpace", &b::TrimSpace),
      Func("TrimSuffix", &b::TrimSuffix),
  };
  return rows;
}

// The compression levels are the compression library's.
static_assert(Z_NO_COMPRESSION == 0 && Z_BEST_SPEED == 1 && Z_BEST_COMPRESSION == 9 && Z_DEFAULT_COMPRESSION == -1);

// Shares its function templates with CompressZlib(). What belongs to the format is separate: the
// errors come from stdlib::gzip, so ErrHeader here is another variable than ErrHeader there. Four
// of the level numbers are held to zlib by the check above. HuffmanOnly, -2, is not among them,
// because zlib's levels run from -1 to 9 and it treats Huffman-only coding as a strategy instead
// of a level.
std::span<const Row> CompressGzip() {
  namespace c = s::compress;
  namespace g = s::gzip;
  // Has to be constexpr, as it serves as a template argument. Each of the three functions is
  // thereby fixed to gzip when compiled, and the script passes no format.
  constexpr auto F = c::Format::Gzip;
  static const Row rows[] = {
      Number("BestCompression", "9"),
      Number("BestSpeed", "1"),
      Number("DefaultCompression", "-1"),
      Var("ErrChecksum", &g::ErrChecksum),
      Var("ErrHeader", &g::ErrHeader),
      Number("HuffmanOnly", "-2"),
      Func("NewReader", &c::NewReader<F>),
      Func("NewWriter", &c::NewWriter<F>),
      Func("NewWriterLevel", &c::NewWriterLevel<F>),
      Number("NoCompression", "0"),
      TypeRow<s::compress::GzipReader>("Reader"),
      TypeRow<s::compress::GzipWriter>("Writer"),
  };
  return rows;
}

// Differs from the gzip table in two ways: it has ErrDictionary, since a zlib header can ask for a
// preset dictionary, and it names a Writer type but no Reader type.
std::span<const Row> CompressZlib() {
  namespace c = s::compress;
  namespace z = s::zlib;
  // Selects the zlib instances of the same templates. A change inside NewReader, NewWriter or
  // NewWriterLevel therefore reaches both packages.
  constexpr auto F = c::Format::Zlib;
  static const Row rows[] = {
      Number("BestCompression", "9"),
      Number("BestSpeed", "1"),
      Number("DefaultCompression", "-1"),
      Var("ErrChecksum", &z::ErrChecksum),
      Var("ErrDictionary", &z::ErrDictionary),
      Var("ErrHeader", &z::ErrHeader),
      Number("HuffmanOnly", "-2"),
      Func("NewReader", &c::NewReader<F>),
      Func("NewWriter", &c::NewWriter<F>),
      Func("NewWriterLevel", &c::NewWriterLevel<F>),
      Number("NoCompression", "0"),
      TypeRow<s::compress::ZlibWriter>("Writer"),
  };
  return rows;
}

// There are no plain encode or decode functions in the table: scripts start from the variable
// StdEncoding, and Encoding gives them the name of its type.
std::span<const Row> EncodingBase64() {
  static const Row rows[] = {
      TypeRow<s::base64::Encoding>("Encoding"),
      Var("StdEncoding", &s::base64::StdEncoding),
  };
  return rows;
}

// Encoding to text is done by entry::le::Hex, the entry code's own function, while the other rows
// come from stdlib::hex. A change to Hex for the sake of entries thus changes what scripts get.
// The two length functions follow from two digits per byte, so 3 bytes correspond to 6 digits; an
// odd number of digits can't be whole bytes.
std::span<const Row> EncodingHex() {
  namespace h = s::hex;
  static const Row rows[] = {
      Func("DecodeString", &h::DecodeString), Func("DecodedLen", &h::DecodedLen),
      Func("EncodeToString", &entry::le::Hex), Func("EncodedLen", &h::EncodedLen),
      Var("ErrLength", &h::ErrLength),
  };
  return rows;
}

// Size is in bytes: an Adler-32 checksum has 32 bits.
std::span<const Row> HashAdler32() {
  static const Row rows[] = {Func("Checksum", &s::adler32::Checksum), Number("Size", "4")};
  return rows;
}

// The Castagnoli polynomial is the one platform/codec/crc32c.hpp uses.
std::span<const Row> HashCrc32() {
  // Both polynomials are in reversed bit order, the form used when a CRC takes the lowest bit
  // first; the usual forms are 0x1EDC6F41 for Castagnoli and 0x04C11DB7 for IEEE. They are written
  // in decimal with the hexadecimal beside them, so the two must be changed together. The only
  // checksum function bound here is for the IEEE polynomial.
  static const Row rows[] = {
      Number("Castagnoli", "2197175160"),  // 0x82f63b78
      Func("ChecksumIEEE", &s::crc32::ChecksumIEEE),
      Number("IEEE", "3988292384"),  // 0xedb88320
      Number("Size", "4"),
  };
  return rows;
}

// The script's int and uint are long and unsigned long, whose width depends on the system. The
// check makes sure that both have 64 bits, which MaxInt, MinInt and MaxUint in Math() and UintSize
// in MathBits() state as text. Where long has 32 bits, the build stops here.
static_assert(std::numeric_limits<long>::max() == 9223372036854775807L && std::numeric_limits<unsigned long>::digits == 64);

// Binds the functions of stdlib::math and the constants that go with them. The constants are text
// because a double keeps only about 17 significant digits, and the text keeps them all.
std::span<const Row> Math() {
  namespace m = s::math;
  // Some constants are quotients, as their decimals would have to be cut off. Log10E is a power of
  // ten over the digits of Ln10, about 0.434, and Log2E uses the digits of Ln2 likewise, about
  // 1.443. SmallestNonzeroFloat32 is 1 over 2 to the power 149, SmallestNonzeroFloat64 is 1 over 2
  // to the power 1074. MaxFloat32 and MaxFloat64 are whole numbers but end in .0, unlike the
  // integer limits; keep that when editing. Adjacent string pieces are joined by the compiler, so
  // a long value must have no comma between its parts.
  static const Row rows[] = {
      Func("Abs", &m::Abs),
      Func("Acos", &m::Acos),
      Func("Acosh", &m::Acosh),
      Func("Asin", &m::Asin),
      Func("Asinh", &m::Asinh),
      Func("Atan", &m::Atan),
      Func("Atan2", &m::Atan2),
      Func("Atanh", &m::Atanh),
      Func("Cbrt", &m::Cbrt),
      Func("Ceil", &m::Ceil),
      Func("Copysign", &m::Copysign),
      Func("Cos", &m::Cos),
      Func("Cosh", &m::Cosh),
      Func("Dim", &m::Dim),
      // The exact values, as the language writes them.
      Number("E", "2.71828182845904523536028747135266249775724709369995957496696763"),
      Func("Erf", &m::Erf),
      Func("Erfc", &m::Erfc),
      Func("Exp", &m::Exp),
      Func("Exp2", &m::Exp2),
      Func("Expm1", &m::Expm1),
      Func("Float32bits", &m::Float32bits),
      Func("Float32frombits", &m::Float32frombits),
      Func("Float64bits", &m::Float64bits),
      Func("Float64frombits", &m::Float64frombits),
      Func("Floor", &m::Floor),
      Func("Frexp", &m::Frexp),
      Func("Hypot", &m::Hypot),
      Func("Inf", &m::Inf),
      Func("IsInf", &m::IsInf),
      Func("IsNaN", &m::IsNaN),
      Func("Ldexp", &m::Ldexp),
      Number("Ln10", "2.30258509299404568401799145468436420760110148862877297603332790"),
      Number("Ln2", "0.693147180559945309417232121458176568075500134360255254120680009"),
      Func("Log", &m::Log),
      Func("Log10", &m::Log10),
      Number("Log10E", "10000000000000000000000000000000000000000000000000000000000000/"
                       "23025850929940456840179914546843642076011014886287729760333279"),
      Func("Log1p", &m::Log1p),
      Func("Log2", &m::Log2),
      Number("Log2E", "1000000000000000000000000000000000000000000000000000000000000000/"
                      "693147180559945309417232121458176568075500134360255254120680009"),
      Func("Logb", &m::Logb),
      Func("Max", &m::Max),
      Number("MaxFloat32", "340282346638528859811704183484516925440.0"),
      Number("MaxFloat64",
             "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953"
             "514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583"
             "236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.0"),
      Number("MaxInt", "9223372036854775807"),
      Number("MaxInt16", "32767"),
      Number("MaxInt32", "2147483647"),
      Number("MaxInt64", "9223372036854775807"),
      Number("MaxInt8", "127"),
      Number("MaxUint", "18446744073709551615"),
      Number("MaxUint16", "65535"),
      Number("MaxUint32", "4294967295"),
      Number("MaxUint64", "18446744073709551615"),
      Number("MaxUint8", "255"),
      Func("Min", &m::Min),
      Number("MinInt", "-9223372036854775808"),
      Number("MinInt16", "-32768"),
      Number("MinInt32", "-2147483648"),
      Number("MinInt64", "-9223372036854775808"),
      Number("MinInt8", "-128"),
      Func("Mod", &m::Mod),
      Func("Modf", &m::Modf),
      Func("NaN", &m::NaN),
      Func("Nextafter", &m::Nextafter),
      Number("Phi", "1.61803398874989484820458683436563811772030917980576286213544862"),
      Number("Pi", "3.14159265358979323846264338327950288419716939937510582097494459"),
      Func("Pow", &m::Pow),
      Func("Remainder", &m::Remainder),
      Func("Round", &m::Round),
      Func("RoundToEven", &m::RoundToEven),
      Func("Signbit", &m::Signbit),
      Func("Sin", &m::Sin),
      Func("Sinh", &m::Sinh),
      Number("SmallestNonzeroFloat32", "1/713623846352979940529142984724747568191373312"),
      Number("SmallestNonzeroFloat64",
             "1/20240225330731061835249534671891730704955664976414211835690135802743033956799534689196038370143712449518707786"
             "431681191138980873738579347686701339994073850992151742427656636136446690774209321634123976767847274506856200748"
             "3424692698618103355649159556340810056512358769552333414615230502532186327508646006263307707741093494784"),
      Func("Sqrt", &m::Sqrt),
      Number("Sqrt2", "1.41421356237309504880168872420969807856967187537694807317667974"),
      Number("SqrtE", "1.64872127070012814684865078781416357165377610071014801157507931"),
      Number("SqrtPhi", "1.27201964951406896425242246173749149171560804184009624861664038"),
      Number("SqrtPi", "1.77245385090551602729816748334114518279754945612238712821380779"),
      Func("Tan", &m::Tan),
      Func("Tanh", &m::Tanh),
      Func("Trunc", &m::Trunc),
  };
  return rows;
}

// The aliases u and u64 have the same width on this system but are distinct types, so the script's
// uint and uint64 each get an instance of their own. They are spelled out because uint64_t can be
// the same type as unsigned long, which would merge the two.
std::span<const Row> MathBits() {
  namespace b = s::bits;
  using u = unsigned long;        // uint
  using u64 = unsigned long long;  // uint64
  // The template argument must be given, as an address alone doesn't say which instance is meant.
  // It also affects results, since the width enters the count: the value 1 has 7 leading zeros in
  // 8 bits but 15 in 16 bits, so a row with the wrong type would compile and still count wrongly.
  // ReverseBytes has no 8-bit row, a single byte having no order to reverse.
  static const Row rows[] = {
      Func("Add", &b::Add<u>),
      Func("Add32", &b::Add<uint32_t>),
      Func("Add64", &b::Add<u64>),
      Func("LeadingZeros", &b::LeadingZeros<u>),
      Func("LeadingZeros16", &b::LeadingZeros<uint16_t>),
      Func("LeadingZeros32", &b::LeadingZeros<uint32_t>),
      Func("LeadingZeros64", &b::LeadingZeros<u64>),
      Func("LeadingZeros8", &b::LeadingZeros<uint8_t>),
      Func("Len", &b::Len<u>),
      Func("Len16", &b::Len<uint16_t>),
      Func("Len32", &b::Len<uint32_t>),
      Func("Len64", &b::Len<u64>),
      Func("Len8", &b::Len<uint8_t>),
      Func("Mul", &b::Mul<u>),
      Func("Mul32", &b::Mul<uint32_t>),
      Func("Mul64", &b::Mul<u64>),
      Func("OnesCount", &b::OnesCount<u>),
      Func("OnesCount16", &b::OnesCount<uint16_t>),
      Func("OnesCount32", &b::OnesCount<uint32_t>),
      Func("OnesCount64", &b::OnesCount<u64>),
      Func("OnesCount8", &b::OnesCount<uint8_t>),
      Func("ReverseBytes", &b::ReverseBytes<u>),
      Func("ReverseBytes16", &b::ReverseBytes<uint16_t>),
      Func("ReverseBytes32", &b::ReverseBytes<uint32_t>),
      Func("ReverseBytes64", &b::ReverseBytes<u64>),
      Func("RotateLeft", &b::RotateLeft<u>),
      Func("RotateLeft16", &b::RotateLeft<uint16_t>),
      Func("RotateLeft32", &b::RotateLeft<uint32_t>),
      Func("RotateLeft64", &b::RotateLeft<u64>),
      Func("RotateLeft8", &b::RotateLeft<uint8_t>),
      Func("Sub", &b::Sub<u>),
      Func("Sub32", &b::Sub<uint32_t>),
      Func("Sub64", &b::Sub<u64>),
      Func("TrailingZeros", &b::TrailingZeros<u>),
      Func("TrailingZeros16", &b::TrailingZeros<uint16_t>),
      Func("TrailingZeros32", &b::TrailingZeros<uint32_t>),
      Func("TrailingZeros64", &b::TrailingZeros<u64>),
      Func("TrailingZeros8", &b::TrailingZeros<uint8_t>),
      Number("UintSize", "64"),
  };
  return rows;
}

// Patterns follow RE2, which matches in time linear in the input and in return accepts no
// backreferences or lookaround. Compile gives a Regexp that can be used again; Match and
// MatchString are offered as functions of the package.
std::span<const Row> Regexp() {
  namespace r = s::regexp;
  static const Row rows[] = {
      Func("Compile", &r::Compile),
      Func("Match", &r::Match),
      Func("MatchString", &r::MatchString),
      TypeRow<r::Regexp>("Regexp"),
  };
  return rows;
}

// The rows form three families, for floats, ints and strings, each with a function to sort, one to
// test the order and one to search. A search by halving relies on the list being in ascending
// order already, so sorting comes first. A new element type would need all three functions to
// match.
std::span<const Row> Sort() {
  namespace o = s::sort;
  static const Row rows[] = {
      Func("Float64s", &o::Float64s),
      Func("Float64sAreSorted", &o::Float64sAreSorted),
      Func("Ints", &o::Ints),
      Func("IntsAreSorted", &o::IntsAreSorted),
      Func("SearchFloat64s", &o::SearchFloat64s),
      Func("SearchInts", &o::SearchInts),
      Func("SearchStrings", &o::SearchStrings),
      Func("Strings", &o::Strings),
      Func("StringsAreSorted", &o::StringsAreSorted),
  };
  return rows;
}

}  // namespace tarnisol::plugin::tables
