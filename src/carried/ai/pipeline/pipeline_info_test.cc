// The public form of a pipeline bundle.
#include "carried/ai/pipeline/pipeline_info.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "carried/apis/agent/mnex_pipeline_proto.h"
#include "carried/estate/pipeline_capability.h"
#include "sentr/public/v1/mnex_pipeline.pb.h"

namespace sentrel::ai::pipeline {
namespace {

namespace pv1 = ::sentr::api::v1;
using apis::agent::MNEXPipelineConfig;
using apis::agent::MNEXPipelineData;
using apis::agent::MNEXPipelineRecord;
using apis::agent::MNEXTableSource;
namespace meta = ::sentrel::platform::kube::meta;

// The transition time is `at` whole seconds after the Unix epoch, so cases can order conditions
// with small numbers such as 9, 10 and 11. The reason keeps its default.
meta::Condition Cond(std::string type, std::string status, int64_t at, std::string message) {
  meta::Condition c;
  c.type = std::move(type);
  c.status = std::move(status);
  c.last_transition_time = meta::Time(meta::Time::Seconds(std::chrono::seconds(at)));
  c.message = std::move(message);
  return c;
}

// The object is named "rec" while its data is named "p1", so a check can tell the pipeline id from
// the name inside the pipeline. The table source is set even for an empty `table_id`. A record
// from here therefore has pipeline data, and tests that need one without data build it directly.
MNEXPipelineRecord Record(std::string status, std::string error = "", std::string table_id = "") {
  MNEXPipelineRecord r;
  r.metadata.name = "rec";
  MNEXPipelineData data;
  data.name = "p1";
  data.pipeline_status = std::move(status);
  data.error_message = std::move(error);
  data.source.table = MNEXTableSource{};
  data.source.table->table_id = std::move(table_id);
  data.source.table->source_table_name = "docs";
  // The data is copied into the record, so it must be filled completely before this line.
  r.status.pipeline = data;
  return r;
}

// "cfg" and "from-spec" differ from the "rec" and "p1" of Record(), which lets an assertion show
// whether a value came from the configuration or from the record.
MNEXPipelineConfig Config(std::string phase, std::vector<meta::Condition> conditions = {}) {
  MNEXPipelineConfig c;
  c.metadata.name = "cfg";
  c.spec.pipeline_name = "from-spec";
  c.status.phase = std::move(phase);
  c.status.conditions = std::move(conditions);
  return c;
}

// A stand-alone estate item with fixed identifiers. It holds at most the one attribute given at
// construction, stored under the type that the attribute itself reports; without one the map stays
// empty.
class Item : public estate::EstateAPI {
 public:
  explicit Item(std::shared_ptr<const estate::EstateAttribute> attr = nullptr) {
    // std::move is just a cast here. The pointer is emptied inside the map value's assignment,
    // after GetType() has supplied the key, so the key is read from a live attribute.
    if (attr) attrs_[attr->GetType()] = std::move(attr);
  }
  std::map<estate::attribute::Type, std::shared_ptr<const estate::EstateAttribute>> Attributes()
      const override {
    return attrs_;
  }
  std::string DisplayName() const override { return "item"; }
  bool HasAttribute(const estate::attribute::Type& t) const override { return attrs_.count(t); }
  bool IsActive() const override { return true; }
  // "prj" and "res" come back as the project and resource of the default origin when the item has
  // no pipeline capability.
  std::string ProjectID() const override { return "prj"; }
  std::string ResourceID() const override { return "res"; }
  std::string SourceType() const override { return "PG"; }

