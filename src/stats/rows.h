// The row shape every statistics statement returns, and its reading.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "db/rows.h"
#include "stats/stats.h"

namespace sentrel::stats {

struct SampleRow {
  WallTime bucket_start_time;
  std::string json_data;  // the jsonb object's text
  std::string json_version;
  static constexpr auto kColumns = std::tuple{
      db::Column{"bucket_start_time", &SampleRow::bucket_start_time},
      db::Column{"json_data", &SampleRow::json_data},
      db::Column{"json_version", &SampleRow::json_version},
  };
};

// Reads every row as a sample, the time column named `time_column`; a row
// that does not map throws "<parse_phrase>: %w".
inline std::vector<Sample> ReadSamples(db::Rows rows, const char* parse_phrase) {
  std::vector<Sample> out;
  while (rows.Next()) {
    SampleRow r;
    try {
      rows.ScanRecord(r);
    } catch (...) {
      throw Wrap(parse_phrase);
    }
    out.push_back(
        MakeSample(r.bucket_start_time, std::move(r.json_data), std::move(r.json_version)));
  }
  return out;
}

}  // namespace sentrel::stats
