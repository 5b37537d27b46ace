// The client against the fake API server, over HTTP on loopback: every verb,
// watches, paging, conflicts, apply, discovery and the typed errors.
#include "platform/kube/dynamic_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/channel.h"
#include "platform/kube/errors.h"
#include "platform/kube/rest_mapper.h"
#include "testing/fake_clock.h"
#include "testing/fake_kube/fake_kube_server.h"

namespace sentrel::platform::kube {
namespace {

using json::Json;
using sentrel::testing::FakeFault;
using sentrel::testing::FakeKind;
using sentrel::testing::FakeKubeServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the real client stack against an in-process server and checks both what comes back and
// what went over the wire. The base fixture owns the server, a fake clock and one shared
// RestClient, and resource clients are built from that connection as a test needs them. Tests seed
// state through the client or directly in the fake, provoke trouble with injected faults, history
// compaction or dropped watches, then compare objects, error types or recorded requests. Streaming
// tests run the blocking watch on a helper thread that feeds a channel, so the test body can make
// changes and read events in turn. The derived mapper fixture reuses the same server to check how
// kinds resolve to resources.
const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const GroupVersionResource kPods{"", "v1", "pods"};
const GroupVersionResource kServices{"", "v1", "services"};
const GroupVersionResource kWidgets{"example.com", "v1", "widgets"};

// Labels left at null add no labels key at all, which the selector tests rely on for an object
// that lacks the key rather than having an empty set.
Json ClientConfigMap(const std::string& name, Json data = Json::object(), Json labels = nullptr) {
  Json cm = {{"apiVersion", "v1"},
             {"kind", "ConfigMap"},
             {"metadata", {{"name", name}, {"namespace", "default"}}},
             {"data", std::move(data)}};
  if (!labels.is_null()) cm["metadata"]["labels"] = std::move(labels);
  return cm;
}

Json Widget(const std::string& name, Json spec) {
  return {{"apiVersion", "example.com/v1"},
          {"kind", "Widget"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"spec", std::move(spec)}};
}

// Reads string entries of the metadata. A missing key gives "", so callers check presence with
// empty(); the numeric generation has to be read from the object directly.
std::string Meta(const Json& object, const char* key) {
  const Json& m = object.at("metadata");
  return m.contains(key) ? m.at(key).get<std::string>() : "";
}

// Shared setup for the client tests. Members are destroyed in reverse order, so the RestClient
// goes before the clock it points to and the server it talks to; keep the server and clock
// declared ahead of it.
class DynamicClientTest : public ::testing::Test {
 protected:
  DynamicClientTest() {
    // Registers the custom resource that tests contrast with built-in kinds. Being the first
    // version registered for its group also makes v1 the preferred one, which
    // PrefersTheServersPreferredVersion depends on.
    fake_.AddKind(FakeKind{"example.com", "v1", "Widget", "widgets", true, true, false});
    rest_ = std::make_shared<RestClient>(Config());
  }

  // Gives a fresh configuration on each call, so a test can change a setting such as max_retries
  // and build its own RestClient without touching the shared one.
  RestConfig Config() {
    RestConfig config;
    config.host = fake_.url();
    // Retry waits run on this clock and pass when a test advances it, so a retried request blocks
    // its caller until then. The pointer is borrowed from the fixture.
    config.clock = &clock_;
    return config;
  }

  // Gives a client bound to one namespace over the shared connection. Cluster-scoped kinds and
  // lists across namespaces skip this helper and call Resource() without Namespace().
  ResourceClient Client(const GroupVersionResource& gvr, const std::string& ns = "default") {
    return DynamicClient(rest_).Resource(gvr).Namespace(ns);
  }

  // Runs a watch on its own thread, handing its events over a channel.
  struct Watch {
    CancelableContext ctx = WithCancel(Context::Background());
    // The large buffer lets the watch thread hand over events while the test is still making
    // changes and has not begun to read.
    Channel<WatchEvent> events{1000};
    // Written by the watch thread before it closes the channel. Read it after the join in End(),
    // or once the closed channel has run dry.
    std::exception_ptr error;
    // Declared last so that it is destroyed first: the jthread joins while the context, channel
    // and error it uses still exist.
    std::jthread thread;

    // The thread keeps a pointer to this object, so a Watch has to stay where it was built. It
    // starts in the constructor body, when the other members are ready, and works on its own
    // copies of the client and options.
    Watch(ResourceClient client, ListOptions options) {
      thread = std::jthread([this, client, options] {
        // Watch() blocks until the stream ends and reports failure by throwing. An exception
        // leaving a thread function would terminate the process, so it is stored for End()
        // instead.
        try {
          // The handler returns the result of Send, and a false return ends the watch, so a send
          // that fails stops the stream too.
          client.Watch(ctx, options,
                       [this](WatchEvent&& e) { return events.Send(ctx, std::move(e)); });
        } catch (...) {
          error = std::current_exception();
        }
        // Closing comes after the error is stored, so a Next() that wakes up because the stream
        // ended can put the reason in its message.
        events.Close();
      });
    }
    // Cancels before the thread member joins. Without this, a test that leaves its watch open
    // would hang in the join.
    ~Watch() { ctx.Cancel(); }

    // Takes the next event in arrival order. The 10 second limit turns an event that never comes
    // into a failed test instead of a hang; a watch that has ended also lands in the throw once
    // its buffered events are used up.
    WatchEvent Next() {
      auto deadline = WithTimeout(Context::Background(), std::chrono::seconds(10));
      std::optional<WatchEvent> e = events.Receive(deadline);
      if (!e) throw std::runtime_error("no watch event: " + ErrorText(error));
      return std::move(*e);
    }
    // The watch's end: its error, or null when it ended normally.
    std::exception_ptr End() {
      // Joining makes the stored error visible to this thread. It does not cancel, so the watch
      // must be ending by itself or have been cancelled by the caller, and a second call would
      // throw because the thread is no longer joinable.
      thread.join();
      return error;
    }
  };

