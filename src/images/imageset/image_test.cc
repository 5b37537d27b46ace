// Building images from tags and index annotations, the requirement tables
// and the creation-time text.
#include "images/imageset/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "images/imageset/image_from_tag.h"
#include "log/log.h"
#include "testing/fake_image_registry/fake_image_registry.h"

namespace sentrel::images::imageset {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An index with the required annotations and whatever `extra` adds or
// overrides.
ImageIndex Index(std::map<std::string, std::string> extra = {}) {
  ImageIndex index;
  index.annotations = {{FlavorAnnotationKey(), "vtl-postgres-quon"},
                       {MajorVersionAnnotationKey(), "16"},
                       {CreatedAnnotationKey(), "2024-06-01T12:30:00Z"}};
  for (auto& [k, v] : extra) index.annotations[k] = v;
  return index;
}

const TagDetails kDetails{"16.1-2406011230", "sha256:aaa", "vtl/postgres"};

template <typename E>
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong error type: ") + e.what();
  }
  return "no error";
}

TEST(ImageTest, GenerateIDIsTheFirstHalfOfSHA256InHex) {
  EXPECT_EQ(GenerateID("16.1-2406011230@sha256:aaa"), "74d2a8f94bfba5affb8e91a00c4b1319");
  EXPECT_EQ(GenerateID("vtl/postgres"), "2496bbb0da738a6890e2cad8d618c18e");
}

TEST(ImageTest, TagPrefixIsCheckedBeforeTheRegistryIsAsked) {
  struct Case {
    std::string tag;
    bool passes;
  };
  const Case cases[] = {{"15.6-2406", false}, {"16.1", true}, {"17", true},
                        {"99x", true},        {"160", true},  {"100", false},
                        {"9.6", false},       {"1", false},   {"", false}};
  for (const auto& c : cases) {
    sentrel::testing::FakeImageRegistry registry;
    registry.PutTag("vtl/postgres", c.tag, "sha256:aaa", Index());
    std::string text = ThrownText<InvalidPGVersionInTagName>(
        [&] { NewImageFromTag(Context(), registry, "vtl/postgres", c.tag); });
    if (c.passes) {
      EXPECT_EQ(text, "no error") << c.tag;
      EXPECT_EQ(registry.Calls().size(), 1u) << c.tag;
    } else {
      EXPECT_EQ(text, "tag is not prefixed with a valid pg version") << c.tag;
      EXPECT_THAT(registry.Calls(), IsEmpty()) << c.tag;
    }
  }
}

TEST(ImageTest, ImageFromTagCarriesEveryFact) {
  sentrel::testing::FakeImageRegistry registry("registry.test:5000");
  ImageIndex index = Index({
      {kOCITagAnnotation, "16.1"},
      {kOCIBaseNameAnnotation, "debian:12"},
      {kOCIVendorAnnotation, "Vantorel"},
      {FeaturesAnnotationKey(), "mvk, oxu ,tde"},
      {OperandSetAnnotationKey(), "1.4.0"},
      {ExtensionsAnnotationKey(),
       "W3sibmFtZSI6ICJvbXJhIiwgInZlcnNpb24iOiAiMS4wIiwgImRlc2NyaXB0aW9uIjogImQiLCAiaXNfdnRsX29mZm"
       "ljaWFsX3JlbGVhc2UiOiB0cnVlfSwgeyJuYW1lIjogImZyb3YifV0="},
  });
  index.manifests = {{"m", "sha256:1", 1, Platform{"amd64", "linux", ""}, {}},
                     {"m", "sha256:2", 1, Platform{"unknown", "unknown", ""}, {}},
                     {"m", "sha256:3", 1, std::nullopt, {}},
                     {"m", "sha256:4", 1, Platform{"arm64", "linux", "v8"}, {}}};
  registry.PutTag("vtl/postgres", "16.1-2406011230", "sha256:aaa", index);

  Image image = NewImageFromTag(Context(), registry, "vtl/postgres", "16.1-2406011230");
  EXPECT_EQ(image.major_version, 16);
  EXPECT_EQ(image.version, "16.1");
  EXPECT_EQ(image.tag, "16.1-2406011230");
  EXPECT_EQ(image.flavor, "quon");
  EXPECT_EQ(image.architecture, "all");
  EXPECT_TRUE(image.is_auto_discovered);
  EXPECT_EQ(image.url, "registry.test:5000/vtl/postgres");
  EXPECT_EQ(image.sha, "sha256:aaa");
  EXPECT_EQ(image.tag_id, "74d2a8f94bfba5affb8e91a00c4b1319");
  EXPECT_EQ(image.repository_id, "2496bbb0da738a6890e2cad8d618c18e");
  EXPECT_EQ(image.repository_name, "vtl/postgres");
  EXPECT_EQ(image.base_image, "debian:12");
  EXPECT_TRUE(image.is_vtl_official_release);
  EXPECT_EQ(image.operand_set_version, "1.4.0");
  EXPECT_THAT(image.features, ElementsAre("mvk", "oxu", "tde"));
  EXPECT_THAT(image.platform_architectures, ElementsAre("AMD64", "ARM64"));
  EXPECT_THAT(image.pg_extensions, ElementsAre(PGExtension{"omra", "d", "1.0", true},
                                               PGExtension{"frov", "", "", false}));
  ASSERT_TRUE(image.create_time.has_value());
  EXPECT_EQ(image.create_time->String(), "2024-06-01T12:30:00Z");
}

