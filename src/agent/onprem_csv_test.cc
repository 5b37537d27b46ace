#include "agent/onprem_csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace sentrel::agent {
namespace {

using ::testing::StartsWith;
using ::testing::ThrowsMessage;

TEST(OnpremCSVTest, MalformedRecordsNameTheLine) {
  // A text and the start of its error.
  const std::pair<std::string, std::string> cases[] = {
      {"resource_id,host,colour\n", "line 1: unknown column \"colour\""},
      {"host,port\n", "line 1: the header lacks the column \"resource_id\""},
      {"resource_id,host\na,h1\nb,h2,extra\n", "line 3: 3 fields, but the header names 2"},
      {"resource_id,host,port\na,h1,54x32\n", "line 2: invalid port \"54x32\""},
      {"resource_id,host\n\"a\nb\",h\nc,\n", "line 4: host is empty"},
      {"resource_id,host\n\"open,h\n", "line 2: unterminated quoted field"},
      {"resource_id,host,sslmode\na,h,sometimes\n", "line 2: unknown sslmode"},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_THAT([&] { ParseDatabaseCSV(text); }, ThrowsMessage<Error>(StartsWith(error))) << text;
  }
}

}  // namespace
}  // namespace sentrel::agent
