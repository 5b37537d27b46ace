/*
 * Checks that image sets and capability lists survive encoding, compression and the way back, and
 * that bad input fails with the expected message. The image set test decompresses and parses the
 * stored bytes by hand, since BytesToCapabilities reads capability lists only.
 */
#include "link/capabilities/dispatch_location.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "images/imageset/gzip.h"

namespace sentrel::link::capabilities {
namespace {

// The environment belongs to the whole process, so the test clears POD_NAMESPACE first and again
// after the round trip.
TEST(DispatchLocationTest, ImageSetConfigMap) {
  ::unsetenv("POD_NAMESPACE");
  sentrel_stream::v1::ImageSet empty;
  auto cm = ImageSetToConfigMap(&empty);
  EXPECT_EQ(cm.metadata.name, "imageset");
  EXPECT_EQ(cm.metadata.namespace_, "");
  EXPECT_TRUE(cm.data.empty());
  ASSERT_EQ(cm.binary_data.size(), 1u);
  // An empty set has an empty wire encoding: the gzip stream of no bytes.
  EXPECT_EQ(images::imageset::Decompress(cm.binary_data.at("imageset").data), "");

  ::setenv("POD_NAMESPACE", "agents", 1);
  sentrel_stream::v1::ImageSet set;
  set.add_images()->mutable_image_ref()->set_url("registry.example/postgres:16.4");
  cm = ImageSetToConfigMap(&set);
  EXPECT_EQ(cm.metadata.namespace_, "agents");
  sentrel_stream::v1::ImageSet back;
  ASSERT_TRUE(
      back.ParseFromString(images::imageset::Decompress(cm.binary_data.at("imageset").data)));
  EXPECT_EQ(back.SerializeAsString(), set.SerializeAsString());
  ::unsetenv("POD_NAMESPACE");

  try {
    ImageSetToConfigMap(nullptr);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "imageset cannot be nil");
  }
}

TEST(DispatchLocationTest, CapabilityListsRoundTrip) {
  sentrel_stream::v1::CapabilityList list;
  list.add_items()->mutable_kubernetes_flavor()->set_flavor(
      sentrel_stream::v1::KUBERNETES_FLAVOR_OPENSHIFT);
  auto back = BytesToCapabilities(ProtoToBytes(list));
  EXPECT_EQ(back.SerializeAsString(), list.SerializeAsString());
  // Compressed empty input is valid and parses to a list without items.
  EXPECT_EQ(BytesToCapabilities(images::imageset::Compress("")).items_size(), 0);
  try {
    BytesToCapabilities("not gzip");
    FAIL();
  } catch (const Error& e) {
    // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
    // text after it open.
    EXPECT_EQ(std::string(e.what()).rfind("failed to decompress capabilities: ", 0), 0u)
        << e.what();
  }
}

}  // namespace
}  // namespace sentrel::link::capabilities
