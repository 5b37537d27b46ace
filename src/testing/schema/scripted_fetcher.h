// A fetcher whose answers a test scripts, for the providers' tests.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/error.h"
#include "schema/exporter/project_scoped_schema.h"
#include "schema/fetcher.h"

namespace sentrel::schema::provider {

// Answers the fetcher calls from public fields that a test sets, and counts the summary, schema
// and DDL calls. The hooks run before mu is taken, so a hook may block or call SetSchema without
// deadlock. An error string makes its call throw once it is non-empty. The counters, hash, schema
// and schema_error are used under mu; Init reads init_error without it, so that one must be set
// before the fetcher is in use.
class ScriptedFetcher : public schema::InitFetcher, public schema::DDLExtractingFetcher {
 public:
  void Init(const Context& ctx) override {
    if (on_init) on_init(ctx);
    if (!init_error.empty()) throw Error(init_error);
  }
  schema::SummaryResult CollectSchemaInfoAndGenerateHash(const Context& ctx) override {
    if (on_summary) on_summary(ctx);
    std::lock_guard lock(mu);
    ++summary_calls;
    return {hash, {}};
  }
  schema::exporter::FullSchema Schema(const Context&) override {
    std::lock_guard lock(mu);
    ++schema_calls;
    // Wakes a test waiting on cv with the call already counted, even when the call then throws.
    // The summary and DDL calls do not notify.
    cv.notify_all();
    if (!schema_error.empty()) throw Error(schema_error);
    return schema;
  }
  void DDLExtract(const Context& ctx, const std::vector<schema::SchemaInfoSummary>&) override {
    if (on_ddl) on_ddl(ctx);
    std::lock_guard lock(mu);
    ++ddl_calls;
  }
  ::sentr::api::v1::TriggerAutomaticCorvaneProjectsCreationResponse TriggerCVProjectCreation(
      const Context&) override {
    return {};
  }

  void SetSchema(schema::exporter::FullSchema s) {
    std::lock_guard lock(mu);
    schema = std::move(s);
  }
  int SchemaCalls() {
    std::lock_guard lock(mu);
    return schema_calls;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::string init_error;
  std::string schema_error;
  std::string hash = "h1";
  schema::exporter::FullSchema schema;
  std::function<void(const Context&)> on_init;     // runs without the lock
  std::function<void(const Context&)> on_summary;  // runs without the lock
  std::function<void(const Context&)> on_ddl;      // runs without the lock
  int summary_calls = 0;
  int schema_calls = 0;
  int ddl_calls = 0;
};

}  // namespace sentrel::schema::provider
