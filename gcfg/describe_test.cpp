/*
 * Checks that the run-time description of a C++ type, obtained with TypeOf, reports the right
 * kind, name, members and operations, and that values can be read, written and copied through it.
 * The desctest records are fixtures made visible by their BOOST_DESCRIBE_STRUCT lines. A test
 * typically takes a TypeInfo, picks a member from Fields(), binds it to a real object and calls
 * the type's function pointers with a raw pointer. Descriptions are compared by address
 * throughout, so TypeOf has to yield one object per type.
 */
#include "gcfg/describe.hpp"

#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>

#include "gcfg/gcfg.hpp"

namespace desctest {

// Has no kTypeName, so its described name keeps the C++ namespace: "desctest.inner". The
// lower-case initial matters too: as a base of Outer it must report as unexported.
struct inner {
  int N = 0;
};
BOOST_DESCRIBE_STRUCT(inner, (), (N))

struct Outer : inner {
  std::string Name;
  std::vector<std::shared_ptr<inner>> List;
  std::map<std::string, std::shared_ptr<inner>> Subs;
  std::optional<long long> Maybe;
  std::unique_ptr<inner> Owned;
  // Public in C++, yet described as unexported like `inner`; DeepCopy must skip it.
  int private_count = 0;
  // Replaces the name built from the namespace, giving "main.Outer" instead of "desctest.Outer".
  static constexpr std::string_view kTypeName = "main.Outer";
};
// The tests index Fields() by position: the base comes first, then the data members in this order,
// so Name is 1 and private_count is 6. Reordering or inserting a member shifts those indexes.
BOOST_DESCRIBE_STRUCT(Outer, (inner), (Name, List, Subs, Maybe, Owned, private_count))
TARNISOL_GCFG_TAGS(Outer, (Name, "the-name,int=d,section=raw,ident=regex,int=h"), (inner, ",ident=default"))

enum class Color : uint8_t { Red = 1 };

// A distinct named map type with an operation of its own.
struct Subsections : std::map<std::string, std::shared_ptr<inner>> {
  using map_type = std::map<std::string, std::shared_ptr<inner>>;
  std::size_t Count() const { return size(); }
  static constexpr std::string_view kTypeName = "main.Subsections";
};

// A set of operations (an interface), and records that implement and embed.
class Speaker {
 public:
  virtual ~Speaker() = default;
  virtual std::string Say(int times) const = 0;
  virtual void Hush() = 0;
};
// Only operations are listed and the class is abstract, which is what the tests expect to be
// described as an interface and not as a record.
BOOST_DESCRIBE_STRUCT(Speaker, (), (Say, Hush))

struct Header {
  uint16_t Version = 0;
  uint32_t Domain = 0;
  tarnisol::platform::Error Check() const { return {}; }
  // A pair result is described as two separate results, "(string, bool)".
  std::pair<std::string, bool> Lookup(uint16_t id) const { return {std::to_string(id), true}; }
  std::string Text(int) const { return ""; }
  std::string Text(double) const { return ""; }
};
// Text is overloaded, so its bare name would be ambiguous; the signature in parentheses selects
// the int version, and the double version stays out of the description.
BOOST_DESCRIBE_STRUCT(Header, (), (Version, Domain, Check, Lookup, (std::string(int) const) Text))

struct Rec : Header {
  std::array<uint8_t, 4> Addr{};
  std::vector<uint8_t> Body;
  std::span<const uint8_t> View;
  std::string_view Label;
  const Header* Parent = nullptr;
  std::function<tarnisol::platform::Error(Rec&, std::span<const uint8_t>)> Visit;
  tarnisol::platform::Result<long> Size() const { return 0L; }
  // Shadows the base's operation of the same name.
  std::pair<std::string, bool> Lookup(uint16_t) const { return {"", false}; }
};
// Data members and operations share one list but are reported apart: Addr to Visit follow the base
// as fields 1 to 6, while Size and Lookup appear only under Methods().
BOOST_DESCRIBE_STRUCT(Rec, (Header), (Addr, Body, View, Label, Parent, Visit, Size, Lookup))

struct Recs : std::vector<Rec> {};

}  // namespace desctest

