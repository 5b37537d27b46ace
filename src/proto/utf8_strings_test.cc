// Outgoing text made valid UTF-8 by a walk over the message: every kind of
// field that can hold text, bytes left alone, valid messages not copied; the
// protocol's own messages checked without building their descriptors.
#include "proto/utf8_strings.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.pb.h"
#include "kvo-api-sentrel-stream/stream.pb.h"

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

// Texts for the byte rule: each is put where a field starts, and also so that
// it straddles the boundaries of the buffers the check reads in.
struct TextCase {
  const char* name;
  std::string text;
};
const std::vector<TextCase>& TextCases() {
  static const std::vector<TextCase> cases = {
      {"ascii", "plain"},
      {"two-byte", "caf\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80"},
      {"last code point", "\xF4\x8F\xBF\xBF"},
      {"latin-1", kLatin1Name},
      {"lone continuation", "\x80"},
      {"overlong two-byte", "\xC0\x80"},
      {"overlong three-byte", "\xE0\x80\x80"},
      {"overlong four-byte", "\xF0\x80\x80\x80"},
      {"surrogate", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"},
      {"truncated at the end", "ok\xE2\x82"},
      {"truncated before ascii", "\xE2\x82z"},
      {"invalid lead byte", "\xFF"},
  };
  return cases;
}

// Messages that hold `text` in each kind of place: a string of the message
// itself, in a oneof, a map key, a map value three messages down, a
// repeated string; with a long run of ASCII before it so that it crosses a
// buffer boundary.
std::vector<std::pair<std::string, sentrel_ingest::v1::FullSchema>> Placed(
    const std::string& text) {
  std::vector<std::pair<std::string, sentrel_ingest::v1::FullSchema>> out;
  // The check reads 8 KiB at a time; where a field's text starts depends on
  // what comes before it, so a range of runs puts each text across a
  // boundary in every place.
  std::vector<size_t> pads = {0, 20000};
  for (size_t pad = 8176; pad <= 8196; ++pad) pads.push_back(pad);
  for (size_t pad : pads) {
    const std::string t = std::string(pad, 'a') + text;
    sentrel_ingest::v1::FullSchema s;
    s.set_resource_id(t);
    out.emplace_back("singular, pad " + std::to_string(pad), s);
    s.Clear();
    (*s.mutable_databases())[t];
    out.emplace_back("map key, pad " + std::to_string(pad), s);
    s.Clear();
    s.set_resource_id(std::string(pad, 'b'));
    auto& table =
        (*(*(*s.mutable_databases())["db"].mutable_schemas())["public"].mutable_tables())["t"];
    (*table.mutable_columns())["c"].set_description(t);
    table.add_indexes()->set_text("after");
    out.emplace_back("nested map value, pad " + std::to_string(pad), s);
    s.Clear();
    s.add_available_extensions()->add_requirements("ok");
    s.mutable_available_extensions(0)->add_requirements(t);
    out.emplace_back("repeated, pad " + std::to_string(pad), s);
  }
  return out;
}

TEST(UTF8StringsTest, FindsInvalidTextWhereverItIs) {
  for (const auto& c : TextCases()) {
    const bool invalid = !IsValidUTF8(c.text);
    for (const auto& [where, m] : Placed(c.text)) {
      EXPECT_EQ(HasInvalidUTF8(m), invalid) << c.name << ", " << where;
    }
    google::protobuf::Value v;  // oneof of a well-known type
    v.mutable_struct_value()->mutable_fields()->operator[]("k").set_string_value(c.text);
    EXPECT_EQ(HasInvalidUTF8(v), invalid) << c.name << ", struct value";
  }
}

TEST(UTF8StringsTest, UnknownFieldsAndBytesAreNotText) {
  // A field this agent does not know (a newer server's) is carried as it
  // came; a text check of what it sends covers only the fields it knows.
  sentrel_stream::v1::RunnerMessage m;
  m.set_message_id("id");
  std::string wire = m.SerializeAsString();
  wire += std::string("\xBA\x3E\x02\xFF\xFE", 5);  // field 999, length 2
  sentrel_stream::v1::RunnerMessage parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  ASSERT_FALSE(parsed.GetReflection()->GetUnknownFields(parsed).empty());
  EXPECT_FALSE(HasInvalidUTF8(parsed));
  parsed.set_message_id(kLatin1Name);
  EXPECT_TRUE(HasInvalidUTF8(parsed));
}

// The check builds no descriptor of the protocol's files, which would stay in
// memory for good: run in a fresh process, where nothing else built them.
TEST(UTF8StringsTest, ChecksWithoutBuildingDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int wrong = 0;
        for (const auto& c : TextCases()) {
          for (const auto& [where, m] : Placed(c.text)) {
            wrong += HasInvalidUTF8(m) != !IsValidUTF8(c.text);
          }
          sentrel_stream::v1::RunnerMessage r;
          r.set_message_id(c.text);
          wrong += HasInvalidUTF8(r) != !IsValidUTF8(c.text);
        }
        const auto* pool = google::protobuf::DescriptorPool::internal_generated_pool();
        for (const char* file : {"kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.proto",
                                 "kvo-api-sentrel-stream/stream.proto"}) {
          wrong += pool->InternalIsFileLoaded(file) ? 100 : 0;
        }
        std::exit(wrong);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sentrel::proto
