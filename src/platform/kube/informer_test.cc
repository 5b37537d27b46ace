// Informers against the fake API server: list then watch, resumed and
// expired watches, late handlers, resync and paging.
#include "platform/kube/informer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/channel.h"
#include "platform/kube/errors.h"
#include "testing/fake_clock.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/text_recorder.h"

namespace sentrel::platform::kube {
namespace {

using namespace std::chrono_literals;
using json::Json;
using sentrel::testing::FakeClock;
using sentrel::testing::FakeFault;
using sentrel::testing::FakeKubeServer;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const GroupVersionResource kInformerConfigMaps{"", "v1", "configmaps"};
const GroupVersionKind kInformerConfigMap{"", "v1", "ConfigMap"};

Json InformerConfigMap(const std::string& name, const std::string& value = "1") {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"data", {{"k", value}}}};
}

// Writes each event as a line: "add default/a", "update default/a 1->2",
// "delete default/a", "delete? default/a" (final state unknown).
class Recorder : public EventHandler {
 public:
  void OnAdd(const ObjectPtr& o) override { Put("add " + KeyOf(*o).String()); }
  void OnUpdate(const ObjectPtr& old_object, const ObjectPtr& new_object) override {
    if (old_object == new_object) {
      Put("resync " + KeyOf(*new_object).String());
      return;
    }
    Put(fmt::format("update {} {}->{}", KeyOf(*new_object).String(),
                    (*old_object)["data"].value("k", ""), (*new_object)["data"].value("k", "")));
  }
  void OnDelete(const ObjectPtr& o, bool unknown) override {
    Put((unknown ? "delete? " : "delete ") + KeyOf(*o).String());
  }

  std::vector<std::string> Next(size_t n) { return events_.Next(n); }
  size_t Pending() { return events_.Pending(); }

 private:
  void Put(std::string line) { events_.Put(std::move(line)); }
  sentrel::testing::TextRecorder events_;
};

class InformerTest : public ::testing::Test {
 protected:
  InformerTest() {
    RestConfig config;
    config.host = fake_.url();
    rest_ = std::make_shared<RestClient>(config);
  }

  ResourceClient ConfigMaps() { return DynamicClient(rest_).Resource(kInformerConfigMaps); }
  ResourceClient InDefault() { return ConfigMaps().Namespace("default"); }

  std::unique_ptr<Informer> Make(InformerOptions options = {}) {
    options.backoff = {.initial = 5ms, .max = 20ms, .multiplier = 2, .jitter = 0};
    return std::make_unique<Informer>(ConfigMaps(), kInformerConfigMap, options);
  }

  size_t Lists() {
    size_t n = 0;
    for (const auto& r : fake_.Requests()) {
      if (r.method == "GET" && r.path == "/api/v1/configmaps" && !r.query.count("watch")) ++n;
    }
    return n;
  }

  void Update(const std::string& name, const std::string& value) {
    Json cm = InDefault().Get(ctx_, name);
    cm["data"]["k"] = value;
    InDefault().Update(ctx_, cm);
  }

  FakeKubeServer fake_;
  std::shared_ptr<RestClient> rest_;
  Context ctx_;
  std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
};

TEST_F(InformerTest, ListsThenWatchesAndStoresObjectsWithoutManagedFields) {
  InDefault().Create(ctx_, InformerConfigMap("b"), {.field_manager = "test"});
  InDefault().Create(ctx_, InformerConfigMap("a"), {.field_manager = "test"});
  ASSERT_TRUE(
      fake_.Get("", "configmaps", "default", "a")->at("metadata").contains("managedFields"));

  auto informer = Make();
  informer->AddEventHandler(events_);
  EXPECT_FALSE(informer->HasSynced());
  informer->Start(ctx_);
  ASSERT_TRUE(informer->WaitForSync(WithTimeout(ctx_, 20s)));
  EXPECT_THAT(events_->Next(2), ElementsAre("add default/a", "add default/b"));
  EXPECT_EQ(informer->LastSyncResourceVersion(), fake_.ResourceVersion());

  ASSERT_TRUE(fake_.WaitForWatches(1));
  InDefault().Create(ctx_, InformerConfigMap("c"), {.field_manager = "test"});
  Update("a", "2");
  InDefault().Delete(ctx_, "b");
  EXPECT_THAT(events_->Next(3),
              ElementsAre("add default/c", "update default/a 1->2", "delete default/b"));

  ObjectPtr a = informer->store().Get({"default", "a"});
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE((*a)["metadata"].contains("managedFields"));
  EXPECT_EQ((*a)["kind"], "ConfigMap");
  EXPECT_EQ((*a)["apiVersion"], "v1");
  EXPECT_EQ(informer->store().Size(), 2u);
  EXPECT_EQ(Lists(), 1u);
}

