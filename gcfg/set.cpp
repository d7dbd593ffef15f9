#include "gcfg/set.hpp"

#include <algorithm>

#include "gcfg/gcfg.hpp"
#include "gcfg/types/types.hpp"
#include "platform/text/fmt.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::gcfg::set_detail {

const platform::Error errUnsupportedType = platform::NewError("unsupported type");
const platform::Error errBlankUnsupported = platform::NewError("blank value not supported for type");

namespace {

// Where a problem lies: `section "s"` and `, subsection "x"`, the names as
// they are.
struct Loc {
  std::string section;
  std::optional<std::string> subsection;
  std::string String() const {
    std::string s = "section \"" + section + "\"";
    if (subsection) s += ", subsection \"" + *subsection + "\"";
    return s;
  }
};

// Text with no place in the record (non-fatal).
class ExtraData final : public platform::ErrorValue {
 public:
  ExtraData(Loc loc, std::string name) : loc_(std::move(loc)), name_(std::move(name)) {}
  std::string Message() const override {
    if (!name_.empty()) return platform::Sprintf("can't store data into key %q at %s", name_, loc_.String());
    return "can't store data at " + loc_.String();
  }

 private:
  Loc loc_;
  std::string name_;
};

// A fatal problem of a section.
class LocErr final : public platform::ErrorValue {
 public:
  LocErr(std::string msg, Loc loc, platform::Error cause = {})
      : msg_(std::move(msg)), loc_(std::move(loc)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_ + " at " + loc_.String(); }
  std::span<const platform::Error> Causes() const override {
    if (!cause_) return {};
    return {&cause_, 1};
  }