TEST(ImageTest, AnnotationFailures) {
  struct Case {
    std::string name;
    ImageIndex index;
    std::string want;  // exact text
  };
  ImageIndex no_created = Index();
  no_created.annotations.erase(CreatedAnnotationKey());
  ImageIndex no_flavor = Index();
  no_flavor.annotations.erase(FlavorAnnotationKey());
  ImageIndex empty_oci_created = no_created;
  empty_oci_created.annotations[kOCICreatedAnnotation] = "";
  const std::string created_keys =
      "org.opencontainers.image.created or " + CreatedAnnotationKey() + " annotation";
  const Case cases[] = {
      {"no creation key", no_created,
       "image index does not have required annotations: " + FlavorAnnotationKey() + ", " +
           MajorVersionAnnotationKey() + ", org.opencontainers.image.created or " +
           CreatedAnnotationKey()},
      {"no flavour key", no_flavor,
       "image index does not have required annotations: " + FlavorAnnotationKey() + ", " +
           MajorVersionAnnotationKey() + ", org.opencontainers.image.created or " +
           CreatedAnnotationKey()},
      {"empty OCI creation time", empty_oci_created,
       "image index does not have a valid created time in " + created_keys},
      {"capitalised flavour", Index({{FlavorAnnotationKey(), "Postgres"}}),
       "image index does not have a valid pg flavor in " + FlavorAnnotationKey() + " annotation"},
      {"major with a blank", Index({{MajorVersionAnnotationKey(), " 16"}}),
       "image index does not have a valid major version in " + MajorVersionAnnotationKey() +
           " annotation"},
      {"bad creation time", Index({{CreatedAnnotationKey(), "yesterday"}}),
       "image index does not have a valid created time in " + created_keys +
           ": parsing time \"yesterday\" as RFC 3339: cannot parse"},
  };
  for (const auto& c : cases) {
    try {
      NewImage(Context(), "r", kDetails, c.index);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.name;
    }
  }
  EXPECT_THROW(NewImage(Context(), "r", kDetails, empty_oci_created), InvalidCreateTimeError);
  EXPECT_THROW(NewImage(Context(), "r", kDetails, Index({{FlavorAnnotationKey(), "Postgres"}})),
               InvalidPGFlavorError);
}

TEST(ImageTest, CreationTimePrefersTheNamespaceKeyUnlessBlank) {
  Image a = NewImage(Context(), "r", kDetails,
                     Index({{kOCICreatedAnnotation, "2020-01-01T00:00:00Z"},
                            {CreatedAnnotationKey(), " 2024-01-02T03:04:05.5+02:00 "}}));
  EXPECT_EQ(a.create_time->String(), "2024-01-02T03:04:05.5+02:00");
  Image b = NewImage(
      Context(), "r", kDetails,
      Index({{kOCICreatedAnnotation, "2020-01-01T00:00:00Z"}, {CreatedAnnotationKey(), "   "}}));
  EXPECT_EQ(b.create_time->String(), "2020-01-01T00:00:00Z");
}

TEST(ImageTest, BadExtensionsAnnotationLeavesTheImageWithoutExtensions) {
  auto sink = std::make_shared<log::MemorySink>();
  log::SetDefault(log::Logger(sink, log::Format::kJson, log::Level::kDebug));
  for (const std::string& value : {std::string("%%%"), EncodeBase64("{not json")}) {
    sink->Clear();
    Image image = NewImage(Context(), "r", kDetails, Index({{ExtensionsAnnotationKey(), value}}));
    EXPECT_THAT(image.pg_extensions, IsEmpty());
    auto entries = sink->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["level"], "error");
    EXPECT_EQ(entries[0]["msg"],
              "failed to read pg extensions from annotations for vtl/postgres:16.1-2406011230");
  }
  log::SetDefault(log::Logger());
}

TEST(ImageTest, VendorMustBeExact) {
  EXPECT_FALSE(NewImage(Context(), "r", kDetails, Index({{kOCIVendorAnnotation, "vantorel"}}))
                   .is_vtl_official_release);
  EXPECT_FALSE(NewImage(Context(), "r", kDetails, Index()).is_vtl_official_release);
}

Image Classified(std::string flavor, int64_t major, std::vector<std::string> features,
                 std::vector<std::string> extensions) {
  Image image;
  image.flavor = std::move(flavor);
  image.major_version = major;
  image.features = std::move(features);
  for (auto& e : extensions) image.pg_extensions.push_back(PGExtension{e});
  return image;
}