 private:
  std::map<estate::attribute::Type, std::shared_ptr<const estate::EstateAttribute>> attrs_;
};

// Puts the on-premises member into the origin, a choice that differs from the default origin, so a
// test can see that the enricher was used. Records are left as they are.
class OnPremEnricher : public estate::PipelineConfigEnricher {
 public:
  void EnrichPipelineOrigin(pv1::Pipeline& p) const override {
    // The origin is a protobuf oneof: taking the mutable member selects it and clears whichever
    // member was set before.
    p.mutable_on_prem_cluster()->set_node_id("node-1");
  }
  void EnrichRecord(const Context&, MNEXPipelineRecord&) const override {}
};

// The phases Creating, Pending, Deleting and Failing decide the status alone: "Creating" with a
// reported "UpToDate" gives CREATING. "Ready" and an empty phase leave the decision to the
// reported status, and with no record the result is UNKNOWN. Both texts are matched by case, so
// "creating" and "uptodate" give UNKNOWN too.
TEST(PipelineInfoTest, StatusFromPhaseThenFromTheReportedStatus) {
  struct Case {
    const char* phase;     // nullptr: no configuration
    const char* reported;  // nullptr: no record
    pv1::PipelineStatus want;
  } cases[] = {
      {"Creating", "UpToDate", pv1::PIPELINE_STATUS_CREATING},
      {"Pending", nullptr, pv1::PIPELINE_STATUS_CONFIGURING},
      {"Deleting", "Failed", pv1::PIPELINE_STATUS_DELETING},
      {"Failing", "UpToDate", pv1::PIPELINE_STATUS_CONFIGURATION_ERROR},
      {"Ready", "UpToDate", pv1::PIPELINE_STATUS_UP_TO_DATE},
      {"", "Stale", pv1::PIPELINE_STATUS_STALE},
      {nullptr, "Processing", pv1::PIPELINE_STATUS_PROCESSING},
      {nullptr, "NoResults", pv1::PIPELINE_STATUS_NO_RESULTS},
      {nullptr, "HasErrors", pv1::PIPELINE_STATUS_HAS_ERRORS},
      {nullptr, "PartialErrors", pv1::PIPELINE_STATUS_PARTIAL_ERRORS},
      {nullptr, "BlockingErrors", pv1::PIPELINE_STATUS_BLOCKING_ERRORS},
      {nullptr, "uptodate", pv1::PIPELINE_STATUS_UNKNOWN},
      {"creating", nullptr, pv1::PIPELINE_STATUS_UNKNOWN},
      {"Ready", nullptr, pv1::PIPELINE_STATUS_UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phase ? c.phase : "-") + "/" + (c.reported ? c.reported : "-"));
    // A null phase becomes "" because a std::string can't be built from a null pointer. The object
    // then goes unused, since the info below receives a null configuration.
    MNEXPipelineConfig config = Config(c.phase ? c.phase : "");
    MNEXPipelineRecord record = Record(c.reported ? c.reported : "");
    // The info points at the record and the configuration instead of copying them, so both must
    // outlive the checks in this iteration.
    PipelineInfo info{c.reported ? &record : nullptr, c.phase ? &config : nullptr, nullptr};
    EXPECT_EQ(PipelineStatusOf(info), c.want);
    // The message must carry the same status as the separate function, also without an estate
    // item.
    EXPECT_EQ(ToProto(&info)->status(), c.want);
  }
  // A record without pipeline data.
  MNEXPipelineRecord bare;
  PipelineInfo info{&bare, nullptr, nullptr};
  EXPECT_EQ(PipelineStatusOf(info), pv1::PIPELINE_STATUS_UNKNOWN);
}

// Only the first condition of the apply type and the first of the delete type count, and one is
// failed when its status is exactly "False". With both failed the later time wins, so 10 against
// 11 gives "d"; equal times give the apply message whatever the list order. An apply that is
// "True" at 10 hides a second one that is "False" at 20.
TEST(PipelineInfoTest, ErrorMessageOfTheLatestFailedCondition) {
  struct Case {
    const char* name;
    std::vector<meta::Condition> conditions;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"apply true, delete failed",
       {Cond("PipelineApply", "True", 10, "a"), Cond("PipelineDelete", "False", 5, "d")},
       "d"},
      {"second apply ignored",
       {Cond("PipelineApply", "True", 10, "a1"), Cond("PipelineApply", "False", 20, "a2")},
       ""},
      {"delete later wins",
       {Cond("PipelineApply", "False", 10, "a"), Cond("PipelineDelete", "False", 11, "d")},
       "d"},
      {"equal times give apply",
       {Cond("PipelineDelete", "False", 10, "d"), Cond("PipelineApply", "False", 10, "a")},
       "a"},
      {"apply later wins",
       {Cond("PipelineDelete", "False", 9, "d"), Cond("PipelineApply", "False", 10, "a")},
       "a"},
      {"unknown status is not failed", {Cond("PipelineApply", "Unknown", 10, "a")}, ""},
      {"other types", {Cond("Ready", "False", 10, "r")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractConfigErrorMessage(c.conditions), c.want);
  }
}

TEST(PipelineInfoTest, MessageFromRecordConfigAndEstateItem) {
  // A null info and an info with neither record nor configuration both give a null message, so the
  // pointer needs a check before use. The cast gives the null a type for choosing the overload.
  EXPECT_EQ(ToProto(static_cast<const PipelineInfo*>(nullptr)), nullptr);
  PipelineInfo empty;
  EXPECT_EQ(ToProto(&empty), nullptr);

  // Only a configuration: its name, its spec, no origin, no table.
  MNEXPipelineConfig config = Config("Ready");
  PipelineInfo only_config{nullptr, &config, nullptr};
  auto p = ToProto(&only_config);
  EXPECT_EQ(p->pipeline_id(), "cfg");
  // "Ready" decides nothing by itself, and there is no record whose status could be used.
  EXPECT_EQ(p->status(), pv1::PIPELINE_STATUS_UNKNOWN);
  // Comparing with the spec's own converter covers the whole nested message, not just its name.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      p->pipeline(), *apis::agent::ToProto(&config.spec)));
  EXPECT_EQ(p->origin_case(), pv1::Pipeline::ORIGIN_NOT_SET);
  EXPECT_FALSE(p->has_wyl_last_synced());
  EXPECT_EQ(p->wyl_source_data_reference_case(), pv1::Pipeline::WYL_SOURCE_DATA_REFERENCE_NOT_SET);

  // Record and configuration: the record's name and data; a failed condition
  // with an empty message falls back to the data's error.
  MNEXPipelineRecord record = Record("Failed", "extension error", "tbl-1");
  record.status.wyllast_synced = meta::Time(meta::Time::Seconds(std::chrono::seconds(1700000000)));
  MNEXPipelineConfig failing = Config("Failing", {Cond("PipelineApply", "False", 1, "")});
  Item item;
  PipelineInfo both{&record, &failing, &item};
  p = ToProto(&both);
  EXPECT_EQ(p->pipeline_id(), "rec");
  // The phase "Failing" outranks the "Failed" that the record reports.
  EXPECT_EQ(p->status(), pv1::PIPELINE_STATUS_CONFIGURATION_ERROR);
  EXPECT_EQ(p->error_message(), "extension error");
  EXPECT_EQ(p->wyl_last_synced().seconds(), 1700000000);
  EXPECT_EQ(p->wyl_last_synced().nanos(), 0);
  EXPECT_EQ(p->pipeline().name(), "p1");
  EXPECT_EQ(p->table_id(), "tbl-1");
  // A fatal check, because reading a oneof member that isn't selected returns an empty default
  // message and would make the next two failures misleading.
  ASSERT_EQ(p->origin_case(), pv1::Pipeline::kDefault);
  EXPECT_EQ(p->default_().project_id(), "prj");
  EXPECT_EQ(p->default_().origin_resource_id(), "res");

  // The condition's own message wins over the data's.
  failing.status.conditions[0].message = "apply failed";
  // `both` still points at `failing`, so the changed message is seen without building a new info.
  EXPECT_EQ(ToProto(&both)->error_message(), "apply failed");

  // An item with the pipeline capability fills the origin itself.
  Item capable(
      std::make_shared<estate::PipelineCapabilityAttribute>(std::make_shared<OnPremEnricher>()));
  // No configuration is given, so the origin here depends on the item's attribute and not on a
  // configuration being present.
  PipelineInfo enriched{&record, nullptr, &capable};
  p = ToProto(&enriched);
  ASSERT_EQ(p->origin_case(), pv1::Pipeline::kOnPremCluster);
  EXPECT_EQ(p->on_prem_cluster().node_id(), "node-1");

  // A record without data and no configuration: an empty pipeline.
  MNEXPipelineRecord bare;
  bare.metadata.name = "bare";
  PipelineInfo only_bare{&bare, nullptr, nullptr};
  p = ToProto(&only_bare);
  // The nested pipeline is present yet serializes to zero bytes, which tells an empty pipeline
  // from a missing one.
  EXPECT_TRUE(p->has_pipeline());
  EXPECT_EQ(p->pipeline().ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace sentrel::ai::pipeline
