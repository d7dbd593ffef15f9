#include "gcfg/describe.hpp"

#include <gtest/gtest.h>

#include "gcfg/gcfg.hpp"

namespace desctest {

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
  int private_count = 0;
  static constexpr std::string_view kTypeName = "main.Outer";
};
BOOST_DESCRIBE_STRUCT(Outer, (inner), (Name, List, Subs, Maybe, Owned, private_count))
TARNISOL_GCFG_TAGS(Outer, (Name, "the-name,int=d,section=raw,ident=regex,int=h"), (inner, ",ident=default"))

enum class Color : uint8_t { Red = 1 };

// A distinct named map type with an operation of its own.
struct Subsections : std::map<std::string, std::shared_ptr<inner>> {
  using map_type = std::map<std::string, std::shared_ptr<inner>>;
  std::size_t Count() const { return size(); }
  static constexpr std::string_view kTypeName = "main.Subsections";
};

}  // namespace desctest

namespace tarnisol::gcfg {
namespace {

using desctest::inner;
using desctest::Outer;

TEST(Describe, NamesAndKinds) {
  struct Case {
    const TypeInfo* t;
    Kind kind;
    std::string name;
    bool named;
  } cases[] = {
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
      {TypeOf<platform::Error>(), Kind::Opaque, "*errors.errorString", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t->kind, c.kind) << c.name;
    EXPECT_EQ(c.t->name, c.name);
    EXPECT_EQ(c.t->named, c.named) << c.name;
  }
  EXPECT_EQ(TypeOf<const int>(), TypeOf<int>());
  EXPECT_EQ(TypeOf<Outer>()->ShortName(), "Outer");
  EXPECT_EQ(TypeNameOf<std::vector<Outer>>(), "[]main.Outer");
}

TEST(Describe, FieldsAndTags) {
  auto fields = TypeOf<Outer>()->Fields();
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[0].name, "inner");
  EXPECT_TRUE(fields[0].embedded);
  EXPECT_FALSE(fields[0].exported);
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
  Ref n = TypeOf<inner>()->Fields()[0].In(fields[0].In(&o).ptr);
  n.type->set_int(n.ptr, 42);
  EXPECT_EQ(o.N, 42);
}

TEST(Describe, ScalarAccess) {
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
  dst.List.push_back(std::make_shared<inner>());
  ASSERT_FALSE(DeepCopy(RefOf(dst), CRefOf(src)));
  EXPECT_EQ(dst.N, 1);  // embedded records are copied
  EXPECT_EQ(dst.Name, "n");
  ASSERT_EQ(dst.List.size(), 2u);
  EXPECT_EQ(dst.List[0]->N, 2);
  EXPECT_NE(dst.List[0].get(), src.List[0].get());
  EXPECT_FALSE(dst.List[1]);
  ASSERT_TRUE(dst.Subs["a"]);
  EXPECT_NE(dst.Subs["a"].get(), src.Subs["a"].get());
  EXPECT_EQ(dst.Maybe, 4);
  ASSERT_TRUE(dst.Owned);
  EXPECT_EQ(dst.Owned->N, 5);
  EXPECT_EQ(dst.private_count, 0);  // unexported members are left alone

  int x = 0;
  EXPECT_EQ(DeepCopy(RefOf(x), CRefOf(src)).Message(), "cannot copy main.Outer into int32");
}

}  // namespace
}  // namespace tarnisol::gcfg
