// Statement arguments: numbered ($1, $2, ...) or named (@name).
//
// Named arguments are rewritten to numbered parameters before the statement
// is sent, so they are bound like any other parameter and never spliced into
// the text. The rewrite looks only at SQL proper: an "@" inside a string
// literal (standard or E'...'), a quoted identifier, a comment or a
// dollar-quoted string is left alone. A name used twice binds one parameter.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.h"

namespace sentrel::db {

using NamedArgs = std::map<std::string, Value, std::less<>>;

class Args {
 public:
  Args() = default;
  Args(std::initializer_list<Value> positional) : positional_(positional) {}
  Args(std::vector<Value> positional) : positional_(std::move(positional)) {}
  Args(NamedArgs named) : named_(std::move(named)), is_named_(true) {}

  bool empty() const { return !is_named_ && positional_.empty(); }
  bool is_named() const { return is_named_; }
  const std::vector<Value>& positional() const { return positional_; }
  const NamedArgs& named() const { return named_; }

 private:
  std::vector<Value> positional_;
  NamedArgs named_;
  bool is_named_ = false;
};

namespace internal {

struct NamedSQL {
  std::string sql;                 // with $1, $2, ...
  std::vector<std::string> names;  // the name of each parameter, in order
};

// Rewrites @name to $n outside literals, identifiers and comments.
NamedSQL RewriteNamedArgs(std::string_view sql);

// The statement and its parameters: numbered arguments as they are, named
// ones rewritten and looked up (a name without a value is an error).
struct BoundStatement {
  std::string sql;
  std::vector<Value> params;
};
BoundStatement Bind(std::string_view sql, const Args& args);

}  // namespace internal

}  // namespace sentrel::db
