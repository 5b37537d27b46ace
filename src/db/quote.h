// Names and texts written into SQL that a person reads or runs by hand (an
// operator's set-up statement, a rendered DDL), quoted as PostgreSQL's own
// quote_ident and quote_literal do. Statements the agent runs itself bind
// their values instead.
#pragma once

#include <string>
#include <string_view>

namespace sentrel::db {

// `name` as quote_ident writes it: bare when it is a plain lower-case
// identifier (a-z, 0-9, _, not starting with a digit) that is no keyword
// PostgreSQL 15 reserves in any way; otherwise in double quotes with embedded
// double quotes doubled. NUL characters, which no identifier can hold, are
// dropped.
std::string QuoteIdent(std::string_view name);

// `text` as quote_literal writes it: in single quotes with embedded quotes
// doubled, and with an E prefix and doubled backslashes when it holds a
// backslash. NUL characters are dropped.
std::string QuoteLiteral(std::string_view text);

}  // namespace sentrel::db
