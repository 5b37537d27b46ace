/*
 * Checks the field-table codec from the outside: small records are encoded and their dumped text
 * compared, or JSON text is parsed, decoded and the members inspected. The comparison is of whole
 * strings, so key order and left-out keys count as much as values. Failing input is judged by the
 * text or path of the DecodeError it raises. The tests share record types but no state, so a
 * changed field table alters the expected strings of each test that encodes it.
 */
#include "base/json_codec.h"

#include <gtest/gtest.h>

namespace sentrel::json {
namespace {

using namespace std::chrono_literals;

// With `name` always written and `labels` omitted when empty, a default Meta encodes as
// {"name":""}, which is why that text recurs in the expected strings.
struct Meta {
  std::string name;
  std::map<std::string, std::string> labels;
  bool operator==(const Meta&) const = default;
  static constexpr auto kFields = Fields{
      Field{"name", &Meta::name},
      Field{"labels", &Meta::labels, kOmitEmpty},
  };
};

struct Base {
  std::string kind;
  bool operator==(const Base&) const = default;
  static constexpr auto kFields = Fields{Field{"kind", &Base::kind, kOmitEmpty}};
};

// The table order, not the member order, decides the order of the encoded text. The key "base" of
// the inlined field never reaches the JSON: the codec ignores it and puts `kind` straight into the
// parent object.
struct Spec {
  Base base;
  int32_t instances = 0;
  std::optional<int64_t> port;
  // Declared without a presence rule, hence always written: absent gives null and a present list
  // without entries gives [].
  std::optional<std::vector<std::string>> hosts;
  std::vector<Meta> members;
  Meta meta;
  bool enabled = false;
  double ratio = 0;
  // The default is not zero, so a test can tell a member left untouched by a missing key from one
  // that was reset.
  Duration interval = 30s;
  Json raw;
  bool operator==(const Spec&) const = default;
  static constexpr auto kFields = Fields{
      Field{"base", &Spec::base, kInline},          Field{"instances", &Spec::instances},
      Field{"port", &Spec::port, kOmitEmpty},       Field{"hosts", &Spec::hosts},
      Field{"members", &Spec::members, kOmitEmpty}, Field{"meta", &Spec::meta, kOmitEmpty},
      Field{"enabled", &Spec::enabled, kOmitEmpty}, Field{"ratio", &Spec::ratio, kOmitEmpty},
      Field{"interval", &Spec::interval},           Field{"raw", &Spec::raw, kOmitEmpty},
  };
};

// `rest` starts as null and becomes an object only when the first unknown key is stored in it. Its
// own key "" is neither written nor counted as known.
struct Open {
  std::string name;
  Json rest;
  static constexpr auto kFields =
      Fields{Field{"name", &Open::name}, Field{"", &Open::rest, kExtra}};
};

TEST(JsonCodecTest, EncodesKeysInDeclarationOrderWithPresenceRules) {
  Spec empty;
  // Always-written keys appear even when empty; a record is never "empty".
  EXPECT_EQ(Encode(empty).dump(),
            R"({"instances":0,"hosts":null,"meta":{"name":""},"interval":"30s"})");

  Spec full;
  full.base.kind = "Cluster";
  full.instances = 3;
  // For an optional scalar, omit-empty looks at presence alone, so this 0 is written where a plain
  // integer under the same rule would be dropped.
  full.port = 0;  // present, though zero
  full.hosts = std::vector<std::string>{};
  full.members = {Meta{"a", {{"x", "1"}}}};
  full.enabled = true;
  full.ratio = 0.25;
  // The keys stand out of alphabetical order on purpose: the JSON type keeps insertion order, and
  // a sorting one would put "a" before "z".
  full.raw = Json::parse(R"({"z":1,"a":[true]})");
  EXPECT_EQ(Encode(full).dump(),
            R"({"kind":"Cluster","instances":3,"port":0,"hosts":[],)"
            R"("members":[{"name":"a","labels":{"x":"1"}}],"meta":{"name":""},)"
            R"("enabled":true,"ratio":0.25,"interval":"30s","raw":{"z":1,"a":[true]}})");
  // The round trip holds because what the encoder left out, here the empty labels of `meta`,
  // equals the default in a freshly built Spec.
  EXPECT_EQ(Decode<Spec>(Encode(full)), full);
}

TEST(JsonCodecTest, NullAgainstEmptyList) {
  // Null resets the optional before the list codec is reached, while [] first creates the list and
  // then fills it with nothing.
  auto absent = Decode<Spec>(Json::parse(R"({"hosts":null})"));
  EXPECT_FALSE(absent.hosts.has_value());
  auto empty = Decode<Spec>(Json::parse(R"({"hosts":[]})"));
  ASSERT_TRUE(empty.hosts.has_value());
  EXPECT_TRUE(empty.hosts->empty());
  EXPECT_EQ(Encode(absent)["hosts"].dump(), "null");
  EXPECT_EQ(Encode(empty)["hosts"].dump(), "[]");
}

TEST(JsonCodecTest, MissingKeysKeepDefaultsAndUnknownKeysAreDropped) {
  // "bogus" is unknown to Spec and "x" to Meta. Each record deals with its own level, and without
  // an extra member or `reject_unknown` it returns before looking for unknown keys.
  auto s =
      Decode<Spec>(Json::parse(R"({"instances":2,"bogus":{"deep":1},"meta":{"name":"m","x":1}})"));
  EXPECT_EQ(s.instances, 2);
  EXPECT_EQ(s.interval, 30s);
  EXPECT_EQ(s.meta.name, "m");
  EXPECT_EQ(Encode(s).dump().find("bogus"), std::string::npos);

  DecodeOptions strict;
  strict.reject_unknown = true;
  try {
    // The options travel down with the value, so the nested record does the rejecting, and its
    // parent path supplies the "meta." prefix.
    Decode<Spec>(Json::parse(R"({"meta":{"name":"m","x":1}})"), strict);
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.path(), "meta.x");
    EXPECT_STREQ(e.what(), "json: meta.x: unknown key");
  }
  // Keys of an inline record are known keys of the parent.
  EXPECT_NO_THROW(Decode<Spec>(Json::parse(R"({"kind":"X"})"), strict));
}

TEST(JsonCodecTest, FoldedKeysMatchIgnoringCaseWhenAsked) {
  auto doc = Json::parse(R"({"INSTANCES":2,"Meta":{"NAME":"m"},"kind":"X","KIND":"Y"})");
  // Without the option, keys must match exactly.
  EXPECT_EQ(Decode<Spec>(doc).instances, 0);

  DecodeOptions fold;
  fold.fold_keys = true;
  // Folding applies at every level, so "Meta" and the "NAME" inside it both match.
  auto s = Decode<Spec>(doc, fold);
  EXPECT_EQ(s.instances, 2);
  EXPECT_EQ(s.meta.name, "m");
  EXPECT_EQ(s.base.kind, "X");  // the exact key wins over a folded one

  // "KIND" was not decoded, since "kind" took precedence, yet it still counts as known when
  // folding. "instancez" differs by a letter rather than by case and is refused.
  fold.reject_unknown = true;
  EXPECT_NO_THROW(Decode<Spec>(doc, fold));
  EXPECT_THROW(Decode<Spec>(Json::parse(R"({"instancez":1})"), fold), DecodeError);
}

TEST(JsonCodecTest, ExtraMemberKeepsUnknownKeys) {
  // "b" precedes "a" here and must do so again after encoding, as unknown keys are kept and
  // written back in the order they arrived.
  auto o = Decode<Open>(Json::parse(R"({"name":"n","b":2,"a":{"c":[1]}})"));
  EXPECT_EQ(o.name, "n");
  EXPECT_EQ(Encode(o).dump(), R"({"name":"n","b":2,"a":{"c":[1]}})");
}

TEST(JsonCodecTest, StrictTypesNameTheKeyPath) {
  // 4294967296 is 2^32, a valid JSON integer but above the int32_t limit of 2147483647, so the
  // range check fails and not the type check. The last row fails at the root, where the path is
  // empty, so its message names no key.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"instances":"3"})", "json: instances: expected integer, got string"},
      {R"({"instances":3.5})", "json: instances: expected integer, got number"},
      {R"({"instances":4294967296})", "json: instances: integer out of range"},
      {R"({"enabled":"true"})", "json: enabled: expected boolean, got string"},
      {R"({"members":[{"name":"a"},{"name":7}]})",
       "json: members[1].name: expected string, got integer"},
      {R"({"members":{"name":"a"}})", "json: members: expected list, got object"},
      {R"({"meta":[]})", "json: meta: expected object, got list"},
      {R"({"interval":"5"})", "json: interval: time: missing unit in duration \"5\""},
      {R"({"interval":5})", "json: interval: expected duration text, got integer"},
      {R"([])", "json: expected object, got list"},
  };
  for (const auto& c : cases) {
    try {
      Decode<Spec>(Json::parse(c.json));
      // This failure is not fatal, so the remaining rows still run; the row's JSON text identifies
      // it.
      ADD_FAILURE() << c.json;
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.json;
    }
  }
}