  FakeKubeServer fake_;
  sentrel::testing::FakeClock clock_;
  std::shared_ptr<RestClient> rest_;
  Context ctx_;
};

TEST_F(DynamicClientTest, CreateGetUpdateDelete) {
  ResourceClient cms = Client(kConfigMaps);
  Json created = cms.Create(ctx_, ClientConfigMap("a", {{"k", "v1"}}));
  EXPECT_FALSE(Meta(created, "uid").empty());
  EXPECT_FALSE(Meta(created, "creationTimestamp").empty());
  EXPECT_FALSE(created["metadata"].contains("generation")) << "ConfigMaps have none";
  EXPECT_FALSE(Meta(created, "resourceVersion").empty());

  Json got = cms.Get(ctx_, "a");
  // Compares the whole object, server-set metadata included, so the create answer must be exactly
  // what is stored.
  EXPECT_EQ(got, created);

  got["data"]["k"] = "v2";
  // The object still carries the resource version it was read with, which is what lets this update
  // pass the conflict check.
  Json updated = cms.Update(ctx_, got);
  EXPECT_EQ(updated["data"]["k"], "v2");
  EXPECT_NE(Meta(updated, "resourceVersion"), Meta(created, "resourceVersion"));

  cms.Delete(ctx_, "a");
  try {
    cms.Get(ctx_, "a");
    FAIL() << "expected not found";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsNotFound(e)) << e.what();
    // Pins the full text, since it names both the resource and the object.
    EXPECT_STREQ(e.what(), R"(configmaps "a" not found)");
  }
}

// Both errors travel as HTTP 409 and differ in their reason, so a caller testing for a conflict
// must not match an existing name.
TEST_F(DynamicClientTest, CreateOfAnExistingObjectIsAlreadyExistsNotConflict) {
  ResourceClient cms = Client(kConfigMaps);
  cms.Create(ctx_, ClientConfigMap("a"));
  try {
    cms.Create(ctx_, ClientConfigMap("a"));
    FAIL() << "expected already exists";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsAlreadyExists(e));
    EXPECT_FALSE(IsConflict(e));
  }
}

TEST_F(DynamicClientTest, StaleUpdateIsConflict) {
  ResourceClient cms = Client(kConfigMaps);
  Json first = cms.Create(ctx_, ClientConfigMap("a", {{"k", "0"}}));
  // Two copies of one read stand for two writers with the same resource version. The first write
  // moves the version on, which leaves the second copy stale.
  Json second = first;
  first["data"]["k"] = "1";
  cms.Update(ctx_, first);
  second["data"]["k"] = "2";
  EXPECT_THROW(cms.Update(ctx_, second), ConflictError);
  // The refused write must have changed nothing: the value is still "1" from the first writer.
  EXPECT_EQ(cms.Get(ctx_, "a")["data"]["k"], "1");

  // Without a resource version a built-in kind is replaced unconditionally,
  // while a custom resource refuses.
  second["metadata"].erase("resourceVersion");
  // The same object that was refused above now goes through, because without a version there is
  // nothing to compare.
  EXPECT_EQ(cms.Update(ctx_, second)["data"]["k"], "2");
  ResourceClient widgets = Client(kWidgets);
  Json w = widgets.Create(ctx_, Widget("w", {{"size", 1}}));
  w["metadata"].erase("resourceVersion");
  EXPECT_THROW(widgets.Update(ctx_, w), InvalidError);
}

// Follows generation through four writes: a label change leaves it at 1, the spec change from size
// 1 to 2 raises it to 2, and the status update and the update without changes leave it there.
TEST_F(DynamicClientTest, GenerationFollowsSpecAndStatusIsASubresource) {
  ResourceClient widgets = Client(kWidgets);
  Json w = Widget("w", {{"size", 1}});
  w["status"] = {{"ready", true}};
  Json created = widgets.Create(ctx_, w);
  EXPECT_FALSE(created.contains("status")) << "status is set only through its subresource";

  created["metadata"]["labels"] = {{"tier", "a"}};
  Json relabelled = widgets.Update(ctx_, created);
  EXPECT_EQ(relabelled["metadata"]["generation"], 1);

  relabelled["spec"]["size"] = 2;
  // Status sent through the main resource is dropped on update just as on create, while the spec
  // change in the same request takes effect.
  relabelled["status"] = {{"ready", true}};
  Json resized = widgets.Update(ctx_, relabelled);
  EXPECT_EQ(resized["metadata"]["generation"], 2);
  EXPECT_FALSE(resized.contains("status"));

  resized["status"] = {{"ready", true}};
  // Changes the spec and the status in one status update to show that just the status part is
  // stored: size stays 2, not 3, and so generation stays 2.
  resized["spec"]["size"] = 3;
  Json with_status = widgets.UpdateStatus(ctx_, resized);
  EXPECT_EQ(with_status["status"]["ready"], true);
  EXPECT_EQ(with_status["spec"]["size"], 2) << "a status update leaves .spec alone";
  EXPECT_EQ(with_status["metadata"]["generation"], 2);

  // An update that changes nothing keeps the resource version.
  Json again = widgets.Update(ctx_, with_status);
  // An equal version means nothing was written, so repeated identical updates cause no further
  // change for watchers to see.
  EXPECT_EQ(Meta(again, "resourceVersion"), Meta(with_status, "resourceVersion"));
}

