// General-purpose packages: each binds what this program itself contains
// (the platform layer, digests over the cryptographic library), under the
// import path and names scripts know them by. A package lists only the
// members that exist here.
#include "ingest/processors/plugin/rows.hpp"
#include "ingest/processors/plugin/stdlib.hpp"
#include "ingest/processors/plugin/tables.hpp"
#include "platform/io/bufio.hpp"
#include "platform/sync/context.hpp"
#include "platform/codec/digest.hpp"
#include "platform/error.hpp"
#include "platform/flag.hpp"
#include "platform/io/io.hpp"
#include "platform/net/net.hpp"
#include "platform/os/path.hpp"
#include "platform/text/fmt.hpp"
#include "platform/text/strconv.hpp"
#include "platform/time/time.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/uuid.hpp"

namespace tarnisol::plugin::tables {

using namespace rows;
namespace p = platform;
namespace d = platform::digest;

// Untyped constants whose value the program holds as a constant of its own.
static_assert(d::MD5Size == 16 && d::SHA1Size == 20 && d::SHA224Size == 28 && d::SHA256Size == 32 &&
              d::SHA384Size == 48 && d::SHA512Size == 64);
// The block sizes appear below as text in Number rows, which the compiler can't compare with the
// digest code. This check ties the two together: if a constant changed, the build would stop
// instead of scripts seeing a stale size. SHA-224 and SHA-384 need no entry, since they work on
// the blocks of SHA-256 and SHA-512.
static_assert(d::MD5BlockSize == 64 && d::SHA1BlockSize == 64 && d::SHA256BlockSize == 64 && d::SHA512BlockSize == 128);
// Guards the texts in Unicode() and UnicodeUtf8() in the same way. 1114111 is 0x10FFFF, the last
// code point, 65533 is 0xFFFD, the replacement character, and 4 is the most bytes one code point
// takes in UTF-8.
static_assert(p::utf8::MaxRune == 1114111 && p::utf8::RuneError == 65533 && p::utf8::UTFMax == 4);

// Binds the two buffered types and two of their errors. ErrNoProgress lives in the same platform
// namespace but is listed under Io(), where scripts look for it.
std::span<const Row> Bufio() {
  // As in the other tables here, the array is static because the returned span refers to it, and
  // it is filled once, on the first call.
  static const Row rows[] = {
      Var("ErrBufferFull", &p::bufio::ErrBufferFull),
      Var("ErrInvalidUnreadByte", &p::bufio::ErrInvalidUnreadByte),
      TypeRow<p::bufio::Reader>("Reader"),
      TypeRow<p::bufio::Writer>("Writer"),
  };
  return rows;
}

// Two script names differ from the program's: Canceled is ErrCanceled and DeadlineExceeded is
// ErrDeadlineExceeded. The rows point at the program's own variables, so a script that compares an
// error with them compares with the very values the platform layer uses.
std::span<const Row> Context() {
  static const Row rows[] = {
      Func("Background", &p::Context::Background),
      TypeRow<p::CancelFunc>("CancelFunc"),
      Var("Canceled", &p::ErrCanceled),
      TypeRow<p::Context>("Context"),
      Var("DeadlineExceeded", &p::ErrDeadlineExceeded),
      Func("WithCancel", &p::WithCancel),
      Func("WithTimeout", &p::WithTimeout),
  };
  return rows;
}

// A single comparison function, taken from the digest layer. The hash constructors are in the
// packages of the individual digests below.
std::span<const Row> CryptoHmac() {
  static const Row rows[] = {Func("Equal", &d::Equal)};
  return rows;
}
namespace h = stdlib::hash;
// New and Sum are two ways to a digest: New comes from stdlib::hash and gives the Hash interface,
// to be fed piece by piece, while Sum is the digest layer's function that works in one call. Size
// is in bytes, so 16 stands for the 128 bits of MD5.
std::span<const Row> CryptoMd5() {
  static const Row rows[] = {
      Number("BlockSize", "64"), Func("New", &h::NewMD5), Number("Size", "16"), Func("Sum", &d::MD5),
  };
  return rows;
}
// Laid out like CryptoMd5(). SHA-1 shares the 64-byte block but gives 20 bytes, or 160 bits.
std::span<const Row> CryptoSha1() {
  static const Row rows[] = {
      Number("BlockSize", "64"), Func("New", &h::NewSHA1), Number("Size", "20"), Func("Sum", &d::SHA1),
  };
  return rows;
}
// One package serves two digests, so the shorter one carries its length in its names: New224,
// Size224, Sum224. The single BlockSize holds for both, because SHA-224 is the SHA-256 computation
// with other starting values and its result cut from 32 to 28 bytes.
std::span<const Row> CryptoSha256() {
  static const Row rows[] = {
      Number("BlockSize", "64"),  Func("New", &h::NewSHA256),  Func("New224", &h::NewSHA224), Number("Size", "32"),
      Number("Size224", "28"),    Func("Sum224", &d::SHA224), Func("Sum256", &d::SHA256),
  };
  return rows;
}
// The same arrangement for the 64-bit family: SHA-384 is SHA-512 with other starting values, cut
// from 64 to 48 bytes. The block is 128 bytes here, twice that of the other digest packages, which
// matters to a script that pads a key to the block size.
std::span<const Row> CryptoSha512() {
  static const Row rows[] = {
      Number("BlockSize", "128"), Func("New", &h::NewSHA512),  Func("New384", &h::NewSHA384), Number("Size", "64"),
      Number("Size384", "48"),    Func("Sum384", &d::SHA384), Func("Sum512", &d::SHA512),
  };
  return rows;
}

// The interface the digests' New functions give.
std::span<const Row> Hash() {
  // Scripts need the name only to declare variables or parameters of this type; a value comes from
  // one of the New functions.
  static const Row rows[] = {TypeRow<h::Hash>("Hash")};
  return rows;
}
// Bound to a function of its own, not to the digest::Equal that CryptoHmac() lists, so changing
// one row leaves the other package as it is.
std::span<const Row> CryptoSubtle() {
  static const Row rows[] = {Func("ConstantTimeCompare", &stdlib::subtle::ConstantTimeCompare)};
  return rows;
}

// New is bound to NewError, while Is and Unwrap keep their names. Is can be used with the error
// variables that other tables list, such as EOF in Io() or ErrNotExist in IoFs().
std::span<const Row> Errors() {
  static const Row rows[] = {
      Func("Is", &p::Is),
      Func("New", &p::NewError),
      Func("Unwrap", &p::Unwrap),
  };
  return rows;
}

// Lists the flag set as a type and the one error that marks a request for help.
std::span<const Row> Flag() {
  static const Row rows[] = {
      Var("ErrHelp", &p::flag::ErrHelp),
      TypeRow<p::flag::FlagSet>("FlagSet"),
  };
  return rows;
}

// Gathers members from four namespaces, since the program doesn't keep them in one place: the
// end-of-file errors come from platform itself, the short write and the two interfaces from
// platform::io, ErrNoProgress from the buffered reader, and the rest from stdlib::io. EOF is the
// program's ErrEOF under the name scripts use.
std::span<const Row> Io() {
  static const Row rows[] = {
      Var("EOF", &p::ErrEOF),
      // The platform layer keeps it beside its buffered reader, which reports it.
      Var("ErrNoProgress", &p::bufio::ErrNoProgress),
      Var("ErrShortBuffer", &stdlib::io::ErrShortBuffer),
      Var("ErrShortWrite", &p::io::ErrShortWrite),
      Var("ErrUnexpectedEOF", &p::ErrUnexpectedEOF),
      Func("ReadAtLeast", &stdlib::io::ReadAtLeast),
      Func("ReadFull", &stdlib::io::ReadFull),
      TypeRow<p::io::Reader>("Reader"),
      TypeRow<p::io::Writer>("Writer"),
  };
  return rows;
}

// All three errors belong to platform itself. They must stay the same variables the platform layer
// reports, as an equal text in a second variable would not compare as the same error.
std::span<const Row> IoFs() {
  static const Row rows[] = {
      Var("ErrExist", &p::ErrExist),
      Var("ErrNotExist", &p::ErrNotExist),
      Var("ErrPermission", &p::ErrPermission),
  };
  return rows;
}

// ErrClosed comes from platform, not from platform::net like the rest, and is bound under this
// package alone.
std::span<const Row> Net() {
  static const Row rows[] = {
      Var("ErrClosed", &p::ErrClosed),
      TypeRow<p::net::IP>("IP"),
      Func("InterfaceAddrs", &p::net::InterfaceAddrs),
      Func("JoinHostPort", &p::net::JoinHostPort),
      Func("LookupIP", &p::net::LookupIP),
      Func("ParseIP", &p::net::ParseIP),
      Func("SplitHostPort", &p::net::SplitHostPort),
  };
  return rows;
}

// Slash-separated paths: on this system the same rules as file paths.
std::span<const Row> Path() {
  // The functions are the ones PathFilepath() binds, which holds only while the system separates
  // paths with a slash. On a system with another separator the two tables would have to part. Join
  // is the exception in origin: it comes from stdlib::path.
  static const Row rows[] = {
      Func("Base", &p::filepath::Base),   Func("Clean", &p::filepath::Clean), Func("Dir", &p::filepath::Dir),
      Func("Ext", &p::filepath::Ext),     Func("IsAbs", &p::filepath::IsAbs), Func("Join", &stdlib::path::Join),
      Func("Split", &p::filepath::Split),
  };
  return rows;
}

// Adds the two separators to the functions of Path(). They are given as character codes because
// Number takes numeric text: 58 for the colon between list items, 47 for the slash.
std::span<const Row> PathFilepath() {
  static const Row rows[] = {
      Func("Base", &p::filepath::Base),
      Func("Clean", &p::filepath::Clean),
      Func("Dir", &p::filepath::Dir),
      Func("Ext", &p::filepath::Ext),
      Func("IsAbs", &p::filepath::IsAbs),
      Func("Join", &stdlib::path::Join),
      Number("ListSeparator", "58"),  // ':'
      Number("Separator", "47"),      // '/'
      Func("Split", &p::filepath::Split),
  };
  return rows;
}

// Three sources meet here. The simple conversions and the two errors come from platform::strconv,
// the quoting functions from platform itself, and the Format and Parse functions for floats and
// sized integers from stdlib::strconv. IntSize says that the script's int has 64 bits, which fits
// the use of long for it in the time wrappers below.
std::span<const Row> Strconv() {
  static const Row rows[] = {
      Func("Atoi", &p::strconv::Atoi),
      Func("CanBackquote", &p::CanBackquote),
      Var("ErrRange", &p::strconv::ErrRange),
      Var("ErrSyntax", &p::strconv::ErrSyntax),
      Func("FormatBool", &p::strconv::FormatBool),
      Func("FormatFloat", &stdlib::strconv::FormatFloat),
      Func("FormatInt", &stdlib::strconv::FormatInt),
      Func("FormatUint", &stdlib::strconv::FormatUint),
      Number("IntSize", "64"),
      Func("Itoa", &p::strconv::Itoa),
      Func("ParseBool", &p::strconv::ParseBool),
      Func("ParseFloat", &stdlib::strconv::ParseFloat),
      Func("ParseInt", &stdlib::strconv::ParseInt),
      Func("ParseUint", &stdlib::strconv::ParseUint),
      Func("Quote", &p::Quote),
      Func("QuoteRune", &p::QuoteRune),
      Func("QuoteToASCII", &p::QuoteToASCII),
  };
  return rows;
}

// EqualFold, ToLower, ToUpper and TrimSpace are the platform layer's own; the other rows point
// into stdlib::strings. When a function is changed, check which namespace its row names, since the
// alias s covers only the second group.
std::span<const Row> Strings() {
  namespace s = stdlib::strings;
  static const Row rows[] = {
      Func("Compare", &s::Compare),
      Func("Contains", &s::Contains),
      Func("ContainsAny", &s::ContainsAny),
      Func("ContainsRune", &s::ContainsRune),
      Func("Count", &s::Count),
      Func("Cut", &s::Cut),
      Func("EqualFold", &p::strings::EqualFold),
      Func("Fields", &s::Fields),
      Func("HasPrefix", &s::HasPrefix),
      Func("HasSuffix", &s::HasSuffix),
      Func("Index", &s::Index),
      Func("IndexAny", &s::IndexAny),
      Func("IndexByte", &s::IndexByte),
      Func("IndexRune", &s::IndexRune),
      Func("Join", &s::Join),
      Func("LastIndex", &s::LastIndex),
      Func("LastIndexByte", &s::LastIndexByte),
      Func("Replace", &s::Replace),
      Func("ReplaceAll", &s::ReplaceAll),
      Func("Split", &s::Split),
      Func("SplitAfter", &s::SplitAfter),
      Func("SplitAfterN", &s::SplitAfterN),
      Func("SplitN", &s::SplitN),
      Func("ToLower", &p::strings::ToLower),
      Func("ToTitle", &s::ToTitle),
      Func("ToUpper", &p::strings::ToUpper),
      Func("Trim", &s::Trim),
      Func("TrimLeft", &s::TrimLeft),
      Func("TrimPrefix", &s::TrimPrefix),
      Func("TrimRight", &s::TrimRight),
      Func("TrimSpace", &p::strings::TrimSpace),
      Func("TrimSuffix", &s::TrimSuffix),
  };
  return rows;
}

// The operations of a time, with the language's integer types.
namespace {
using T = p::Time;
using i64 = long long;
// A script's int is long here, while AddDate takes int, so a wrapper has to convert. Each count
// carries over unchanged as long as it fits in an int. For example, the arguments 0, 1, -1 reach
// AddDate as they are, with the sign kept.
T addDate(const T& t, long y, long m, long d) {
  return t.AddDate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
}
// Clock gives its three parts together, and the wrapper widens each to long for the script. At
// 14:05:09 the tuple is {14, 5, 9}. The order of the parts is what the script receives, so it must
// stay hour, minute, second.
std::tuple<long, long, long> hourMinuteSecond(const T& t) {
  const auto [h, m, sec] = t.Clock();
  return {h, m, sec};
}
// This and the other one-line wrappers returning long exist for their return type alone: the value
// is widened on return so that the script gets its ordinary int.
long day(const T& t) { return t.Day(); }
long hour(const T& t) { return t.Hour(); }
long minute(const T& t) { return t.Minute(); }
long nanosecond(const T& t) { return t.Nanosecond(); }
long second(const T& t) { return t.Second(); }
// The four Unix wrappers return long long, not long. Both have 64 bits on this system, yet they
// are different C++ types, and that difference is what separates the script's int64 from its int.
i64 unixSeconds(const T& t) { return t.Unix(); }
// The same instant in finer units: 1.5 seconds after the epoch is 1 from Unix (whole seconds),
// 1500 in milliseconds, 1500000 in microseconds and 1500000000 in nanoseconds.
i64 unixMicro(const T& t) { return t.UnixMicro(); }
i64 unixMilli(const T& t) { return t.UnixMilli(); }
// Nanoseconds use up 64 bits soonest: the range reaches about 292 years either side of 1970.
i64 unixNano(const T& t) { return t.UnixNano(); }
long year(const T& t) { return t.Year(); }
long yearDay(const T& t) { return t.YearDay(); }
// The binding is a modifiable copy, so the name can be moved into the result. A structured binding
// isn't moved by itself on return, and without std::move, or with a const binding, the string
// would be copied. The offset is widened to long.
std::pair<std::string, long> zone(const T& t) {
  auto [name, offset] = t.Zone();
  return {std::move(name), offset};
}

// p::String is a free function called for both Month and Weekday. The wrapper settles the argument
// type and gives OpOf one definite function to name.
std::string monthName(const p::Month& m) { return p::String(m); }
std::string weekdayName(const p::Weekday& d) { return p::String(d); }
// Handed to the "Month" row in Time() as a function, not as a finished list, so the table of
// operations isn't built until something calls it.
std::span<const Operation> monthOps() {
  static const Operation ops[] = {OpOf<p::Month, &monthName>("String")};
  return ops;
}
std::span<const Operation> weekdayOps() {
  static const Operation ops[] = {OpOf<p::Weekday, &weekdayName>("String")};
  return ops;
}

// Op takes a member function of Time directly, and OpOf takes a free function whose first
// parameter is the time. Use Op where the member's own types suit the script, and a wrapper with
// OpOf where an integer has to change type. The text is the name scripts call, so "Clock" leads to
// hourMinuteSecond and "Unix" to unixSeconds.
std::span<const Operation> timeOps() {
  static const Operation ops[] = {
      Op<T, &T::Add>("Add"),         OpOf<T, &addDate>("AddDate"),     Op<T, &T::After>("After"),
      Op<T, &T::Before>("Before"),   OpOf<T, &hourMinuteSecond>("Clock"),         OpOf<T, &day>("Day"),
      Op<T, &T::Equal>("Equal"),     Op<T, &T::Format>("Format"),      OpOf<T, &hour>("Hour"),
      Op<T, &T::In>("In"),           Op<T, &T::IsZero>("IsZero"),      Op<T, &T::Local>("Local"),
      Op<T, &T::Location>("Location"), OpOf<T, &minute>("Minute"),     Op<T, &T::Month>("Month"),
      OpOf<T, &nanosecond>("Nanosecond"), OpOf<T, &second>("Second"),  Op<T, &T::String>("String"),
      Op<T, &T::Sub>("Sub"),         Op<T, &T::Truncate>("Truncate"),  Op<T, &T::UTC>("UTC"),
      OpOf<T, &unixSeconds>("Unix"),        OpOf<T, &unixMicro>("UnixMicro"), OpOf<T, &unixMilli>("UnixMilli"),
      OpOf<T, &unixNano>("UnixNano"), Op<T, &T::Weekday>("Weekday"),   OpOf<T, &year>("Year"),
      OpOf<T, &yearDay>("YearDay"),  OpOf<T, &zone>("Zone"),
  };
  return ops;
}
}  // namespace

// ParseInLocation, Since and Until are cast to one exact signature, because the address of an
// overloaded function has no single type for Func to deduce. Text rows take the layout strings by
// value, unlike Const rows, which take addresses. Month, Time and Weekday also pass a function
// that lists their operations; Duration, Location and ParseError are named by type alone.
std::span<const Row> Time() {
  namespace t = p::timeconsts;
  static const Row rows[] = {
      Text("ANSIC", p::ANSIC),
      Const("April", &t::April),
      Const("August", &t::August),
      Func("Date", &p::Time::Date),
      Const("December", &t::December),
      TypeRow<p::Duration>("Duration"),
      Const("February", &t::February),
      Func("FixedZone", &stdlib::time::FixedZone),
      Const("Friday", &t::Friday),
      Const("Hour", &p::Hour),
      Const("January", &t::January),
      Const("July", &t::July),
      Const("June", &t::June),
      Text("Kitchen", p::Kitchen),
      Text("Layout", p::Layout),
      Func("LoadLocation", &p::LoadLocation),
      TypeRow<p::Location>("Location"),
      Const("March", &t::March),
      Const("May", &t::May),
      Const("Microsecond", &p::Microsecond),
      Const("Millisecond", &p::Millisecond),
      Const("Minute", &p::Minute),
      Const("Monday", &t::Monday),
      TypeRow<p::Month>("Month", &monthOps),
      Const("Nanosecond", &p::Nanosecond),
      Const("November", &t::November),
      Func("Now", &p::Time::Now),
      Const("October", &t::October),
      Func("Parse", &p::Parse),
      Func("ParseDuration", &p::ParseDuration),
      TypeRow<p::ParseError>("ParseError"),
      Func("ParseInLocation", static_cast<p::Result<p::Time> (*)(std::string_view, std::string_view, p::LocationPtr)>(&p::ParseInLocation)),
      Text("RFC1123", p::RFC1123),
      Text("RFC1123Z", p::RFC1123Z),
      Text("RFC3339", p::RFC3339),
      Text("RFC3339Nano", p::RFC3339Nano),
      Text("RFC822", p::RFC822),
      Text("RFC822Z", p::RFC822Z),
      Text("RFC850", p::RFC850),
      Text("RubyDate", p::RubyDate),
      Const("Saturday", &t::Saturday),
      Const("Second", &p::Second),
      Const("September", &t::September),
      Func("Since", static_cast<p::Duration (*)(const p::Time&)>(&p::Since)),
      Text("Stamp", p::Stamp),
      Text("StampMicro", p::StampMicro),
      Text("StampMilli", p::StampMilli),
      Text("StampNano", p::StampNano),
      Const("Sunday", &t::Sunday),
      Const("Thursday", &t::Thursday),
      TypeRow<p::Time>("Time", &timeOps),
      Const("Tuesday", &t::Tuesday),
      Func("Unix", &stdlib::time::Unix),
      Text("UnixDate", p::UnixDate),
      Func("UnixMicro", &stdlib::time::UnixMicro),
      Func("UnixMilli", &stdlib::time::UnixMilli),
      Func("Until", static_cast<p::Duration (*)(const p::Time&)>(&p::Until)),
      Const("Wednesday", &t::Wednesday),
      TypeRow<p::Weekday>("Weekday", &weekdayOps),
  };
  return rows;
}

// UpperCase, LowerCase and TitleCase are the selectors 0, 1 and 2, and MaxCase, 3, is one past the
// last, so a valid selector is below it. MaxASCII and MaxLatin1 are the last codes of their
// ranges, 0x7F and 0xFF.
std::span<const Row> Unicode() {
  namespace u = p::unicode;
  static const Row rows[] = {
      Func("IsControl", &u::IsControl),
      Func("IsDigit", &u::IsDigit),
      Func("IsGraphic", &u::IsGraphic),
      Func("IsLetter", &u::IsLetter),
      Func("IsLower", &u::IsLower),
      Func("IsMark", &u::IsMark),
      Func("IsNumber", &u::IsNumber),
      Func("IsPrint", &u::IsPrint),
      Func("IsPunct", &u::IsPunct),
      Func("IsSpace", &u::IsSpace),
      Func("IsSymbol", &u::IsSymbol),
      Func("IsTitle", &u::IsTitle),
      Func("IsUpper", &u::IsUpper),
      Number("LowerCase", "1"),
      Number("MaxASCII", "127"),
      Number("MaxCase", "3"),
      Number("MaxLatin1", "255"),
      Number("MaxRune", "1114111"),
      Number("ReplacementChar", "65533"),
      Func("SimpleFold", &u::SimpleFold),
      Number("TitleCase", "2"),
      Func("To", &stdlib::unicode::To),
      Func("ToLower", &u::ToLower),
      Func("ToTitle", &u::ToTitle),
      Func("ToUpper", &u::ToUpper),
      Number("UpperCase", "0"),
  };
  return rows;
}

// RuneSelf is the first value that no longer fits in a single UTF-8 byte: 127 is encoded as
// itself, 128 takes two bytes. UTFMax is reached by MaxRune, which is encoded as F4 8F BF BF.
// Functions with InString in their name have rows and functions separate from their counterparts,
// so a change to one of a pair needs a look at the other.
std::span<const Row> UnicodeUtf8() {
  namespace u = p::utf8;
  static const Row rows[] = {
      Func("AppendRune", &stdlib::utf8::AppendRune),
      Func("DecodeLastRune", &stdlib::utf8::DecodeLastRune),
      Func("DecodeLastRuneInString", &stdlib::utf8::DecodeLastRuneInString),
      Func("DecodeRune", &stdlib::utf8::DecodeRune),
      Func("DecodeRuneInString", &stdlib::utf8::DecodeRuneInString),
      Func("FullRune", &stdlib::utf8::FullRune),
      Func("FullRuneInString", &stdlib::utf8::FullRuneInString),
      Number("MaxRune", "1114111"),
      Func("RuneCount", &stdlib::utf8::RuneCount),
      Func("RuneCountInString", &stdlib::utf8::RuneCountInString),
      Number("RuneError", "65533"),
      Func("RuneLen", &stdlib::utf8::RuneLen),
      Number("RuneSelf", "128"),
      Func("RuneStart", &stdlib::utf8::RuneStart),
      Number("UTFMax", "4"),
      Func("Valid", &stdlib::utf8::Valid),
      Func("ValidRune", &u::ValidRune),
      Func("ValidString", &u::ValidString),
  };
  return rows;
}

// New and Parse are named through the UUID class but appear to scripts as functions of the
// package, beside the type.
std::span<const Row> Uuid() {
  static const Row rows[] = {
      Func("New", &p::UUID::New),
      Func("Parse", &p::UUID::Parse),
      TypeRow<p::UUID>("UUID"),
  };
  return rows;
}

}  // namespace tarnisol::plugin::tables
