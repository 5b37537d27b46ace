#include "agent/onprem_csv.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "base/error.h"
#include "base/text.h"

namespace sentrel::agent {

namespace {

struct CSVRecord {
  int line;
  std::vector<std::string> fields;
};

// RFC 4180: fields separated by commas, records by line breaks; a field in
// double quotes may hold commas, line breaks and doubled quotes. Fields
// outside quotes are trimmed; blank lines are skipped.
std::vector<CSVRecord> ReadCSV(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<CSVRecord> records;
  int line = 1;
  size_t i = 0;
  while (i < text.size()) {
    CSVRecord rec{line, {}};
    std::string field;
    bool quoted = false, was_quoted = false;
    bool end_of_record = false;
    while (!end_of_record) {
      if (i >= text.size()) {
        if (quoted) ThrowLineError(rec.line, "unterminated quoted field");
        end_of_record = true;
        break;
      }
      char c = text[i];
      // No setting can hold a NUL byte (libpq takes C strings).
      if (c == '\0') ThrowLineError(line, "a NUL byte");
      if (quoted) {
        if (c == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
          } else {
            quoted = false;
            ++i;
          }
        } else {
          if (c == '\n') ++line;
          field += c;
          ++i;
        }
        continue;
      }
      if (c == '"') {
        if (!TrimSpace(field).empty()) ThrowLineError(line, "a quote inside an unquoted field");
        field.clear();
        quoted = was_quoted = true;
        ++i;
      } else if (c == ',') {
        rec.fields.push_back(was_quoted ? field : std::string(TrimSpace(field)));
        field.clear();
        was_quoted = false;
        ++i;
      } else if (c == '\r' || c == '\n') {
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        ++i;
        ++line;
        end_of_record = true;
      } else {
        if (was_quoted && !std::isspace(static_cast<unsigned char>(c))) {
          ThrowLineError(line, "text after a closing quote");
        }
        if (!was_quoted) field += c;
        ++i;
      }
    }
    rec.fields.push_back(was_quoted ? field : std::string(TrimSpace(field)));
    bool blank = rec.fields.size() == 1 && rec.fields[0].empty() && !was_quoted;
    if (!blank) records.push_back(std::move(rec));
  }
  return records;
}

const std::vector<std::string> kCSVColumns = {"resource_id", "type",       "host",     "port",
                                              "database",    "user",       "password", "sslmode",
                                              "tags",        "pg_bin_path"};

const std::vector<std::string> kSSLModes = {"disable", "allow",     "prefer",
                                            "require", "verify-ca", "verify-full"};

}  // namespace

std::vector<ImportedDatabase> ParseDatabaseCSV(std::string_view text) {
  std::vector<CSVRecord> records = ReadCSV(text);
  if (records.empty()) throw Error("the CSV input is empty: it needs a header line");
  const CSVRecord& header = records[0];
  std::map<std::string, size_t> column;
  for (size_t i = 0; i < header.fields.size(); ++i) {
    std::string name = AsciiLower(header.fields[i]);
    if (std::find(kCSVColumns.begin(), kCSVColumns.end(), name) == kCSVColumns.end()) {
      ThrowLineError(header.line, fmt::format("column {} has an unknown name (want {})", i + 1,
                                              fmt::join(kCSVColumns, ", ")));
    }
    if (!column.emplace(name, i).second) {
      ThrowLineError(header.line, fmt::format("column {} appears twice", Quote(name)));
    }
  }
  for (const char* required : {"resource_id", "host"}) {
    if (!column.contains(required)) {
      ThrowLineError(header.line, fmt::format("the header lacks the column {}", Quote(required)));
    }
  }

  std::vector<ImportedDatabase> out;
  for (size_t r = 1; r < records.size(); ++r) {
    const CSVRecord& rec = records[r];
    if (rec.fields.size() != header.fields.size()) {
      ThrowLineError(rec.line, fmt::format("{} fields, but the header names {}", rec.fields.size(),
                                           header.fields.size()));
    }
    auto get = [&](const std::string& name) -> std::string {
      auto it = column.find(name);
      return it == column.end() ? "" : rec.fields[it->second];
    };
    ImportedDatabase db;
    db.line = rec.line;
    db.resource_id = get("resource_id");
    if (db.resource_id.empty()) ThrowLineError(rec.line, "resource_id is empty");
    std::string type = AsciiLower(get("type"));
    if (type.empty() || type == "postgresql" || type == "postgres") {
      db.type = ImportedDatabase::kPostgreSQL;
    } else if (type == "oracle") {
      db.type = ImportedDatabase::kOracle;
    } else {
      ThrowLineError(rec.line, "unknown type (want postgresql or oracle)");
    }
    db.host = get("host");
    if (db.host.empty()) ThrowLineError(rec.line, "host is empty");
    db.host = ImportedHost(rec.line, db.host);
    db.port = get("port");
    CheckImportedPort(rec.line, db.port);
    db.database = get("database");
    db.user = get("user");
    if (std::string pw = get("password"); !pw.empty()) db.password = pw;
    db.sslmode = AsciiLower(get("sslmode"));
    db.pg_bin_path = get("pg_bin_path");
    for (std::string tag : [&] {
           std::vector<std::string> parts;
           std::string all = get("tags");
           size_t start = 0;
           while (start <= all.size()) {
             size_t semi = all.find(';', start);
             if (semi == std::string::npos) semi = all.size();
             parts.emplace_back(TrimSpace(std::string_view(all).substr(start, semi - start)));
             start = semi + 1;
           }
           return parts;
         }()) {
      if (!tag.empty()) db.tags.push_back(tag);
    }
    if (db.type == ImportedDatabase::kOracle) {
      if (db.database.empty())
        ThrowLineError(rec.line, "an oracle entry needs its service name as database");
      if (!db.sslmode.empty())
        ThrowLineError(rec.line, "sslmode applies to postgresql entries only");
      if (!db.pg_bin_path.empty()) {
        ThrowLineError(rec.line, "pg_bin_path applies to postgresql entries only");
      }
    } else if (!db.sslmode.empty() &&
               std::find(kSSLModes.begin(), kSSLModes.end(), db.sslmode) == kSSLModes.end()) {
      ThrowLineError(rec.line,
                     fmt::format("unknown sslmode (want {})", fmt::join(kSSLModes, ", ")));
    }
    out.push_back(std::move(db));
  }
  return out;
}

}  // namespace sentrel::agent