TEST_F(DynamicClientTest, ListPagesThrough450Objects) {
  // Seeds the fake directly, which avoids 450 HTTP requests. The padded numbers give names of
  // equal length, from cm-000 to cm-449.
  for (int i = 0; i < 450; ++i) fake_.Create(ClientConfigMap(fmt::format("cm-{:03}", i)));
  ResourceClient cms = Client(kConfigMaps);
  std::set<std::string> names;
  std::vector<size_t> pages;
  ListOptions options{.limit = 100};
  std::string first_version;
  // The loop tests its condition at the end because the first request has no continue token, and
  // an empty token is also what marks the last page.
  do {
    Json page = cms.List(ctx_, options);
    pages.push_back(page["items"].size());
    for (const Json& item : page["items"]) {
      // Items are checked for kind and apiVersion one by one, since callers handle them as
      // standalone objects.
      EXPECT_EQ(item["kind"], "ConfigMap");
      EXPECT_EQ(item["apiVersion"], "v1");
      names.insert(Meta(item, "name"));
    }
    if (first_version.empty())
      first_version = page["metadata"]["resourceVersion"].get<std::string>();
    // Every page reports the version of the first one: the pages together show one state of the
    // collection, and a watch can start from it.
    EXPECT_EQ(page["metadata"]["resourceVersion"], first_version);
    // The last page has no token; the "" default then ends the loop. The limit stays in options
    // and applies to each following page.
    options.continue_token = page["metadata"].value("continue", "");
  } while (!options.continue_token.empty());
  // 450 objects at 100 a page make four full pages and one of 50.
  EXPECT_THAT(pages, ElementsAre(100, 100, 100, 100, 50));
  // The page sizes already add up to 450, so 450 distinct names mean that no object was repeated
  // or skipped between pages.
  EXPECT_EQ(names.size(), 450u);
}

TEST_F(DynamicClientTest, ContinueTokenExpiresWithTheHistory) {
  for (int i = 0; i < 3; ++i) fake_.Create(ClientConfigMap(fmt::format("cm-{}", i)));
  ResourceClient cms = Client(kConfigMaps);
  Json page = cms.List(ctx_, {.limit = 1});
  // Moves the store past the version of the first page, so that compacting the history leaves the
  // token pointing at a state that is gone.
  fake_.Create(ClientConfigMap("later"));
  fake_.CompactHistory();
  ListOptions next{.limit = 1, .continue_token = page["metadata"]["continue"].get<std::string>()};
  try {
    cms.List(ctx_, next);
    FAIL() << "expected gone";
  } catch (const std::exception& e) {
    // A caller that sees this error has to start the list again from the first page; the old token
    // will not work later.
    EXPECT_TRUE(IsGone(e)) << e.what();
  }
}

TEST_F(DynamicClientTest, ListSelectors) {
  // The four objects cover the label combinations: a has app and tier, b has app=web alone, c has
  // app=db, and d has no labels.
  fake_.Create(ClientConfigMap("a", {}, {{"app", "web"}, {"tier", "front"}}));
  fake_.Create(ClientConfigMap("b", {}, {{"app", "web"}}));
  fake_.Create(ClientConfigMap("c", {}, {{"app", "db"}}));
  fake_.Create(ClientConfigMap("d"));
  ResourceClient cms = Client(kConfigMaps);
  struct Case {
    std::string labels;
    std::string fields;
    std::vector<std::string> names;
  };
  // Negative forms also match objects without the key, so app!=web and app notin (web) both return
  // d beside c. In "app in (db, web),!tier" the comma means both must hold: a, b and c pass the
  // first part and a falls out for having tier. Names are compared in list order.
  for (const Case& c : std::vector<Case>{
           {"app=web", "", {"a", "b"}},
           {"app!=web", "", {"c", "d"}},
           {"app in (db, web),!tier", "", {"b", "c"}},
           {"app notin (web)", "", {"c", "d"}},
           {"tier", "", {"a"}},
           {"", "metadata.name=c", {"c"}},
           {"app=web", "metadata.name!=a", {"b"}},
           {"", "metadata.namespace=other", {}},
       }) {
    Json list = cms.List(ctx_, {.label_selector = c.labels, .field_selector = c.fields});
    std::vector<std::string> names;
    for (const Json& item : list["items"]) names.push_back(Meta(item, "name"));
    EXPECT_EQ(names, c.names) << c.labels << " / " << c.fields;
  }
  try {
    // Field selectors cover a fixed set of fields. One outside it is refused as a bad request
    // instead of quietly matching nothing.
    cms.List(ctx_, {.field_selector = "data.k=v"});
    FAIL() << "expected bad request";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code(), 400);
    EXPECT_EQ(e.reason(), "BadRequest");
  }
  // Across namespaces.
  Json all = DynamicClient(rest_).Resource(kConfigMaps).List(ctx_, {.label_selector = "app=db"});
  EXPECT_EQ(all["items"].size(), 1u);
}

TEST_F(DynamicClientTest, WatchStreamsChangesInOrder) {
  ResourceClient cms = Client(kConfigMaps);
  fake_.Create(ClientConfigMap("before"));
  // Listing after "before" exists gives a version that already includes it, so the first event is
  // for "a" and not for the older object.
  std::string version = cms.List(ctx_)["metadata"]["resourceVersion"].get<std::string>();
  // There is no need to wait for the connection: starting from a version, the server replays
  // whatever happened since, even if the changes below come first.
  Watch watch(cms, {.resource_version = version});
  Json created = cms.Create(ctx_, ClientConfigMap("a", {{"k", "1"}}));
  created["data"]["k"] = "2";
  cms.Update(ctx_, created);
  cms.Delete(ctx_, "a");

  WatchEvent added = watch.Next();
  EXPECT_EQ(added.type, WatchEventType::kAdded);
  EXPECT_EQ(Meta(added.object, "name"), "a");
  WatchEvent modified = watch.Next();
  EXPECT_EQ(modified.type, WatchEventType::kModified);
  EXPECT_EQ(modified.object["data"]["k"], "2");
  WatchEvent deleted = watch.Next();
  EXPECT_EQ(deleted.type, WatchEventType::kDeleted);
  EXPECT_EQ(Meta(deleted.object, "name"), "a");
}

