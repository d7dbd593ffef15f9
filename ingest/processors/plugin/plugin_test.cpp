/*
 * Checks the filled registry against two independent sources: a text table of expected rows and
 * the components' own symbols, taken by address. The fixture starts ipfix and the registry once
 * for the suite, and the tests then share that process-wide state. Some tests write to live
 * component variables through the registry, so they must put the old values back before they end.
 * Calls are compared with the same C++ function called directly. The last test builds a registry
 * of its own and needs no start-up.
 */
#include "ingest/processors/plugin/plugin.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ingest/config/config.hpp"
#include "ingest/entry/entry.hpp"
#include "ingest/ingest.hpp"
#include "ingest/logger.hpp"
#include "ipfix/ipfix.hpp"
#include "jsonparser/jsonparser.hpp"
#include "timegrinder/timegrinder.hpp"

namespace tarnisol::plugin {
namespace {

using gcfg::Kind;
using gcfg::TypeInfo;
using platform::Error;

// The macro has to be a string literal, since the path is joined to it at compile time. The table
// is read from the source tree when the tests run.
constexpr char kRowsFile[] = TARNISOL_SOURCE_DIR "/ingest/processors/plugin/testdata/own_rows.txt";

// Maps the short package names used in the table to import paths. A package that is missing here
// cannot be reached through pkg, because at() throws.
const std::map<std::string, std::string_view> kOwnPaths = {
    {"ingest", kIngestPath}, {"config", kConfigPath}, {"entry", kEntryPath},
    {"ipfix", kIpfixPath},   {"jsonparser", kJsonparserPath},
};

// One line of the table: package, identifier, kind word, type name and value, in the order of the
// columns.
struct TableRow {
  std::string pkg, id, kind, type;
  // Tells a row without a value from a row whose value is the empty string.
  bool hasValue = false;
  std::string value;
};

// Turns backslash-t into a tab and a backslash before any other character into that character, so
// two backslashes give one. A single backslash at the very end has nothing to escape and is kept.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[i + 1] == 't' ? '\t' : s[i + 1];
      // Skips the escaped character, which would otherwise be added a second time or be taken for
      // the start of a new escape.
      i++;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads the table, passing over blank lines and lines that start with #. A file that cannot be
// opened gives no rows, which the row count check in the first test turns into a failure.
std::vector<TableRow> loadRows() {
  std::vector<TableRow> rows;
  std::ifstream in(kRowsFile);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::size_t start = 0;
    // Cuts at each tab and keeps empty fields. For "a<tab>b" the tab is at 1, so "a" is stored and
    // start becomes 2; the push after the loop adds the remaining "b".
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      f.push_back(line.substr(start, tab - start));
    }
    f.push_back(line.substr(start));
    // Every row needs exactly four tabs. A malformed line is reported with its text and then
    // skipped, so the indexing below stays in range and the other lines are still read.
    EXPECT_EQ(f.size(), 5u) << line;
    if (f.size() != 5) continue;
    TableRow r{f[0], f[1], f[2], f[3]};
    // A lone dash means no value. Otherwise the first character is a lead-in that is dropped,
    // which lets a value that is itself a dash be written. The column must hold at least one
    // character, as substr(1) throws on an empty one.
    if (f[4] != "-") {
      r.hasValue = true;
      r.value = unescape(std::string_view(f[4]).substr(1));
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Resolves a short name through the live registry, so Startup must have run. Both an unknown name
// and an absent package throw, which fails the running test and lets callers use the reference
// without a null check.
const NativePackage& pkg(std::string_view name) {
  const NativePackage* p = Packages().Find(kOwnPaths.at(std::string(name)));
  if (p == nullptr) throw std::runtime_error("no package " + std::string(name));
  return *p;
}

// Numbers by signedness and width; other types by name.
bool typeMatches(const TypeInfo* t, std::string_view want) {
  // The number types are matched on kind and width because a description may spell the name
  // differently: the int64_t result of ParseInt64 is described as "int".
  struct Width {
    std::string_view name;
    bool isSigned;
    int bits;
  };
  for (Width w : {Width{"int64", true, 64}, Width{"uint64", false, 64}, Width{"uint32", false, 32},
                  Width{"uint16", false, 16}}) {
    if (want != w.name) continue;
    // The named test keeps a type such as entry.EntryTag from passing as a plain uint16, although
    // its kind and width agree.
    bool kindOK = w.isSigned ? gcfg::IsSignedKind(t->kind) : gcfg::IsUnsignedKind(t->kind);
    return kindOK && t->bits == w.bits && !t->named;
  }
  if (want == "float64") return t->kind == Kind::Float64 && !t->named;
  if (want == "string") return t->kind == Kind::String && !t->named;
  // Anything else, error types and named types included, must carry exactly the name given in the
  // table.
  return t->name == want;
}

// A typed constant's value as text, read through its description.
std::string valueText(const TypeInfo* t, const void* p) {
  // The description's accessors read the value from an untyped address, so p must point to an
  // object of the type that t describes.
  if (gcfg::IsSignedKind(t->kind)) return std::to_string(t->get_int(p));
  if (gcfg::IsUnsignedKind(t->kind)) return std::to_string(t->get_uint(p));
  // Goes through an integer because std::to_string would print 1000.0 as "1000.000000"; this way
  // it gives "1000". A fraction would be cut off, so the table can only state whole values for
  // float constants.
  if (t->kind == Kind::Float64) return std::to_string(static_cast<int64_t>(t->get_float(p)));
  if (t->kind == Kind::String) return std::string(t->get_string(p));
  // A kind without a text form gives its type name in brackets, so a failed comparison shows which
  // type was met.
  return "<" + t->name + ">";
}

// Translates the table's kind word. An unknown word throws from at() and fails the test instead of
// being taken for some default kind.
DeclKind kindOf(const std::string& k) {
  static const std::map<std::string, DeclKind> kinds = {
      {"func", DeclKind::Function},     {"var", DeclKind::Variable},          {"type", DeclKind::Type},
      {"const", DeclKind::TypedConstant}, {"number", DeclKind::UntypedNumber}, {"string", DeclKind::UntypedString},
  };
  return kinds.at(k);
}

// Inside this unnamed namespace the fixture hides the registry class of the same name, which
// therefore has to be written plugin::Registry where a test needs it.
class Registry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Filling the registry binds to the components but does not start them, so ipfix gets its own
    // start-up before any test calls its lookups.
    ipfix::Startup();
    Startup();
  }
};

// Compares the identifiers in both directions, so a declaration that was dropped and one that was
// added without a table row both fail.
TEST_F(Registry, OwnPackagesHoldExactlyTheirRows) {
  auto rows = loadRows();
  // The total is the sum of the five package counts below: 177 + 41 + 90 + 61 + 51 = 420. Adding a
  // row means changing the table, the total and the package's count.
  ASSERT_EQ(rows.size(), 420u);
  std::map<std::string, std::set<std::string>> want;
  for (const auto& r : rows) {
    // insert reports false in second when the identifier is already present, which would otherwise
    // vanish silently in the set.
    EXPECT_TRUE(want[r.pkg].insert(r.id).second) << "twice in the table: " << r.id;
  }
  const std::map<std::string, std::size_t> counts = {
      {"ingest", 177}, {"config", 41}, {"entry", 90}, {"ipfix", 61}, {"jsonparser", 51}};
  for (const auto& [name, n] : counts) {
    EXPECT_EQ(want[name].size(), n) << name;
    std::set<std::string> have;
    // An empty Error converts to false, so ASSERT_FALSE means that the walk reached its end. The
    // names go into a set because Walk visits them in no fixed order.
    ASSERT_FALSE(pkg(name).Walk([&](std::string_view id, const Declaration&) {
      have.insert(std::string(id));
      return Error();
    }));
    std::vector<std::string> missing, extra;
    // set_difference needs both ranges sorted the same way, which two std::set objects guarantee.
    std::set_difference(want[name].begin(), want[name].end(), have.begin(), have.end(), std::back_inserter(missing));
    std::set_difference(have.begin(), have.end(), want[name].begin(), want[name].end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << name << " lacks " << ::testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << name << " has more: " << ::testing::PrintToString(extra);
    EXPECT_EQ(pkg(name).Size(), have.size());
  }
}

// Goes through the table row by row and checks the fields that matter for the row's kind.
TEST_F(Registry, EveryRowHasItsKindTypeAndValue) {
  for (const auto& r : loadRows()) {
    SCOPED_TRACE(r.pkg + "." + r.id);
    const Declaration* d = pkg(r.pkg).Find(r.id);
    // A missing declaration is recorded and the loop goes on, so one run reports all of them. The
    // ASSERT checks further down end the test instead, as the code after them would dereference a
    // null or misread pointer.
    if (d == nullptr) {
      ADD_FAILURE() << "no row";
      continue;
    }
    // Comparing the names rather than the enum values makes a failure readable. The switch below
    // relies on this check having passed.
    ASSERT_EQ(DeclKindName(d->kind), DeclKindName(kindOf(r.kind)));
    const TypeInfo* t = d->Type();
    ASSERT_NE(t, nullptr);
    switch (d->kind) {
      case DeclKind::Function:
        EXPECT_EQ(t->kind, Kind::Func);
        ASSERT_NE(t->signature, nullptr);
        EXPECT_NE(d->fn, nullptr);
        break;
      case DeclKind::Variable:
        // A variable is described as a pointer to its type, so the table's type is compared with
        // elem and not with t itself.
        ASSERT_EQ(t->kind, Kind::Pointer);
        EXPECT_TRUE(typeMatches(t->elem, r.type)) << t->elem->name;
        EXPECT_NE(d->Address(), nullptr);
        break;
      case DeclKind::Type:
        // An exported type is described under its own name.
        EXPECT_EQ(t->name, r.pkg + "." + r.id);
        EXPECT_TRUE(t->named);
        break;
      case DeclKind::TypedConstant:
        EXPECT_TRUE(typeMatches(t, r.type)) << t->name;
        ASSERT_NE(d->data, nullptr);
        // Constants whose row has no value are checked for type and address only.
        if (r.hasValue) {
          EXPECT_EQ(valueText(t, d->data), r.value);
        }
        break;
      case DeclKind::UntypedNumber:
        // The marker is compared by address: a second description with the same name would not
        // count.
        EXPECT_EQ(t, UntypedNumberType());
        // The literal text must agree character by character, so "52" and "52.0" are different
        // here although the numbers are equal.
        EXPECT_EQ(d->text, r.value);
        break;
      case DeclKind::UntypedString:
        EXPECT_EQ(t, UntypedStringType());
        EXPECT_EQ(d->text, r.value);
        break;
    }
  }
}

// The component's own functions and variables, by address.
#define FN(p, ns, name) {#p, #name, reinterpret_cast<AnyFn>(&ns::name)}
// For overloaded functions: the cast to sig* picks the overload, since the address of an
// overloaded name has no type of its own for reinterpret_cast to start from.
#define FN_AS(p, ns, name, sig) {#p, #name, reinterpret_cast<AnyFn>(static_cast<sig*>(&ns::name))}
// The address converts implicitly to void*, which the compiler refuses for a const object, so only
// writable variables can be listed.
#define VAR(p, ns, name) {#p, #name, &ns::name}

// A function's expected address. The pointer type is erased to AnyFn purely for comparison; it
// must not be called in this form.
struct FnTarget {
  std::string pkg, id;
  AnyFn fn;
};
// A variable's expected address, which the test also uses to reach the live object.
struct VarTarget {
  std::string pkg, id;
  void* addr;
};

using LoadFn = Error(gcfg::Ref, std::string_view);
using EnvFn = Error(gcfg::Ref, std::string_view, gcfg::CRef);
using DeleteFn = std::vector<std::uint8_t>(jsonparser::Bytes, jsonparser::KeyPath);
using SetFn = jsonparser::SetResult(jsonparser::Bytes, jsonparser::Bytes, jsonparser::KeyPath);

// The expected address of each listed function. A function is compared by address only if it has
// an entry here; the table drives the other checks. In an entry the first argument gives the
// package name as text and the second is the namespace alias, so the two must mean the same
// component.
const std::vector<FnTarget>& functionTargets() {
  namespace c = config;
  namespace e = entry;
  namespace i = ingest;
  namespace x = ipfix;
  namespace j = jsonparser;
  // Built on the first call and reused. A function that is renamed or removed in its component
  // breaks the compilation here, before any test runs.
  static const std::vector<FnTarget> t = {
      FN(config, c, AppendDefaultPort), FN_AS(config, c, LoadConfigBytes, LoadFn),
      FN_AS(config, c, LoadConfigFile, LoadFn),
      FN_AS(config, c, LoadConfigOverlays, LoadFn),
      FN_AS(config, c, LoadEnvVar, EnvFn), FN(config, c, ParseBool),
      FN(config, c, ParseInt64), FN(config, c, ParseRate), FN(config, c, ParseSource), FN(config, c, ParseUint64),

      FN(entry, e, BoolEnumData), FN(entry, e, ByteEnumData), FN(entry, e, DecodeEVBlockHeader),
      FN(entry, e, DecodeHeader), FN(entry, e, DecodeHeaderTagSec), FN(entry, e, DecodePartialHeader),
      FN(entry, e, DurationEnumData), FN(entry, e, EntrySize), FN(entry, e, Float32EnumData),
      FN(entry, e, Float64EnumData), FN(entry, e, FromStandard), FN(entry, e, IPEnumData),
      FN(entry, e, InferEnumeratedData), FN(entry, e, Int16EnumData), FN(entry, e, Int32EnumData),
      FN(entry, e, Int64EnumData), FN(entry, e, Int8EnumData), FN(entry, e, IntEnumData), FN(entry, e, MACEnumData),
      FN(entry, e, NewDeepCopyEntryBlock), FN(entry, e, NewEntryBlock), FN(entry, e, NewEntryBlockNP),
      FN(entry, e, NewEnumeratedData), FN(entry, e, NewEnumeratedValue), FN(entry, e, Now),
      FN(entry, e, RawEnumeratedData), FN(entry, e, Since), FN(entry, e, SliceEnumData), FN(entry, e, StringEnumData),
      FN(entry, e, StringEnumDataTail), FN(entry, e, TSEnumData), FN(entry, e, Uint16EnumData),
      FN(entry, e, Uint32EnumData), FN(entry, e, Uint64EnumData), FN(entry, e, UintEnumData), FN(entry, e, UnixTime),

      FN(ipfix, x, IPfixIDTypeLookup), FN(ipfix, x, IpfixIDLookup), FN(ipfix, x, IpfixNameLookup),
      FN(ipfix, x, LookupAndIdentify), FN(ipfix, x, NetflowV9IDLookup), FN(ipfix, x, NetflowV9IDTypeLookup),
      FN(ipfix, x, NetflowV9NameLookup), FN(ipfix, x, NewInterpreter), FN(ipfix, x, NewInterpreterVersion),
      FN(ipfix, x, NewSession), FN(ipfix, x, NewWalker), FN(ipfix, x, Read), FN(ipfix, x, WithIDAliasing),

      FN(jsonparser, j, ArrayEach), FN_AS(jsonparser, j, Delete, DeleteFn),
      FN(jsonparser, j, EachKey), FN(jsonparser, j, FuzzDelete), FN(jsonparser, j, FuzzEachKey),
      FN(jsonparser, j, FuzzGetBoolean), FN(jsonparser, j, FuzzGetFloat), FN(jsonparser, j, FuzzGetInt),
      FN(jsonparser, j, FuzzGetString), FN(jsonparser, j, FuzzGetUnsafeString), FN(jsonparser, j, FuzzObjectEach),
      FN(jsonparser, j, FuzzParseBool), FN(jsonparser, j, FuzzParseFloat), FN(jsonparser, j, FuzzParseInt),
      FN(jsonparser, j, FuzzParseString), FN(jsonparser, j, FuzzSet), FN(jsonparser, j, FuzzTokenStart),
      FN(jsonparser, j, Get), FN(jsonparser, j, GetBoolean), FN(jsonparser, j, GetFloat), FN(jsonparser, j, GetInt),
      FN(jsonparser, j, GetString), FN(jsonparser, j, GetUnsafeString), FN(jsonparser, j, ObjectEach),
      FN(jsonparser, j, ParseBoolean), FN(jsonparser, j, ParseFloat), FN(jsonparser, j, ParseInt),
      FN(jsonparser, j, ParseString), FN_AS(jsonparser, j, Set, SetFn),
      FN(jsonparser, j, StringToBytes), FN(jsonparser, j, Unescape), FN(jsonparser, j, WriteToBuffer),

      FN(ingest, i, CheckTag), FN(ingest, i, GenAuthHash), FN(ingest, i, GenerateResponse), FN(ingest, i, HumanCount),
      FN(ingest, i, HumanEntryRate), FN(ingest, i, HumanLineRate), FN(ingest, i, HumanRate), FN(ingest, i, HumanSize),
      FN(ingest, i, NewChallenge), FN(ingest, i, NewInsecureRNG), FN(ingest, i, NewLockedSource),
      FN(ingest, i, NewRNG), FN(ingest, i, NoLogger), FN(ingest, i, ParseCompression), FN(ingest, i, PrintVersion),
      FN(ingest, i, RemapTag), FN(ingest, i, SecureSeed), FN(ingest, i, VerifyResponse),
      FN(ingest, i, NewCircularIndex), FN(ingest, i, NewEntryBuffer), FN(ingest, i, NewIngestMuxer),
      FN(ingest, i, NewIngestMuxerExt), FN(ingest, i, NewMuxer), FN(ingest, i, NewUniformIngestMuxer),
      FN(ingest, i, NewUniformIngestMuxerExt), FN(ingest, i, NewUniformMuxer),
      FN(ingest, i, ConnectionType), FN(ingest, i, EnableKeepAlive), FN(ingest, i, InitializeConnection),
      FN(ingest, i, NewEntryReader), FN(ingest, i, NewEntryReaderEx), FN(ingest, i, NewEntryWriter),
      FN(ingest, i, NewEntryWriterEx), FN(ingest, i, NewPipeConnection), FN(ingest, i, NewTCPConnection),
      FN(ingest, i, NewTLSConnection),
  };
  return t;
}

// The expected address of each listed variable. Most are error objects; the tag names and
// FieldTypes have other types, which decides below whether the test writes to them.
const std::vector<VarTarget>& variableTargets() {
  namespace c = config;
  namespace e = entry;
  namespace i = ingest;
  namespace x = ipfix;
  namespace j = jsonparser;
  static const std::vector<VarTarget> t = {
      VAR(config, c, ErrBadMap), VAR(config, c, ErrBadValue), VAR(config, c, ErrConfigFileTooLarge),
      VAR(config, c, ErrConfigNotOpen), VAR(config, c, ErrEmptyEnvFile), VAR(config, c, ErrFailedFileRead),
      VAR(config, c, ErrGlobalSectionNotFound), VAR(config, c, ErrInvalidArg), VAR(config, c, ErrInvalidArgument),
      VAR(config, c, ErrInvalidConnectionTimeout), VAR(config, c, ErrInvalidImportInterface),
      VAR(config, c, ErrInvalidImportParameter), VAR(config, c, ErrInvalidLineLocation),
      VAR(config, c, ErrInvalidLogLevel), VAR(config, c, ErrInvalidMapKeyType), VAR(config, c, ErrInvalidMapValueType),
      VAR(config, c, ErrInvalidUpdateLineParameter), VAR(config, c, ErrIsNotDirectory),
      VAR(config, c, ErrMissingIngestSecret), VAR(config, c, ErrNoConnections), VAR(config, c, ErrNotFound),

      VAR(entry, e, DefaultTagName), VAR(entry, e, ErrBadKey), VAR(entry, e, ErrBlockTooLarge),
      VAR(entry, e, ErrCorruptedEnumeratedValue), VAR(entry, e, ErrDataSizeTooLarge),
      VAR(entry, e, ErrEnumeratedValueBlockCorrupt), VAR(entry, e, ErrEnumeratedValueBlockInvalidCount),
      VAR(entry, e, ErrEnumeratedValueBlockInvalidSize), VAR(entry, e, ErrFailedBodyRead),
      VAR(entry, e, ErrFailedBodyWrite), VAR(entry, e, ErrFailedHeaderWrite), VAR(entry, e, ErrInvalid),
      VAR(entry, e, ErrInvalidBufferSize), VAR(entry, e, ErrInvalidDestBuff), VAR(entry, e, ErrInvalidEntryBlock),
      VAR(entry, e, ErrInvalidEnumeratedData), VAR(entry, e, ErrInvalidHeader), VAR(entry, e, ErrInvalidKey),
      VAR(entry, e, ErrInvalidName), VAR(entry, e, ErrInvalidSrcBuff), VAR(entry, e, ErrKeyAlreadySet),
      VAR(entry, e, ErrNilEntry), VAR(entry, e, ErrPartialDecode), VAR(entry, e, ErrSliceLenTooLarge),
      VAR(entry, e, ErrSliceSizeTooLarge), VAR(entry, e, ErrTSDataSizeInvalid),
      VAR(entry, e, ErrTruncatedEnumeratedValue), VAR(entry, e, ErrUnknownType), VAR(entry, e, TarnisolTagName),

      VAR(ipfix, x, ErrFieldOverflow), VAR(ipfix, x, ErrNilCallback), VAR(ipfix, x, ErrProtocol),
      VAR(ipfix, x, ErrRead), VAR(ipfix, x, ErrTooManyTemplates), VAR(ipfix, x, ErrUnknownTemplate),
      VAR(ipfix, x, ErrVersion), VAR(ipfix, x, FieldTypes),

      VAR(jsonparser, j, KeyPathNotFoundError), VAR(jsonparser, j, MalformedArrayError),
      VAR(jsonparser, j, MalformedJsonError), VAR(jsonparser, j, MalformedObjectError),
      VAR(jsonparser, j, MalformedStringError), VAR(jsonparser, j, MalformedStringEscapeError),
      VAR(jsonparser, j, MalformedValueError), VAR(jsonparser, j, NullValueError),
      VAR(jsonparser, j, OverflowIntegerError), VAR(jsonparser, j, UnknownValueTypeError),

      VAR(ingest, i, ErrEmptyAuth), VAR(ingest, i, ErrInvalidCount), VAR(ingest, i, ErrInvalidEntry),
      VAR(ingest, i, ErrNoTargets), VAR(ingest, i, ErrNotRunning), VAR(ingest, i, ErrTagMapInvalid),
      VAR(ingest, i, ErrTagNotFound), VAR(ingest, i, ErrWriteTimeout), VAR(ingest, i, ErrFailedAuth),
      VAR(ingest, i, ErrFailedParseLocalIP), VAR(ingest, i, ErrFailedTagNegotiation), VAR(ingest, i, ErrInvalidCerts),
      VAR(ingest, i, ErrInvalidConnectionType), VAR(ingest, i, ErrMalformedDestination),
      VAR(ingest, i, ErrNilChallengeResponse), VAR(ingest, i, ErrTenantAuthUnsupported), VAR(ingest, i, ErrTimeout),
      VAR(ingest, i, ErrBadTagCharacter), VAR(ingest, i, ErrEmptyConfigBlock), VAR(ingest, i, ErrEmptyTag),
      VAR(ingest, i, ErrForbiddenTag), VAR(ingest, i, ErrInvalidAuthVersion), VAR(ingest, i, ErrInvalidBuffer),
      VAR(ingest, i, ErrInvalidIngestStateHeader), VAR(ingest, i, ErrInvalidRemoteKeySize),
      VAR(ingest, i, ErrInvalidStateResponseLen), VAR(ingest, i, ErrInvalidTagRequestLen),
      VAR(ingest, i, ErrInvalidTagResponseLen), VAR(ingest, i, ErrInvalidTenantName),
      VAR(ingest, i, ErrOversizedConfigBlock), VAR(ingest, i, ErrOversizedEntry), VAR(ingest, i, ErrOversizedTag),
      VAR(ingest, i, ErrShortRead), VAR(ingest, i, ErrShortWrite), VAR(ingest, i, ErrUnderFill),
      VAR(ingest, i, ErrAllConnsDown), VAR(ingest, i, ErrConnectionTimeout), VAR(ingest, i, ErrEmergencyListOverflow),
      VAR(ingest, i, ErrFailedAuthHashGen), VAR(ingest, i, ErrNotReady), VAR(ingest, i, ErrInvalidDest),
      VAR(ingest, i, ErrInvalidSecret), VAR(ingest, i, ErrSyncTimeout),
  };
  return t;
}

// Proves that the rows refer to the components' own objects: functions by address, variables by
// address and by a write that has to be visible on the other side.
TEST_F(Registry, FunctionsAndVariablesAreTheComponentsOwn) {
  for (const FnTarget& f : functionTargets()) {
    const Declaration* d = pkg(f.pkg).Find(f.id);
    ASSERT_NE(d, nullptr) << f.pkg << "." << f.id;
    EXPECT_EQ(d->fn, f.fn) << f.pkg << "." << f.id;
  }
  for (const VarTarget& v : variableTargets()) {
    SCOPED_TRACE(v.pkg + "." + v.id);
    const Declaration* d = pkg(v.pkg).Find(v.id);
    ASSERT_NE(d, nullptr);
    // Must hold before anything is written, because the code below writes through the row's
    // address and reads back through the component's.
    ASSERT_EQ(d->Address(), v.addr);
    // A write through the row's description reaches the component.
    const TypeInfo* t = d->Type()->elem;
    // Other types end here after the address check, since the cast below is valid only for an
    // Error object.
    if (t != gcfg::TypeOf<Error>()) continue;
    Error& live = *static_cast<Error*>(v.addr);
    // A copy of the value is needed for the way back. These variables are shared by the whole
    // process, and the test of CheckTag later compares a result with ErrForbiddenTag.
    const Error saved = live;
    const Error replacement = platform::NewError("replaced " + v.id);
    t->assign(d->Address(), &replacement);
    // EXPECT and not ASSERT, so that the restoring assignment below still runs when this check
    // fails.
    EXPECT_TRUE(platform::Is(live, replacement));
    t->assign(d->Address(), &saved);
    EXPECT_TRUE(platform::Is(live, saved));
  }
  // Text variables too.
  const Declaration* name = pkg("entry").Find("TarnisolTagName");
  std::string saved = entry::TarnisolTagName;
  // elem is the string type itself, as the row's type is a pointer to it; set_string takes the
  // variable's address and the new text.
  name->Type()->elem->set_string(name->Address(), "renamed");
  EXPECT_EQ(entry::TarnisolTagName, "renamed");
  // Restored directly in the component, so that other users of the tag name see the original text
  // again.
  entry::TarnisolTagName = saved;
}

// Runs functions through their invokers with arguments passed by reference. The Error that Call
// returns speaks of the call as such; what the function itself returns, errors included, lands in
// out.
TEST_F(Registry, CallsThroughTheInvoker) {
  std::vector<Value> out;
  uint32_t pen = 0;
  uint16_t id = 1;
  // The argument types must be exactly uint32_t and uint16_t, hence the typed variables instead of
  // literals. They have to live until the call returns, as the references only point at them.
  ASSERT_FALSE(pkg("ipfix").Find("IpfixIDLookup")->Call({gcfg::RefOf(pen), gcfg::RefOf(id)}, out));
  ASSERT_EQ(out.size(), 2u);
  // As gives nullptr for a different type, so this is checked before the value is dereferenced.
  ASSERT_NE(out[0].As<std::string>(), nullptr);
  EXPECT_EQ(*out[0].As<std::string>(), "octetDeltaCount");
  EXPECT_EQ(*out[1].As<bool>(), true);

  // The tag rule's own error object, not a copy of its text.
  out.clear();
  std::string_view tag = "bad tag";
  // The call succeeds although the tag is refused: the refusal is the function's single result.
  // The blank in the tag is the forbidden character.
  ASSERT_FALSE(pkg("ingest").Find("CheckTag")->Call({gcfg::RefOf(tag)}, out));
  ASSERT_EQ(out.size(), 1u);
  const Error* err = out[0].As<Error>();
  ASSERT_NE(err, nullptr);
  // Is matches the component's own error object, which a script could therefore compare with the
  // ErrForbiddenTag variable.
  EXPECT_TRUE(platform::Is(*err, ingest::ErrForbiddenTag));
  EXPECT_EQ(err->Message(), "Forbidden character in tag");

  // A (value, error) result is two results.
  out.clear();
  std::string_view text = "0x10";
  ASSERT_FALSE(pkg("config").Find("ParseInt64")->Call({gcfg::RefOf(text)}, out));
  ASSERT_EQ(out.size(), 2u);
  // The text is read as hexadecimal: 0x10 is 16.
  EXPECT_EQ(*out[0].As<int64_t>(), 16);
  EXPECT_FALSE(*out[1].As<Error>());

  // Arguments of other types or in another number are refused.
  out.clear();
  std::string wrong = "bad tag";
  // std::string and std::string_view are both described as strings, but the parameter takes the
  // view, and the invoker converts nothing.
  EXPECT_EQ(pkg("ingest").Find("CheckTag")->Call({gcfg::RefOf(wrong)}, out).Message(),
            "argument 0 is a string of another form than the parameter's");
  uint16_t number = 1;
  EXPECT_EQ(pkg("ingest").Find("CheckTag")->Call({gcfg::RefOf(number)}, out).Message(),
            "argument 0 is uint16, not string");
  EXPECT_EQ(pkg("ingest").Find("CheckTag")->Call({}, out).Message(), "0 arguments given, 1 wanted");
  // Refused by Declaration::Call itself before any invoker is involved, with the kind's name in
  // the message.
  EXPECT_EQ(pkg("ingest").Find("ErrEmptyTag")->Call({}, out).Message(), "a variable cannot be called");
  // None of the four refused calls may have appended a result.
  EXPECT_TRUE(out.empty());
}

// The alias adds a key but no package, so paths and packages are counted separately here.
TEST_F(Registry, AliasAndPackageNames) {
  const NativePackage* a = Packages().Find(kJsonparserPath);
  const NativePackage* b = Packages().Find(kJsonparserAliasPath);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);  // one record, one declaration map
  EXPECT_EQ(a->Name(), "jsonparser");
  EXPECT_EQ(a->Size(), 51u);
  // The alias has to end in the package's name too, or the check of names against paths below
  // would fail for it.
  EXPECT_TRUE(kJsonparserAliasPath.ends_with("/jsonparser"));

  // One more key than there are specs: the alias is not in the fixed list but is added by build.
  EXPECT_EQ(Packages().Size(), Specs().size() + 1);
  std::set<const NativePackage*> distinct;
  Packages().Each([&](std::string_view path, const NativePackage& p) {
    // Cuts off the last path element the way build does, so "tarnisol/ingest/config" gives
    // "config".
    std::string_view last = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(p.Name(), last) << path;
    distinct.insert(&p);
  });
  // Each visits the JSON parser's package twice, once for each of its paths; the set of addresses
  // counts it once.
  EXPECT_EQ(distinct.size(), Specs().size());
  EXPECT_EQ(Packages().Find("tarnisol/nothing"), nullptr);
}

// The lists must ascend strictly, which rules out duplicates as well. A repeated name would
// otherwise go unnoticed, because emplace keeps the first entry and drops the second.
TEST_F(Registry, FixedListsInByteOrder) {
  std::span<const PackageSpec> specs = Specs();
  // Starts at 1 so that each element has a predecessor; a list of one needs no comparison.
  for (std::size_t i = 1; i < specs.size(); i++) EXPECT_LT(specs[i - 1].path, specs[i].path);
  for (const PackageSpec& s : specs) {
    auto rows = s.rows();
    EXPECT_FALSE(rows.empty()) << s.path;
    for (std::size_t i = 1; i < rows.size(); i++) EXPECT_LT(rows[i - 1].name, rows[i].name) << s.path;
  }
}

// Covers the names that must stay out of the packages, then samples descriptions of interfaces,
// embedded structs, named numbers and function signatures.
TEST_F(Registry, WhatFindsNothingAndWhatTypesDescribe) {
  // Methods and unexported names have no rows.
  for (std::string_view id : {"Write", "Read", "String", "isBadTagChar", "challengeGenerator", "trimChildConfigs"}) {
    EXPECT_EQ(pkg("ingest").Find(id), nullptr) << id;
  }
  EXPECT_EQ(pkg("ipfix").Find("ParseBuffer"), nullptr);
  EXPECT_EQ(pkg("ipfix").Find("uint16Bitmask"), nullptr);

  // An interface type describes the interface itself, with its operations.
  const TypeInfo* logger = pkg("ingest").Find("Logger")->Type();
  EXPECT_EQ(logger->kind, Kind::Interface);
  EXPECT_EQ(logger->Methods().size(), 14u);
  ASSERT_NE(logger->MethodByName("ErrorWithDepth"), nullptr);
  // The expected name is taken from the C++ function type instead of being spelled out, so it
  // follows the way the library writes these parameter types.
  EXPECT_EQ(logger->MethodByName("ErrorWithDepth")->type->name,
            gcfg::TypeOf<Error(int, log::Message, log::Params)>()->name);
  EXPECT_EQ(logger->MethodByName("Appname")->type->name, "func() string");

  // Embedding: Record embeds MessageHeader, Filter embeds HeaderFilter.
  const TypeInfo* record = pkg("ipfix").Find("Record")->Type();
  ASSERT_EQ(record->kind, Kind::Struct);
  // Guards the indexing below: the embedded header has to come first, followed by the record's own
  // SetID.
  ASSERT_FALSE(record->Fields().empty());
  EXPECT_TRUE(record->Fields()[0].embedded);
  // Compared by address, so the embedded field and the exported type must share one description.
  EXPECT_EQ(record->Fields()[0].type, pkg("ipfix").Find("MessageHeader")->Type());
  EXPECT_EQ(record->Fields()[1].name, "SetID");
  const TypeInfo* filter = pkg("ipfix").Find("Filter")->Type();
  ASSERT_GE(filter->Fields().size(), 2u);
  EXPECT_TRUE(filter->Fields()[0].embedded);
  EXPECT_EQ(filter->Fields()[0].name, "HeaderFilter");
  EXPECT_TRUE(filter->Fields()[1].embedded);
  EXPECT_FALSE(filter->Fields()[1].exported);  // uint16Bitmask
  // The operations must be found on the filter's own description, whichever part of the struct
  // supplies them.
  ASSERT_NE(filter->MethodByName("SetVersion"), nullptr);
  EXPECT_EQ(filter->MethodByName("IsSet")->type->name, "func(uint32, uint16) bool");

  // Named types over numbers keep their underlying type.
  const TypeInfo* tag = pkg("entry").Find("EntryTag")->Type();
  EXPECT_EQ(tag->kind, Kind::Uint16);
  // The named type keeps its own description and points to the plain one beneath it, so an
  // interpreter can tell EntryTag from uint16 and still treat it as a number.
  EXPECT_EQ(tag->underlying, gcfg::TypeOf<uint16_t>());
  // TarnisolTagId must carry the very description of EntryTag, not that of a bare uint16.
  EXPECT_EQ(pkg("entry").Find("TarnisolTagId")->Type(), tag);
  EXPECT_EQ(pkg("ipfix").Find("FieldType")->Type()->kind, Kind::Int);
  EXPECT_EQ(pkg("ingest").Find("IngestCommand")->Type()->kind, Kind::Uint32);
  EXPECT_EQ(pkg("ingest").Find("AuthHash")->Type()->kind, Kind::Array);

  // Signatures of the loader's functions.
  const std::map<std::string, std::string> sigs = {
      {"AppendDefaultPort", "func(string, uint16) string"},
      {"LoadConfigBytes", "func(interface {}, string) error"},
      {"LoadConfigFile", "func(interface {}, string) error"},
      {"LoadConfigOverlays", "func(interface {}, string) error"},
      {"LoadEnvVar", "func(interface {}, string, interface {}) error"},
      {"ParseBool", "func(string) (bool, error)"},
      {"ParseInt64", "func(string) (int, error)"},
      {"ParseRate", "func(string) (int, error)"},
      {"ParseSource", "func(string) ([16]uint8, error)"},
      {"ParseUint64", "func(string) (uint, error)"},
  };
  // The names state the script's view of a signature: int64_t shows up as int, the untyped
  // references as interface {}, and a value with an error as two results.
  for (const auto& [id, sig] : sigs) EXPECT_EQ(pkg("config").Find(id)->Type()->name, sig);
  EXPECT_EQ(pkg("jsonparser").Find("GetInt")->Type()->signature->out.size(), 2u);
  // A function that hands back several things at once is described with one entry for each, here
  // five.
  EXPECT_EQ(pkg("entry").Find("DecodeHeader")->Type()->signature->out.size(), 5u);
}

// Checks which operations the descriptions offer and with what signatures; nothing is called here.
TEST_F(Registry, TheMultiplexerAndItsLoggingFaceDescribeTheirOperations) {
  // IngestLogger is an interface of the six logging operations.
  const TypeInfo* ilog = pkg("ingest").Find("IngestLogger")->Type();
  EXPECT_EQ(ilog->kind, Kind::Interface);
  std::set<std::string> names;
  for (const auto& m : ilog->Methods()) names.insert(std::string(m.name));
  // Comparing whole sets makes an additional operation fail as well as a missing one, whatever
  // order Methods uses.
  EXPECT_EQ(names, (std::set<std::string>{"Error", "Errorf", "Info", "Infof", "Warn", "Warnf"}));
  ASSERT_NE(ilog->MethodByName("Warn"), nullptr);
  EXPECT_EQ(ilog->MethodByName("Warn")->type->name, gcfg::TypeOf<Error(log::Message, log::Params)>()->name);

  // The multiplexer's lifecycle, state, logging and address operations.
  const std::string logf = gcfg::TypeOf<Error(log::Message, log::FmtArgs)>()->name;
  const std::string logs = gcfg::TypeOf<Error(log::Message, log::Params)>()->name;
  // The context is the one the registry's context package describes.
  const std::string ctx = Packages().Find("context")->Find("Context")->Type()->name;
  // Maps each operation to the exact signature text. The receiver is not part of it, so Start is
  // written "func() error".
  const std::map<std::string, std::string> ops = {
      {"Start", "func() error"},
      {"WaitForHot", "func(time.Duration) error"},
      {"WaitForHotContext", "func(" + ctx + ", time.Duration) error"},
      {"Sync", "func(time.Duration) error"},
      {"SyncContext", "func(" + ctx + ", time.Duration) error"},
      {"Close", "func() error"},
      {"SourceIP", "func() (net.IP, error)"},
      {"WriteLog", "func(time.Time, []uint8) error"},
      {"Error", logs}, {"Warn", logs}, {"Info", logs},
      {"Errorf", logf}, {"Warnf", logf}, {"Infof", logf},
  };
  const TypeInfo* mux = pkg("ingest").Find("IngestMuxer")->Type();
  for (const auto& [name, sig] : ops) {
    const gcfg::Method* m = mux->MethodByName(name);
    // Recorded without ending the test, so that a single run lists all the absent operations.
    if (m == nullptr) {
      ADD_FAILURE() << "IngestMuxer lacks " << name;
      continue;
    }
    EXPECT_EQ(m->type->name, sig) << name;
  }
  // The counts: a signed integer and an error.
  for (std::string_view name : {"Hot", "Dead", "Size"}) {
    const gcfg::Method* m = mux->MethodByName(name);
    ASSERT_NE(m, nullptr) << name;
    ASSERT_NE(m->type->signature, nullptr);
    // An empty parameter list also confirms that the receiver is not counted as a parameter.
    EXPECT_TRUE(m->type->signature->in.empty()) << name;
    ASSERT_EQ(m->type->signature->out.size(), 2u) << name;
    // Only the signedness is fixed here, not the width or the name of the count's type.
    EXPECT_TRUE(gcfg::IsSignedKind(m->type->signature->out[0]->kind)) << name;
    EXPECT_EQ(m->type->signature->out[1]->name, "error") << name;
  }
  // What stays inside has no description.
  for (std::string_view inner : {"connRoutine", "getConnection", "goHot", "recycleEntry", "park", "LogRelay"}) {
    // MethodByName gives nullptr for an unknown name, which is the wanted answer for these
    // internals.
    EXPECT_EQ(mux->MethodByName(inner), nullptr) << inner;
  }
}

// Links the two sides of a type: the description that lists a method and the operation table that
// can call it.
TEST_F(Registry, EveryDescribedOperationIsCallable) {
  // Each operation a type's description lists has a call of the same name
  // and function type, in every package.
  std::vector<std::string> missing;
  // Counted so that the test cannot pass by finding no types or no operations at all. The aliased
  // package is visited twice and counted twice, which does no harm as the totals must merely
  // exceed zero.
  std::size_t types = 0, ops = 0;
  Packages().Each([&](std::string_view path, const NativePackage& p) {
    EXPECT_FALSE(p.Walk([&](std::string_view id, const Declaration& d) {
      if (d.kind != DeclKind::Type) {
        // Operations gives an empty span for functions, variables and constants, so CallMethod on
        // them reports that there is no such operation.
        EXPECT_TRUE(d.Operations().empty()) << path << " " << id;
        return Error();
      }
      types++;
      for (const gcfg::Method& m : d.Type()->Methods()) {
        const Operation* op = d.FindOperation(m.name);
        // An entry without an invoker counts as missing, since CallMethod would call through a
        // null pointer.
        if (op == nullptr || op->invoke == nullptr) {
          missing.push_back(std::string(path) + " " + std::string(id) + "." + m.name);
        } else {
          // Both sides must give the same description object, not just equal text.
          EXPECT_EQ(op->type(), m.type) << path << " " << id << "." << m.name;
          ops++;
        }
      }
      std::span<const Operation> all = d.Operations();
      // FindOperation searches by halving, so a list out of order could lose operations even
      // though they are present.
      for (std::size_t i = 1; i < all.size(); i++) EXPECT_LT(all[i - 1].name, all[i].name) << path << " " << id;
      return Error();
    }));
  });
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
  EXPECT_GT(types, 0u);
  EXPECT_GT(ops, 0u);
}

// Fixes the exact operations of the configuration types. Types with an empty set are expected to
// have rows of their own but nothing to call.
TEST_F(Registry, TheConfigurationTypesListTheirOperations) {
  const std::map<std::string, std::set<std::string>> want = {
      {"IngestConfig",
       {"AddLocalLogging", "GetLogger", "GlobalTimestampWindow", "IngesterUUID", "InsecureSkipTLSVerification", "LogLevel",
        "MarshalJSON", "RateLimit", "Secret", "SelfIngest", "SetIngesterUUID", "StatsSampleInterval", "Targets", "Timeout",
        "Verify"}},
      {"VariableConfig", {"GetBool", "GetFloat", "GetInt", "GetString", "GetStringSlice", "GetUint", "Idx", "MapTo", "Names"}},
      {"CustomTimeFormat", {"LoadFormats", "Validate"}},
      // Plain records.
      {"IngestStreamConfig", {}},
      {"TimeFormat", {}},
  };
  for (const auto& [id, names] : want) {
    std::set<std::string> have;
    // The names are copied into strings to match the element type of the expected sets.
    for (const Operation& op : pkg("config").Find(id)->Operations()) have.insert(std::string(op.name));
    EXPECT_EQ(have, names) << id;
  }
  // An operation's type leaves out the receiver, so RateLimit appears without parameters.
  EXPECT_EQ(pkg("config").Find("IngestConfig")->FindOperation("RateLimit")->type()->name, "func() (int, error)");
  EXPECT_EQ(pkg("config").Find("VariableConfig")->FindOperation("MapTo")->type()->name, "func(interface {}) error");
}

// The results of one call as the C++ function gives them, to compare with.
template <class T>
const T& as(const std::vector<Value>& out, std::size_t i) {
  // Returned after a reported failure, so the caller can still compare something instead of
  // dereferencing nullptr. T must be default constructible for this.
  static const T none{};
  // The index is tested first; only then is the element looked at.
  if (i >= out.size() || out[i].As<T>() == nullptr) {
    ADD_FAILURE() << "result " << i << " is no " << gcfg::TypeOf<T>()->name;
    return none;
  }
  return *out[i].As<T>();
}

// Calls operations by name on real objects and compares each result with the direct C++ call, then
// goes through the receivers and arguments that must be refused.
TEST_F(Registry, OperationsAreCalledThroughTheirTypes) {
  const Declaration& ingestConfig = *pkg("config").Find("IngestConfig");
  config::IngestConfig c;
  // Sets just the fields that the operations below read, so that their results differ from those
  // of an empty record.
  c.Ingest_Secret = "s3cret";
  c.Rate_Limit = "10mbit";
  c.Connection_Timeout = "3s";
  c.Cleartext_Backend_Target = {"10.0.0.1"};
  c.Disable_Self_Ingest = true;
  std::vector<Value> out;
  ASSERT_FALSE(ingestConfig.CallMethod("Secret", gcfg::RefOf(c), {}, out));
  // The expected value comes from the method itself, so the test follows changes in how the secret
  // is derived but still notices a wrong binding.
  EXPECT_EQ(as<std::string>(out, 0), c.Secret());
  out.clear();
  ASSERT_FALSE(ingestConfig.CallMethod("SelfIngest", gcfg::RefOf(c), {}, out));
  EXPECT_EQ(as<bool>(out, 0), c.SelfIngest());
  out.clear();
  ASSERT_FALSE(ingestConfig.CallMethod("RateLimit", gcfg::RefOf(c), {}, out));
  // The value and the error arrive as two results, while the C++ method returns them as one
  // object.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(as<int64_t>(out, 0), c.RateLimit().value);
  out.clear();
  ASSERT_FALSE(ingestConfig.CallMethod("Targets", gcfg::RefOf(c), {}, out));
  EXPECT_EQ(as<std::vector<std::string>>(out, 0), *c.Targets());
  out.clear();
  ASSERT_FALSE(ingestConfig.CallMethod("MarshalJSON", gcfg::RefOf(c), {}, out));
  EXPECT_EQ(as<std::string>(out, 0), *c.MarshalJSON());
  // Verify completes the record the call refers to, not a copy.
  config::IngestConfig copy = c;
  // The direct call runs on a copy made beforehand, so both calls start from the same state and
  // their effects can be compared afterwards.
  const Error direct = copy.Verify();
  out.clear();
  ASSERT_FALSE(ingestConfig.CallMethod("Verify", gcfg::RefOf(c), {}, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(as<Error>(out, 0).Message(), direct.Message());
  // Reads the caller's own record after the call, which is where the changes made by Verify have
  // to appear.
  EXPECT_EQ(c.Log_Level, copy.Log_Level);
  out.clear();
  ASSERT_FALSE(ingestConfig.CallMethod("Timeout", gcfg::RefOf(c), {}, out));
  EXPECT_EQ(as<platform::Duration>(out, 0), copy.Timeout());

  // A shared reference to the record stands for it; another type does not.
  auto shared = std::make_shared<config::IngestConfig>(c);
  out.clear();
  // Here the receiver's type is a pointer whose elem is the record type, so CallMethod follows it
  // once and passes the record to the invoker.
  ASSERT_FALSE(ingestConfig.CallMethod("Secret", gcfg::RefOf(shared), {}, out));
  EXPECT_EQ(as<std::string>(out, 0), "s3cret");
  config::TimeFormat tf;
  EXPECT_EQ(ingestConfig.CallMethod("Secret", gcfg::RefOf(tf), {}, out).Message(),
            "the receiver is config.TimeFormat, not config.IngestConfig");
  std::shared_ptr<config::IngestConfig> none;
  // The shared pointer object exists, so its address passes the first null test; deref then yields
  // nothing, and the second test reports the nil receiver.
  EXPECT_EQ(ingestConfig.CallMethod("Secret", gcfg::RefOf(none), {}, out).Message(),
            "the receiver is a nil config.IngestConfig");
  // Names are compared byte for byte, so "verify" does not find "Verify". The lookup comes before
  // the receiver is examined.
  EXPECT_EQ(ingestConfig.CallMethod("verify", gcfg::RefOf(c), {}, out).Message(),
            "config.IngestConfig has no operation verify");
  std::string_view extra = "x";
  // The receiver is accepted here; it is the operation's invoker that counts the arguments.
  EXPECT_EQ(ingestConfig.CallMethod("Secret", gcfg::RefOf(c), {gcfg::RefOf(extra)}, out).Message(),
            "1 arguments given, 0 wanted");

  // Free variables: the getters and the mapping onto a record.
  config::VariableConfig vars;
  vars.add("Max-Size");
  // Values are held as a list of strings for each variable, placed at the index that belongs to
  // the name.
  vars.Vals[vars.Idx("Max-Size")] = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"0x10"});
  const Declaration& variableConfig = *pkg("config").Find("VariableConfig");
  // Written differently from "Max-Size" on purpose: the lookup has to ignore case and treat the
  // dash and the underscore alike.
  std::string_view name = "max_size";
  out.clear();
  ASSERT_FALSE(variableConfig.CallMethod("GetInt", gcfg::RefOf(vars), {gcfg::RefOf(name)}, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(as<int64_t>(out, 0), *vars.GetInt(name));
  // A fixed number beside the direct comparison, so that two equally wrong results would not pass:
  // 0x10 is 16.
  EXPECT_EQ(as<int64_t>(out, 0), 16);
  out.clear();
  ASSERT_FALSE(variableConfig.CallMethod("GetUint", gcfg::RefOf(vars), {gcfg::RefOf(name)}, out));
  EXPECT_EQ(as<uint64_t>(out, 0), *vars.GetUint(name));
  out.clear();
  ASSERT_FALSE(variableConfig.CallMethod("Names", gcfg::RefOf(vars), {}, out));
  EXPECT_EQ(as<std::vector<std::string>>(out, 0), vars.Names());

  // Custom time formats: the check and the loading into an extractor.
  config::CustomTimeFormat formats;
  // The second text is an unclosed group and so no valid expression, which gives Validate
  // something to refuse.
  formats["bad"] = std::make_shared<config::TimeFormat>(config::TimeFormat{"2006-01-02", "(", ""});
  const Declaration& customTimeFormat = *pkg("config").Find("CustomTimeFormat");
  out.clear();
  ASSERT_FALSE(customTimeFormat.CallMethod("Validate", gcfg::RefOf(formats), {}, out));
  ASSERT_EQ(out.size(), 1u);
  // The call went through, and the validation error is its result. ASSERT is used because the next
  // line reads its message.
  ASSERT_TRUE(as<Error>(out, 0));
  EXPECT_EQ(as<Error>(out, 0).Message(), formats.Validate().Message());
  // The map holds a shared pointer, so this repairs the stored format in place; it now matches a
  // date such as 2024-05-17.
  formats["bad"]->Regex = "\\d{4}-\\d{2}-\\d{2}";
  auto [grinder, err] = timegrinder::New(timegrinder::Config{});
  ASSERT_FALSE(err);
  // Taken before loading, so the test does not depend on how many formats the extractor brings
  // along.
  const std::size_t builtins = grinder.Count();
  out.clear();
  // The extractor is passed by reference and must be changed itself: one loaded format raises its
  // count by one.
  ASSERT_FALSE(customTimeFormat.CallMethod("LoadFormats", gcfg::RefOf(formats), {gcfg::RefOf(grinder)}, out));
  EXPECT_FALSE(as<Error>(out, 0));
  EXPECT_EQ(grinder.Count(), builtins + 1);

  // An operation of an own component's record, and of an interface.
  const Declaration& filter = *pkg("ipfix").Find("Filter");
  ipfix::Filter f;
  uint32_t pen = 0;
  uint16_t id = 8;
  out.clear();
  ASSERT_FALSE(filter.CallMethod("IsSet", gcfg::RefOf(f), {gcfg::RefOf(pen), gcfg::RefOf(id)}, out));
  // Compared with the direct call on the same filter, so the test does not assume what an
  // untouched filter answers.
  EXPECT_EQ(as<bool>(out, 0), f.IsSet(pen, id));
}
// Compares addresses instead of values: a row that pointed to a separate constant with an equal
// value would fail.
TEST_F(Registry, AuthenticationConstantsAreTheExchanges) {
  EXPECT_EQ(pkg("ingest").Find("HASH_ITERATIONS")->data, &ingest::HASH_ITERATIONS);
  EXPECT_EQ(pkg("ingest").Find("STATE_AUTHENTICATED")->data, &ingest::STATE_AUTHENTICATED);
  EXPECT_EQ(pkg("ingest").Find("STATE_NOT_AUTHENTICATED")->data, &ingest::STATE_NOT_AUTHENTICATED);
  EXPECT_EQ(pkg("ingest").Find("STATE_HOT")->data, &ingest::STATE_HOT);
}

// Relies on the package having at least three declarations. As the order is not fixed, the test
// counts the visits and does not name the declaration at which the walk ends.
TEST_F(Registry, WalkStopsAtTheFirstVisitorError) {
  int visits = 0;
  const Error stop = platform::NewError("stop");
  Error got = pkg("entry").Walk([&](std::string_view, const Declaration&) {
    // The counter is raised before the comparison, so the first two visits return an empty Error
    // and the third returns stop.
    return ++visits == 3 ? stop : Error();
  });
  EXPECT_TRUE(platform::Is(got, stop));
  EXPECT_EQ(visits, 3);
}

// The README tells operators which import paths scripts may use: the
// paragraph that lists them names exactly the registry's keys.
TEST_F(Registry, TheReadmeListsEveryImportPath) {
  std::ifstream in(TARNISOL_SOURCE_DIR "/README.md");
  ASSERT_TRUE(in) << "README.md";
  // Line breaks and indents as single blanks, so a rewrapped paragraph reads the same.
  std::string text;
  for (std::istreambuf_iterator<char> it(in), eof; it != eof; ++it) {
    const bool blank = *it == ' ' || *it == '\n';
    // Writes a run of blanks and line breaks as one blank, so "a", a line break, two blanks and
    // "b" become "a b". Tabs are left as they are.
    if (!blank || text.empty() || text.back() != ' ') text += blank ? ' ' : *it;
  }
  // These two phrases mark the limits of the list, so rewording them in the README makes this test
  // fail until it is adapted.
  const std::size_t start = text.find("The registry offers only these import paths");
  ASSERT_NE(start, std::string::npos) << "the README's list of import paths";
  const std::size_t end = text.find("each with only", start);
  ASSERT_NE(end, std::string::npos);
  std::set<std::string> listed;
  // Takes the backquotes in pairs. When no further one exists, find gives npos, the largest value
  // of its type, which is not below end and stops the loop.
  for (std::size_t open = text.find('`', start); open < end; open = text.find('`', open + 1)) {
    const std::size_t close = text.find('`', open + 1);
    // A quote left open, or closed beyond the list, fails here instead of yielding a wrong path.
    ASSERT_LT(close, end);
    // The length leaves out both quotes: with open at 10 and close at 18, the 7 characters from 11
    // to 17 are taken.
    listed.insert(text.substr(open + 1, close - open - 1));
    // Moves to the closing quote, so that the next search starts behind it and does not take it
    // for an opening one.
    open = close;
  }
  std::set<std::string> keys;
  Packages().Each([&](std::string_view path, const NativePackage&) { keys.insert(std::string(path)); });
  // The keys include the alias, so the README has to list that path as well.
  EXPECT_EQ(listed, keys);
}

// Uses TEST without the fixture, so it neither needs nor touches the process-wide registry.
TEST(RegistryBuild, AFreshRegistryIsFilledTheSameWay) {
  // Qualified because the plain name means the fixture here. This registry owns its packages, so
  // pointers found in it are valid only as long as r exists.
  plugin::Registry r;
  EXPECT_EQ(r.Size(), 0u);
  // build expects an empty registry and is called once; outside tests, Startup is what guarantees
  // this.
  r.build();
  EXPECT_EQ(r.Size(), Specs().size() + 1);
  EXPECT_EQ(r.Find(kJsonparserPath), r.Find(kJsonparserAliasPath));
  EXPECT_EQ(r.Find(kIngestPath)->Find("CheckTag")->fn, reinterpret_cast<AnyFn>(&ingest::CheckTag));
}

}  // namespace
}  // namespace tarnisol::plugin
