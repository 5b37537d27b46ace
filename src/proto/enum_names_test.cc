// Enumerators found by name as the generated parsers find them, for enums of
// every kind of place (top level, nested, the `private` package), without
// building the descriptors of their files.
#include "proto/enum_names.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kvo-api-sentrel-stream/stream.pb.h"
#include "sentr/model/pg_instance.pb.h"
#include "sentr/private/statistics.pb.h"

namespace sentrel::proto {
namespace {

// Every enumerator's name, some that are not one, and what the generated
// parser makes of each.
template <typename E, typename Parse>
int Disagreements(Parse generated) {
  std::vector<std::string> names = {"", "unknown", "NOT_A_VALUE", " UNKNOWN"};
  const auto* d = google::protobuf::GetEnumDescriptor<E>();
  for (int i = 0; i < d->value_count(); ++i) {
    names.push_back(d->value(i)->name());
    std::string lower = d->value(i)->name();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(lower);
    names.push_back(d->value(i)->name() + "X");
  }
  int wrong = 0;
  for (const auto& name : names) {
    E want = static_cast<E>(-7), got = static_cast<E>(-7);
    const bool want_ok = generated(name, &want);
    const bool got_ok = ParseEnum(name, &got);
    if (want_ok != got_ok || want != got) {
      ADD_FAILURE() << d->full_name() << " \"" << name << "\"";
      ++wrong;
    }
  }
  return wrong;
}

TEST(EnumNamesTest, ParsesAsTheGeneratedParser) {
  EXPECT_EQ(Disagreements<sentrel_stream::v1::KubernetesFlavor>(
                &sentrel_stream::v1::KubernetesFlavor_Parse),
            0);
  EXPECT_EQ(Disagreements<sentrel_stream::v1::KubernetesProvider>(
                &sentrel_stream::v1::KubernetesProvider_Parse),
            0);
  EXPECT_EQ(Disagreements<sentr::model::ClusterType>(&sentr::model::ClusterType_Parse), 0);
  EXPECT_EQ(Disagreements<sentr::api::private_::Data_SupportedData>(
                &sentr::api::private_::Data_SupportedData_Parse),
            0);
}

// Run in a fresh process, where nothing else built the descriptors.
TEST(EnumNamesTest, ParsesWithoutBuildingDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sentrel_stream::v1::KubernetesFlavor flavor{};
        sentr::api::private_::Data_SupportedData data{};
        bool parsed = ParseEnum("QUERY_TEXT", &data) &&
                      data == sentr::api::private_::Data_SupportedData_QUERY_TEXT &&
                      !ParseEnum("none of them", &flavor);
        const auto* pool = google::protobuf::DescriptorPool::internal_generated_pool();
        bool built = pool->InternalIsFileLoaded("kvo-api-sentrel-stream/stream.proto") ||
                     pool->InternalIsFileLoaded("sentr/private/statistics.proto");
        std::exit(parsed && !built ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sentrel::proto