 private:
  std::string msg_;
  Loc loc_;
  platform::Error cause_;
};

platform::Error extra(Loc loc, std::string name) {
  return platform::Error(std::make_shared<ExtraData>(std::move(loc), std::move(name)));
}
platform::Error locErr(const platform::Error& cause, Loc loc) {
  return platform::Error(std::make_shared<LocErr>(cause.Message(), std::move(loc), cause));
}
platform::Error locErr(std::string msg, Loc loc) {
  return platform::Error(std::make_shared<LocErr>(std::move(msg), std::move(loc)));
}

// ---- setters ----

using Setter = platform::Error (*)(Ref, bool, std::string_view, const Tag&);

// Integers: the notations of the tag's "int=" letters, else the type's
// default: decimal and hexadecimal for the basic integer types (the integer
// of unbounded size among them), all three for distinct named ones.
platform::Error intSetter(Ref t, bool blank, std::string_view val, const Tag& tag) {
  if (blank) return errBlankUnsupported;
  types::IntMode mode = types::IntModeFromLetters(tag.intMode);
  if (mode == 0) mode = t.type->named ? (types::Dec | types::Hex | types::Oct) : (types::Dec | types::Hex);
  return types::ParseInt(t, val, mode);
}

// Types handled by a setter of their own: the integer of unbounded size.
platform::Error typeSetter(Ref t, bool blank, std::string_view val, const Tag& tag) {
  if (t.type->kind == Kind::BigInt) return intSetter(t, blank, val, tag);
  return errUnsupportedType;
}

platform::Error textUnmarshalerSetter(Ref t, bool blank, std::string_view val, const Tag&) {
  if (t.type->unmarshal_text == nullptr) return errUnsupportedType;
  if (blank) return errBlankUnsupported;
  return t.type->unmarshal_text(t.ptr, val);
}

platform::Error kindSetter(Ref t, bool blank, std::string_view val, const Tag& tag) {
  const TypeInfo* ti = t.type;
  switch (ti->kind) {
    case Kind::String:
      if (ti->named) return errUnsupportedType;
      if (blank) return errBlankUnsupported;
      ti->set_string(t.ptr, val);
      return {};
    case Kind::Bool: {
      if (blank) {
        ti->set_bool(t.ptr, true);
        return {};
      }
      auto b = types::ParseBool(val);
      if (!b) return b.error();
      ti->set_bool(t.ptr, *b);
      return {};
    }
    default:
      break;
  }
  if (IsIntKind(ti->kind)) return intSetter(t, blank, val, tag);
  return errUnsupportedType;
}

platform::Error scanSetter(Ref t, bool blank, std::string_view val, const Tag&) {
  if (blank) return errBlankUnsupported;
  return types::ScanFully(t, val, 'v');
}

constexpr Setter kSetters[] = {typeSetter, textUnmarshalerSetter, kindSetter, scanSetter};
// Where the chain starts for types that neither of the first two takes.
constexpr std::size_t kFromKind = 2;

// ---- free variables ----

// The member named exactly `name`, searched level by level through embedded
// records; the index of the direct member that holds it.
struct Named {
  Ref ref;
  std::size_t top = 0;
};
std::optional<Named> fieldByName(Ref record, std::string_view name) {
  struct Item {
    Ref rec;
    std::size_t top;
  };
  std::vector<Item> level{{record, SIZE_MAX}};
  for (int depth = 0; !level.empty() && depth < 32; depth++) {
    std::vector<Item> next;
    std::vector<Named> found;
    for (const Item& it : level) {
      auto fields = it.rec.type->Fields();
      for (std::size_t i = 0; i < fields.size(); i++) {
        const Field& f = fields[i];
        std::size_t top = it.top == SIZE_MAX ? i : it.top;
        if (f.name == name) found.push_back({f.In(it.rec.ptr), top});
        if (f.embedded && f.type->kind == Kind::Struct) next.push_back({f.In(it.rec.ptr), top});
      }
    }
    if (found.size() == 1) return found[0];
    if (found.size() > 1) return std::nullopt;
    level = std::move(next);
  }
  return std::nullopt;
}

struct FreeVar {
  enum { No, Bad, Yes } state = No;
  std::string why;  // for Bad
  Ref target;       // for Yes
};

FreeVar idxFieldFold(Ref rec, const std::string& name) {
  // Most records have neither an idxer nor embedded records to hold one.
  bool maybe = false;
  using namespace std::string_view_literals;
  for (const Field& f : rec.type->Fields()) {
    maybe = maybe || f.embedded || f.name == "Idxer"sv || f.name == "CasedIdxer"sv;
  }
  if (!maybe) return {};
  auto idxer = fieldByName(rec, "CasedIdxer");
  if (!idxer) idxer = fieldByName(rec, "Idxer");
  if (!idxer) return {};
  const bool cased = idxer->ref.type == TypeOf<CasedIdxer>();
  if (!cased && idxer->ref.type != TypeOf<Idxer>()) return {};
  auto fields = rec.type->Fields();
  if (fields.size() != 2) return {FreeVar::Bad, "free-variable record must have exactly one member besides its idxer", {}};
  const Field& m = fields[idxer->top == 0 ? 1 : 0];
  const TypeInfo* mt = m.type;
  if (mt->kind != Kind::Map || mt->key != TypeOf<Idx>() || mt->elem->kind != Kind::Pointer ||
      mt->insert == nullptr || mt->elem->alloc == nullptr) {
    return {FreeVar::Bad, "free-variable member must be a map from gcfg.Idx to references", {}};
  }
  Idx key;
  if (cased) {
    auto* ix = static_cast<CasedIdxer*>(idxer->ref.ptr);
    key = ix->Idx(name);
    if (key.empty()) {
      ix->add(name);
      key = ix->Idx(name);
    }
  } else {
    auto* ix = static_cast<Idxer*>(idxer->ref.ptr);
    key = ix->Idx(name);
    if (key.empty()) {
      ix->add(name);
      key = ix->Idx(name);
    }
  }
  void* map = m.addr(rec.ptr);
  void* entry = mt->find(map, &key);
  if (entry == nullptr) entry = mt->insert(map, &key);
  void* value = mt->elem->deref(entry);
  if (value == nullptr) value = mt->elem->alloc(entry);
  return {FreeVar::Yes, {}, Ref{mt->elem->elem, value}};
}

// A new subsection entry starts as a deep copy of the record's member
// "default-<section>" when it has one.
platform::Error newValue(Collector& c, Ref config, const std::string& sect, Ref entry) {
  const auto& d = c.DefaultOf(config, sect);
  if (!d) return {};
  CRef src = d->ref;
  if (src.type->kind == Kind::Pointer && src.type->elem == entry.type) {
    void* p = src.type->deref(const_cast<void*>(src.ptr));
    if (p == nullptr) return {};  // an absent default: the entry stays zero
    src = CRef{entry.type, p};
  }
  if (src.type != entry.type) {
    return platform::Errorf("cannot seed %s entries of section %q from a default of type %s", entry.type->name, sect,
                            src.type->name);
  }
  return DeepCopy(entry, src);
}

}  // namespace

platform::Error Collector::Done() const {
  if (warnings_.empty()) return {};
  return platform::Error(std::make_shared<Warnings>(warnings_));
}

const std::optional<Found>& Collector::SectionOf(Ref record, const std::string& sect) {
  return remember(section_, record, sect, false);
}

const std::optional<Found>& Collector::DefaultOf(Ref record, const std::string& sect) {
  return remember(default_, record, sect, true);
}

