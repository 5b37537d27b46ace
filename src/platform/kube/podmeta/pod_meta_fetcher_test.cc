/*
 * Checks the map parser on plain strings, then the fetcher on real files in a temporary directory.
 * The fetcher tests build the volume by hand, call the accessors, and compare values or full error
 * messages. Files are changed while one fetcher stays in use, which shows that it keeps no
 * content.
 */
#include "platform/kube/podmeta/pod_meta_fetcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/error.h"

namespace sentrel::platform::kube::podmeta {
namespace {

TEST(ParseProjectedMapTest, LinesAndErrors) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string text;
    std::optional<Map> want;  // nullopt: error
    std::string error;
  } cases[] = {
      {"empty file", "", Map{}, ""},
      {"downward API form, no final newline", "app=\"db\"\nsentrel.kvo.io/cluster=\"c-1\"",
       Map{{"app", "db"}, {"sentrel.kvo.io/cluster", "c-1"}}, ""},
      {"split at the first =", "k=\"a=b\"\n", Map{{"k", "a=b"}}, ""},
      {"escapes", R"(note="line\nnext \"q\" \\ \u00e9")",
       Map{{"note", "line\nnext \"q\" \\ \xc3\xa9"}}, ""},
      {"empty value", "k=\"\"", Map{{"k", ""}}, ""},
      {"no =", "app=\"db\"\nbroken\n", std::nullopt,
       "invalid projected volume line: bad split broken"},
      {"unquoted value", "app=db", std::nullopt, "invalid projected volume line: bad value app=db"},
      {"unterminated quote", "app=\"db", std::nullopt,
       "invalid projected volume line: bad value app=\"db"},
  };
  // Both outcomes are checked against `want`: a result where an error was expected stops at
  // ASSERT_TRUE, and an exception where a map was expected fails in the handler.
  for (const auto& c : cases) {
    try {
      Map got = ParseProjectedMap(c.text);
      ASSERT_TRUE(c.want) << c.name;
      EXPECT_EQ(got, *c.want) << c.name;
    } catch (const Error& e) {
      EXPECT_FALSE(c.want) << c.name << ": " << e.what();
      EXPECT_EQ(e.what(), c.error) << c.name;
    }
  }
}

TEST(PodMetaFetcherTest, ReadsEveryCallFromTheVolume) {
  // mkdtemp writes the generated name over the Xs, so this has to be a writable array, not a
  // pointer to a literal.
  char tmpl[] = "/tmp/sentrel-podmeta-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto write = [&](const char* file, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // fetcher reads it.
    std::ofstream(dir / file) << text;
  };
  // The three single values differ in their white space: a trailing newline, none at all, and a
  // space in front as well as a newline behind.
  write("name", "agent-7f9c\n");
  write("namespace", "db");
  write("uid", " 1b4e28ba-2fa1-11d2-883f-0016d3cca427\n");
  write("labels", "role=\"primary\"");
  write("annotations", "a=\"1\"");

  PodMetaFetcher pod(dir);
  EXPECT_EQ(pod.Name(), "agent-7f9c");
  EXPECT_EQ(pod.Namespace(), "db");
  EXPECT_EQ(pod.UID(), "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_EQ(pod.Annotations(), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(pod.Labels().at("role"), "primary");

  write("labels", "role=\"replica\"");  // the kubelet rewrote the file
  EXPECT_EQ(pod.Labels().at("role"), "replica");

  std::filesystem::remove(dir / "labels");
  try {
    pod.Labels();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "open " + (dir / "labels").string() + ": No such file or directory");
  }
  std::filesystem::remove_all(dir);
}

TEST(PodMetaFetcherTest, RefusesWhatIsNoRegularFileAndWhatIsTooLong) {
  char tmpl[] = "/tmp/sentrel-podmeta-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  std::filesystem::create_directory(dir / "labels");
  // A FIFO without a writer would block an ordinary open for reading, so this case also shows that
  // the call comes back with an error instead of hanging.
  ASSERT_EQ(mkfifo((dir / "uid").c_str(), 0600), 0);
  // 104 bytes with the key and quotes, over the limit of 64 set below; the 10 bytes of "name" stay
  // under it.
  std::ofstream(dir / "annotations") << "a=\"" << std::string(100, 'x') << "\"";
  std::ofstream(dir / "name") << "agent-7f9c";
  // The kubelet's layout: the files are links into its data directory.
  std::filesystem::create_directory(dir / "..data");
  std::filesystem::create_directory(dir / "..data" / "namespace");
  // The link's target is relative to the directory that holds the link. It leads to a directory,
  // so the check has to look behind the link, yet the expected error names the link's own path.
  std::filesystem::create_symlink("..data/namespace", dir / "namespace");

  PodMetaFetcher pod(dir, /*max_file_bytes=*/64);
  struct Case {
    const char* file;
    std::function<void()> read;
    std::string error;
  } cases[] = {
      {"labels", [&] { pod.Labels(); }, "read " + (dir / "labels").string() + ": is a directory"},
      {"uid", [&] { pod.UID(); },
       "read " + (dir / "uid").string() + ": is a FIFO, not a regular file"},
      {"namespace", [&] { pod.Namespace(); },
       "read " + (dir / "namespace").string() + ": is a directory"},
      {"annotations", [&] { pod.Annotations(); },
       "read " + (dir / "annotations").string() + ": larger than the limit of 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      c.read();
      ADD_FAILURE() << "read";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // The earlier failures leave the fetcher usable: a good file still reads.
  EXPECT_EQ(pod.Name(), "agent-7f9c");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sentrel::platform::kube::podmeta
