#include "link/runner/runner_handler.h"

#include <gtest/gtest.h>

namespace sentrel::link::runner {
namespace {

using sentrel_stream::v1::SQLPrivilege;
constexpr SQLPrivilege kRead = sentrel_stream::v1::SQLPRIVILEGE_READ;
constexpr SQLPrivilege kWrite = sentrel_stream::v1::SQLPRIVILEGE_WRITE;

// The distributed-cluster rows cannot be reached with a stock server: its
// replication extension is not installed here.
TEST(CapabilitiesForTest, ByExtensionAndNodeKind) {
  struct Case {
    bool has_omra;
    bool secondary;
    std::vector<SQLPrivilege> want;
  } cases[] = {
      {false, false, {kWrite, kRead}},
      {false, true, {kRead}},
      {true, false, {kWrite, kRead}},
      {true, true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapabilitiesFor(c.has_omra, c.secondary), c.want) << c.has_omra << c.secondary;
  }
}

TEST(ShouldAckTest, OnlyRequestsWithACorrelationIdThatAreNotAcknowledgements) {
  sentrel_stream::v1::ServerRunnerMessage m;
  m.mutable_echo();
  EXPECT_FALSE(ShouldAck(m));
  m.set_correlation_id("");
  EXPECT_FALSE(ShouldAck(m));
  m.set_correlation_id("c");
  EXPECT_TRUE(ShouldAck(m));
  m.mutable_ack();
  EXPECT_FALSE(ShouldAck(m));
}

}  // namespace
}  // namespace sentrel::link::runner