TEST_F(DynamicClientTest, WatchWithoutVersionStartsWithTheCurrentState) {
  fake_.Create(ClientConfigMap("x"));
  // With no version to start from, the objects that already exist are delivered as added events
  // before later changes.
  Watch watch(Client(kConfigMaps), {});
  WatchEvent e = watch.Next();
  EXPECT_EQ(e.type, WatchEventType::kAdded);
  EXPECT_EQ(Meta(e.object, "name"), "x");
}

TEST_F(DynamicClientTest, WatchResumesAfterADroppedConnection) {
  ResourceClient cms = Client(kConfigMaps);
  std::string version = cms.List(ctx_)["metadata"]["resourceVersion"].get<std::string>();
  std::string last_seen = version;
  {
    Watch watch(cms, {.resource_version = version});
    cms.Create(ctx_, ClientConfigMap("a"));
    // Reading the event first proves that the stream is open before it is dropped, and its object
    // supplies the version to resume from.
    last_seen = Meta(watch.Next().object, "resourceVersion");
    fake_.DropWatches();
    std::exception_ptr end = watch.End();
    // A lost connection surfaces as an error instead of a normal end. The client does not
    // reconnect by itself; resuming is left to the caller.
    EXPECT_TRUE(IsError<TransportError>(end)) << ErrorText(end);
  }
  // Changes while no watch was open are replayed from the last version seen.
  cms.Create(ctx_, ClientConfigMap("b"));
  // Starting from the version of "a" rather than the listed one is what keeps "a" from being
  // delivered twice: the first event is "b".
  Watch resumed(cms, {.resource_version = last_seen});
  WatchEvent e = resumed.Next();
  EXPECT_EQ(e.type, WatchEventType::kAdded);
  EXPECT_EQ(Meta(e.object, "name"), "b");
}

TEST_F(DynamicClientTest, WatchFromAnExpiredVersionIsGone) {
  ResourceClient cms = Client(kConfigMaps);
  std::string version = cms.List(ctx_)["metadata"]["resourceVersion"].get<std::string>();
  // This write makes the listed version an old one, and the compaction then drops the changes that
  // a watch from there would need.
  cms.Create(ctx_, ClientConfigMap("a"));
  fake_.CompactHistory();
  Watch watch(cms, {.resource_version = version});
  // No cancel is needed, as the refusal ends the watch. The caller's way forward is a new list and
  // a watch from its version.
  std::exception_ptr end = watch.End();
  EXPECT_TRUE(IsGone(end)) << ErrorText(end);
}

TEST_F(DynamicClientTest, WatchBookmarks) {
  ResourceClient cms = Client(kConfigMaps);
  std::string version = cms.List(ctx_)["metadata"]["resourceVersion"].get<std::string>();
  Watch watch(cms, {.resource_version = version, .allow_watch_bookmarks = true});
  // Makes sure the watch is open, so that the bookmark is sent while somebody is listening for it.
  ASSERT_TRUE(fake_.WaitForWatches(1));
  fake_.Create(ClientConfigMap("a"));
  fake_.SendBookmarks();
  EXPECT_EQ(watch.Next().type, WatchEventType::kAdded);
  WatchEvent bookmark = watch.Next();
  EXPECT_EQ(bookmark.type, WatchEventType::kBookmark);
  // A bookmark reports progress, not a change: what counts is its resource version, which matches
  // the server's current one and can be resumed from.
  EXPECT_EQ(Meta(bookmark.object, "resourceVersion"), fake_.ResourceVersion());
}

// Events are relative to the selector. Relabelling from web to db arrives as deleted although the
// object still exists, and going back to web arrives as added although it was merely updated.
TEST_F(DynamicClientTest, WatchSeesObjectsLeaveAndEnterItsSelector) {
  ResourceClient cms = Client(kConfigMaps);
  Json cm = cms.Create(ctx_, ClientConfigMap("a", {}, {{"app", "web"}}));
  // Starts at the version of the create, so that the create itself is not replayed ahead of the
  // two relabellings.
  Watch watch(cms, {.label_selector = "app=web", .resource_version = Meta(cm, "resourceVersion")});
  cm["metadata"]["labels"]["app"] = "db";
  // Keeps the returned object because its new resource version is needed for the second update to
  // be accepted.
  cm = cms.Update(ctx_, cm);
  cm["metadata"]["labels"]["app"] = "web";
  cms.Update(ctx_, cm);
  EXPECT_EQ(watch.Next().type, WatchEventType::kDeleted);
  EXPECT_EQ(watch.Next().type, WatchEventType::kAdded);
}

TEST_F(DynamicClientTest, CancellingEndsAWatch) {
  Watch watch(Client(kConfigMaps), {.resource_version = fake_.ResourceVersion()});
  // Cancelling has to interrupt a stream that is already open and idle, so the test waits for it
  // to be established first.
  ASSERT_TRUE(fake_.WaitForWatches(1));
  watch.ctx.Cancel();
  std::exception_ptr end = watch.End();
  EXPECT_TRUE(IsError<CanceledError>(end)) << ErrorText(end);
}

TEST_F(DynamicClientTest, HandlerEndsAWatch) {
  fake_.Create(ClientConfigMap("a"));
  fake_.Create(ClientConfigMap("b"));
  int seen = 0;
  // Runs on the test's own thread and returns when the handler says stop. The first event raises
  // seen to 1, and 1 < 1 is false, so the second object waiting in the stream is not delivered.
  Client(kConfigMaps).Watch(ctx_, {}, [&](WatchEvent&&) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);
}

