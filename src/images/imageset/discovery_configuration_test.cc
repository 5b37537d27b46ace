// Repository filters from settings and server rules, and the requester's
// change signal.
#include "images/imageset/discovery_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace sentrel::images::imageset {
namespace {

using sentrel_stream::v1::ImageDiscoveryConfigResponseMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Texts = std::vector<std::string>;

// The first name is a prefix of the second, so an unanchored expression and an exact match give
// different results on this list.
const Texts kRepositories = {"vtl/postgres", "vtl/postgres-korrin", "other/postgres", "vtl/redis"};

// Rules: repository expression and tag expressions each.
google::protobuf::RepeatedPtrField<sentrel_stream::v1::ImageRepositoryRule> Rules(
    const std::vector<std::pair<std::string, Texts>>& rules) {
  // mutable_regex_rule() selects the rule kind even when both texts stay empty, so {"", {}} still
  // counts as a regex rule. The return copies the field out before the message is destroyed.
  ImageDiscoveryConfigResponseMessage m;
  for (const auto& [repository, tags] : rules) {
    auto* r = m.add_image_repository_rules()->mutable_regex_rule();
    r->set_repository_name_regex(repository);
    for (const auto& t : tags) r->add_tags_regex(t);
  }
  return m.image_repository_rules();
}

// Gives the message of the Error thrown, or "no error" when the rules build, so a failed
// expectation shows readable text. Other exception types pass through and fail the test.
std::string BuildError(const std::vector<std::pair<std::string, Texts>>& rules) {
  try {
    NewImageDiscoveryConfiguration(Rules(rules));
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(FiltersTest, RegexFilterPatterns) {
  struct Case {
    std::string pattern;
    std::string text;  // String()
    Texts kept;
  };
  // Trimming only decides whether a pattern means "everything": " * " becomes "^.*$", but "
  // vtl/postgres" is compiled with its blank and so matches none of the names.
  const Case cases[] = {
      {" * ", "^.*$", kRepositories},
      {"", "^.*$", kRepositories},
      {"*", "^.*$", kRepositories},
      {"postgres", "postgres", {"vtl/postgres", "vtl/postgres-korrin", "other/postgres"}},
      {"^vtl/postgres$", "^vtl/postgres$", {"vtl/postgres"}},
      {" vtl/postgres", " vtl/postgres", {}},  // blanks stay part of the expression
      {"(?P<org>vtl)/", "(?P<org>vtl)/", {"vtl/postgres", "vtl/postgres-korrin", "vtl/redis"}},
  };
  for (const auto& c : cases) {
    auto f = NewImageDiscoveryRegexFilter(c.pattern);
    EXPECT_EQ(f->String(), c.text) << c.pattern;
    EXPECT_EQ(f->Filter(kRepositories), c.kept) << c.pattern;
  }
  EXPECT_THROW(NewImageDiscoveryRegexFilter("(unclosed"), Error);
  // A filter built directly with a null expression passes everything yet has an empty text, unlike
  // the "" pattern above, whose text is "^.*$".
  EXPECT_EQ(ImageDiscoveryRegexFilter(nullptr).Filter(kRepositories), kRepositories);
  EXPECT_EQ(ImageDiscoveryRegexFilter(nullptr).String(), "");
}

TEST(FiltersTest, StringMatchAndRepositoryFilterText) {
  auto exact = NewImageDiscoveryStringMatchFilter("vtl/postgres");
  // Matching is case-sensitive and keeps duplicates: the two equal inputs both come back, while
  // the longer name is dropped.
  EXPECT_THAT(exact->Filter({"vtl/postgres", "VTL/postgres", "vtl/postgres", "vtl/postgres-x"}),
              ElementsAre("vtl/postgres", "vtl/postgres"));
  // The null tag filter in the middle adds neither text nor an extra comma. Without a name filter
  // the text is empty even though a tag filter exists.
  auto f = NewImageRepositoryFilter(
      exact, {NewImageDiscoveryRegexFilter("^16"), nullptr, NewImageDiscoveryRegexFilter("mvkx")});
  EXPECT_EQ(f->String(), "vtl/postgres,^16,mvkx");
  EXPECT_EQ(NewImageRepositoryFilter(nullptr, {NewImageDiscoveryRegexFilter("^16")})->String(), "");
}

TEST(FiltersTest, ServerRulesBecomeFilters) {
  // The three rules cover an unanchored name with two tag expressions, a rule with nothing filled
  // in, and the "*" shorthand.
  auto config = NewImageDiscoveryConfiguration(
      Rules({{"vtl/postgres", {"^16\\.", "-full$"}}, {"", {}}, {"*", {"^17"}}}));
  ASSERT_EQ(config.image_repository_filters.size(), 3u);
  const auto& first = *config.image_repository_filters[0];
  EXPECT_THAT(first.RepositoryNameFilter()->Filter(kRepositories),
              ElementsAre("vtl/postgres", "vtl/postgres-korrin"));
  ASSERT_EQ(first.TagsFilters().size(), 2u);
  // Each tag expression becomes a filter of its own, in rule order: "^16\\." keeps both 16.x tags,
  // "-full$" only the one with that ending.
  EXPECT_THAT(first.TagsFilters()[0]->Filter({"16.1-2406011230", "17.0", "16.2-x-full"}),
              ElementsAre("16.1-2406011230", "16.2-x-full"));
  EXPECT_THAT(first.TagsFilters()[1]->Filter({"16.1-2406011230", "16.2-x-full"}),
              ElementsAre("16.2-x-full"));
  // An empty expression selects every repository and, without tag
  // expressions, leaves no tag filter.
  EXPECT_EQ(config.image_repository_filters[1]->RepositoryNameFilter()->Filter(kRepositories),
            kRepositories);
  EXPECT_THAT(config.image_repository_filters[1]->TagsFilters(), IsEmpty());
  EXPECT_EQ(config.image_repository_filters[2]->String(), "^.*$,^17");
}

TEST(FiltersTest, BadServerRules) {
  // The valid "^16" ahead of "(bad" does not help: one broken expression fails the whole list.
  // Here the name is valid and a tag expression is not; the next case is the reverse, so each
  // error text is reached.
  EXPECT_THAT(BuildError({{"vtl/postgres", {"^16", "(bad"}}}),
              HasSubstr("failed to create tags regex filter: error parsing regexp: "));
  EXPECT_THAT(BuildError({{"(bad", {"^16"}}}),
              HasSubstr("failed to create repository regex filter: error parsing regexp: "));
  ImageDiscoveryConfigResponseMessage m;
  // Adding a rule without touching its members leaves rule_case() at RULE_NOT_SET, which is
  // reported as "<nil>" instead of a number.
  m.add_image_repository_rules();  // no rule set
  try {
    NewImageDiscoveryConfiguration(m.image_repository_rules());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "unsupported rule type: <nil>");
  }
}

TEST(FiltersTest, ConfiguredRepositoriesMatchExactly) {
  config::Repository postgres;
  postgres.name = "vtl/postgres";  // default tag expression
  config::Repository all_tags;
  all_tags.name = "vtl/redis";
  all_tags.tag_regex = "";
  auto config = NewImageDiscoveryConfigurationFromConfig({postgres, all_tags});
  ASSERT_EQ(config.image_repository_filters.size(), 2u);
  const auto& f = *config.image_repository_filters[0];
  // A configured name is compared as a whole, so "vtl/postgres-korrin" is not selected, although
  // the same text as a server expression would match it.
  EXPECT_THAT(f.RepositoryNameFilter()->Filter(kRepositories), ElementsAre("vtl/postgres"));
  ASSERT_EQ(f.TagsFilters().size(), 1u);
  // The default expression drops "16.1", which has no digit group after the dash, "16.1-24060112",
  // whose group has eight digits instead of ten, and the tag with "-x" after "-full".
  EXPECT_THAT(f.TagsFilters()[0]->Filter({"16.1-2406011230", "16.1-2406011230-mvkx-full",
                                          "16.1-2406011230-mvks", "16.1", "16.1-2406011230-full-x",
                                          "16.1-24060112"}),
              ElementsAre("16.1-2406011230", "16.1-2406011230-mvkx-full", "16.1-2406011230-mvks"));
  EXPECT_THAT(config.image_repository_filters[1]->TagsFilters()[0]->Filter({"anything"}),
              ElementsAre("anything"));

  config::Repository bad;
  bad.name = "x";
  bad.tag_regex = "(";
  try {
    NewImageDiscoveryConfigurationFromConfig({bad});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("failed to create tags regex filter: "));
  }
}

// Each test starts with a new requester that holds two settings filters and has had no server
// answer, so server filters begin at index 2 of the combined list.
class RequesterTest : public ::testing::Test {
 protected:
  RequesterTest() {
    config::Repository a, b;
    a.name = "vtl/postgres";
    b.name = "vtl/postgres-korrin";
    requester_ =
        NewImageDiscoveryConfigurationProvider(NewImageDiscoveryConfigurationFromConfig({a, b}));
  }

