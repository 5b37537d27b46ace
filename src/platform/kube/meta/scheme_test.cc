/*
 * Registers three small record types in a fresh scheme for each test and drives it through its
 * public functions. Widget and WidgetList use the field-table codec, while Gadget has codec
 * functions that leave visible marks, so the output shows which path was taken. Objects go in as
 * JSON text, are inspected as typed records and are encoded again for comparison with exact
 * strings. The remaining tests cover failures, where the error type, message and attached data are
 * checked, and the independence of copies.
 */
#include "platform/kube/meta/scheme.h"

#include <gtest/gtest.h>

#include "platform/kube/meta/object_meta.h"

namespace sentrel::platform::kube::meta {
namespace {

// The size is written even when zero, but an empty color is left out; the exact strings in the
// tests below depend on both.
struct WidgetSpec {
  int32_t size = 0;
  std::string color;
  bool operator==(const WidgetSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"size", &WidgetSpec::size},
      json::Field{"color", &WidgetSpec::color, json::kOmitEmpty},
  };
};

struct Widget {
  // Declared inline, so kind and apiVersion sit beside metadata and spec instead of in a nested
  // object.
  TypeMeta type_meta;
  ObjectMeta metadata;
  WidgetSpec spec;
  bool operator==(const Widget&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Widget::type_meta, json::kInline},
      json::Field{"metadata", &Widget::metadata},
      json::Field{"spec", &Widget::spec},
  };
};

struct WidgetList {
  TypeMeta type_meta;
  ListMeta metadata;
  std::vector<Widget> items;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &WidgetList::type_meta, json::kInline},
      json::Field{"metadata", &WidgetList::metadata},
      json::Field{"items", &WidgetList::items},
  };
};

// A kind with codec functions of its own, as kinds with large tables have.
struct Gadget {
  std::string name;
  static constexpr auto kFields = json::Fields{json::Field{"name", &Gadget::name}};
};
json::Json Encode(const Gadget& g) {
  // The json:: qualifier is essential: for a Gadget, an unqualified Encode would pick this
  // function again and recurse without end.
  json::Json j = json::Encode(g);
  // A mark that the field-table codec would not add, which tells the tests that this function ran.
  j["encodedBy"] = "gadget";
  return j;
}
void DecodeInto(const json::Json& j, Gadget& out, const json::DecodeOptions& opts) {
  json::DecodeInto(j, out, opts);
  // The matching mark for decoding; it changes the value, so it also shows up when the object is
  // encoded again.
  out.name += " (decoded)";
}

const GroupVersionKind kWidget{"example.com", "v1", "Widget"};
const GroupVersionKind kWidgetList{"example.com", "v1", "WidgetList"};
// The group is empty, so the apiVersion is just "v1" with no slash.
const GroupVersionKind kGadget{"", "v1", "Gadget"};

class SchemeTest : public ::testing::Test {
 protected:
  // Runs before each test on a newly built fixture, so kinds that one test adds are not seen by
  // another.
  void SetUp() override {
    AddWithList<Widget, WidgetList>(scheme_, {"example.com", "v1"}, "Widget");
    scheme_.Add<Gadget>(kGadget);
  }
  Scheme scheme_;
};

// Keys are dropped at every level: selfLink in the metadata, shape in the spec and status at the
// top. None of them returns in the encoded text.
TEST_F(SchemeTest, DecodesRegisteredKindsAndDropsUndeclaredFields) {
  TypedObject o = scheme_.Decode(R"({
    "apiVersion": "example.com/v1", "kind": "Widget",
    "metadata": {"name": "w", "namespace": "ns", "selfLink": "/gone", "uid": "u-1"},
    "spec": {"size": 3, "shape": "round"},
    "status": {"ready": true}})");
  EXPECT_EQ(o.gvk(), kWidget);
  const Widget* w = o.As<Widget>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->metadata.name, "w");
  EXPECT_EQ(w->spec.size, 3);
  // Asking for the wrong type gives null rather than an exception.
  EXPECT_EQ(o.As<Gadget>(), nullptr);
  // The input has apiVersion first, but the output leads with kind, since encoding sets the order.
  // The timestamp was not in the input and still appears, as null.
  EXPECT_EQ(scheme_.ToJson(o).dump(),
            R"({"kind":"Widget","apiVersion":"example.com/v1","metadata":{"name":"w",)"
            R"("namespace":"ns","uid":"u-1","creationTimestamp":null},"spec":{"size":3}})");
}

