/*
 * Checks two behaviours: how mnex is recognised in a comma-separated preload setting, and how an
 * incomplete-setup error turns its missing steps into one message.
 */
#include "ai/pipeline/setup_checker.h"

#include <gtest/gtest.h>

namespace sentrel::ai::pipeline {
namespace {

TEST(SetupCheckerTest, PreloadEntriesMatchExactlyAfterTrimming) {
  struct Case {
    const char* setting;
    bool preloaded;
  };
  // The rejected rows rule out a substring search and case folding: "mnex_other" contains the name
  // and "MNEX" differs only in case. An empty setting and a lone comma hold no matching entry.
  for (const Case& c : std::vector<Case>{{"mnex", true},
                                         {"pg_stat_statements, mnex", true},
                                         {" mnex ,pg_stat_statements", true},
                                         {"pg_stat_statements,\tmnex", true},
                                         {"mnex_other", false},
                                         {"pg_stat_statements, mnex_other", false},
                                         {"MNEX", false},
                                         {"\"mnex\"", false},
                                         {"", false},
                                         {",", false}}) {
    EXPECT_EQ(mnexInPreloadList(c.setting), c.preloaded) << c.setting;
  }
}

TEST(SetupCheckerTest, IncompleteSetupListsEveryMessageEndingInASemicolon) {
  MNEXSetupIncompleteError e({{StepCreateExtension, "CREATE EXTENSION mnex CASCADE"},
                              {StepCreateVPURole, "CREATE ROLE visual_pipeline_user"}});
  // Each statement gets its own semicolon and a space stands only between two, so the text ends in
  // ";" without a trailing blank.
  EXPECT_STREQ(e.what(),
               "MNEX extension setup is incomplete, the following steps must be performed "
               "manually: CREATE EXTENSION mnex CASCADE; CREATE ROLE visual_pipeline_user;");
  EXPECT_EQ(e.missingSteps().size(), 2u);
}

}  // namespace
}  // namespace sentrel::ai::pipeline