TEST_F(DynamicClientTest, Patches) {
  ResourceClient cms = Client(kConfigMaps);
  cms.Create(ctx_, ClientConfigMap("a", {{"k", "1"}, {"drop", "x"}}));

  // In a merge patch a null removes its key and keys left out stay as they are, so "drop"
  // disappears, "k" survives and the labels are added.
  Json merged =
      cms.Patch(ctx_, "a", PatchType::kMerge,
                {{"metadata", {{"labels", {{"app", "web"}}}}}, {"data", {{"drop", nullptr}}}});
  EXPECT_EQ(merged["metadata"]["labels"]["app"], "web");
  EXPECT_EQ(merged["data"], Json({{"k", "1"}}));

  // The operations run in order: the test on "1" holds, so the replace to "2" goes ahead.
  Json patched = cms.Patch(ctx_, "a", PatchType::kJson,
                           Json::array({{{"op", "test"}, {"path", "/data/k"}, {"value", "1"}},
                                        {{"op", "replace"}, {"path", "/data/k"}, {"value", "2"}}}));
  EXPECT_EQ(patched["data"]["k"], "2");
  // The same test fails now that the value is "2", and a failed test refuses the whole patch.
  EXPECT_THROW(cms.Patch(ctx_, "a", PatchType::kJson,
                         Json::array({{{"op", "test"}, {"path", "/data/k"}, {"value", "1"}}})),
               InvalidError);

  // A merge patch with a stale resource version is refused.
  EXPECT_THROW(cms.Patch(ctx_, "a", PatchType::kMerge,
                         {{"metadata", {{"resourceVersion", Meta(merged, "resourceVersion")}}},
                          {"data", {{"k", "3"}}}}),
               ConflictError);

  // Strategic merge: containers merge by name.
  ResourceClient pods = Client(kPods);
  // The metadata names no namespace; the one bound to the client applies.
  pods.Create(
      ctx_, {{"apiVersion", "v1"},
             {"kind", "Pod"},
             {"metadata", {{"name", "p"}}},
             {"spec",
              {{"containers",
                {{{"name", "db"}, {"image", "pg:15"}}, {{"name", "agent"}, {"image", "a:1"}}}}}}});
  // Only the agent container is sent. It is matched by its name and updated in place, so db keeps
  // its position and its image; a plain merge patch would have replaced the whole list.
  Json pod = pods.Patch(ctx_, "p", PatchType::kStrategicMerge,
                        {{"spec", {{"containers", {{{"name", "agent"}, {"image", "a:2"}}}}}}});
  ASSERT_EQ(pod["spec"]["containers"].size(), 2u);
  EXPECT_EQ(pod["spec"]["containers"][0]["image"], "pg:15");
  EXPECT_EQ(pod["spec"]["containers"][1]["image"], "a:2");

  // Custom resources take no strategic merge patches.
  Client(kWidgets).Create(ctx_, Widget("w", {{"size", 1}}));
  // The refusal is about the patch format, not the content, so it comes as 415 and a caller has to
  // pick another patch type for custom resources.
  try {
    Client(kWidgets).Patch(ctx_, "w", PatchType::kStrategicMerge, {{"spec", {{"size", 2}}}});
    FAIL() << "expected unsupported media type";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code(), 415);
  }
}

TEST_F(DynamicClientTest, ServerSideApplyOwnsFieldsAndForceTakesThemOver) {
  ResourceClient widgets = Client(kWidgets);
  // Apply creates the object if it does not exist, and records the field manager as owner of the
  // fields it sent.
  Json created = widgets.Apply(ctx_, "w", Widget("w", {{"size", 1}, {"color", "red"}}),
                               {.field_manager = "alpha"});
  EXPECT_EQ(created["spec"]["size"], 1);
  ASSERT_EQ(created["metadata"]["managedFields"].size(), 1u);
  EXPECT_EQ(created["metadata"]["managedFields"][0]["manager"], "alpha");
  EXPECT_EQ(created["metadata"]["managedFields"][0]["operation"], "Apply");

  // Applying the same value owns it jointly; another value conflicts.
  widgets.Apply(ctx_, "w", Widget("w", {{"size", 1}}), {.field_manager = "beta"});
  try {
    // The field is shared with alpha at 1, so changing it alone would override alpha. The message
    // names the other manager and the path of the field.
    widgets.Apply(ctx_, "w", Widget("w", {{"size", 2}}), {.field_manager = "beta"});
    FAIL() << "expected a conflict";
  } catch (const ConflictError& e) {
    EXPECT_THAT(e.message(), ::testing::HasSubstr(R"(conflict with "alpha": .spec.size)"));
  }
  // Force moves size to beta with the value 2. The color, which beta did not send, stays with
  // alpha, and the spec change takes generation from 1 to 2.
  Json forced = widgets.Apply(ctx_, "w", Widget("w", {{"size", 2}}),
                              {.field_manager = "beta", .force = true});
  EXPECT_EQ(forced["spec"]["size"], 2);
  EXPECT_EQ(forced["spec"]["color"], "red");
  EXPECT_EQ(forced["metadata"]["generation"], 2);

  // A field that its only owner stops applying is removed.
  Json after = widgets.Apply(ctx_, "w", Widget("w", Json::object()), {.field_manager = "alpha"});
  // Alpha now applies an empty spec. It alone owned color, so that goes; size was taken over by
  // beta and stays at 2.
  EXPECT_FALSE(after["spec"].contains("color"));
  EXPECT_EQ(after["spec"]["size"], 2);

  // Applying without a field manager fails in the client. The last recorded request still being
  // alpha's, checked below, shows that this one was never sent.
  EXPECT_THROW(widgets.Apply(ctx_, "w", Widget("w", {}), {}), Error);
  std::vector<sentrel::testing::FakeRequest> requests = fake_.Requests();
  const auto& last = requests.back();
  EXPECT_EQ(last.content_type, "application/apply-patch+yaml");
  EXPECT_EQ(last.query.find("fieldManager")->second, "alpha");
}