TEST_F(SchemeTest, EncodingSetsTheTypeOfRecordsBuiltInCode) {
  Widget w;
  w.metadata.name = "built";
  w.spec.color = "red";
  // The type fields of w were left empty, so kind and apiVersion here can only come from the
  // registration.
  EXPECT_EQ(scheme_.ToJson(w).dump(),
            R"({"kind":"Widget","apiVersion":"example.com/v1","metadata":{"name":"built",)"
            R"("creationTimestamp":null},"spec":{"size":0,"color":"red"}})");
  EXPECT_EQ(scheme_.KindFor<Widget>(), kWidget);
  EXPECT_EQ(scheme_.KindFor<WidgetList>(), kWidgetList);
  EXPECT_EQ(scheme_.ObjectKinds<Widget>(), std::vector<GroupVersionKind>{kWidget});
  // For an unknown type the list is empty, while KindFor, which has to return one kind, throws.
  EXPECT_TRUE(scheme_.ObjectKinds<int>().empty());
  EXPECT_THROW(scheme_.KindFor<int>(), NotRegisteredError);
}

// The scheme calls the codec through EncodeObject and DecodeObjectInto, which prefer functions
// declared beside the type. Both marks in the final text prove that each direction took that path.
TEST_F(SchemeTest, UsesTheKindsOwnCodecFunctions) {
  TypedObject o = scheme_.Decode(R"({"apiVersion":"v1","kind":"Gadget","name":"g"})");
  EXPECT_EQ(o.As<Gadget>()->name, "g (decoded)");
  EXPECT_EQ(scheme_.ToJson(o).dump(),
            R"j({"kind":"Gadget","apiVersion":"v1","name":"g (decoded)","encodedBy":"gadget"})j");
  // The same choice is made without a scheme, and no kind or apiVersion is added.
  EXPECT_EQ(EncodeObject(Gadget{"x"})["encodedBy"], "gadget");
  EXPECT_EQ(DecodeObject<Gadget>(json::Json{{"name", "y"}}).name, "y (decoded)");
}