const std::optional<Found>& Collector::remember(Memo& m, Ref record, const std::string& sect, bool dflt) {
  if (!m.valid || m.record.ptr != record.ptr || m.record.type != record.type || m.sect != sect) {
    m.found = dflt ? fieldFold(record, "default-" + sect) : fieldFold(record, sect);
    m.record = record;
    m.sect = sect;
    m.valid = true;
  }
  return m.found;
}

namespace {

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Equal under simple case folding; texts of ASCII alone fold bytewise.
bool foldEqual(std::string_view a, bool aASCII, std::string_view b, bool bASCII) {
  if (aASCII && bASCII) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }
  return platform::strings::EqualFold(a, b);
}

// An ASCII name as compared with member names: '-' read as '_'.
std::string memberName(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
}

// The name a member's tag gives for matching (the first element), or "".
std::string_view tagIdent(std::string_view tag) { return tag.substr(0, tag.find(',')); }

}  // namespace

std::optional<Found> fieldFold(Ref record, std::string_view name) {
  // The name compared with member names: '-' read as '_', and an X before a
  // first letter that is neither upper nor lower case. ASCII names are
  // compared as they are, reading '-' as '_' on the way.
  const bool nASCII = isASCII(name);
  std::string folded;
  if (!nASCII) {
    auto r0 = platform::utf8::DecodeRune(name);
    if (r0.size > 0 && platform::unicode::IsLetter(r0.rune) && !platform::unicode::IsLower(r0.rune) &&
        !platform::unicode::IsUpper(r0.rune)) {
      folded = "X";
    }
    folded += name;
    std::replace(folded.begin(), folded.end(), '-', '_');
  }
  auto memberMatch = [&](std::string_view member, bool memberASCII) {
    if (!nASCII) return foldEqual(member, memberASCII, folded, false);
    if (!memberASCII) return platform::strings::EqualFold(member, memberName(name));
    if (member.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); i++) {
      char x = member[i], y = name[i] == '-' ? '_' : name[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  };

  // Level by level through embedded records; most records have none, so
  // the first level is looked at without building a list.
  auto scan = [&](Ref rec, std::optional<Found>& found, bool& twice, std::vector<Ref>* next) {
    for (const Field& f : rec.type->Fields()) {
      if (f.exported) {
        const std::string_view ident = tagIdent(f.tag);
        const bool match = ident.empty() ? memberMatch(f.name, f.asciiName)
                                         : foldEqual(ident, isASCII(ident), name, nASCII);
        if (match) {
          twice = twice || found.has_value();
          found = Found{f.In(rec.ptr), &f};
        }
      }
      if (f.embedded && f.type->kind == Kind::Struct && next != nullptr) next->push_back(f.In(rec.ptr));
    }
  };
  std::optional<Found> found;
  bool twice = false;
  bool embedded = false;
  for (const Field& f : record.type->Fields()) embedded = embedded || (f.embedded && f.type->kind == Kind::Struct);
  std::vector<Ref> level, next;
  scan(record, found, twice, embedded ? &level : nullptr);
  for (int depth = 1; !twice && !found && !level.empty() && depth < 32; depth++) {
    next.clear();
    for (const Ref& rec : level) scan(rec, found, twice, &next);
    std::swap(level, next);
  }
  if (twice) return std::nullopt;  // two matches on one level cancel
  return found;
}

platform::Error setValue(Ref target, bool blank, std::string_view value, const Tag& tag) {
  const TypeInfo* t = target.type;
  if (t->kind == Kind::Pointer) {
    // A plain reference: set what it refers to, or a new value stored only
    // when setting it succeeds.
    if (void* p = t->deref(target.ptr)) return setValue(Ref{t->elem, p}, blank, value, tag);
    if (t->alloc == nullptr) return errUnsupportedType;
    void* p = t->alloc(target.ptr);
    auto err = setValue(Ref{t->elem, p}, blank, value, tag);
    if (err) t->release(target.ptr);
    return err;
  }
  // The first two setters take only the unbounded integer and types read
  // by a text function of their own; for any other type the chain starts
  // at the kind.
  const bool own = t->kind == Kind::BigInt || t->unmarshal_text != nullptr;
  for (std::size_t i = own ? 0 : kFromKind; i < std::size(kSetters); i++) {
    auto err = kSetters[i](target, blank, value, tag);
    if (!(err == errUnsupportedType)) return err;
  }
  return errUnsupportedType;
}

Result set(Collector& c, Ref config, const std::string& sect, const std::optional<std::string>& sub,
           const std::string& name, bool blank, const std::string& value, bool subsectPass) {
  if (!config || config.type->kind != Kind::Struct) {
    return {{}, platform::NewError("config must be a pointer to a struct")};
  }
  const auto& sf = c.SectionOf(config, sect);
  if (!sf) {
    if (!subsectPass) c.Warn(extra(Loc{sect, std::nullopt}, name));
    return {};
  }
  Ref vSect = sf->ref;
  const Tag* tSect = &sf->field->parsed;
  const bool isSubsect = vSect.type->kind == Kind::Map && tSect->sectionMode != "raw";
  if (subsectPass != isSubsect) return {tSect, {}, isSubsect};

  // Where a problem lies, made only for one.
  bool inSub = false;
  auto loc = [&] { return Loc{sect, inSub ? sub : std::nullopt}; };
  if (isSubsect) {
    const TypeInfo* mt = vSect.type;
    if (mt->key != TypeOf<std::string>() || mt->elem->kind != Kind::Pointer ||
        mt->elem->elem->kind != Kind::Struct || mt->insert == nullptr || mt->elem->alloc == nullptr) {
      return {tSect, platform::Errorf("map field for section must have string keys and  pointer-to-struct values: section %q", sect)};
    }
    static const std::string kNoSub;
    const std::string& key = sub ? *sub : kNoSub;
    void* entry = c.LastEntry(vSect.ptr, key);
    if (entry == nullptr) entry = mt->find(vSect.ptr, &key);
    void* rec = entry != nullptr ? mt->elem->deref(entry) : nullptr;
    if (rec == nullptr) {
      // A new entry (or one the caller left without a record).
      entry = mt->insert(vSect.ptr, &key);
      rec = mt->elem->alloc(entry);
      if (auto err = newValue(c, config, sect, Ref{mt->elem->elem, rec})) return {tSect, err};
    }
    c.RememberEntry(vSect.ptr, key, entry);
    vSect = Ref{mt->elem->elem, rec};
    inSub = true;
  } else {
    const Kind k = vSect.type->kind;
    if (k != Kind::Struct && k != Kind::Map) {
      return {tSect, platform::Errorf("field for section must be a map or a struct: section %q", sect)};
    }
    if (sub) {
      c.Warn(extra(Loc{sect, std::nullopt}, name));
      return {tSect, {}};
    }
    if (k == Kind::Map) {
      const TypeInfo* mt = vSect.type;
      if (mt->key != TypeOf<std::string>() || mt->elem != TypeOf<std::string>()) {
        return {tSect, platform::Errorf("map for raw section must have string keys and string values: section %q", sect)};
      }
    }
  }
  if (name.empty()) return {tSect, {}};

  if (vSect.type->kind == Kind::Map) {  // raw section
    const TypeInfo* mt = vSect.type;
    if (mt->find(vSect.ptr, &name) != nullptr) return {tSect, locErr("duplicate key in raw section", loc())};
    *static_cast<std::string*>(mt->insert(vSect.ptr, &name)) = blank ? std::string() : value;
    return {tSect, {}};
  }

  static const Tag kNoTag;
  Ref target;
  const Tag* tVar = &kNoTag;
  FreeVar fv = idxFieldFold(vSect, name);
  if (fv.state == FreeVar::Bad) {
    c.Warn(extra(loc(), fv.why));
    return {tSect, {}};
  }
  if (fv.state == FreeVar::Yes) {
    target = fv.target;
  } else {
    auto f = fieldFold(vSect, name);
    if (!f) {
      c.Warn(extra(loc(), name));
      return {tSect, {}};
    }
    target = f->ref;
    tVar = &f->field->parsed;
  }

  // Lists, or a reference to one: each assignment adds an element, a blank
  // one empties the list.
  Ref list;
  const TypeInfo* tt = target.type;
  if (tt->kind == Kind::Slice && !tt->named) {
    list = target;
  } else if (tt->kind == Kind::Pointer && tt->elem->kind == Kind::Slice && !tt->elem->named && tt->alloc != nullptr) {
    void* p = tt->deref(target.ptr);
    if (p == nullptr) p = tt->alloc(target.ptr);
    list = Ref{tt->elem, p};
  }
  if (list) {
    const TypeInfo* lt = list.type;
    if (blank) {
      lt->clear(list.ptr);
      return {tSect, {}};
    }
    if (lt->append == nullptr) return {tSect, locErr(errUnsupportedType, loc())};
    void* e = lt->append(list.ptr);
    if (auto err = setValue(Ref{lt->elem, e}, blank, value, *tVar)) {
      lt->pop_back(list.ptr);
      return {tSect, locErr(err, loc())};
    }
    return {tSect, {}};
  }
  if (auto err = setValue(target, blank, value, *tVar)) return {tSect, locErr(err, loc())};
  return {tSect, {}};
}

}  // namespace tarnisol::gcfg::set_detail
