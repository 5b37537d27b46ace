// Image set operations, the merge of registry tags and the encodings.
#include "images/imageset/image_set.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/text.h"
#include "images/imageset/gzip.h"
#include "testing/fake_image_registry/fake_image_registry.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace sentrel::images::imageset {
namespace {

using sentrel::testing::FakeImageRegistry;
using sentrel::testing::FakeTagFault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

// Builds an image index with a flavour, a major version and a fixed creation time as annotations,
// so that an image made from it varies just by what the test passes in.
ImageIndex Index(const std::string& flavor, const std::string& major,
                 std::map<std::string, std::string> extra = {}) {
  ImageIndex index;
  index.annotations = {{FlavorAnnotationKey(), flavor},
                       {MajorVersionAnnotationKey(), major},
                       {kOCICreatedAnnotation, "2024-06-01T12:30:00Z"}};
  // Applied after the three defaults, so an entry of `extra` with the same key wins over them.
  for (auto& [k, v] : extra) index.annotations[k] = v;
  return index;
}

// The digest is derived from the tag id ("t1" gives "sha256:t1"), so two samples with the same tag
// id also share a digest unless a test changes it.
Image Sample(const std::string& tag_id, const std::string& repository_id) {
  Image image;
  image.major_version = 16;
  image.version = "16.10";
  image.flavor = "quon";
  image.architecture = "all";
  image.url = "registry.test:5000/vtl/postgres";
  image.tag = "16.10-2406011230";
  image.tag_id = tag_id;
  image.sha = "sha256:" + tag_id;
  image.features = {"mvk", "oxu"};
  image.extensions = {"pg_stat_statements"};
  // One extension has all four values and one has just its name, so the encoding tests meet both
  // filled and default fields.
  image.pg_extensions = {PGExtension{"omra", "distributed tables", "1.2", true},
                         PGExtension{"frov"}};
  image.repository_name = "vtl/postgres";
  image.repository_id = repository_id;
  // The colon, quotes and '#' mean something in YAML, so this text has to be written quoted to
  // read back unchanged.
  image.repository_description = "Postgres: the database; with \"quotes\" and # hash";
  // The fraction and the offset are there to be lost by a careless encoding: comparison of images
  // takes the offset into account.
  image.create_time = Timestamp::ParseRFC3339("2024-06-01T12:30:00.25+02:00");
  image.base_image = "debian:12";
  image.is_vtl_official_release = true;
  image.size = 123456789;
  image.platform_architectures = {"AMD64", "ARM64"};
  image.is_auto_discovered = true;
  image.operand_set_version = "1.4.0";
  return image;
}

TEST(ImageSetTest, AddIndexAndUpdate) {
  ImageSet set;
  set.Add("quon", Sample("t1", "r1"));
  set.Add("quon", Sample("t2", "r1"));
  // Index takes the repository id first and the tag id second, the reverse of the arguments of
  // Sample.
  EXPECT_EQ(set.Index("quon", "r1", "t2"), 1);
  EXPECT_EQ(set.Index("quon", "r2", "t2"), -1);
  // A type the set does not hold gives -1 like an unknown id; it is no error, unlike in
  // UpdateIndex.
  EXPECT_EQ(set.Index("korrin", "r1", "t1"), -1);

  Image replaced = Sample("t9", "r9");
  set.UpdateIndex("quon", 0, replaced);
  EXPECT_EQ(set.images["quon"][0], replaced);
  // Returns the message of the error, or "no error", so that a call that fails to throw shows up
  // as a text mismatch.
  auto text = [&](const std::string& type, long position) {
    try {
      set.UpdateIndex(type, position, Image());
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(text("korrin", 0), "korrin image type not found");
  // The list holds positions 0 and 1, so 2 is the first one past its end; the position is signed,
  // so -1 arrives as such and is reported unchanged.
  EXPECT_EQ(text("quon", 2), "index out of range: 2");
  EXPECT_EQ(text("quon", -1), "index out of range: -1");
}

TEST(ImageSetTest, StatsByFlavor) {
  ImageSet set;
  Image a = Sample("t1", "r1"), b = Sample("t2", "r1"), c = Sample("t2", "r2");
  // Now a and b share a digest under different tag ids, while b and c share a tag id under
  // different digests, so the two unique counts are put to the test separately.
  b.sha = a.sha;
  set.Add("quon", a);
  set.Add("quon", b);
  set.Add("quon", c);
  set.Add("postgres", a);
  auto stats = set.StatsByFlavor();
  // Three images; digests t1, t1, t2 make two; tag ids t1, t2, t2 make two. The same image under
  // "postgres" is counted there on its own.
  EXPECT_EQ(stats["quon"], (FlavorStats{3, 2, 2}));
  EXPECT_EQ(stats["postgres"], (FlavorStats{1, 1, 1}));
  EXPECT_EQ(json::Encode(stats["quon"]).dump(), R"({"total":3,"uniqueBySHA":2,"uniqueByTagID":2})");
}

TEST(ImageSetTest, EqualsIgnoresOrderButNotFields) {
  ImageSet a, b;
  a.Add("quon", Sample("t1", "r1"));
  a.Add("quon", Sample("t2", "r1"));
  b.Add("quon", Sample("t2", "r1"));
  b.Add("quon", Sample("t1", "r1"));
  EXPECT_TRUE(a.Equals(b));
  EXPECT_EQ(a.images["quon"][0].tag_id, "t1");  // nothing reordered

  ImageSet offset = b;
  // 12:30:00.25 at +02:00 is 10:30:00.25 in UTC, so the two times differ in nothing but the
  // written offset.
  offset.images["quon"][0].create_time = Timestamp::ParseRFC3339("2024-06-01T10:30:00.25Z");
  EXPECT_FALSE(a.Equals(offset));  // same instant, other offset

  ImageSet extra_type = b;
  // operator[] creates the type with an empty list; a type without images is still a difference.
  extra_type.images["korrin"];
  EXPECT_FALSE(a.Equals(extra_type));
  EXPECT_TRUE(ImageSet().Equals(ImageSet()));
}

class MergeTest : public ::testing::Test {
 protected:
  // Three tags in one repository: the first two end up under "postgres" and the third under
  // "korrin", since the merge normalises the annotated flavour. The fixture is built anew for each
  // test, so tags and faults set by one test do not reach the next.
  MergeTest() : registry_("registry.test:5000") {
    registry_.PutTag("vtl/postgres", "16.1-a", "sha256:1", Index("postgresql", "16"));
    registry_.PutTag("vtl/postgres", "16.2-b", "sha256:2", Index("postgresql", "16"));
    registry_.PutTag("vtl/postgres", "17.0-c", "sha256:3", Index("vtl-postgres-korrin", "17"));
  }

  FakeImageRegistry registry_;
};

TEST_F(MergeTest, MissingTagIsSkippedAndBadIndexesToo) {
  // An index without annotations exists in the registry but cannot be turned into an image, a
  // different reason to skip than a tag that is not found.
  registry_.PutTag("vtl/postgres", "16.3-noflavor", "sha256:4", ImageIndex{});
  ImageSet set;
  set.UpdateFromRepositoryTags(
      Context(), &registry_,
      {{"vtl/postgres", {"16.1-a", "16.9-gone", "16.3-noflavor", "15.0", "17.0-c"}}}, {});
  // Of the five tags, 16.9-gone and 15.0 do not exist and 16.3-noflavor cannot be built, which
  // leaves one image for each of two types. The number of types is checked first because the
  // operator[] lookups below would create missing ones.
  ASSERT_EQ(set.images.size(), 2u);
  ASSERT_EQ(set.images["postgres"].size(), 1u);
  EXPECT_EQ(set.images["postgres"][0].tag, "16.1-a");
  EXPECT_EQ(set.images["korrin"][0].tag, "17.0-c");
}

TEST_F(MergeTest, ServerErrorAbortsAfterEarlierTagsWereMerged) {
  // The fault sits on the middle tag, so the tag before it shows what is kept and the one after it
  // shows that the merge stopped.
  registry_.InjectFault("vtl/postgres", "16.2-b", FakeTagFault{500});
  ImageSet set;
  try {
    set.UpdateFromRepositoryTags(Context(), &registry_,
                                 {{"vtl/postgres", {"16.1-a", "16.2-b", "17.0-c"}}}, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to fetch image tag: failed to get tag details: GET "
              "https://registry.test:5000/v2/vtl/postgres/manifests/16.2-b: unexpected status "
              "code 500");
    // The wrapping adds text in front but must keep the kind of the cause recognisable.
    EXPECT_TRUE(IsError<RegistryHTTPError>(e));
  }
  ASSERT_EQ(set.images["postgres"].size(), 1u);
  EXPECT_EQ(set.images["postgres"][0].tag, "16.1-a");
  // Looked up with count, since operator[] would insert the very type that must be absent.
  EXPECT_EQ(set.images.count("korrin"), 0u);
}

// A tag whose manifest the registry refuses as malformed or of a type not
// asked for is skipped with a warning; a refusal of the credentials or the
// rate, or a server error, ends the merge, so that a registry that lets no
// one in never yields an empty set that looks complete.
TEST_F(MergeTest, RefusedManifestsAreSkippedOtherRefusalsEndTheMerge) {
  // 409 is a client error outside the skipped statuses: it shows that skipping goes by a list of
  // statuses and not by the whole 4xx range.
  const struct {
    int status;
    bool skipped;
  } cases[] = {{400, true},  {404, true},  {406, true},  {415, true},  {401, false},
               {403, false}, {429, false}, {500, false}, {503, false}, {409, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new capture per case keeps the warning of a skipped case from being found in a later one.
    sentrel::testing::LogCapture logs;
    registry_.InjectFault("vtl/postgres", "16.2-b", FakeTagFault{c.status});
    ImageSet set;
    std::string error;
    try {
      set.UpdateFromRepositoryTags(Context(), &registry_,
                                   {{"vtl/postgres", {"16.1-a", "16.2-b", "17.0-c"}}}, {});
    } catch (const Error& e) {
      error = e.what();
    }
    const std::string msg = "skipped image tag whose manifest the registry refused";
    if (c.skipped) {
      EXPECT_EQ(error, "");
      ASSERT_EQ(set.images["postgres"].size(), 1u);
      EXPECT_EQ(set.images["postgres"][0].tag, "16.1-a");
      // The tag after the refused one was still merged, so the skip did not end the pass.
      EXPECT_EQ(set.images["korrin"].size(), 1u);
      EXPECT_THAT(logs.Values(msg, "tag"), ElementsAre("16.2-b"));
      EXPECT_THAT(logs.Values(msg, "level"), ElementsAre("warn"));
    } else {
      EXPECT_THAT(error, HasSubstr(fmt::format("unexpected status code {}", c.status)));
      EXPECT_EQ(set.images.count("korrin"), 0u);
      // A failure that ends the merge is reported by the exception alone, without the warning for
      // skipped tags.
      EXPECT_THAT(logs.Values(msg, "tag"), IsEmpty());
    }
  }
}

TEST_F(MergeTest, UnreachableRegistryAndCancellationAbort) {
  // Status 0 is no HTTP status; it plays a registry that gives no answer at all, which must not be
  // mistaken for a missing tag.
  registry_.InjectFault("vtl/postgres", "16.1-a", FakeTagFault{0});
  ImageSet set;
  EXPECT_THROW(
      set.UpdateFromRepositoryTags(Context(), &registry_, {{"vtl/postgres", {"16.1-a"}}}, {}),
      Error);
  auto ctx = WithCancel(Context());
  // Cancelled before the call, and on a tag without a fault, so cancellation is the one thing that
  // can make this merge fail.
  ctx.Cancel();
  try {
    set.UpdateFromRepositoryTags(ctx, &registry_, {{"vtl/postgres", {"16.2-b"}}}, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(IsError<CanceledError>(e)) << e.what();
  }
  // Both failed merges worked on this same set, and neither left an image or an empty type behind.
  EXPECT_THAT(set.images, IsEmpty());
}

TEST_F(MergeTest, WithoutRegistry) {
  ImageSet set;
  // There are no tags to fetch either: the missing registry is an error in itself, not just once a
  // manifest is needed.
  EXPECT_THROW(set.UpdateFromRepositoryTags(Context(), nullptr, {}, {}), RegistryNilError);
}

TEST_F(MergeTest, SameDigestReplacesInPlaceChangedDigestAppends) {
  ImageSet set;
  const RepositoryTags tags = {{"vtl/postgres", {"16.1-a", "16.2-b"}}};
  set.UpdateFromRepositoryTags(Context(), &registry_, tags, {});
  // Same digest, new annotation: replaced in place.
  registry_.PutTag("vtl/postgres", "16.1-a", "sha256:1",
                   Index("postgresql", "16", {{kOCIBaseNameAnnotation, "debian:13"}}));
  // Both tags are merged again: 16.2-b replaces itself and 16.1-a its older form, so the list
  // keeps two images and their order.
  set.UpdateFromRepositoryTags(Context(), &registry_, tags, {});
  ASSERT_EQ(set.images["postgres"].size(), 2u);
  EXPECT_EQ(set.images["postgres"][0].base_image, "debian:13");
  // New digest: a new tag id, appended beside the old image.
  registry_.PutTag("vtl/postgres", "16.1-a", "sha256:new", Index("postgresql", "16"));
  set.UpdateFromRepositoryTags(Context(), &registry_, tags, {});
  // The ids no longer match the stored image, so the merge appends at position 2. The image of the
  // old digest is not removed: the set grows when a tag moves.
  ASSERT_EQ(set.images["postgres"].size(), 3u);
  EXPECT_EQ(set.images["postgres"][0].sha, "sha256:1");
  EXPECT_EQ(set.images["postgres"][2].sha, "sha256:new");
  // The tag id is made from tag and digest together, which is why the same tag name with another
  // digest counts as another image.
  EXPECT_EQ(set.images["postgres"][2].tag_id, GenerateID("16.1-a@sha256:new"));
}

TEST_F(MergeTest, OfficialImagesNeedAnAllowedOperandSetVersion) {
  // The vendor annotation is what makes the image official, and with that subject to the check of
  // its operand-set version.
  auto official = [](const std::string& osv) {
    return Index("postgresql", "16",
                 {{kOCIVendorAnnotation, "Vantorel"}, {OperandSetAnnotationKey(), osv}});
  };
  registry_.PutTag("vtl/postgres", "16.1-a", "sha256:1", official("1.4.0"));
  registry_.PutTag("vtl/postgres", "16.2-b", "sha256:2", official("2.0.0"));
  const RepositoryTags tags = {{"vtl/postgres", {"16.1-a", "16.2-b", "17.0-c"}}};

  ImageSet set;
  // The allowed versions are regular expressions: "^1\." matches 1.4.0 and not 2.0.0.
  set.UpdateFromRepositoryTags(Context(), &registry_, tags, {"^1\\."});
  ASSERT_EQ(set.images["postgres"].size(), 1u);
  EXPECT_EQ(set.images["postgres"][0].tag, "16.1-a");
  EXPECT_EQ(set.images["korrin"].size(), 1u);  // not official: never skipped

  ImageSet none_allowed;
  // An empty list allows no official image at all; it does not mean that there is no restriction.
  none_allowed.UpdateFromRepositoryTags(Context(), &registry_, tags, {});
  EXPECT_EQ(none_allowed.images.count("postgres"), 0u);
  EXPECT_EQ(none_allowed.images["korrin"].size(), 1u);
}

TEST(ImageSetEncodingTest, MarshalThenUnmarshalEqualsTheInput) {
  ImageSet set;
  set.Add("quon", Sample("t1", "r1"));
  set.Add("quon", Sample("t2", "r1"));
  // Has just a major version, so fields left out of the text must come back with their defaults.
  Image bare;
  bare.major_version = 17;
  set.Add("postgres", bare);
  set.Add("korrin", Image());  // every field empty, tagid still written

  std::string text = set.Marshal();
  ASSERT_TRUE(DecodeBase64(text).has_value());
  ImageSet back;
  UnmarshalImageSet(text, &back);
  EXPECT_TRUE(back.Equals(set));
  // Stricter than Equals, which disregards the order within a type: the round trip must keep the
  // order of the images too.
  EXPECT_EQ(back, set);
}

TEST(ImageSetEncodingTest, YamlKeysAndOrder) {
  ImageSet set;
  Image image;
  image.major_version = 16;
  image.version = "16.10";
  image.create_time = Timestamp::ParseRFC3339("2024-06-01T12:30:00Z");
  image.is_auto_discovered = true;
  // Added before "korrin" but expected after it, since the types are kept in a sorted map.
  set.Add("quon", image);
  set.Add("korrin", Image());
  std::string yaml = Decompress(*DecodeBase64(set.Marshal()));
  // Pins the exact text. Lists are indented by 4 and their fields by 6, in declared order;
  // majorVersion and tagid appear even when empty, other empty fields do not. The version starts
  // with a digit and is therefore quoted, while the time stays plain so that readers see a
  // timestamp.
  EXPECT_EQ(yaml,
            "korrin:\n"
            "    - majorVersion: 0\n"
            "      tagid: \"\"\n"
            "quon:\n"
            "    - majorVersion: 16\n"
            "      version: \"16.10\"\n"
            "      tagid: \"\"\n"
            "      create_time: 2024-06-01T12:30:00Z\n"
            "      is_auto_discovered: true\n");
}

TEST(ImageSetEncodingTest, EmptySetAndEdgeInputs) {
  std::string text = ImageSet().Marshal();
  // Even a set without types is written as a one-line YAML document and compressed, so empty text
  // is not what Marshal gives for an empty set.
  EXPECT_FALSE(text.empty());
  ImageSet back;
  back.Add("quon", Sample("t1", "r1"));
  ImageSet kept = back;
  UnmarshalImageSet(text, &back);  // no types: nothing replaced
  EXPECT_EQ(back, kept);
  UnmarshalImageSet("", &back);
  EXPECT_EQ(back, kept);

  ImageSet only_korrin;
  only_korrin.Add("korrin", Sample("k1", "r1"));
  // Replacement goes type by type: "korrin" is added and "quon", which the text does not mention,
  // keeps its list.
  UnmarshalImageSet(only_korrin.Marshal(), &back);
  EXPECT_EQ(back.images.size(), 2u);
  EXPECT_EQ(back.images["korrin"], only_korrin.images["korrin"]);

  auto text_of = [](const std::string& input, ImageSet* set) {
    try {
      UnmarshalImageSet(input, set);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // The null target is refused before the input is looked at, here with a text that would
  // otherwise be read without error.
  EXPECT_EQ(text_of(text, nullptr), "cannot unmarshal into nil imageset");
  EXPECT_THAT(text_of("not base64!", &back), HasSubstr("failed to decode base64: "));
  // The base64 is valid, but its five bytes are shorter than a gzip header, so the failure comes
  // from the second layer.
  EXPECT_EQ(text_of(EncodeBase64("plain"), &back),
            "failed to decompress yaml: failed to create gzip reader: unexpected EOF");
  // Both outer layers are valid here; the YAML error comes through without a prefix of its own.
  EXPECT_THAT(text_of(EncodeBase64(Compress("quon: [unclosed")), &back), HasSubstr("yaml: line"));
}

// Texts from registries can be long and stored sets come from outside:
// neither may exhaust the stack or memory.
TEST(ImageSetEncodingTest, LongTextsAndHostileYaml) {
  ImageSet set;
  Image image;
  image.tag = std::string(100'000, 'a');                                       // written plain
  image.version = std::string(100'000, '1');                                   // quoted
  image.create_time = Timestamp::ParseRFC3339("2024-02-29T23:59:59.5-01:30");  // plain
  set.Add("quon", image);
  std::string yaml = Decompress(*DecodeBase64(set.Marshal()));
  // The line breaks on both sides show that the time was written without quotes.
  EXPECT_NE(yaml.find("\n      create_time: 2024-02-29T23:59:59.5-01:30\n"), std::string::npos);
  ImageSet back;
  UnmarshalImageSet(set.Marshal(), &back);
  EXPECT_EQ(back, set);

  // Nine lines, a to i, each listing the one before ten times: a holds 10 texts, b 100, and i
  // would hold 1,000,000,000 from a document of a few hundred bytes. The reader must count nodes
  // as aliases are expanded, not as they are written.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev = std::string("*") + static_cast<char>(c - 1);
    laughs += std::string(1, c) + ": &" + c + " [" + prev;
    // The first alias is already written above; nine more make ten.
    for (int i = 0; i < 9; ++i) laughs += ", " + prev;
    laughs += "]\n";
  }
  // An anchor that contains itself would expand without end and is stopped by the depth limit, as
  // is plain deep nesting; the wide aliases stay shallow and run into the node limit instead. The
  // last two are a byte that cannot occur in UTF-8 and a list used as a key.
  struct Case {
    std::string yaml;
    const char* want;
  } cases[] = {
      {"quon: &x [*x]\n", "nesting deeper than 256 levels"},
      {std::string(100'000, '['), "nesting deeper than 256 levels"},
      {laughs, "nodes (aliases counted at every use)"},
      {"quon:\n  - tagid: \"\xFF\"\n", "yaml: line 2: invalid UTF-8"},
      {"? [quon]\n: []\n", "yaml: line 1: a key that is not a text"},
  };
  for (const auto& c : cases) {
    ImageSet target;
    try {
      // Packed the way Marshal does it, so that the error stems from the YAML reader and not from
      // the layers around it.
      UnmarshalImageSet(EncodeBase64(Compress(c.yaml)), &target);
      ADD_FAILURE() << "no error: " << c.want;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.want));
    }
  }
}

// Texts of any length and content read back as they were written.
TEST(ImageSetEncodingTest, LongAndOddTextsReadBack) {
  ImageSet set;
  Image image = Sample("t1", "r1");
  image.tag = std::string(1 << 20, 'a');  // a plain word a megabyte long
  // The word, not a missing value: written plain it would read back as null.
  image.version = "null";
  image.repository_description = "caf\xC3\xA9: \"quoted\" #not a comment\n- not a list";
  // The texts look like an empty value, null, a boolean and times. The time with a zone is written
  // plain, the one without is quoted, and all must come back as texts.
  image.features = {"", "~", "yes", "2024-06-01T12:30:00Z", "2024-06-01T12:30:00"};
  set.Add("typ\xC3\xA9 with: colon", image);
  // Safe to write plain, but past 1024 characters it has to take the explicit form, "? key" with
  // ": value" on the next line. The key of spaces below needs that form and quotes as well.
  set.Add(std::string(2000, 'k'), image);  // longer than an implicit key may be
  set.Add(std::string(2000, ' '), image);
  ImageSet back;
  UnmarshalImageSet(set.Marshal(), &back);
  EXPECT_EQ(back, set);
}

TEST(ImageSetFileTest, ParsesOperatorFiles) {
  sentrel::testing::TempDir dir;
  // Written as an operator might, unlike the output of Marshal: narrower indentation, a bracketed
  // list, an unquoted version and a key that no field declares.
  auto path = dir.Write("imageset.yaml",
                        "postgres:\n"
                        "  - majorVersion: 16\n"
                        "    version: 16.10\n"
                        "    flavor: postgres\n"
                        "    url: registry.test/vtl/postgres\n"
                        "    tag: \"16.10\"\n"
                        "    sha: sha256:abc\n"
                        "    extensions: [pg_stat_statements, postgis]\n"
                        "    size: 42\n"
                        "    is_vtl_official_release: true\n"
                        "    unknown_key: ignored\n"
                        "    create_time: 2024-06-01T12:30:00+02:00\n"
                        "quon: []\n");
  std::filesystem::create_symlink(path, dir.path() / "link.yaml");
  ImageSet set = ParseImagesetFromFile((dir.path() / "link.yaml").string());
  ASSERT_EQ(set.images["postgres"].size(), 1u);
  const Image& image = set.images["postgres"][0];
  EXPECT_EQ(image.major_version, 16);
  // Unquoted in the file; read as a number it would have become 16.1.
  EXPECT_EQ(image.version, "16.10");
  EXPECT_EQ(image.tag, "16.10");
  EXPECT_THAT(image.extensions, ElementsAre("pg_stat_statements", "postgis"));
  // The YAML reader hands over "42" and "true" as texts; the lenient decoding turns them into the
  // declared number and boolean.
  EXPECT_EQ(image.size, 42);
  EXPECT_TRUE(image.is_vtl_official_release);
  EXPECT_EQ(image.create_time->String(), "2024-06-01T12:30:00+02:00");
  EXPECT_THAT(set.images["quon"], IsEmpty());

  // An empty document reads as null and gives an empty set instead of an error.
  EXPECT_THAT(ParseImagesetFromFile(dir.Write("empty.yaml", "").string()).images, IsEmpty());
}

// Serves `head`, then comment lines up to `size` bytes, and counts what its
// reader took.
class CommentPaddedStream : public std::streambuf {
 public:
  CommentPaddedStream(std::string head, size_t size) : head_(std::move(head)), size_(size) {
    // Lines of 63 '#' and a line break. The buffer holds 1024 whole lines, so it can be served
    // again and again, and a cut anywhere in it still leaves valid comments.
    for (size_t i = 0; i < sizeof(comments_); ++i) comments_[i] = i % 64 == 63 ? '\n' : '#';
  }
  // served_ runs ahead of the reader by what is still unread in the get area, so that remainder is
  // taken off.
  size_t Taken() const { return served_ - static_cast<size_t>(egptr() - gptr()); }

 protected:
  // Called when the get area is used up: serves the rest of the head first, then the comment
  // buffer over and over, without holding the whole source in memory.
  int_type underflow() override {
    if (served_ == size_) return traits_type::eof();
    char* from = served_ < head_.size() ? head_.data() + served_ : comments_;
    // Capped by what is left of the total size, so the last block may be cut short and the source
    // ends at exactly size_ bytes.
    size_t n = std::min(served_ < head_.size() ? head_.size() - served_ : sizeof(comments_),
                        size_ - served_);
    served_ += n;
    setg(from, from, from + n);
    return traits_type::to_int_type(*from);
  }

 private:
  // Owned by the stream, because the get area points straight into it while the head is being
  // read.
  std::string head_;
  const size_t size_;
  size_t served_ = 0;
  char comments_[1 << 16];
};

TEST(ImageSetFileTest, ReadsAtMostOneBytePastTheLimit) {
  constexpr size_t kLimit = size_t{32} << 20;
  const std::string head = "quon: []\n";
  {
    // Exactly 33554432 bytes, head included, is still accepted; the comments decode to nothing,
    // which leaves the one type.
    CommentPaddedStream source(head, kLimit);
    std::istream in(&source);
    EXPECT_THAT(ParseImageset(in).images, ElementsAre(::testing::Key("quon")));
  }
  // Goes on 8 MiB past the limit, so a reader that took another full chunk, or the whole source,
  // would show in Taken.
  CommentPaddedStream source(head, kLimit + (8 << 20));
  std::istream in(&source);
  std::string error = "no error";
  try {
    ParseImageset(in);
  } catch (const Error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "imageset is larger than the limit of 33554432 bytes");
  // Reading goes in chunks of 65536 bytes: 512 of them reach the limit, and the next request is
  // cut to the single byte that proves the source too large.
  EXPECT_EQ(source.Taken(), kLimit + 1);
}

TEST(ImageSetFileTest, MissingUnreadableOrNotRegularFiles) {
  sentrel::testing::TempDir dir;
  std::string missing = (dir.path() / "missing.yaml").string();
  // The link itself exists but its target does not; resolving it fails the same way as for a
  // missing file.
  std::filesystem::create_symlink(dir.path() / "nowhere.yaml", dir.path() / "dangling.yaml");
  std::string dangling = (dir.path() / "dangling.yaml").string();
  for (const auto& path : {missing, dangling}) {
    try {
      ParseImagesetFromFile(path);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The message names the path as the caller gave it, not the target of the link.
      EXPECT_EQ(std::string(e.what()), "imageset does not exist at expected path " + path);
    }
  }
  // A directory resolves without error, so it has to be refused when it is read.
  EXPECT_THROW(ParseImagesetFromFile(dir.str()), Error);
  // A FIFO is refused instead of holding the capability report in the open.
  std::string fifo = (dir.path() / "fifo.yaml").string();
  // Nobody writes to this FIFO, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THAT([&] { ParseImagesetFromFile(fifo); },
              ThrowsMessage<Error>(HasSubstr("is a FIFO, not a regular file")));
  // Lenient decoding accepts the text "16" as a number, but a word without a numeric form is still
  // an error.
  auto bad = dir.Write("bad.yaml", "postgres:\n  - majorVersion: sixteen\n");
  EXPECT_THROW(ParseImagesetFromFile(bad.string()), Error);
}

}  // namespace
}  // namespace sentrel::images::imageset