namespace tarnisol::gcfg {
namespace {

using desctest::inner;
using desctest::Outer;

// A description's kind, name and whether it is named.
struct KindCase {
  const TypeInfo* t;
  Kind kind;
  std::string name;
  bool named;
};

TEST(Describe, NamesAndKinds) {
  // Types of equal width stay distinct: `long` is "int" while `long long` is "int64", and `int` is
  // "int32". Smart pointers and optionals both print as "*" plus the element's name.
  const KindCase cases[] = {
      {TypeOf<bool>(), Kind::Bool, "bool", false},
      {TypeOf<int8_t>(), Kind::Int8, "int8", false},
      {TypeOf<int>(), Kind::Int32, "int32", false},
      {TypeOf<long>(), Kind::Int, "int", false},
      {TypeOf<long long>(), Kind::Int64, "int64", false},
      {TypeOf<uint16_t>(), Kind::Uint16, "uint16", false},
      {TypeOf<unsigned long>(), Kind::Uint, "uint", false},
      {TypeOf<unsigned long long>(), Kind::Uint64, "uint64", false},
      {TypeOf<float>(), Kind::Float32, "float32", false},
      {TypeOf<std::string>(), Kind::String, "string", false},
      {TypeOf<std::vector<std::string>>(), Kind::Slice, "[]string", false},
      {TypeOf<std::map<std::string, std::shared_ptr<Outer>>>(), Kind::Map, "map[string]*main.Outer", false},
      {TypeOf<std::optional<int>>(), Kind::Pointer, "*int32", false},
      {TypeOf<desctest::Color>(), Kind::Uint8, "desctest.Color", true},
      {TypeOf<Outer>(), Kind::Struct, "main.Outer", true},
      {TypeOf<inner>(), Kind::Struct, "desctest.inner", true},
      {TypeOf<Idxer>(), Kind::Struct, "gcfg.Idxer", true},
      {TypeOf<Idx>(), Kind::Opaque, "gcfg.Idx", true},
      {TypeOf<desctest::Subsections>(), Kind::Map, "main.Subsections", true},
      {TypeOf<platform::Error>(), Kind::Interface, "error", true},
      {TypeOf<boost::multiprecision::cpp_int>(), Kind::BigInt, "big.Int", false},
      {TypeOf<std::vector<boost::multiprecision::cpp_int>>(), Kind::Slice, "[]big.Int", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t->kind, c.kind) << c.name;
    EXPECT_EQ(c.t->name, c.name);
    EXPECT_EQ(c.t->named, c.named) << c.name;
  }
  // A const qualifier is dropped before the look-up, so both spellings reach the same description
  // object.
  EXPECT_EQ(TypeOf<const int>(), TypeOf<int>());
  EXPECT_EQ(TypeOf<Outer>()->ShortName(), "Outer");
  EXPECT_EQ(TypeNameOf<std::vector<Outer>>(), "[]main.Outer");
}

TEST(Describe, FieldsAndTags) {
  auto fields = TypeOf<Outer>()->Fields();
  // Fatal on mismatch, because the indexes up to 6 used below would otherwise run past the end.
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[0].name, "inner");
  EXPECT_TRUE(fields[0].embedded);
  EXPECT_FALSE(fields[0].exported);
  // A base takes its tag from the same TARNISOL_GCFG_TAGS list as the members, keyed by the base's
  // name.
  EXPECT_EQ(fields[0].tag, ",ident=default");
  EXPECT_EQ(fields[1].name, "Name");
  EXPECT_TRUE(fields[1].exported);
  EXPECT_EQ(fields[6].name, "private_count");
  EXPECT_FALSE(fields[6].exported);