TEST(JsonCodecTest, WeakTypesConvertTextsAndSplitLists) {
  DecodeOptions weak;
  weak.weak_types = true;
  // The "hosts" text passes through the optional to the list codec, which splits it at commas and
  // decodes the pieces as an array. The blank before "b" does not survive.
  auto s = Decode<Spec>(
      Json::parse(
          R"({"instances":"3","enabled":"true","hosts":"a, b,c","ratio":"0.5","port":"8"})"),
      weak);
  EXPECT_EQ(s.instances, 3);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(*s.hosts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.ratio, 0.5);
  EXPECT_EQ(s.port, 8);
  auto t = Decode<Meta>(Json::parse(R"({"name":12})"), weak);
  EXPECT_EQ(t.name, "12");
  EXPECT_THROW(Decode<Spec>(Json::parse(R"({"instances":"three"})"), weak), DecodeError);
}

// Presence comes before documentation in a Field, so `kAlways` has to be spelled out to reach the
// text.
struct Doc {
  int port = 0;
  std::vector<Meta> items;
  static constexpr auto kFields = Fields{
      Field{"port", &Doc::port, kAlways, "Port to listen on."},
      Field{"items", &Doc::items, kAlways, "Items."},
  };
};

TEST(JsonCodecTest, ShapeListsKeysWithDocumentation) {
  auto shape = ShapeOf<Doc>();
  ASSERT_EQ(shape->fields.size(), 2u);
  EXPECT_EQ(shape->fields[0].first, "port");
  EXPECT_EQ(shape->fields[0].second->doc, "Port to listen on.");
  EXPECT_EQ(shape->fields[1].second->kind, Shape::kList);
  // The list's own shape carries the field's documentation, and the shape of its entries hangs
  // below it as `element`.
  EXPECT_EQ(shape->fields[1].second->element->kind, Shape::kObject);
}

