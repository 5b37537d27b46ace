// Outgoing text made valid UTF-8 by a walk over the message: every kind of
// field that can hold text, bytes left alone, valid messages not copied.
#include "proto/utf8_strings.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.pb.h"

namespace sentrel::proto {
namespace {

constexpr char kLatin1Name[] = "caf\xE9";  // "café" as a SQL_ASCII database may hold it
constexpr char kReplaced[] = "caf\xEF\xBF\xBD";

TEST(UTF8StringsTest, ReplacesInvalidBytesInEveryKindOfTextField) {
  sentrel_ingest::v1::FullSchema schema;
  schema.set_resource_id(kLatin1Name);                    // singular
  auto& db = (*schema.mutable_databases())[kLatin1Name];  // map key
  db.set_name(kLatin1Name);                               // map value, nested
  auto& table = (*(*db.mutable_schemas())["public"].mutable_tables())["t"];
  (*table.mutable_columns())["c"].set_description(kLatin1Name);  // three maps down
  table.add_indexes()->set_text("ok");
  schema.add_available_extensions()->add_requirements(kLatin1Name);  // repeated string

  EXPECT_TRUE(HasInvalidUTF8(schema));
  EXPECT_EQ(ReplaceInvalidUTF8(schema), 5u);
  EXPECT_FALSE(HasInvalidUTF8(schema));
  EXPECT_EQ(schema.resource_id(), kReplaced);
  ASSERT_EQ(schema.databases().size(), 1u);
  ASSERT_TRUE(schema.databases().contains(kReplaced));
  const auto& out = schema.databases().at(kReplaced);
  EXPECT_EQ(out.name(), kReplaced);
  EXPECT_EQ(out.schemas().at("public").tables().at("t").columns().at("c").description(), kReplaced);
  EXPECT_EQ(out.schemas().at("public").tables().at("t").indexes(0).text(), "ok");
  EXPECT_EQ(schema.available_extensions(0).requirements(0), kReplaced);
  // What is sent now parses at the other end.
  sentrel_ingest::v1::FullSchema parsed;
  EXPECT_TRUE(parsed.ParseFromString(schema.SerializeAsString()));
}

TEST(UTF8StringsTest, OneofTextIsReplacedAndBytesAreLeftAlone) {
  google::protobuf::Struct s;
  (*s.mutable_fields())["k"].set_string_value(kLatin1Name);
  EXPECT_EQ(ReplaceInvalidUTF8(s), 1u);
  EXPECT_EQ(s.fields().at("k").string_value(), kReplaced);

  google::protobuf::BytesValue bytes;
  bytes.set_value("\xFF\xFE binary");
  EXPECT_FALSE(HasInvalidUTF8(bytes));
  EXPECT_EQ(ReplaceInvalidUTF8(bytes), 0u);
  EXPECT_EQ(bytes.value(), "\xFF\xFE binary");
}

TEST(UTF8StringsTest, WithValidUTF8CopiesOnlyWhenItMust) {
  sentrel_ingest::v1::SchemaIngestionPayload valid;
  valid.set_version("v0.2.0");
  valid.add_schemas()->set_resource_id("r\xC3\xA9s");
  std::optional<sentrel_ingest::v1::SchemaIngestionPayload> storage;
  EXPECT_EQ(&WithValidUTF8(valid, storage), &valid);
  EXPECT_FALSE(storage.has_value());

  sentrel_ingest::v1::SchemaIngestionPayload invalid = valid;
  invalid.mutable_schemas(0)->set_resource_id(kLatin1Name);
  const auto& sent = WithValidUTF8(invalid, storage);
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(&sent, &*storage);
  EXPECT_EQ(sent.schemas(0).resource_id(), kReplaced);
  EXPECT_EQ(invalid.schemas(0).resource_id(), kLatin1Name);  // the caller's message is unchanged
}

}  // namespace
}  // namespace sentrel::proto