TEST_F(InformerTest, BrokenWatchResumesFromTheLastVersionWithoutAList) {
  InDefault().Create(ctx_, InformerConfigMap("a"));
  auto informer = Make();
  informer->AddEventHandler(events_);
  informer->Start(ctx_);
  EXPECT_THAT(events_->Next(1), ElementsAre("add default/a"));
  ASSERT_TRUE(fake_.WaitForWatches(1));

  // The watch breaks and the next one fails twice before it connects.
  fake_.InjectFault({.method = "GET", .watch_only = true, .times = 2, .status = 500});
  fake_.DropWatches();
  Update("a", "2");
  InDefault().Create(ctx_, InformerConfigMap("b"));
  EXPECT_THAT(events_->Next(2), ElementsAre("update default/a 1->2", "add default/b"));
  Update("a", "3");
  EXPECT_THAT(events_->Next(1), ElementsAre("update default/a 2->3"));
  EXPECT_EQ(Lists(), 1u);
}

TEST_F(InformerTest, ExpiredWatchRelistsWithoutLosingAnEvent) {
  for (const char* name : {"changed", "gone", "same"})
    InDefault().Create(ctx_, InformerConfigMap(name));
  auto informer = Make();
  informer->AddEventHandler(events_);
  informer->Start(ctx_);
  EXPECT_EQ(events_->Next(3).size(), 3u);
  ASSERT_TRUE(fake_.WaitForWatches(1));

  // No watch while the objects change, then the history is gone: the next
  // watch from the informer's version is 410 Expired.
  fake_.InjectFault({.method = "GET", .watch_only = true, .times = 0, .status = 500});
  fake_.DropWatches();
  Update("changed", "2");
  InDefault().Delete(ctx_, "gone");
  InDefault().Create(ctx_, InformerConfigMap("new"));
  fake_.CompactHistory();
  fake_.ClearFaults();

  EXPECT_THAT(events_->Next(3), UnorderedElementsAre("update default/changed 1->2",
                                                     "delete? default/gone", "add default/new"));
  EXPECT_EQ(Lists(), 2u);
  std::vector<std::string> names;
  for (const auto& o : informer->store().List()) names.push_back(NameOf(*o));
  EXPECT_THAT(names, ElementsAre("changed", "new", "same"));

  // And it watches on from the relist.
  ASSERT_TRUE(fake_.WaitForWatches(1));
  Update("same", "5");
  EXPECT_THAT(events_->Next(1), ElementsAre("update default/same 1->5"));
  EXPECT_EQ(events_->Pending(), 0u);
}

TEST_F(InformerTest, LateHandlerGetsTheStoreFirstAndRemovedHandlersNothing) {
  InDefault().Create(ctx_, InformerConfigMap("a"));
  InDefault().Create(ctx_, InformerConfigMap("b"));
  auto informer = Make();
  auto early = std::make_shared<Recorder>();
  Informer::HandlerId early_id = informer->AddEventHandler(early);
  informer->Start(ctx_);
  ASSERT_TRUE(informer->WaitForSync(WithTimeout(ctx_, 20s)));
  EXPECT_EQ(early->Next(2).size(), 2u);

  informer->AddEventHandler(events_);
  EXPECT_THAT(events_->Next(2), ElementsAre("add default/a", "add default/b"));
  informer->RemoveEventHandler(early_id);
  InDefault().Create(ctx_, InformerConfigMap("c"));
  EXPECT_THAT(events_->Next(1), ElementsAre("add default/c"));
  EXPECT_EQ(early->Pending(), 0u);
}

TEST_F(InformerTest, ResyncHandsEveryObjectAgainOnTheClock) {
  InDefault().Create(ctx_, InformerConfigMap("a"));
  InDefault().Create(ctx_, InformerConfigMap("b"));
  FakeClock clock;
  auto informer = Make({.resync_period = 1h, .clock = &clock});
  informer->AddEventHandler(events_);
  informer->Start(ctx_);
  EXPECT_EQ(events_->Next(2).size(), 2u);
  clock.WaitForSleepers(1);
  clock.Advance(1h);
  EXPECT_THAT(events_->Next(2), ElementsAre("resync default/a", "resync default/b"));
}

TEST_F(InformerTest, ListsInPages) {
  for (int i = 0; i < 5; ++i)
    InDefault().Create(ctx_, InformerConfigMap("cm-" + std::to_string(i)));
  auto informer = Make({.page_size = 2});
  informer->Start(ctx_);
  ASSERT_TRUE(informer->WaitForSync(WithTimeout(ctx_, 20s)));
  EXPECT_EQ(informer->store().Size(), 5u);
  EXPECT_EQ(Lists(), 3u);
}

}  // namespace
}  // namespace sentrel::platform::kube