TEST_F(DynamicClientTest, FinalizersHoldADeletedObject) {
  ResourceClient cms = Client(kConfigMaps);
  Json cm = ClientConfigMap("a");
  cm["metadata"]["finalizers"] = {"example.com/hold"};
  cm = cms.Create(ctx_, cm);
  // Watches from the create on, so the delete has to show up first as a modification and later as
  // the real removal.
  Watch watch(cms, {.resource_version = Meta(cm, "resourceVersion")});

  // With a finalizer present, delete just sets the deletion timestamp. The object stays readable
  // until its finalizers are cleared.
  cms.Delete(ctx_, "a");
  Json marked = cms.Get(ctx_, "a");
  EXPECT_FALSE(Meta(marked, "deletionTimestamp").empty());
  EXPECT_EQ(watch.Next().type, WatchEventType::kModified);

  // Works on a copy so that marked remains as it was read. The refused update does not move the
  // resource version, so marked can still be written below.
  Json grown = marked;
  grown["metadata"]["finalizers"].push_back("example.com/other");
  // An object being deleted accepts no new finalizers, since they could hold it up without end.
  EXPECT_THROW(cms.Update(ctx_, grown), InvalidError);

  // Clearing the last finalizer completes the pending deletion: this update, not another delete
  // call, removes the object.
  marked["metadata"]["finalizers"] = Json::array();
  cms.Update(ctx_, marked);
  EXPECT_THROW(cms.Get(ctx_, "a"), NotFoundError);
  EXPECT_EQ(watch.Next().type, WatchEventType::kDeleted);
}

TEST_F(DynamicClientTest, DeletePreconditionsAndPropagation) {
  ResourceClient cms = Client(kConfigMaps);
  Json cm = cms.Create(ctx_, ClientConfigMap("a"));
  // A failed precondition is a conflict and leaves the object in place, which the matching delete
  // below depends on.
  EXPECT_THROW(cms.Delete(ctx_, "a", {.precondition_uid = "other"}), ConflictError);
  EXPECT_THROW(cms.Delete(ctx_, "a", {.precondition_resource_version = "1"}), ConflictError);
  cms.Delete(
      ctx_, "a",
      {.precondition_uid = Meta(cm, "uid"), .propagation_policy = PropagationPolicy::kForeground});
  // Looks into the fake's store directly, so no request is added and the last recorded one is
  // still the delete.
  EXPECT_FALSE(fake_.Get("", "configmaps", "default", "a"));
  Json body = Json::parse(fake_.Requests().back().body);
  EXPECT_EQ(body["propagationPolicy"], "Foreground");
  EXPECT_EQ(body["preconditions"]["uid"], Meta(cm, "uid"));
}

TEST_F(DynamicClientTest, ObjectsNeedTheirNamespace) {
  Json cm = ClientConfigMap("a");
  // The helper writes "default" into the object. Removing it leaves the namespace to the client,
  // so the object does not contradict the request path.
  cm["metadata"].erase("namespace");
  try {
    Client(kConfigMaps, "missing").Create(ctx_, cm);
    FAIL() << "expected not found";
  } catch (const ApiError& e) {
    EXPECT_TRUE(IsNotFound(e));
    // The error is about the namespace, not the config map, so IsNotFound on a create points to a
    // missing parent.
    EXPECT_EQ(e.message(), R"(namespaces "missing" not found)");
  }
}