  Tag t = ParseTag(fields[1].tag);
  EXPECT_EQ(t.ident, "the-name");
  EXPECT_EQ(t.intMode, "h");  // a later option overrides an earlier one
  EXPECT_EQ(t.sectionMode, "raw");
  EXPECT_EQ(t.identMode, "regex");
  EXPECT_EQ(ParseTag("int=d").ident, "int=d");  // the first element is always the name
  EXPECT_EQ(ParseTag("").ident, "");

  Outer o;
  Ref r = fields[1].In(&o);
  r.type->set_string(r.ptr, "x");
  EXPECT_EQ(o.Name, "x");
  // Two steps reach an inherited member: fields[0].In gives the address of the `inner` part of
  // `o`, and N is then resolved relative to that address, not to `o` itself.
  Ref n = TypeOf<inner>()->Fields()[0].In(fields[0].In(&o).ptr);
  n.type->set_int(n.ptr, 42);
  EXPECT_EQ(o.N, 42);
}

TEST(Describe, ScalarAccess) {
  // Value-initialised to 0, which matches no enumerator; the zero test works on the underlying
  // integer.
  desctest::Color c{};
  Ref r = RefOf(c);
  EXPECT_TRUE(r.type->is_zero(r.ptr));
  r.type->set_uint(r.ptr, 1);
  EXPECT_EQ(c, desctest::Color::Red);
  EXPECT_EQ(r.type->get_uint(r.ptr), 1u);
  int8_t i = 0;
  RefOf(i).type->set_int(&i, -5);
  EXPECT_EQ(i, -5);
  std::optional<int> opt;
  Ref p = RefOf(opt);
  // An empty optional reads as a null pointer. Calling alloc then gives it a value and returns
  // that value's address, so the 3 is written in place.
  EXPECT_EQ(p.type->deref(p.ptr), nullptr);
  *static_cast<int*>(p.type->alloc(p.ptr)) = 3;
  EXPECT_EQ(opt, 3);
}

TEST(Describe, DeepCopy) {
  Outer src;
  src.N = 1;
  src.Name = "n";
  src.List.push_back(std::make_shared<inner>(inner{2}));
  src.List.push_back(nullptr);
  src.Subs["a"] = std::make_shared<inner>(inner{3});
  src.Maybe = 4;
  src.Owned = std::make_unique<inner>(inner{5});
  src.private_count = 9;

  Outer dst;
  // The destination starts with one element, so a copy that appended would end with three; the
  // expected size of 2 shows that the list is replaced.
  dst.List.push_back(std::make_shared<inner>());
  // An Error tests true when it holds a failure, so a false result means the copy succeeded.
  ASSERT_FALSE(DeepCopy(RefOf(dst), CRefOf(src)));
  // `inner` is unexported like private_count, but being embedded it is still copied.
  EXPECT_EQ(dst.N, 1);  // embedded records are copied
  EXPECT_EQ(dst.Name, "n");
  ASSERT_EQ(dst.List.size(), 2u);
  EXPECT_EQ(dst.List[0]->N, 2);
  // Copying the shared_ptr itself would leave both lists pointing at one object; different
  // addresses prove that a new element was made.
  EXPECT_NE(dst.List[0].get(), src.List[0].get());
  EXPECT_FALSE(dst.List[1]);
  // Indexing a map with a missing key inserts a null pointer, so this also catches an entry that
  // was not copied, before it is used.
  ASSERT_TRUE(dst.Subs["a"]);
  EXPECT_NE(dst.Subs["a"].get(), src.Subs["a"].get());
  EXPECT_EQ(dst.Maybe, 4);
  ASSERT_TRUE(dst.Owned);
  EXPECT_EQ(dst.Owned->N, 5);
  EXPECT_EQ(dst.private_count, 0);  // unexported members are left alone

  // The destination is an int, so the copy must fail with a message naming source and destination
  // by their described names.
  int x = 0;
  EXPECT_EQ(DeepCopy(RefOf(x), CRefOf(src)).Message(), "cannot copy main.Outer into int32");
}

TEST(Describe, FunctionsListsAndInterfaces) {
  // Runs of bytes have a kind of their own whether owned or viewed, but a fixed array of bytes
  // stays an Array. In signatures, references and const vanish, a function pointer or
  // std::function looks like the plain function, and Result and tuple spread into several results.
  const KindCase cases[] = {
      {TypeOf<std::string_view>(), Kind::String, "string", false},
      {TypeOf<std::vector<uint8_t>>(), Kind::Bytes, "[]uint8", false},
      {TypeOf<std::span<const uint8_t>>(), Kind::Bytes, "[]uint8", false},
      {TypeOf<std::span<const std::string>>(), Kind::Slice, "[]string", false},
      {TypeOf<std::array<uint8_t, 16>>(), Kind::Array, "[16]uint8", false},
      {TypeOf<const desctest::Header*>(), Kind::Pointer, "*desctest.Header", false},
      {TypeOf<desctest::Recs>(), Kind::Slice, "desctest.Recs", true},
      {TypeOf<desctest::Speaker>(), Kind::Interface, "desctest.Speaker", true},
      {TypeOf<void()>(), Kind::Func, "func()", false},
      {TypeOf<platform::Error(std::string_view, uint16_t)>(), Kind::Func, "func(string, uint16) error", false},
      {TypeOf<platform::Result<std::vector<std::string>>(const std::string&)>(), Kind::Func,
       "func(string) ([]string, error)", false},
      {TypeOf<std::tuple<uint32_t, uint16_t, bool> (*)(std::string_view)>(), Kind::Func,
       "func(string) (uint32, uint16, bool)", false},
      {TypeOf<std::function<void(desctest::Rec&)>>(), Kind::Func, "func(desctest.Rec)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t->kind, c.kind) << c.name;
    EXPECT_EQ(c.t->name, c.name);
    EXPECT_EQ(c.t->named, c.named) << c.name;
  }

  using Fn = platform::Result<long>(std::span<const uint8_t>, const desctest::Header&);
  const Signature* sig = TypeOf<Fn>()->signature;
  ASSERT_NE(sig, nullptr);
  ASSERT_EQ(sig->in.size(), 2u);
  EXPECT_EQ(sig->in[0], TypeOf<std::span<const uint8_t>>());
  EXPECT_EQ(sig->in[1], TypeOf<desctest::Header>());
  // Result<long> counts as two results, the value and then the error.
  ASSERT_EQ(sig->out.size(), 2u);
  EXPECT_EQ(sig->out[0], TypeOf<long>());
  EXPECT_EQ(sig->out[1], TypeOf<platform::Error>());

  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((TypeOf<std::array<uint8_t, 16>>()->length), 16u);
  EXPECT_EQ(TypeOf<desctest::Recs>()->elem, TypeOf<desctest::Rec>());
  EXPECT_EQ(TypeOf<desctest::Recs>()->underlying, TypeOf<std::vector<desctest::Rec>>());
  EXPECT_EQ(TypeOf<desctest::Color>()->underlying, TypeOf<uint8_t>());
  EXPECT_EQ(TypeOf<desctest::Subsections>()->Underlying()->name, "map[string]*desctest.inner");
  // An unnamed type is its own underlying type, so Underlying() can be called without first
  // checking `named`.
  EXPECT_EQ(TypeOf<std::string>()->Underlying(), TypeOf<std::string>());

  // The error type and an abstract class are interfaces with their operations.
  auto errs = TypeOf<platform::Error>()->Methods();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].name, "Error");
  EXPECT_EQ(errs[0].type->name, "func() string");
  auto speaker = TypeOf<desctest::Speaker>()->Methods();
  ASSERT_EQ(speaker.size(), 2u);
  // Hush comes first although Say is declared and described before it: operations are sorted by
  // name.
  EXPECT_EQ(speaker[0].name, "Hush");
  EXPECT_EQ(speaker[1].type->name, "func(int32) string");
  EXPECT_TRUE(TypeOf<desctest::Speaker>()->Fields().empty());
}

