// Migration-assessment facts of an Oracle database, read from the data
// dictionary and the dynamic performance views through one `SqlHandle`.
//
// Every operation runs its statements on the caller's thread under the
// caller's Context and throws sentrel::Error on a failed statement, a
// missing row or a number that does not parse; nothing is retried.
//
// Schema names reach the statements as bound values, or, where a name is
// part of a LIKE pattern or of the dependency query's input text, inside a
// string literal with every single quote doubled (and, in LIKE patterns,
// "\", "_" and "%" escaped), so no name can end a literal or widen a match.
//
// Numbers arrive as texts (to_char) and are parsed without the process's
// locale; the size is formatted with "." fixed as the decimal character
// whatever the session's NLS settings are.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/sql/sql_handle.h"
#include "sentr/model/migrations.pb.h"

namespace sentrel::db::oracle {

// The dot-separated parts of an Oracle version text, major part first;
// absent parts are 0.
struct VersionInfo {
  int parts[5] = {0, 0, 0, 0, 0};
  int major() const { return parts[0]; }
  bool operator==(const VersionInfo&) const = default;
};

// Parses "19.3.0.0.0" (at most the first five parts are read). Throws
// "error parsing version part #N ('text'): cause".
VersionInfo ParseVersionInfo(std::string_view text);

// The Oracle-maintained and sample schemas that assessments leave out.
const std::vector<std::string>& ExcludedSchemas();
// ExcludedSchemas joined by commas.
std::string ExcludedSchemasText();

// The work tables of the extraction script, left out of counts.
inline constexpr const char* kWorkTables[] = {"VTL$TMP_CV_TBL11001101", "VTL$TMP_CV_MW11001101",
                                              "VTL$TMP_DEPEND_TBL11001101"};

class MetadataFetcher {
 public:
  explicit MetadataFetcher(platform::sql::SqlHandle& db) : db_(db) {}

  VersionInfo VersionDetails(const Context& ctx);
  // The major version, in decimal ("19").
  std::string Version(const Context& ctx);
  // The current container's name (a PDB its own), else the database's.
  std::string DatabaseName(const Context& ctx);
  double SizeGB(const Context& ctx);
  float CoreCount(const Context& ctx);
  int64_t CountSQL(const Context& ctx, const std::vector<std::string>& schemas);
  int64_t CountAggregateQueries(const Context& ctx, const std::vector<std::string>& schemas);
  std::vector<std::string> FeaturesUsed(const Context& ctx);
  std::map<std::string, int64_t> PartitionTypesUsed(const Context& ctx,
                                                    const std::vector<std::string>& schemas);
  // The following three need at least one schema.
  std::vector<std::string> PackagesUsed(const Context& ctx,
                                        const std::vector<std::string>& schemas);
  int64_t CountLargeObjects(const Context& ctx, const std::vector<std::string>& schemas);
  int64_t CountPLSQL(const Context& ctx, const std::vector<std::string>& schemas);
  // Sets every entry's `dependencies` (empty when it has none).
  void TransitiveDependencies(const Context& ctx, std::vector<sentr::model::SchemaInfo>& schemas);
  std::vector<sentr::model::SchemaStoredProcedureInfo> NonPLSQLStoredProcedures(
      const Context& ctx, const std::vector<std::string>& schemas);

 private:
  std::string SingleValue(const Context& ctx, std::string_view statement,
                          const platform::sql::Binds& binds = {});

  platform::sql::SqlHandle& db_;
};

// Helpers, exposed for tests.

// `s` inside a SQL string literal: every "'" doubled.
std::string SqlLiteralBody(std::string_view s);
// `s` inside a LIKE pattern literal with ESCAPE '\': "\", "_", "%" escaped,
// then quotes doubled.
std::string LikeLiteralBody(std::string_view s);
// A feature name with every character but ASCII letters and digits as "_".
std::string NormalizeFeatureName(std::string_view name);

}  // namespace sentrel::db::oracle
