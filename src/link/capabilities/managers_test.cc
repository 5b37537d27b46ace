// The capability and conditions managers: order, and failures left out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/capabilities/contracts.h"
#include "log/log.h"

namespace sentrel::link::capabilities {
namespace {

// Wraps a function as a capability provider, so that a test can state in one line whether it
// yields, declines or throws.
class FuncProvider : public CapabilityProvider {
 public:
  explicit FuncProvider(std::function<std::optional<LocationCapability>()> f) : f_(std::move(f)) {}
  std::optional<LocationCapability> Capability(const Context&) override { return f_(); }

 private:
  std::function<std::optional<LocationCapability>()> f_;
};

// The name serves as a marker by which a test recognizes the capability in the result.
LocationCapability Scenario(const std::string& name) {
  LocationCapability c;
  c.mutable_qz_install_scenarios()->add_scenarios(name);
  return c;
}

Condition MakeCondition(const std::string& type) {
  Condition c;
  c.set_type(type);
  c.set_status("True");
  return c;
}

// Routes the process-wide default logger into memory, so that tests can check the warnings a
// manager logs.
class ManagersTest : public ::testing::Test {
 protected:
  ManagersTest() { log::SetDefault(log::Logger(sink_, log::Format::kJson, log::Level::kDebug)); }
  // Puts a plain logger back, so that later tests do not write to this fixture's sink.
  ~ManagersTest() override { log::SetDefault(log::Logger()); }

  // Joins message and error of each warning as "msg: error"; other levels are skipped, though the
  // logger is set to debug.
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const auto& e : sink_->Entries()) {
      if (e["level"] == "warn")
        out.push_back(e["msg"].get<std::string>() + ": " + e["error"].get<std::string>());
    }
    return out;
  }

  // The default initializer runs before the constructor body, so the logger gets a live sink
  // although the member is declared last.
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
};

// Four providers yield two entries: the throwing one is skipped with a warning, the nullopt one
// without.
TEST_F(ManagersTest, CapabilitiesInOrderWithoutFailuresAndNones) {
  auto manager = NewCapabilityManager({
      std::make_shared<FuncProvider>([] { return Scenario("a"); }),
      std::make_shared<FuncProvider>(
          []() -> std::optional<LocationCapability> { throw Error("boom"); }),
      std::make_shared<FuncProvider>([] { return std::nullopt; }),
      std::make_shared<FuncProvider>([] { return Scenario("b"); }),
  });
  auto list = manager->Capabilities(Context());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].qz_install_scenarios().scenarios(0), "a");
  EXPECT_EQ(list[1].qz_install_scenarios().scenarios(0), "b");
  EXPECT_THAT(Warnings(), ::testing::ElementsAre("failed to execute capability function: boom"));
  EXPECT_TRUE(NewCapabilityManager({})->Capabilities(Context()).empty());
}

// The failing and the empty provider sit between the others, so this also shows that neither
// disturbs the order of A, B and C.
TEST_F(ManagersTest, ConditionsConcatenatedInOrder) {
  auto failing = std::make_shared<ConditionFunction>(
      [](const Context&) -> std::vector<Condition> { throw Error("not ready"); });
  auto manager = NewConditionsManager({
      StaticConditions({MakeCondition("A"), MakeCondition("B")}),
      failing,
      StaticConditions({}),
      StaticConditions({MakeCondition("C")}),
  });
  std::vector<std::string> types;
  for (const auto& c : manager->Conditions(Context())) types.push_back(c.type());
  EXPECT_THAT(types, ::testing::ElementsAre("A", "B", "C"));
  EXPECT_THAT(Warnings(),
              ::testing::ElementsAre("failed to execute condition function: not ready"));
}

}  // namespace
}  // namespace sentrel::link::capabilities
