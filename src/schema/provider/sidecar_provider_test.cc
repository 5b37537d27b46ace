/*
 * Runs the provider against a fake clock, a scripted fetcher and a labels file in a temporary
 * directory. The poll loop has its own thread, so the tests keep step with it in two ways: Tick
 * waits for a log line that ends the tick, and TickAndReceive takes the item the tick sends. Both
 * first wait for the loop to sleep on the clock and then advance it by one poll interval. The
 * tests stand in for the work pool and call the failure callbacks themselves.
 */
#include "schema/provider/sidecar_provider.h"

#include <gtest/gtest.h>

#include "config/domains.h"
#include "schema/exporter/schema_client.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/schema/scripted_fetcher.h"
#include "testing/temp_dir.h"

namespace sentrel::schema::provider {
namespace {

using namespace std::chrono_literals;
using schema::exporter::FullSchema;
using schema::exporter::ProjectScopedSchema;

// An empty `ext` adds no extension, so going from "" to "pg_trgm" is the schema change the tests
// use.
FullSchema SchemaWithExtension(const std::string& ext) {
  FullSchema s;
  s.set_resource_id("res-1");
  auto& db = (*s.mutable_databases())["app"];
  db.set_name("app");
  if (!ext.empty()) db.add_extensions()->set_name(ext);
  return s;
}

class SidecarProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default label satisfies the selector "app=db", so tests that are not about the checks
    // get past them.
    pod_.Write("labels", "app=\"db\"\n");
    fetcher_->SetSchema(SchemaWithExtension(""));
  }

  std::unique_ptr<SidecarSchemaProvider> Make(const std::string& selector,
                                              Duration force = std::chrono::hours(1)) {
    config::ContainerConfiguration c;
    c.schema_collection_selector = selector;
    // The same minute by which Tick and TickAndReceive advance the clock; changing one without the
    // other breaks the one-advance-one-tick rule. The default force interval of an hour is longer
    // than the tests let pass after a send.
    c.schema_poll_interval = 1min;
    c.force_update_interval = force;
    c.pod_metadata_projected_volume_path = pod_.str();
    return std::make_unique<SidecarSchemaProvider>("proj-1", c, fetcher_, clock_);
  }

  // Moves to the next tick and waits until it has ended with `marker`.
  void Tick(const std::string& marker) {
    // Counted before the clock moves: log lines add up over a test, and a count taken afterwards
    // could already include the new one.
    int before = logs_.Count(marker);
    // Without this the advance could come before the loop has begun its wait, and the tick would
    // not happen.
    clock_.WaitForSleepers(1);
    clock_.Advance(1min);
    ASSERT_TRUE(logs_.WaitFor(marker, before + 1)) << marker;
  }
  // Moves to the next tick and takes the item it sends.
  ProjectScopedSchema TickAndReceive(workpool::ItemChannel& ch) {
    clock_.WaitForSleepers(1);
    clock_.Advance(1min);
    // The deadline turns an item that never comes into a failed expectation instead of a hanging
    // test.
    auto item = ch.Receive(WithTimeout(Context::Background(), 20s));
    EXPECT_TRUE(item.has_value());
    return item ? std::any_cast<ProjectScopedSchema>(*item) : ProjectScopedSchema{};
  }

  // The provider keeps a reference to clock_. Each test holds the provider as a local, so its
  // thread is joined before these members are destroyed.
  testing::LogCapture logs_;
  testing::FakeClock clock_;
  testing::TempDir pod_{"podmeta"};
  std::shared_ptr<ScriptedFetcher> fetcher_ = std::make_shared<ScriptedFetcher>();
};

TEST_F(SidecarProviderTest, SendsChangedSchemasAndAgainAfterAnExportError) {
  auto provider = Make("app=db");
  auto ch = provider->Start(Context::Background(), 10);
  EXPECT_EQ(fetcher_->SchemaCalls(), 0);  // nothing before the first interval

  ProjectScopedSchema first = TickAndReceive(*ch);
  EXPECT_EQ(first.project_id, "proj-1");
  EXPECT_EQ(first.schema.resource_id(), "res-1");
  ASSERT_NE(first.callbacks, nullptr);

  Tick("fetched schema has not changed");
  EXPECT_FALSE(ch->TryReceive());

  fetcher_->SetSchema(SchemaWithExtension("pg_trgm"));
  ProjectScopedSchema changed = TickAndReceive(*ch);
  EXPECT_EQ(changed.schema.databases().at("app").extensions(0).name(), "pg_trgm");

  // The exporter failed: the next tick sends the same schema again.
  changed.callbacks->Failure(Context::Background(), &changed.schema,
                             std::make_exception_ptr(Error("boom")));
  // Read without waiting, which relies on Failure running the callback on this thread.
  EXPECT_EQ(logs_.Count("processing error handler for schema provider, resetting cache"), 1);
  ProjectScopedSchema again = TickAndReceive(*ch);
  EXPECT_EQ(again.schema.databases().at("app").extensions(0).name(), "pg_trgm");
}