TEST(ImageTest, ArchitectureRequirementMatrix) {
  struct Case {
    Image image;
    SupportedPGArchitecturesList want;
    bool tde;
  };
  const std::vector<Case> cases = {
      {Classified("quon", 16, {"mvk", "oxu"}, {"omra", "frov"}), {"MVK", "OXU"}, false},
      {Classified("quon", 14, {"mvk", "oxu"}, {"omra"}), {"MVK", "OXU"}, false},
      {Classified("quon", 16, {"mvk", "oxu"}, {"omra"}), {}, false},
      {Classified("korrin", 15, {"mvk"}, {"frov"}), {}, false},  // no omra
      {Classified("postgres", 16, {"mvk"}, {"omra", "frov"}), {}, false},
      {Classified("postgres", 16, {"psr"}, {}), {"PSR"}, false},
      {Classified("postgres", 16, {"psr", "analytics"}, {"frov"}), {"PSR", "ANALYTICS"}, false},
      {Classified("postgres", 15, {"analytics"}, {"frov"}), {}, false},
      {Classified("postgres", 12, {"psr"}, {}), {}, false},
      {Classified("postgresql", 13, {"psr"}, {}), {"PSR"}, false},
      {Classified("quon", 16, {"psr", "mvk", "analytics", "oxu"}, {"omra", "frov"}),
       {"PSR", "MVK", "ANALYTICS", "OXU"},
       false},
      {Classified("quon", 15, {"tde"}, {}), {}, true},
      {Classified("korrin", 17, {"tde", "psr"}, {}), {"PSR"}, true},
      {Classified("quon", 14, {"tde"}, {}), {}, false},
      {Classified("postgres", 16, {"tde"}, {}), {}, false},
      {Classified("quon", 16, {"Psr", " psr"}, {}), {}, false},  // exact words only
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].image.SupportedPGArchitectures(), cases[i].want) << "case " << i;
    EXPECT_EQ(cases[i].image.SupportsTDE(), cases[i].tde) << "case " << i;
  }
}

TEST(ImageTest, APIModelMapsArchitectureNames) {
  EXPECT_EQ(APIModel("PSR"), sentr::model::PSR);
  EXPECT_EQ(APIModel("MVK"), sentr::model::MVK);
  EXPECT_EQ(APIModel("ANALYTICS"), sentr::model::ANALYTICS);
  EXPECT_EQ(APIModel("OXU"), sentr::model::OXU);
  EXPECT_EQ(APIModel("psr"), sentr::model::UNDEFINED);
  EXPECT_EQ(APIModel("nonsense"), sentr::model::UNDEFINED);
}

TEST(ImageTest, OperandSetVersionPatterns) {
  Image image;
  image.operand_set_version = "1.4.2";
  EXPECT_TRUE(image.HasCorrespondingOperandSetVersion({"^1\\.4\\."}));
  EXPECT_TRUE(image.HasCorrespondingOperandSetVersion({"4\\.2"}));  // unanchored
  EXPECT_FALSE(image.HasCorrespondingOperandSetVersion({"^1\\.5"}));
  EXPECT_FALSE(image.HasCorrespondingOperandSetVersion({}));
  image.operand_set_version = "1.[4";
  EXPECT_TRUE(image.HasCorrespondingOperandSetVersion({"x", "1.[4"}));  // does not compile
  EXPECT_FALSE(image.HasCorrespondingOperandSetVersion({"1.[5"}));
}

TEST(TimestampTest, KeepsInstantFractionAndOffset) {
  struct Case {
    std::string text;
    std::string written;  // empty: rejected
  };
  const Case cases[] = {
      {"2024-06-01T12:30:00Z", "2024-06-01T12:30:00Z"},
      {"2024-06-01T12:30:00.120000Z", "2024-06-01T12:30:00.12Z"},
      {"2024-06-01T12:30:00.123456789-07:30", "2024-06-01T12:30:00.123456789-07:30"},
      {"2024-06-01T12:30:00+00:00", "2024-06-01T12:30:00Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-30T00:00:00Z", ""},
      {"2024-06-01T24:00:00Z", ""},
      {"2024-06-01 12:30:00Z", ""},
      {"2024-06-01T12:30:00", ""},
      {"2024-06-01T12:30:00.Z", ""},
      {"2024-06-01T12:30:00+0200", ""},
      {"2024-06-01T12:30:00Zjunk", ""},
  };
  for (const auto& c : cases) {
    auto t = Timestamp::ParseRFC3339(c.text);
    if (c.written.empty()) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(t->String(), c.written) << c.text;
    }
  }
  auto utc = Timestamp::ParseRFC3339("2024-06-01T10:30:00Z");
  auto plus2 = Timestamp::ParseRFC3339("2024-06-01T12:30:00+02:00");
  EXPECT_EQ(utc->seconds, plus2->seconds);
  EXPECT_NE(*utc, *plus2);  // same instant, different offset
}

}  // namespace
}  // namespace sentrel::images::imageset
