// The irregular parts of the public schema base, which other code and other
// systems rely on beyond the wire: the estate query's ordering and filter
// keys (written into SQL by name), presence of the listing's optional
// fields, the usage row the estate repository fills by position, and the tag
// actions of the sentrel service.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kvo-api-sentrel/kvo_api_sentrel.pb.h"
#include "kvo-tag/kvo_tag.pb.h"
#include "proto/enum_text.h"
#include "sentr/public/v1/estate.pb.h"

namespace sentrel::proto {
namespace {

namespace pb = ::google::protobuf;

// The generated pool holds the schemas compiled into this binary, so the tests read the
// descriptors of the linked generated code, not .proto files on disk. Its descriptors live as long
// as the program, which is why the helpers can hand out references and pointers without owning
// anything.
const pb::DescriptorPool& Pool() { return *pb::DescriptorPool::generated_pool(); }

// Takes the full name, package included, such as "tag.v1.TagLink". A misspelt or removed message
// throws with its name, which ends the calling test before a null descriptor can be used.
const pb::Descriptor& Message(const std::string& name) {
  const pb::Descriptor* d = Pool().FindMessageTypeByName(name);
  if (d == nullptr) throw std::runtime_error("no message " + name);
  return *d;
}

// The enumeration's value names by number, 0 to the largest, "" for a gap.
std::vector<std::string> ValueNames(const std::string& enumeration) {
  // An enumeration nested in a message is found through that message's name, as in
  // "sentr.api.v1.Filter.FilterKey".
  const pb::EnumDescriptor* e = Pool().FindEnumTypeByName(enumeration);
  if (e == nullptr) throw std::runtime_error("no enum " + enumeration);
  std::vector<std::string> names;
  for (int i = 0; i < e->value_count(); ++i) {
    int n = e->value(i)->number();
    // Values are visited in declaration order, which need not be numeric order, so the list grows
    // only when a number lies past its end. Values numbered 0 and 2 give three entries with "" at
    // index 1. Numbers serve as indexes and so must not be negative; if two names share a number,
    // the later declaration wins.
    if (n >= static_cast<int>(names.size())) names.resize(n + 1);
    names[n] = e->value(i)->name();
  }
  return names;
}

// Whole lists are compared, so a renamed, renumbered, added or removed value fails the test. A
// value's place in the expected list is its number.
TEST(EstateSchema, OrderingAndFilterKeys) {
  EXPECT_EQ(ValueNames("sentr.api.v1.QuerySortParams.SortDir"),
            (std::vector<std::string>{"ASC", "DESC"}));
  // NAME is 0 and MIGRATION_LOE is 24; a new key appended to the schema has to be appended here as
  // well.
  EXPECT_EQ(ValueNames("sentr.api.v1.QuerySortParams.SortKey"),
            (std::vector<std::string>{"NAME",
                                      "STATUS",
                                      "ENGINE",
                                      "LOCATION",
                                      "VERSION",
                                      "ESTATE_RESOURCE_TYPE",
                                      "CLUSTER_TYPE",
                                      "LAST_UPDATED",
                                      "CPU_USAGE",
                                      "MEMORY_USAGE",
                                      "CONNECTIONS_USAGE",
                                      "DISK_IOPS",
                                      "STORAGE_USAGE",
                                      "HEALTH_SCORE_INDEX",
                                      "HEALTH_SCORE_STATISTIC",
                                      "HEALTH_SCORE_CONFIGURATION",
                                      "HEALTH_SCORE_SECURITY",
                                      "MIGRATION_STATUS",
                                      "MIGRATION_COMPLEXITY",
                                      "CORES_COUNT",
                                      "SCHEMAS_COUNT",
                                      "LAST_ASSESSED",
                                      "DATABASE_SIZE",
                                      "RESOURCE_ID",
                                      "MIGRATION_LOE"}));
  // Filter keys are numbered separately from sort keys: MIGRATION_STATUS is 10 here but 17 as a
  // sort key. One name differs too, ESTATE_CLUSTER_TYPE here against CLUSTER_TYPE there, so the
  // two enumerations can't be cast or mapped by name blindly.
  EXPECT_EQ(ValueNames("sentr.api.v1.Filter.FilterKey"),
            (std::vector<std::string>{
                "NAME", "STATUS", "ENGINE", "LOCATION", "VERSION", "ESTATE_RESOURCE_TYPE",
                "ESTATE_CLUSTER_TYPE", "CLUSTER_DELETED", "CLUSTER_ACTIVE", "PROJECT_ID",
                "MIGRATION_STATUS", "MIGRATION_COMPLEXITY", "ORACLE_VERSION"}));
  // This is a third numbering: CPU_USAGE is 0 here and 8 among the sort keys.
  EXPECT_EQ(ValueNames("sentr.api.v1.FilterByMetric.FilterKey"),
            (std::vector<std::string>{"CPU_USAGE", "MEMORY_USAGE", "CONNECTIONS_USAGE", "DISK_IOPS",
                                      "STORAGE_USAGE"}));

  // Present but empty sort parameters read name, ascending, and differ on the
  // wire from absent ones.
  sentr::api::v1::ListEstateRequest absent, empty;
  // Calling the mutable accessor is enough to make the submessage present; it is then written as a
  // tag with a zero length, while the absent one writes nothing.
  empty.mutable_sort_params();
  EXPECT_NE(absent.SerializeAsString(), empty.SerializeAsString());
  EXPECT_EQ(empty.sort_params().sort_key(), sentr::api::v1::QuerySortParams::NAME);
  EXPECT_EQ(empty.sort_params().sort_dir(), sentr::api::v1::QuerySortParams::ASC);
}

TEST(EstateSchema, PresenceOfOptionalFields) {
  struct Case {
    std::string message, field;
    // True when the field can tell "not set" from its default value; false when a plain zero or
    // empty value looks the same as unset.
    bool presence;
  };
  const std::vector<Case> cases = {
      {"sentr.api.v1.ListEstateRequest", "timestamp", true},
      {"sentr.api.v1.ListEstateRequest", "tolerance", true},
      {"sentr.api.v1.ListEstateRequest", "page_index", true},
      {"sentr.api.v1.ListEstateRequest", "page_size", true},
      {"sentr.api.v1.ListEstateRequest", "q", true},
      {"sentr.api.v1.ListEstateRequest", "include_deleted", false},
      {"sentr.api.v1.ListEstateResponse", "next_page_index", true},
      {"sentr.api.v1.ListEstateResponse", "total_items", false},
      {"sentr.api.v1.FilterByMetric", "min", true},
      {"sentr.api.v1.FilterByMetric", "max", true},
      {"sentr.api.v1.ListMigrationDatabaseFilterValuesRequest", "project_id", true},
      {"sentr.api.v1.GUC", "current_value", false},
      {"tag.v1.TagLink", "id", true},
      {"tag.v1.TagLink", "color", true},
      {"sentrel.v1.ListEstateRequest", "timestamp", true},
      {"sentrel.v1.CreateManagedStorageLocationRequest", "organization_id", true},
      {"sentrel.v1.CreateManagedStorageLocationRequest", "region_id", false},
      {"sentrel.v1.GetAnalyticsCatalogRequest", "if_not_modified_since", true},
  };
  for (const auto& c : cases) {
    const pb::FieldDescriptor* f = Message(c.message).FindFieldByName(c.field);
    // The assertion stops the test here, since the next line dereferences the descriptor.
    ASSERT_NE(f, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(f->has_presence(), c.presence) << c.message << "." << c.field;
  }

  // An explicit zero and an empty search text survive a round trip as present.
  sentr::api::v1::ListEstateRequest in;
  // Zero is also the default, so it reaches the wire only because the field tracks presence. If
  // page_index lost that, the value would be dropped on writing and has_page_index() would no
  // longer exist.
  in.set_page_index(0);
  in.set_q("");
  in.mutable_tolerance();
  sentr::api::v1::ListEstateRequest out;
  ASSERT_TRUE(out.ParseFromString(in.SerializeAsString()));
  EXPECT_TRUE(out.has_page_index());
  EXPECT_TRUE(out.has_q());
  EXPECT_TRUE(out.has_tolerance());
  // Fields never set must stay absent after parsing, so that a reader can still tell them from an
  // explicit zero.
  EXPECT_FALSE(out.has_page_size());
  EXPECT_FALSE(out.has_timestamp());
}

TEST(EstateSchema, UndeclaredResourceTypeSurvives) {
  sentr::api::v1::EstateResource in;
  // The number 12 has no declared name. It must come back through the typed accessor, not fall
  // back to the default, so that a value from a newer peer isn't lost.
  in.set_type(static_cast<sentr::api::v1::EstateResourceType>(12));
  sentr::api::v1::EstateResource out;
  ASSERT_TRUE(out.ParseFromString(in.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(out.type()), 12);
  // With no name to print, the text is the decimal number.
  EXPECT_EQ(EnumText(out.type()), "12");
  // A fresh message reads the enumeration's zero value, which does have a name.
  EXPECT_EQ(EnumText(sentr::api::v1::EstateUsage().csp()), "CSP_UNKNOWN");
}

TEST(SentrelServiceSchema, UsageRowByPosition) {
  // The estate repository fills fields 1 to 9 from its query's first nine
  // columns in order: seven texts, then two 32-bit integers.
  const pb::Descriptor& usage = Message("sentrel.v1.EstateUsage");
  // Entry i describes field number i + 1, so "cores" at index 7 must be field 8.
  const std::vector<std::pair<std::string, pb::FieldDescriptor::Type>> expected = {
      {"project_id", pb::FieldDescriptor::TYPE_STRING},
      {"estate_id", pb::FieldDescriptor::TYPE_STRING},
      {"estate_name", pb::FieldDescriptor::TYPE_STRING},
      {"estate_type", pb::FieldDescriptor::TYPE_STRING},
      {"csp", pb::FieldDescriptor::TYPE_STRING},
      {"architecture", pb::FieldDescriptor::TYPE_STRING},
      {"region_id", pb::FieldDescriptor::TYPE_STRING},
      {"cores", pb::FieldDescriptor::TYPE_INT32},
      {"nodes", pb::FieldDescriptor::TYPE_INT32},
  };
  // The count must match before the loop, which indexes both lists with the same i. It also makes
  // an added field fail the test.
  ASSERT_EQ(usage.field_count(), static_cast<int>(expected.size()));
  for (int i = 0; i < usage.field_count(); ++i) {
    const pb::FieldDescriptor* f = usage.field(i);
    // Fields are visited in declaration order, so this check ties declaration order and field
    // number together; moving a field or renumbering it fails.
    EXPECT_EQ(f->number(), i + 1);
    EXPECT_EQ(f->name(), expected[i].first);
    EXPECT_EQ(f->type(), expected[i].second) << f->name();
    // Each field is a single value without presence, so an empty text or a zero reads the same as
    // a field never filled.
    EXPECT_FALSE(f->is_repeated() || f->has_presence()) << f->name();
  }
}

TEST(SentrelServiceSchema, TagActionsOfTheStorageLocationMethods) {
  const pb::FieldDescriptor* ext = Pool().FindExtensionByName("tag.v1.tag_action");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 50051);
  EXPECT_EQ(ext->containing_type()->full_name(), "google.protobuf.MethodOptions");
  // The extension's number, the options message it extends and its enumeration are checked apart
  // from its use, since the loop below reads it only through generated code.
  EXPECT_EQ(ext->enum_type()->full_name(), "tag.v1.tagActionType");

  const pb::ServiceDescriptor* service = Pool().FindServiceByName("sentrel.v1.Sentrel");
  ASSERT_NE(service, nullptr);
  // An empty optional means the method carries no tag action at all, which is kept distinct from
  // an explicit NONE.
  const std::vector<std::pair<std::string, std::optional<tag::v1::tagActionType>>> expected = {
      {"ListEstate", std::nullopt},
      {"ListEstateUsages", std::nullopt},
      {"CreateManagedStorageLocation", tag::v1::SET},
      {"ListManagedStorageLocations", tag::v1::GET},
      {"GetManagedStorageLocation", tag::v1::GET},
      {"DeleteManagedStorageLocation", tag::v1::SET},
      {"RegisterCSP", std::nullopt},
      {"UnregisterCSP", std::nullopt},
      {"SQLQuery", std::nullopt},
  };
  ASSERT_EQ(service->method_count(), static_cast<int>(expected.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    // Methods also come in declaration order, so reordering them in the service fails the name
    // check even if none was renamed.
    const pb::MethodDescriptor* m = service->method(i);
    // Adds the method's name to any failure reported in this iteration.
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), expected[i].first);
    const auto& options = m->options();
    // Presence is compared first because the value alone can't show a missing option: for
    // "SQLQuery" the value check below passes with NONE whether the option is absent or set to
    // NONE.
    ASSERT_EQ(options.HasExtension(tag::v1::tag_action), expected[i].second.has_value());
    // Without the option the value reads NONE, as an explicit NONE would.
    EXPECT_EQ(options.GetExtension(tag::v1::tag_action),
              expected[i].second.value_or(tag::v1::NONE));
  }
  // Only the number of methods is fixed for this service; their names and options aren't compared.
  EXPECT_EQ(Pool().FindServiceByName("sentrel.v1.SentrelAnalytics")->method_count(), 6);
}

}  // namespace
}  // namespace sentrel::proto