TEST_F(DynamicClientTest, DeletingANamespaceDeletesItsObjects) {
  // Namespaces are cluster-scoped, so this client is not bound to one.
  ResourceClient namespaces = DynamicClient(rest_).Resource({"", "v1", "namespaces"});
  namespaces.Create(
      ctx_, {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team"}}}});
  Json held = ClientConfigMap("held");
  // Replaces the "default" set by the helper, so that the object agrees with the namespace of the
  // client that creates it.
  held["metadata"]["namespace"] = "team";
  held["metadata"]["finalizers"] = {"example.com/hold"};
  Client(kConfigMaps, "team").Create(ctx_, held);
  Json plain = ClientConfigMap("plain");
  plain["metadata"]["namespace"] = "team";
  Client(kConfigMaps, "team").Create(ctx_, plain);

  namespaces.Delete(ctx_, "team");
  EXPECT_THROW(namespaces.Get(ctx_, "team"), NotFoundError);
  EXPECT_THROW(Client(kConfigMaps, "team").Get(ctx_, "plain"), NotFoundError);
  // The finalizer outlasts the namespace: the object is marked for deletion but can still be read,
  // while the one without a finalizer is gone.
  EXPECT_FALSE(Meta(Client(kConfigMaps, "team").Get(ctx_, "held"), "deletionTimestamp").empty());
}

TEST_F(DynamicClientTest, ServerDefaultsOfServices) {
  Json svc =
      Client(kServices).Create(ctx_, {{"apiVersion", "v1"},
                                      {"kind", "Service"},
                                      {"metadata", {{"name", "s"}}},
                                      {"spec", {{"ports", {{{"name", "pg"}, {"port", 5432}}}}}}});
  const Json& port = svc["spec"]["ports"][0];
  EXPECT_EQ(port["protocol"], "TCP");
  // Left out of the request, targetPort takes the value of port, here 5432.
  EXPECT_EQ(port["targetPort"], 5432);
  EXPECT_EQ(svc["spec"]["type"], "ClusterIP");
  EXPECT_FALSE(svc["spec"]["clusterIP"].get<std::string>().empty());
}

TEST_F(DynamicClientTest, NamesThatLeaveTheirPathAreRefused) {
  ResourceClient cms = Client(kConfigMaps);
  // Starts from an empty record, so the final check shows that the refusals happened in the client
  // before anything was sent.
  fake_.ClearRequests();
  // Names become a segment of the request path. A "..", a slash or an encoded slash could make the
  // request address something other than the named object, which matters most for Delete.
  for (const char* name : {"", "..", "a/b", "a%2Fb"}) {
    EXPECT_THROW(cms.Get(ctx_, name), Error) << name;
    EXPECT_THROW(cms.Delete(ctx_, name), Error) << name;
  }
  // The namespace is a path segment as well and is held to the same rule.
  EXPECT_THROW(Client(kConfigMaps, "..").List(ctx_), Error);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(DynamicClientTest, ErrorStatusesBecomeTypedErrors) {
  RestConfig config = Config();
  // With retries on, a 429 would make the client sleep on the fake clock, which nobody advances
  // here, and Get would not return.
  config.max_retries = 0;
  ResourceClient cms = DynamicClient(std::make_shared<RestClient>(config))
                           .Resource(kConfigMaps)
                           .Namespace("default");
  struct Case {
    int status;
    std::string reason;
    bool (*is)(const std::exception&);
  };
  // The status code alone settles most rows. The two rows with 409 show the exception: the reason
  // AlreadyExists selects a different error than a conflict.
  for (const Case& c : std::vector<Case>{
           {404, "", IsNotFound},
           {409, "", IsConflict},
           {409, "AlreadyExists", IsAlreadyExists},
           {410, "Expired", IsGone},
           {429, "", IsTooManyRequests},
           {403, "", IsForbidden},
           {401, "", IsUnauthorized},
           {503, "", IsServiceUnavailable},
           {422, "", IsInvalid},
       }) {
    fake_.InjectFault({.method = "GET", .status = c.status, .reason = c.reason, .message = "boom"});
    try {
      cms.Get(ctx_, "a");
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << c.status << " did not fail";
    } catch (const ApiError& e) {
      EXPECT_TRUE(c.is(e)) << c.status << " " << c.reason;
      EXPECT_EQ(e.code(), c.status);
      EXPECT_EQ(e.message(), "boom");
      // Exactly one of the predicates holds.
      using Predicate = bool (*)(const std::exception&);
      const Predicate all[] = {IsNotFound,     IsConflict,           IsAlreadyExists,
                               IsGone,         IsTooManyRequests,    IsForbidden,
                               IsUnauthorized, IsServiceUnavailable, IsInvalid};
      int matches = 0;
      // The expected predicate was checked above, so a count of 1 means that no other one matches.
      // Callers can thus test for errors in whatever order they like.
      for (Predicate is : all) matches += is(e) ? 1 : 0;
      EXPECT_EQ(matches, 1) << c.status << " " << c.reason;
    }
  }
}

// Answers nested far deeper than any object are refused while they are
// parsed: every walk of such a tree (a copy, a dump, a decode) would recurse
// through all its levels.
TEST_F(DynamicClientTest, DeeplyNestedAnswersAreRefused) {
  constexpr int kLevels = 100000;
  // Balanced brackets make this well-formed JSON, so depth is the sole ground for refusing it:
  // 100000 levels against a limit of 256.
  const std::string deep = std::string(kLevels, '[') + std::string(kLevels, ']');
  const std::string want = "json: nesting deeper than 256 levels";
  ResourceClient cms = Client(kConfigMaps);

  fake_.InjectFault({.method = "GET",
                     .status = 200,
                     .body = R"({"apiVersion":"v1","kind":"ConfigMap","data":)" + deep + "}"});
  EXPECT_THAT([&] { cms.Get(ctx_, "a"); }, ::testing::ThrowsMessage<Error>(HasSubstr(want)));

  // An error answer that nests too deep is no Status: the typed error stays.
  fake_.InjectFault({.method = "GET",
                     .status = 409,
                     .body = R"({"kind":"Status","reason":"Conflict","details":)" + deep + "}"});
  try {
    cms.Get(ctx_, "a");
    ADD_FAILURE() << "no error";
  } catch (const ConflictError& e) {
    // The details could not be parsed, so the status is null and the error type comes from the 409
    // itself.
    EXPECT_TRUE(e.status().is_null());
  }

  // Limits the fault to watch requests. The event ends in a newline because a watch stream carries
  // one JSON document per line.
  fake_.InjectFault({.method = "GET",
                     .watch_only = true,
                     .status = 200,
                     .body = R"({"type":"ADDED","object":)" + deep + "}\n"});
  Watch watch(cms, {});
  // Events go through the same depth limit as plain answers, and a refused one ends the watch with
  // the parse error.
  EXPECT_THAT(ErrorText(watch.End()), HasSubstr(want));
}

TEST_F(DynamicClientTest, RetryAfterIsHonoured) {
  fake_.Create(ClientConfigMap("a"));
  fake_.InjectFault({.method = "GET", .status = 429, .retry_after_seconds = 7});
  ResourceClient cms = Client(kConfigMaps);
  std::optional<Json> got;
  // The call needs its own thread because it blocks on the fake clock until the test moves it.
  std::jthread caller([&] { got = cms.Get(ctx_, "a"); });
  // Advancing before the client sleeps would be lost: the wait would then start from the later
  // time and not end. Once it sleeps, exactly one request has been made.
  clock_.WaitForSleepers(1);
  EXPECT_EQ(fake_.Requests().size(), 1u);
  // Moves just the 7 seconds the server asked for; a client that waited longer would keep the join
  // below from returning.
  clock_.Advance(std::chrono::seconds(7));
  caller.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(Meta(*got, "name"), "a");
  EXPECT_EQ(fake_.Requests().size(), 2u);

  // Out of retries: the error carries the wait.
  RestConfig config = Config();
  config.max_retries = 0;
  fake_.InjectFault({.method = "GET", .status = 429, .retry_after_seconds = 3});
  try {
    DynamicClient(std::make_shared<RestClient>(config))
        .Resource(kConfigMaps)
        .Namespace("default")
        .Get(ctx_, "a");
    FAIL() << "expected too many requests";
  } catch (const TooManyRequestsError& e) {
    // With no retries left the client does not sleep, so the 3 seconds are handed to the caller to
    // act on.
    EXPECT_EQ(e.retry_after(), std::chrono::seconds(3));
  }
}

TEST_F(DynamicClientTest, ConnectionFailuresAreTransportErrors) {
  fake_.Create(ClientConfigMap("a"));
  ResourceClient cms = Client(kConfigMaps);
  fake_.InjectFault({.method = "GET", .close_connection = true});
  // Retries are at their default here and the error still reaches the caller: a broken connection
  // is not retried like a 429.
  EXPECT_THROW(cms.Get(ctx_, "a"), TransportError);
  // The fault was used up by the request before, so the same client works again without being
  // rebuilt.
  EXPECT_EQ(Meta(cms.Get(ctx_, "a"), "name"), "a") << "the next request gets through";

  int closed_port;
  {
    // A server that has started and gone leaves a port number on which nothing should be
    // listening, so connecting is refused.
    FakeKubeServer gone;
    closed_port = gone.port();
  }
  RestConfig config;
  config.host = fmt::format("http://127.0.0.1:{}", closed_port);
  ResourceClient refused = DynamicClient(std::make_shared<RestClient>(config))
                               .Resource(kConfigMaps)
                               .Namespace("default");
  EXPECT_THROW(refused.Get(ctx_, "a"), TransportError);
}

// The fake's held request, let through by the test, is answered as usual.
TEST_F(DynamicClientTest, AHeldRequestIsServedOnceReleased) {
  fake_.Create(ClientConfigMap("a"));
  ResourceClient cms = Client(kConfigMaps);
  fake_.InjectFault({.method = "GET", .hold = true});
  std::optional<Json> got;
  std::thread getter([&] { got = cms.Get(ctx_, "a"); });
  // Waits until the server has the request, so that the release finds something to let go. Until
  // then the getter stays blocked in Get.
  ASSERT_TRUE(fake_.WaitForRequest("GET", "/api/v1/namespaces/default/configmaps/a"));
  fake_.ReleaseHeld();
  getter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(Meta(*got, "name"), "a");
}

// Adds a mapper with its own discovery cache to the same server. The cache starts empty for each
// test, as the fixture is built anew.
class RestMapperTest : public DynamicClientTest {
 protected:
  // Built after the base constructor has run, so the RestClient it shares is already set.
  RestMapper mapper_{std::make_shared<Discovery>(rest_)};

  // Only the mapper talks to the fake in these tests.
  size_t DiscoveryRequests() { return fake_.Requests().size(); }
};

TEST_F(RestMapperTest, MapsKindsToResourcesAndScopes) {
  RestMapping cm = mapper_.RESTMapping(ctx_, "", "ConfigMap", {"v1"});
  EXPECT_EQ(cm.resource, (GroupVersionResource{"", "v1", "configmaps"}));
  EXPECT_EQ(cm.scope, Scope::kNamespace);
  // No version is given here, so the server's preferred one is used.
  RestMapping role = mapper_.RESTMapping(ctx_, "rbac.authorization.k8s.io", "ClusterRole");
  EXPECT_EQ(role.resource.resource, "clusterroles");
  EXPECT_EQ(role.scope, Scope::kRoot);
  EXPECT_EQ(ScopeName(role.scope), "root");

  // Answers come from the cache.
  size_t before = DiscoveryRequests();
  mapper_.RESTMapping(ctx_, "", "ConfigMap", {"v1"});
  // The request count does not move, so the repeated lookup was answered without the server.
  EXPECT_EQ(DiscoveryRequests(), before);

  // A known kind in a version that is not served and a group that does not exist fail in the same
  // way, so callers handle one error type.
  EXPECT_THROW(mapper_.RESTMapping(ctx_, "", "ConfigMap", {"v2"}), NoKindMatchError);
  EXPECT_THROW(mapper_.RESTMapping(ctx_, "nowhere.io", "Thing"), NoKindMatchError);
}

TEST_F(RestMapperTest, AKindAddedLaterIsFoundByARefresh) {
  // Fills the cache before the new kind exists, so that finding it later takes a refresh.
  mapper_.RESTMapping(ctx_, "", "ConfigMap");
  EXPECT_THROW(mapper_.RESTMapping(ctx_, "packaging.example", "PackageInstall"), NoKindMatchError);
  fake_.AddKind(
      FakeKind{"packaging.example", "v1alpha1", "PackageInstall", "packageinstalls", true, true});
  // No Invalidate() is needed for additions: a kind missing from the cache makes the mapper ask
  // the server again, and the earlier miss is not remembered.
  RestMapping m = mapper_.RESTMapping(ctx_, "packaging.example", "PackageInstall");
  EXPECT_EQ(m.resource, (GroupVersionResource{"packaging.example", "v1alpha1", "packageinstalls"}));

  // A removed kind stays mapped until the cache is invalidated.
  fake_.RemoveKind("packaging.example", "v1alpha1", "packageinstalls");
  // A cached hit does not ask the server, so a mapping can outlive its kind. Callers who need
  // removals noticed have to invalidate.
  EXPECT_NO_THROW(mapper_.RESTMapping(ctx_, "packaging.example", "PackageInstall"));
  mapper_.Invalidate();
  EXPECT_THROW(mapper_.RESTMapping(ctx_, "packaging.example", "PackageInstall"), NoKindMatchError);
}

TEST_F(RestMapperTest, PrefersTheServersPreferredVersion) {
  fake_.AddKind(FakeKind{"example.com", "v2", "Widget", "widgets", true, true});
  // The first registered version (v1) is the preferred one.
  EXPECT_EQ(mapper_.RESTMapping(ctx_, "example.com", "Widget").resource.version, "v1");
  // Versions named by the caller are tried in their order and override the server's preference, so
  // v2 wins over v1 here.
  EXPECT_EQ(mapper_.RESTMapping(ctx_, "example.com", "Widget", {"v2", "v1"}).resource.version,
            "v2");
}

}  // namespace
}  // namespace sentrel::platform::kube