// Omit-zero: a status record left out while all its members are zero, and a
// list whose absence, not its emptiness, is the zero value.
struct ZeroStatus {
  std::optional<std::vector<Meta>> conditions;
  static constexpr auto kFields = Fields{Field{"conditions", &ZeroStatus::conditions, kOmitZero}};
};

// The rows below initialise this aggregate by position, so reordering its members changes what
// they mean.
struct ZeroObject {
  Base base;
  Meta meta;
  ZeroStatus status;
  std::vector<std::string> names;
  static constexpr auto kFields = Fields{
      Field{"", &ZeroObject::base, kInline},
      Field{"meta", &ZeroObject::meta, kOmitZero},
      Field{"status", &ZeroObject::status, kOmitZero},
      Field{"names", &ZeroObject::names, kOmitZero},
  };
};

TEST(JsonCodecTest, OmitZeroLeavesOutZeroRecordsAndAbsentLists) {
  // In the third row only `labels` is set, which makes the whole Meta non-zero. Meta is then
  // encoded by its own rules, and so the empty name appears too.
  struct Case {
    const char* name;
    ZeroObject value;
    const char* encoded;
  } cases[] = {
      {"all zero", {}, "{}"},
      {"inline keys at the object's level", {{"K"}, {}, {}, {}}, R"({"kind":"K"})"},
      {"one non-zero member writes the record",
       {{}, {"", {{"a", "b"}}}, {}, {}},
       R"({"meta":{"name":"","labels":{"a":"b"}}})"},
      {"present empty condition list",
       {{}, {}, {std::vector<Meta>{}}, {}},
       R"({"status":{"conditions":[]}})"},
      {"plain list", {{}, {}, {}, {"x"}}, R"({"names":["x"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.value).dump(), c.encoded);
  }
  // A status holding an empty list is not zero, though the list itself is
  // written only by the status' own presence rule.
  EXPECT_FALSE(IsZero(ZeroStatus{std::vector<Meta>{}}));
  EXPECT_TRUE(IsZero(ZeroStatus{}));
}

// Omit-empty on the list is what sets this apart from ZeroStatus: a present empty list makes the
// record non-zero, yet the record encodes as {}.
struct ConditionStatus {
  std::optional<std::vector<Meta>> conditions;
  static constexpr auto kFields =
      Fields{Field{"conditions", &ConditionStatus::conditions, kOmitEmpty}};
};

struct StatusHolder {
  ConditionStatus status;
  std::optional<std::vector<int>> absent;
  std::optional<std::vector<int>> empty;
  static constexpr auto kFields = Fields{
      Field{"status", &StatusHolder::status, kOmitZero},
      Field{"absent", &StatusHolder::absent, kOmitZero},
      Field{"empty", &StatusHolder::empty, kOmitZero},
  };
};

TEST(JsonCodecTest, OmitZeroCountsAPresentEmptyListAsSet) {
  StatusHolder h;
  EXPECT_EQ(Encode(h).dump(), "{}");
  h.status.conditions.emplace();
  h.empty.emplace();
  // The status is written because its list is present; the list itself is
  // left out by its own omit-empty rule.
  EXPECT_EQ(Encode(h).dump(), R"({"status":{},"empty":[]})");
  // `status` comes back with its list absent, because {} holds no "conditions" key to create it.
  // Only lists written in their own right keep the difference between absent and empty.
  auto back = Decode<StatusHolder>(Json::parse(R"({"status":{},"empty":[]})"));
  EXPECT_FALSE(back.absent.has_value());
  ASSERT_TRUE(back.empty.has_value());
  EXPECT_TRUE(back.empty->empty());
}

// A record inlined twice over, whose keys clash with its holders' own.
struct InnerSpec {
  std::string name;
  bool deleted = false;
  // A string here but an integer in OuterSpec, so decoding a number into the wrong one of the two
  // would raise a type error.
  std::string owner;
  bool operator==(const InnerSpec&) const = default;
  static constexpr auto kFields = Fields{
      Field{"name", &InnerSpec::name},
      Field{"deleted", &InnerSpec::deleted},
      Field{"owner", &InnerSpec::owner, kOmitEmpty},
  };
};

// Its own key clashes with none of InnerSpec's, so encoded alone it shows them all. Inside
// OuterSpec it passes the outer record's claims on to InnerSpec.
struct MiddleSpec {
  InnerSpec inner;
  std::string schedule;
  bool operator==(const MiddleSpec&) const = default;
  static constexpr auto kFields = Fields{
      Field{"", &MiddleSpec::inner, kInline},
      Field{"schedule", &MiddleSpec::schedule},
  };
};

struct OuterSpec {
  MiddleSpec middle;
  bool deleted = false;
  int32_t owner = 0;
  Json rest;
  bool operator==(const OuterSpec&) const = default;
  static constexpr auto kFields = Fields{
      Field{"", &OuterSpec::middle, kInline},
      Field{"deleted", &OuterSpec::deleted},
      Field{"owner", &OuterSpec::owner, kOmitEmpty},
      Field{"", &OuterSpec::rest, kExtra},
  };
};

TEST(JsonCodecTest, AnOuterKeyShadowsTheSameKeyOfAnInlinedRecord) {
  // Without a clash the inlined keys stand where they are declared.
  MiddleSpec m;
  m.inner.deleted = true;
  EXPECT_EQ(Encode(m).dump(), R"({"name":"","deleted":true,"schedule":""})");
  // Two levels down, the outermost holder's keys are written once, at their
  // own positions, whatever the inlined members hold.
  OuterSpec o;
  o.middle.inner.name = "n";
  o.middle.inner.deleted = true;
  // The outer `owner` is 0 and omitted, and this value must not take its place: hiding depends on
  // the declared key, not on whether the outer member was written.
  o.middle.inner.owner = "someone";
  o.middle.schedule = "@daily";
  EXPECT_EQ(Encode(o).dump(), R"({"name":"n","schedule":"@daily","deleted":false})");
  o.deleted = true;
  o.owner = 7;
  EXPECT_EQ(Encode(o).dump(), R"({"name":"n","schedule":"@daily","deleted":true,"owner":7})");

  // Decoding fills the outer members only; the inner ones keep their values,
  // and a type that only the inner member would take is not checked against it.
  auto back = Decode<OuterSpec>(
      Json::parse(R"({"name":"n","deleted":true,"owner":3,"schedule":"s","x":1})"));
  EXPECT_TRUE(back.deleted);
  EXPECT_EQ(back.owner, 3);
  EXPECT_FALSE(back.middle.inner.deleted);
  EXPECT_EQ(back.middle.inner.owner, "");
  EXPECT_EQ(back.middle.inner.name, "n");
  // The inlined records leave unknown keys alone. Only OuterSpec collects them, against a key set
  // merged from all three tables, so "name" and "schedule" stay out of `rest`.
  EXPECT_EQ(back.rest, Json::parse(R"({"x":1})"));
  // The clashing keys are known keys, not extra ones.
  EXPECT_FALSE(back.rest.contains("deleted"));
}

}  // namespace
}  // namespace sentrel::json
