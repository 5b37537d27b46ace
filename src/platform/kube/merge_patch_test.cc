// Merge patches: the computed patch, applied by the fake API server's own
// RFC 7386 implementation, must give the modified object.
#include "platform/kube/merge_patch.h"

#include <gtest/gtest.h>

#include "platform/kube/client.h"
#include "testing/fake_kube/patch.h"

namespace sentrel::platform::kube {
namespace {

using json::Json;

struct Case {
  const char* name;
  const char* original;
  const char* modified;
  const char* patch;
};

const Case kCases[] = {
    {"equal", R"({"a":1,"b":{"c":[1,2]}})", R"({"a":1,"b":{"c":[1,2]}})", "{}"},
    {"key order only", R"({"m":{"x":1,"y":{"p":1,"q":2}}})", R"({"m":{"y":{"q":2,"p":1},"x":1}})",
     "{}"},
    {"added and removed keys", R"({"a":1,"b":2})", R"({"b":2,"c":3})", R"({"a":null,"c":3})"},
    {"nested change", R"({"metadata":{"labels":{"x":"1","y":"2"}}})",
     R"({"metadata":{"labels":{"x":"1","y":"3","z":"4"}}})",
     R"({"metadata":{"labels":{"y":"3","z":"4"}}})"},
    {"list replaced whole", R"({"f":["a","b"]})", R"({"f":["a"]})", R"({"f":["a"]})"},
    {"object becomes scalar", R"({"s":{"x":1}})", R"({"s":"text"})", R"({"s":"text"})"},
    {"scalar becomes object", R"({"s":1})", R"({"s":{"x":1}})", R"({"s":{"x":1}})"},
    {"explicit null deletes", R"({"a":1})", R"({"a":null})", R"({"a":null})"},
    {"null for an absent key is left out", R"({})", R"({"a":null})", "{}"},
};

TEST(MergePatchTest, SmallestPatchThatGivesTheModifiedObject) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json original = Json::parse(c.original);
    Json modified = Json::parse(c.modified);
    Json patch = CreateMergePatch(original, modified);
    EXPECT_EQ(patch, Json::parse(c.patch));
    Json applied = sentrel::testing::ApplyMergePatch(original, patch);
    // A null in `modified` means "absent" to a merge patch.
    Json expected = modified;
    for (auto it = expected.begin(); it != expected.end();) {
      it = it->is_null() ? expected.erase(it) : std::next(it);
    }
    EXPECT_EQ(CreateMergePatch(applied, expected), Json::object());
  }
}

TEST(MergePatchTest, OptimisticLockCarriesTheOriginalVersion) {
  Json original = {{"metadata", {{"name", "a"}, {"resourceVersion", "7"}}}, {"data", {{"k", "1"}}}};
  Json modified = original;
  modified["data"]["k"] = "2";
  modified["metadata"]["resourceVersion"] = "9";  // whatever the caller holds, the original counts
  EXPECT_EQ(MergeFrom(original, modified, /*optimistic_lock=*/true),
            Json::parse(R"({"metadata":{"resourceVersion":"7"},"data":{"k":"2"}})"));
  EXPECT_EQ(MergeFrom(original, modified, /*optimistic_lock=*/false),
            Json::parse(R"({"metadata":{"resourceVersion":"9"},"data":{"k":"2"}})"));
  Json unversioned = {{"metadata", {{"name", "a"}}}};
  EXPECT_THROW(MergeFrom(unversioned, unversioned, true), Error);
  EXPECT_THROW(CreateMergePatch(Json::array(), Json::object()), Error);
}

}  // namespace
}  // namespace sentrel::platform::kube
