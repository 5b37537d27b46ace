// The fetcher contracts of the schema flow. Providers hold a fetcher as
// `Fetcher` and find what else it offers with dynamic_cast: `InitFetcher`
// (opened before use), `DDLExtractingFetcher` (migration assessment) and
// `MetricsFetcher` (rate measurements). A fetcher is used by one provider
// task at a time.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.pb.h"
#include "schema/summary.h"
#include "sentr/public/v1/migrations.pb.h"

namespace sentrel::schema {

// The schemas a summary covers: `names` only ("include"), or all but them
// (any other mode).
struct SchemaFilter {
  std::string mode = "exclude";
  std::vector<std::string> names;
};

struct SummaryResult {
  std::string hash;  // SummaryHash of `summaries`; empty when collection was skipped
  std::vector<SchemaInfoSummary> summaries;
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // The cheap per-schema summary and its hash; throws on failure, with no
  // partial result.
  virtual SummaryResult CollectSchemaInfoAndGenerateHash(const Context& ctx) = 0;
  virtual ::sentrel_ingest::v1::FullSchema Schema(const Context& ctx) = 0;
};

class InitFetcher : public virtual Fetcher {
 public:
  virtual void Init(const Context& ctx) = 0;
};

class DDLExtractingFetcher : public virtual Fetcher {
 public:
  virtual void DDLExtract(const Context& ctx, const std::vector<SchemaInfoSummary>& summaries) = 0;
  virtual ::sentr::api::v1::TriggerAutomaticCorvaneProjectsCreationResponse
  TriggerCVProjectCreation(const Context& ctx) = 0;
};

class MetricsFetcher {
 public:
  virtual ~MetricsFetcher() = default;
  virtual void CollectAndUploadMetrics(const Context& ctx) = 0;
};

}  // namespace sentrel::schema
