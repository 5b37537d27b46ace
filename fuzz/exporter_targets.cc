// Fuzz target of the exporter's parsers of outside input: query definitions,
// the text arrays and connection strings that the monitored server hands
// over.
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/value.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "metrics/sqlexporter/query.h"
#include "metrics/sqlexporter/server.h"

namespace sentrel::fuzz {

int FuzzExporterConfig(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    metrics::sqlexporter::Queries qs = metrics::sqlexporter::ParseConfig(text);
    for (const auto& [key, q] : qs) {
      SENTREL_FUZZ_CHECK(!q->name.empty(), "every definition has a name");
      SENTREL_FUZZ_CHECK(q->label_names.size() + q->metric_names.size() <= q->column_names.size(),
                         "labels and metrics are columns");
      auto copy = *q;
      copy.branch = key;
      // What MarshalYAML writes reads back with the same columns.
      metrics::sqlexporter::Queries again = metrics::sqlexporter::ParseConfig(copy.MarshalYAML());
      SENTREL_FUZZ_CHECK(
          again.size() == 1 && again.begin()->second->column_names == q->column_names,
          "written definitions read back");
    }
  } catch (const Error&) {
  }
  try {
    metrics::sqlexporter::pgTextArray a;
    a.Scan(db::Value(std::string(text)));
  } catch (const Error&) {
  }
  // Masking never ends the process.
  std::string masked = metrics::sqlexporter::ShadowPGURL(text);
  (void)masked;
  // A name written into either form of DSN reads back as itself. (Leading
  // slashes are dropped when a URL's name is read back; a name with a NUL
  // byte, which no database has, is refused.)
  for (const char* base : {"postgres://u:p@h:5432/db?sslmode=disable", "host=h user=u"}) {
    std::string replaced = metrics::sqlexporter::ReplaceDatname(base, text);
    bool url = std::string_view(base).starts_with("postgres://");
    if ((!url || text.empty() || text.front() != '/') &&
        text.find('\0') == std::string_view::npos) {
      SENTREL_FUZZ_CHECK(metrics::sqlexporter::ParseDatname(replaced) == text,
                         "a database name stays the database");
    }
  }
  // The database a DSN names is read as the rewrite writes it: a DSN that
  // can be pointed at another database names that one after.
  (void)metrics::sqlexporter::ParseDatname(text);
  std::string pointed = metrics::sqlexporter::ReplaceDatname(text, "orders");
  if (!pointed.empty()) {
    SENTREL_FUZZ_CHECK(metrics::sqlexporter::ParseDatname(pointed) == "orders",
                       "a DSN pointed at a database names it");
  }
  return 0;
}

}  // namespace sentrel::fuzz
