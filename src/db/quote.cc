/*
 * Builds SQL identifiers and string literals in one pass over the bytes, doubling the delimiter
 * wherever it occurs inside. An identifier stays bare only when it passes both a character test
 * and a lookup in the keyword set. A literal is always quoted and takes the E prefix only when it
 * holds a backslash.
 */
#include "db/quote.h"

#include <set>

namespace sentrel::db {
namespace {

// PostgreSQL 15's keywords that are not unreserved: quote_ident quotes them.
const std::set<std::string_view>& QuoteKeywords() {
  // Built on the first call and kept from then on; the views point at string literals, which live
  // as long as the program. Lookup is by exact bytes, so entries must be lower case.
  static const std::set<std::string_view> k = {
      "all",
      "analyse",
      "analyze",
      "and",
      "any",
      "array",
      "as",
      "asc",
      "asymmetric",
      "authorization",
      "between",
      "bigint",
      "binary",
      "bit",
      "boolean",
      "both",
      "case",
      "cast",
      "char",
      "character",
      "check",
      "coalesce",
      "collate",
      "collation",
      "column",
      "concurrently",
      "constraint",
      "create",
      "cross",
      "current_catalog",
      "current_date",
      "current_role",
      "current_schema",
      "current_time",
      "current_timestamp",
      "current_user",
      "dec",
      "decimal",
      "default",
      "deferrable",
      "desc",
      "distinct",
      "do",
      "else",
      "end",
      "except",
      "exists",
      "extract",
      "false",
      "fetch",
      "float",
      "for",
      "foreign",
      "freeze",
      "from",
      "full",
      "grant",
      "greatest",
      "group",
      "grouping",
      "having",
      "ilike",
      "in",
      "initially",
      "inner",
      "inout",
      "int",
      "integer",
      "intersect",
      "interval",
      "into",
      "is",
      "isnull",
      "join",
      "lateral",
      "leading",
      "least",
      "left",
      "like",
      "limit",
      "localtime",
      "localtimestamp",
      "national",
      "natural",
      "nchar",
      "none",
      "normalize",
      "not",
      "notnull",
      "null",
      "nullif",
      "numeric",
      "offset",
      "on",
      "only",
      "or",
      "order",
      "out",
      "outer",
      "overlaps",
      "overlay",
      "placing",
      "position",
      "precision",
      "primary",
      "real",
      "references",
      "returning",
      "right",
      "row",
      "select",
      "session_user",
      "setof",
      "similar",
      "smallint",
      "some",
      "substring",
      "symmetric",
      "table",
      "tablesample",
      "then",
      "time",
      "timestamp",
      "to",
      "trailing",
      "treat",
      "trim",
      "true",
      "union",
      "unique",
      "user",
      "using",
      "values",
      "varchar",
      "variadic",
      "verbose",
      "when",
      "where",
      "window",
      "with",
      "xmlattributes",
      "xmlconcat",
      "xmlelement",
      "xmlexists",
      "xmlforest",
      "xmlnamespaces",
      "xmlparse",
      "xmlpi",
      "xmlroot",
      "xmlserialize",
      "xmltable",
  };
  return k;
}

bool IsPlainIdent(std::string_view name) {
  // An empty name fails here and so comes out as a pair of double quotes. A leading digit fails as
  // well: 1abc needs quotes.
  if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  for (char c : name) {
    // Explicit ASCII ranges do not depend on the locale, and the bytes of a letter such as é fall
    // outside them.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string QuoteIdent(std::string_view name) {
  // `sales` stays bare, and `user` passes the character test but is a keyword. `Sales` must be
  // quoted because PostgreSQL folds bare names to lower case.
  if (IsPlainIdent(name) && QuoteKeywords().count(name) == 0) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '\0') continue;
    // a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string QuoteLiteral(std::string_view text) {
  std::string out;
  // Inside E'...' a doubled backslash reads as one whatever standard_conforming_strings says. The
  // prefix must precede the opening quote, so the text is searched before the loop.
  if (text.find('\\') != std::string_view::npos) out += 'E';
  out += '\'';
  for (char c : text) {
    if (c == '\0') continue;
    // it's becomes 'it''s', and back\slash becomes E'back\\slash'.
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

}  // namespace sentrel::db