// The rows differ from a registered kind in one part each: the version, the group and the kind
// name. A match on only two of the three must not be enough.
TEST_F(SchemeTest, UnregisteredKindsFailNamingGroupVersionAndKind) {
  struct Case {
    const char* json;
    GroupVersionKind gvk;
    const char* error;
  } cases[] = {
      {R"({"apiVersion":"example.com/v2","kind":"Widget"})",
       {"example.com", "v2", "Widget"},
       R"(no kind "Widget" is registered for version "example.com/v2" in scheme)"},
      {R"({"apiVersion":"v1","kind":"Widget"})",
       {"", "v1", "Widget"},
       R"(no kind "Widget" is registered for version "v1" in scheme)"},
      {R"({"apiVersion":"example.com/v1","kind":"Sprocket"})",
       {"example.com", "v1", "Sprocket"},
       R"(no kind "Sprocket" is registered for version "example.com/v1" in scheme)"},
  };
  for (const auto& c : cases) {
    try {
      scheme_.Decode(c.json);
      // Unlike FAIL, this records the failure and lets the loop go on to the remaining rows.
      ADD_FAILURE() << c.json;
    } catch (const NotRegisteredError& e) {
      // The error carries the parsed kind as data, so a caller need not take the message apart.
      EXPECT_EQ(e.gvk(), c.gvk);
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_FALSE(scheme_.Recognizes({"example.com", "v1", "Sprocket"}));
  EXPECT_TRUE(scheme_.Recognizes(kWidget));
}

// Each text fails before any lookup, so SchemeError is expected. A NotRegisteredError would pass
// the handler below and fail the test.
TEST_F(SchemeTest, RejectsWhatIsNotAnObjectOfSomeKind) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"apiVersion":"v1"})", R"(cannot decode object: "kind" is missing)"},
      {R"({"kind":"Widget"})", R"(cannot decode object: "apiVersion" is missing)"},
      {R"({"apiVersion":"v1","kind":7})", R"(cannot decode object: "kind" is not a string)"},
      {R"({"apiVersion":"a/b/c","kind":"Widget"})",
       "cannot decode object: unexpected GroupVersion string: a/b/c"},
      {R"([1])", "cannot decode object: not a JSON object"},
      {R"({"apiVersion":)", "cannot decode object: malformed JSON"},
  };
  for (const auto& c : cases) {
    try {
      scheme_.Decode(c.json);
      ADD_FAILURE() << c.json;
    } catch (const SchemeError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// The depth is counted while parsing, so even a key that the record would drop counts towards the
// limit.
TEST_F(SchemeTest, DecodeBoundsTheNestingDepth) {
  // A Widget whose undeclared "status" holds arrays: `levels` levels in all.
  auto nested = [](int levels) {
    // The outer object is level 1 and the arrays supply the rest: for 3 levels the status is [[]].
    return R"({"apiVersion":"example.com/v1","kind":"Widget","spec":{"size":1},"status":)" +
           std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(scheme_.Decode(nested(Scheme::kMaxDecodeDepth)).As<Widget>()->spec.size, 1);
  // 257 is the first depth refused. At 100000 the error must come from the check on opening
  // brackets, before a tree that deep exists.
  for (int levels : {Scheme::kMaxDecodeDepth + 1, 100000}) {
    SCOPED_TRACE(levels);
    try {
      scheme_.Decode(nested(levels));
      ADD_FAILURE() << "decoded";
    } catch (const SchemeError& e) {
      EXPECT_STREQ(e.what(), "cannot decode object: nesting deeper than 256 levels");
    }
  }
}

// The outer message names the kind and the wrapped cause names the key, so both must survive the
// wrapping.
TEST_F(SchemeTest, WrongTypesFailWithTheKeyPath) {
  try {
    scheme_.Decode(R"({"apiVersion":"example.com/v1","kind":"Widget","spec":{"size":"3"}})");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 R"(cannot decode kind "Widget" for version "example.com/v1": json: spec.size: )"
                 "expected integer, got string");
    // Looks for the DecodeError among the causes, since the error caught is the wrapper.
    const auto* cause = FindError<json::DecodeError>(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->path(), "spec.size");
  }
}

TEST_F(SchemeTest, DuplicateRegistrationIsAnError) {
  try {
    // The fixture has already registered this kind with the same type; an identical repeat is
    // refused as well.
    scheme_.Add<Widget>(kWidget);
    FAIL();
  } catch (const SchemeError& e) {
    EXPECT_STREQ(e.what(),
                 R"(duplicate registration of kind "Widget" for version "example.com/v1")");
  }
  // The extra parentheses keep the commas of the template arguments from splitting the macro's
  // arguments.
  EXPECT_THROW((AddWithList<Widget, WidgetList>(scheme_, {"example.com", "v1"}, "Widget")),
               SchemeError);
  // Another type under a taken kind is just as much a duplicate.
  EXPECT_THROW(scheme_.Add<Gadget>(kWidget), SchemeError);
  // One type may serve several kinds.
  scheme_.Add<Widget>({"example.com", "v1beta1", "Widget"});
  EXPECT_EQ(scheme_.ObjectKinds<Widget>().size(), 2u);
  // Three kinds from the fixture plus v1beta1; the refused registrations above left nothing
  // behind.
  EXPECT_EQ(scheme_.KnownKinds().size(), 4u);
}

TEST_F(SchemeTest, DecodeAsChecksTheKindAndCopiesAreIndependent) {
  auto generic =
      json::Json::parse(R"({"apiVersion":"example.com/v1","kind":"Widget","spec":{"size":1}})");
  Widget w = scheme_.DecodeAs<Widget>(generic);
  EXPECT_EQ(w.spec.size, 1);
  // Gadget is registered, but the object's own kind decides what is decoded. The result is a
  // Widget, so the request for a Gadget is refused.
  EXPECT_THROW(scheme_.DecodeAs<Gadget>(generic), SchemeError);

  TypedObject original = scheme_.FromJson(generic);
  TypedObject copy = original;
  // Writes through the pointer into the copy's own record. The original must keep its 1, which
  // shows that copying duplicates the record instead of sharing it.
  copy.As<Widget>()->spec.size = 9;
  EXPECT_EQ(original.As<Widget>()->spec.size, 1);

  // New makes a default record without any JSON, and like decoding it throws for a kind that is
  // not registered.
  TypedObject fresh = scheme_.New(kWidgetList);
  ASSERT_NE(fresh.As<WidgetList>(), nullptr);
  EXPECT_TRUE(fresh.As<WidgetList>()->items.empty());
  EXPECT_THROW(scheme_.New({"x", "v1", "Y"}), NotRegisteredError);
}

}  // namespace
}  // namespace sentrel::platform::kube::meta