TEST_F(SidecarProviderTest, ASchemaTheServerRefusesIsNotSentAgainUntilItChanges) {
  auto provider = Make("app=db");
  auto ch = provider->Start(Context::Background(), 10);
  ProjectScopedSchema first = TickAndReceive(*ch);
  // This error counts as a permanent refusal, unlike the plain Error("boom") of the test above, so
  // the cache is kept and the next tick finds the schema unchanged.
  first.callbacks->Failure(
      Context::Background(), &first.schema,
      std::make_exception_ptr(schema::exporter::SchemaCallError(
          grpc::StatusCode::INTERNAL, "rpc error: code = 13 desc = failed to parse request")));
  EXPECT_EQ(logs_.Count("schema refused by the server, not sending it again unchanged"), 1);
  Tick("fetched schema has not changed");
  EXPECT_FALSE(ch->TryReceive());

  fetcher_->SetSchema(SchemaWithExtension("pg_trgm"));
  TickAndReceive(*ch);
}

TEST_F(SidecarProviderTest, ForceIntervalResendsAnUnchangedSchemaAndZeroNeverForces) {
  // 90 s lies between one and two poll intervals: 60 s after the send is not yet enough, 120 s is.
  // With zero, the further ticks must all report an unchanged schema.
  for (Duration force : {Duration(90s), Duration::zero()}) {
    SCOPED_TRACE(FormatDuration(force));
    auto provider = Make("", force);  // empty selector: every pod
    auto ch = provider->Start(Context::Background(), 10);
    TickAndReceive(*ch);
    Tick("fetched schema has not changed");  // 1 min after the send
    if (force > Duration::zero()) {
      TickAndReceive(*ch);  // 2 min after: forced
      EXPECT_GE(logs_.Count("clearing schema cache to force update after interval"), 1);
    } else {
      for (int i = 0; i < 3; ++i) Tick("fetched schema has not changed");
    }
  }
}

TEST_F(SidecarProviderTest, PodGatesFetchNothing) {
  struct Case {
    std::string selector;
    std::string labels;  // empty: no labels file
    std::string logged;
  };
  // Added to a matching app label, so the selector lets the pod through and only the witness check
  // can stop it.
  const std::string witness =
      std::string(config::kDistributedOperatorLabelDomain) + "/workloadType=\"mvk-node-witness\"\n";
  for (const Case& c : {
           Case{"app=other", "app=\"db\"\n",
                "labels do not match schema selector, not collecting schema"},
           Case{"app=db", "app=\"db\"\n" + witness, "skipping schema collection on witness node"},
           Case{"app in (", "app=\"db\"\n", "collect schema selector has not been initialized"},
           Case{"app=db", "", "failed to fetch labels from pod meta fetcher"},
       }) {
    SCOPED_TRACE(c.logged);
    // Clears what the case before wrote; removing a file that does not exist is no error here.
    std::filesystem::remove(pod_.path() / "labels");
    if (!c.labels.empty()) pod_.Write("labels", c.labels);
    // The fetcher is shared by all cases, so its count is compared with the value at the start of
    // the case, not with zero.
    int fetched = fetcher_->SchemaCalls();
    auto provider = Make(c.selector);
    auto ch = provider->Start(Context::Background(), 10);
    Tick(c.logged);
    // The second tick shows that a closed check skips one tick and does not end the loop.
    Tick(c.logged);
    EXPECT_EQ(fetcher_->SchemaCalls(), fetched);
  }
  // Only "app in (" fails to parse, and parsing happens once in the constructor, so two ticks
  // still give a single line.
  EXPECT_EQ(logs_.Count("invalid collect schema selector, will not collect schema"), 1);
}

TEST_F(SidecarProviderTest, FailingInitFailsStart) {
  // Init throws before Start makes the channel, context or task, so the provider is destroyed with
  // nothing to cancel.
  fetcher_->init_error = "connection refused";
  auto provider = Make("");
  try {
    provider->Start(Context::Background(), 10);
    FAIL() << "Start succeeded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "failed to init schema fetcher: connection refused");
  }
}

}  // namespace
}  // namespace sentrel::schema::provider
