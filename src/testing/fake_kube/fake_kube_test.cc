// The fake API server's patch and field selector rules, on their own.
#include <gtest/gtest.h>

#include "testing/fake_kube/patch.h"
#include "testing/fake_kube/selectors.h"

namespace sentrel::testing {
namespace {

using json::Json;

// Each case patches a target and compares the whole result. JSON arrays compare in order, so a
// case also pins where merged, added and kept list items end up, not just which ones are there.
TEST(StrategicMergePatchTest, MergeStrategiesOfBuiltInKinds) {
  struct Case {
    const char* name;
    const char* kind;
    Json target;
    Json patch;
    Json want;
  };
  // Shared by the first three cases and the two throwing calls below. Each case holds its own
  // copy, so what one expects cannot leak into another.
  Json pod = Json::parse(R"({"spec":{"containers":[
      {"name":"db","image":"pg:15","env":[{"name":"A","value":"1"},{"name":"B","value":"2"}]},
      {"name":"agent","image":"a:1","ports":[{"containerPort":80,"name":"http"}]}],
      "tolerations":[{"key":"x"}]},
      "metadata":{"finalizers":["a"]}})");
  for (
      const Case& c : std::vector<Case>{
          {"containers and env merge by name", "Pod", pod,
           Json::parse(
               R"({"spec":{"containers":[{"name":"db","env":[{"name":"B","value":"3"},{"name":"C","value":"4"}]}]}})"),
           Json::parse(R"({"spec":{"containers":[
                {"name":"db","image":"pg:15","env":[{"name":"A","value":"1"},{"name":"B","value":"3"},{"name":"C","value":"4"}]},
                {"name":"agent","image":"a:1","ports":[{"containerPort":80,"name":"http"}]}],
                "tolerations":[{"key":"x"}]},"metadata":{"finalizers":["a"]}})")},
          {"delete directive and ports by containerPort", "Pod", pod,
           Json::parse(R"({"spec":{"containers":[{"name":"db","$patch":"delete"},
                {"name":"agent","ports":[{"containerPort":80,"name":"web"}]}]}})"),
           Json::parse(R"({"spec":{"containers":[
                {"name":"agent","image":"a:1","ports":[{"containerPort":80,"name":"web"}]}],
                "tolerations":[{"key":"x"}]},"metadata":{"finalizers":["a"]}})")},
          {"lists without a strategy are replaced; finalizers are a set", "Pod", pod,
           Json::parse(
               R"({"spec":{"tolerations":[{"key":"y"}]},"metadata":{"finalizers":["b","a"]}})"),
           [&] {
             // Starts from the target so that only the two changed lists differ. The tolerations
             // lose x altogether, while patching ["b","a"] onto the finalizers ["a"] gives
             // ["a","b"]: the existing entry keeps its place and only the new one is appended.
             Json want = pod;
             want["spec"]["tolerations"] = Json::parse(R"([{"key":"y"}])");
             want["metadata"]["finalizers"] = Json::parse(R"(["a","b"])");
             return want;
           }()},
          {"replace directive and null", "Deployment",
           Json::parse(
               R"({"spec":{"replicas":1,"template":{"spec":{"containers":[{"name":"a"},{"name":"b"}]}}}})"),
           Json::parse(
               R"({"spec":{"replicas":null,"template":{"spec":{"containers":[{"name":"c"},{"$patch":"replace"}]}}}})"),
           Json::parse(R"({"spec":{"template":{"spec":{"containers":[{"name":"c"}]}}}})")},
          {"retainKeys and deleteFromPrimitiveList", "Deployment",
           Json::parse(
               R"({"spec":{"strategy":{"type":"RollingUpdate","rollingUpdate":{"maxSurge":1}}},"metadata":{"finalizers":["a","b"]}})"),
           Json::parse(
               R"({"spec":{"strategy":{"$retainKeys":["type"],"type":"Recreate"}},"metadata":{"$deleteFromPrimitiveList/finalizers":["a"]}})"),
           Json::parse(
               R"({"spec":{"strategy":{"type":"Recreate"}},"metadata":{"finalizers":["b"]}})")},
          {"service ports merge by port", "Service",
           Json::parse(R"({"spec":{"ports":[{"port":80,"name":"a"},{"port":443,"name":"b"}]}})"),
           Json::parse(R"({"spec":{"ports":[{"port":443,"name":"tls"}]}})"),
           Json::parse(R"({"spec":{"ports":[{"port":80,"name":"a"},{"port":443,"name":"tls"}]}})")},
      }) {
    // The kind is an argument because the same list path can have another merge key per kind:
    // ports go by containerPort in a Pod's container and by port in a Service.
    EXPECT_EQ(ApplyStrategicMergePatch(c.target, c.patch, c.kind), c.want) << c.name;
  }
  // Containers merge by name, and this item has none, so it can neither be matched to db or agent
  // nor be appended.
  EXPECT_THROW(ApplyStrategicMergePatch(
                   pod, Json::parse(R"({"spec":{"containers":[{"image":"x"}]}})"), "Pod"),
               PatchError)
      << "an item without its merge key";
  // An unknown directive is an error, not a field to be merged into the object.
  EXPECT_THROW(ApplyStrategicMergePatch(pod, Json::parse(R"({"$patch":"bogus"})"), "Pod"),
               PatchError);
}

// The comma means "and": both requirements have to hold, and the fields are reported in the order
// they were written.
TEST(SelectorTest, FieldSelector) {
  FieldSelector s = FieldSelector::Parse("metadata.name=a,status.phase!=Running");
  EXPECT_EQ(s.Fields(), (std::vector<std::string>{"metadata.name", "status.phase"}));
  // Builds the lookup that Matches calls for each field. It captures by copy because the returned
  // lambda outlives the parameters; nullopt stands for a field the object lacks.
  auto values = [](std::string name, std::optional<std::string> phase) {
    return [=](std::string_view f) -> std::optional<std::string> {
      return f == "metadata.name" ? std::optional(name) : phase;
    };
  };
  EXPECT_TRUE(s.Matches(values("a", "Pending")));
  // An absent field counts as different from every value, so != holds for it.
  EXPECT_TRUE(s.Matches(values("a", std::nullopt)));
  EXPECT_FALSE(s.Matches(values("a", "Running")));
  // The phase requirement holds here, but the name does not, and one failure is enough.
  EXPECT_FALSE(s.Matches(values("b", "Pending")));
  // A bare field name has no operator; unlike label selectors, field selectors have no test for
  // existence.
  EXPECT_THROW(FieldSelector::Parse("metadata.name"), SelectorError);
}

}  // namespace
}  // namespace sentrel::testing