  // The rules are compiled before the requester is called, so a bad expression throws from here
  // without reaching it.
  void Set(const std::vector<std::pair<std::string, Texts>>& rules) {
    requester_->SetImageDiscoveryConfiguration(NewImageDiscoveryConfiguration(Rules(rules)));
  }
  // The number of signals taken now: 0 or 1.
  int Signals() { return requester_->ResponseChannel().TryReceive() ? 1 : 0; }

  std::shared_ptr<ImagesetDiscoveryConfigurationProvider> requester_;
};

TEST_F(RequesterTest, LocalFiltersFirstThenTheServers) {
  // The server's filters must come back in rule order after both settings filters, with the empty
  // name expression shown as "^.*$".
  Set({{"^vtl/", {}}, {"other", {"^16"}}, {"", {"^17"}}});
  auto config = requester_->ImageDiscoveryConfiguration();
  std::vector<std::string> texts;
  for (const auto& f : config.image_repository_filters) texts.push_back(f->String());
  EXPECT_EQ(texts, (Texts{"vtl/postgres," + std::string(config::kDefaultRepositoryTagRegex),
                          "vtl/postgres-korrin," + std::string(config::kDefaultRepositoryTagRegex),
                          "^vtl/", "other,^16", "^.*$,^17"}));
}

TEST_F(RequesterTest, OneSignalPerChange) {
  EXPECT_EQ(Signals(), 0);
  Set({});  // the first answer counts even without rules
  EXPECT_EQ(Signals(), 1);
  Set({});
  EXPECT_EQ(Signals(), 0);
  Set({{"vtl/postgres", {"^16"}}});
  EXPECT_EQ(Signals(), 1);
  // These rules are compiled into new filter objects, so the comparison has to look at kind and
  // text; comparing pointers would signal a change here.
  Set({{"vtl/postgres", {"^16"}}});  // the same rules again
  EXPECT_EQ(Signals(), 0);
  Set({{"vtl/postgres", {"^17"}}});
  EXPECT_EQ(Signals(), 1);
  Set({});  // back to none: a change
  EXPECT_EQ(Signals(), 1);
  // An empty server list removes the server's filters only; the two from the settings remain.
  EXPECT_EQ(requester_->ImageDiscoveryConfiguration().image_repository_filters.size(), 2u);
}

// Both filters have the text "vtl/postgres", but the expression also selects "vtl/postgres-korrin"
// and the exact match does not. Comparing texts alone would lose this change.
TEST_F(RequesterTest, KindOfFilterCountsInEquality) {
  Set({{"vtl/postgres", {}}});
  EXPECT_EQ(Signals(), 1);
  ImageDiscoveryConfiguration exact;
  exact.image_repository_filters.push_back(
      NewImageRepositoryFilter(NewImageDiscoveryStringMatchFilter("vtl/postgres"), {}));
  requester_->SetImageDiscoveryConfiguration(exact);
  EXPECT_EQ(Signals(), 1);
}

TEST_F(RequesterTest, SignalsNeverBlockAndMerge) {
  // Nobody is receiving: every call returns at once.
  Set({{"a", {}}});
  // Three raises with no receiver leave one flag set, so one signal is taken and the next try
  // finds none. The stored list is the last one, "c".
  Set({{"b", {}}});
  Set({{"c", {}}});
  EXPECT_EQ(Signals(), 1);
  EXPECT_EQ(Signals(), 0);
  EXPECT_EQ(requester_->ImageDiscoveryConfiguration().image_repository_filters.back()->String(),
            "c");
}

TEST_F(RequesterTest, BadRulesLeaveTheServersFiltersAsTheyWere) {
  Set({{"vtl/postgres", {"^16"}}});
  EXPECT_EQ(Signals(), 1);
  // The exception comes from building the filters, before SetImageDiscoveryConfiguration runs, so
  // neither the stored list nor the signal changes.
  EXPECT_THROW(Set({{"vtl/postgres", {"("}}}), Error);
  EXPECT_EQ(Signals(), 0);
  EXPECT_EQ(requester_->ImageDiscoveryConfiguration().image_repository_filters.back()->String(),
            "vtl/postgres,^16");
}

TEST_F(RequesterTest, ReceiverWakesOnChangeAndOnCancellation) {
  bool woke = false;
  // The change may arrive before or after the thread starts waiting; both orders work because the
  // flag stays raised until taken. The result is read only after the join, which makes that read
  // free of a race.
  std::jthread loop([&] { woke = requester_->ResponseChannel().Receive(Context()); });
  Set({{"vtl/postgres", {}}});
  loop.join();
  EXPECT_TRUE(woke);

  // The first receiver has already taken the only signal, so nothing but the cancellation can end
  // this wait. The result starts as true, so a false must come from Receive.
  auto ctx = WithCancel(Context());
  bool cancelled_result = true;
  std::jthread waiter([&] { cancelled_result = requester_->ResponseChannel().Receive(ctx); });
  ctx.Cancel();
  waiter.join();
  EXPECT_FALSE(cancelled_result);
}

}  // namespace
}  // namespace sentrel::images::imageset
