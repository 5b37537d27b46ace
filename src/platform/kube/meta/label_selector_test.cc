#include "platform/kube/meta/label_selector.h"

#include <gtest/gtest.h>

namespace sentrel::platform::kube::meta {
namespace {

TEST(LabelSelectorTest, ParsesAndPrintsTheTextForm) {
  struct Case {
    const char* text;
    const char* printed;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"a=b", "a=b"},
      {"a==b", "a==b"},
      {"a!=b", "a!=b"},
      {"a=b,c!=d,e in (x,y),!f,g", "a=b,c!=d,e in (x,y),!f,g"},
      // Sorted by key, value sets sorted without duplicates.
      {"b=1,a in (y,x,y)", "a in (x,y),b=1"},
      {"  a = b ,  c  ", "a=b,c"},
      {"env notin (prod)", "env notin (prod)"},
      {"a=", "a="},
      {"a in ()", "a in ()"},
      {"a in (,x)", "a in (,x)"},
      {"a in (in,notin)", "a in (in,notin)"},
      {"x>1,y<-2", "x>1,y<-2"},
      {"app.kubernetes.io/name=web", "app.kubernetes.io/name=web"},
      {"example.com/role in (db-1,db_2)", "example.com/role in (db-1,db_2)"},
  };
  for (const auto& c : cases) {
    Selector s = Selector::Parse(c.text);
    EXPECT_EQ(s.String(), c.printed) << c.text;
    EXPECT_EQ(Selector::Parse(s.String()), s) << c.text;
  }
}

TEST(LabelSelectorTest, RejectsMalformedTextsClearly) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"a in x", R"e(invalid label selector "a in x": found 'x', expected: '(')e"},
      {"a in (x", R"e(invalid label selector "a in (x": found end of text, expected: ',' or ')')e"},
      {"a in (x y)", R"e(invalid label selector "a in (x y)": found 'y', expected: ',' or ')')e"},
      {"a b", R"e(invalid label selector "a b": found 'b', expected: in, notin, =, ==, !=, >, <)e"},
      {"!a=b", R"e(invalid label selector "!a=b": found '=', expected: ',' or end of text)e"},
      {"a=b,",
       R"e(invalid label selector "a=b,": found end of text, expected: identifier after ',')e"},
      {",a",
       R"e(invalid label selector ",a": found ',', expected: !, identifier, or end of text)e"},
      {"a=(b)", R"e(invalid label selector "a=(b)": found '(', expected: identifier)e"},
      {"a=b=c", R"e(invalid label selector "a=b=c": found '=', expected: ',' or end of text)e"},
      {"-a=b",
       R"e(invalid label selector "-a=b": invalid label key "-a": name part must consist of )e"
       R"e(alphanumeric characters, '-', '_' or '.', and must start and end with an )e"
       R"e(alphanumeric character)e"},
      {"a=b-",
       R"e(invalid label selector "a=b-": invalid label value "b-": a label value must consist )e"
       R"e(of alphanumeric characters, '-', '_' or '.', and must start and end with an )e"
       R"e(alphanumeric character)e"},
      {"Example.com/a=b",
       R"e(invalid label selector "Example.com/a=b": invalid label key "Example.com/a": prefix )e"
       R"e(part must be a lowercase DNS subdomain: labels of lower-case alphanumeric characters )e"
       R"e(or '-', starting and ending alphanumeric, separated by '.')e"},
      {"x>one", R"e(invalid label selector "x>one": key "x": '>' and '<' take exactly one )e"
                R"e(integer value)e"},
  };
  for (const auto& c : cases) {
    try {
      Selector::Parse(c.text);
      ADD_FAILURE() << c.text;
    } catch (const LabelSelectorError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  std::string long_key = std::string(64, 'k') + "=v";
  for (std::string_view text :
       {"a/b/c=d", "/a=b", "a/=b", "a=b c", "a!b", "!", "a in (x,,", "a<", long_key.c_str()}) {
    EXPECT_THROW(Selector::Parse(text), LabelSelectorError) << text;
  }
}

TEST(LabelSelectorTest, MatchesLabelSets) {
  struct Case {
    const char* selector;
    Labels labels;
    bool want;
  } cases[] = {
      {"", {}, true},
      {"", {{"a", "b"}}, true},
      {"a=b", {{"a", "b"}}, true},
      {"a==b", {{"a", "b"}}, true},
      {"a=b", {{"a", "c"}}, false},
      {"a=b", {}, false},
      {"a=", {{"a", ""}}, true},
      {"a!=b", {}, true},
      {"a!=b", {{"a", "b"}}, false},
      {"a!=b", {{"a", "c"}}, true},
      {"a in (x,y)", {{"a", "y"}}, true},
      {"a in (x,y)", {{"a", "z"}}, false},
      {"a in (x,y)", {}, false},
      {"a notin (x)", {}, true},
      {"a notin (x)", {{"a", "x"}}, false},
      {"a", {{"a", ""}}, true},
      {"a", {{"b", "a"}}, false},
      {"!a", {}, true},
      {"!a", {{"a", "1"}}, false},
      {"x>1", {{"x", "2"}}, true},
      {"x>1", {{"x", "1"}}, false},
      {"x>1", {{"x", "abc"}}, false},
      {"x>1", {}, false},
      {"x<1", {{"x", "-3"}}, true},
      {"a=b,c", {{"a", "b"}, {"c", "d"}}, true},
      {"a=b,c", {{"a", "b"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Selector::Parse(c.selector).Matches(c.labels), c.want) << c.selector;
  }
  Selector managed = Selector::FromSet({{"example.com/managed-by", "server-1"}});
  EXPECT_EQ(managed.String(), "example.com/managed-by=server-1");
  EXPECT_FALSE(managed.Matches({{"example.com/managed-by", "managed"}}));
}

TEST(LabelSelectorTest, StructuredSelectorMatchesAndConverts) {
  auto ls = json::Decode<LabelSelector>(json::Json::parse(R"({
    "matchLabels": {"app": "db"},
    "matchExpressions": [
      {"key": "tier", "operator": "In", "values": ["primary", "replica"]},
      {"key": "legacy", "operator": "DoesNotExist"}
    ]})"));
  EXPECT_EQ(ls.AsSelector().String(), "app=db,!legacy,tier in (primary,replica)");
  EXPECT_TRUE(ls.Matches({{"app", "db"}, {"tier", "replica"}}));
  EXPECT_FALSE(ls.Matches({{"app", "db"}, {"tier", "replica"}, {"legacy", "yes"}}));
  EXPECT_FALSE(ls.Matches({{"app", "db"}}));
  EXPECT_EQ(json::Encode(ls).dump(),
            R"({"matchLabels":{"app":"db"},"matchExpressions":[{"key":"tier","operator":"In",)"
            R"("values":["primary","replica"]},{"key":"legacy","operator":"DoesNotExist"}]})");
  // The empty selector selects everything.
  EXPECT_TRUE(LabelSelector{}.Matches({{"any", "thing"}}));
  EXPECT_EQ(json::Encode(LabelSelector{}).dump(), "{}");

  struct Case {
    LabelSelectorRequirement requirement;
    const char* error;
  } cases[] = {
      {{"a", "Equals", {"x"}}, R"("Equals" is not a valid label selector operator)"},
      {{"a", "in", {"x"}}, R"("in" is not a valid label selector operator)"},
      {{"a", "In", {}},
       "invalid label selector requirement: key \"a\": the value set of 'in' and 'notin' must "
       "not be empty"},
      {{"a", "Exists", {"x"}},
       "invalid label selector requirement: key \"a\": an existence test takes no values"},
  };
  for (const auto& c : cases) {
    LabelSelector bad;
    bad.match_expressions.push_back(c.requirement);
    try {
      bad.AsSelector();
      ADD_FAILURE() << c.error;
    } catch (const LabelSelectorError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace sentrel::platform::kube::meta