TEST(Describe, RecordOperationsAndEmbedding) {
  const TypeInfo* rec = TypeOf<desctest::Rec>();
  auto fields = rec->Fields();
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[0].name, "Header");
  EXPECT_TRUE(fields[0].embedded);
  EXPECT_EQ(fields[0].type, TypeOf<desctest::Header>());
  EXPECT_EQ(fields[6].type->name, "func(desctest.Rec, []uint8) error");

  // Own operations, the base's promoted ones, the record's own winning a
  // clash; in name order.
  std::vector<std::string> names;
  // Joining name and signature lets one comparison check the order, the chosen Text overload and
  // that the shadowed Lookup is listed once.
  for (const Method& m : rec->Methods()) names.push_back(m.name + " " + m.type->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Check func() error", "Lookup func(uint16) (string, bool)",
                                             "Size func() (int, error)", "Text func(int32) string"}));
  using LookupFn = std::pair<std::string, bool>(uint16_t);
  EXPECT_EQ(rec->MethodByName("Lookup")->type, TypeOf<LookupFn>());
  EXPECT_EQ(rec->MethodByName("Missing"), nullptr);
  EXPECT_TRUE(TypeOf<inner>()->Methods().empty());

  // Views are read through the list operations; a view cannot grow.
  desctest::Rec r;
  const uint8_t bytes[] = {7, 8, 9};
  // The span only borrows `bytes`, so the array must outlive every read through the view.
  r.View = bytes;
  r.Addr = {1, 2, 3, 4};
  const TypeInfo* view = fields[3].type;
  EXPECT_EQ(view->len(&r.View), 3u);
  EXPECT_EQ(*static_cast<uint8_t*>(view->index(&r.View, 2)), 9);
  // A null pointer marks the missing operation, so generic code has to test `append` before
  // calling it.
  EXPECT_EQ(view->append, nullptr);
  EXPECT_EQ(*static_cast<uint8_t*>(fields[1].type->index(&r.Addr, 3)), 4);
  *static_cast<uint8_t*>(TypeOf<std::vector<uint8_t>>()->append(&r.Body)) = 5;
  // Calling append adds one element and returns its address; the 5 was stored through that
  // pointer.
  EXPECT_EQ(r.Body, std::vector<uint8_t>{5});
  desctest::Header h;
  r.Parent = &h;
  EXPECT_EQ(fields[5].type->deref(&r.Parent), &h);
}

// Serves only as a type argument that carries a name; no object of it is created.
struct TagName {
  static constexpr std::string_view kTypeName = "entry.EntryTag";
};

// NamedAs gives an existing type a new name: kind and accessors follow uint16_t, and repeating the
// same pair of arguments must yield the same description object.
TEST(Describe, NamedAs) {
  const TypeInfo* t = NamedAs<TagName, uint16_t>();
  EXPECT_EQ(t, (NamedAs<TagName, uint16_t>()));
  EXPECT_EQ(t->name, "entry.EntryTag");
  EXPECT_EQ(t->kind, Kind::Uint16);
  EXPECT_TRUE(t->named);
  EXPECT_EQ(t->underlying, TypeOf<uint16_t>());
  // Naming must create a separate description; changing the shared one would make every plain
  // uint16_t appear named.
  EXPECT_FALSE(TypeOf<uint16_t>()->named);
  uint16_t v = 0;
  // The largest uint16_t value, so the whole range passes through the renamed type's setter.
  t->set_uint(&v, 65535);
  EXPECT_EQ(v, 65535);
}

}  // namespace
}  // namespace tarnisol::gcfg
