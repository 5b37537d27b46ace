// Result rows of a query, read one at a time.
//
// `Rows` streams: the server's rows are fetched as `Next` asks for them, so a
// large result never sits in memory whole. While a `Rows` is open it holds its
// connection; `Close` (or the destructor, or reading to the end) frees it.
// Closing early reads and drops the rest of the result.
//
//   db::Rows rows = pool.Query(ctx, "SELECT name, size FROM t WHERE kind = $1", {kind});
//   while (rows.Next()) {
//     std::string name;
//     std::optional<int64_t> size;
//     rows.Scan(name, size);
//   }
//
// A statement that fails fails in `Query`; an error the server reports while
// rows are streaming is thrown by `Next`. So a loop that ends normally has
// seen every row.
//
// Rows map to records by column name through a column table:
//   struct Cluster {
//     std::string id;
//     std::optional<std::string> name;
//     static constexpr auto kColumns = std::tuple{
//         db::Column{"id", &Cluster::id}, db::Column{"name", &Cluster::name}};
//   };
//   std::vector<Cluster> all = db::CollectRows<Cluster>(pool.Query(ctx, kListClusters));
// Columns without a member and members without a column are ignored.
//
// Not thread-safe: one `Rows` is read by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "db/args.h"
#include "db/errors.h"
#include "db/value.h"

namespace sentrel::db {

namespace internal {
class Lease;
class RowsImpl;
}  // namespace internal

// The server's completion tag of a statement ("INSERT 0 3", "UPDATE 2").
struct CommandTag {
  std::string text;
  // The row count of INSERT, UPDATE, DELETE, MERGE, SELECT, COPY, FETCH and
  // MOVE; 0 for other statements.
  int64_t RowsAffected() const;
};

struct FieldDescription {
  std::string name;
  uint32_t type_oid = 0;
};

template <typename C, typename M>
struct Column {
  const char* name;
  M C::*member;
};

// Spelled out for compilers without class template argument deduction for
// aggregates (clang before 17).
template <typename C, typename M>
Column(const char*, M C::*) -> Column<C, M>;

class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Advances to the next row; false after the last one. Throws the server's
  // error, a connection error or the context's error.
  bool Next();

  // Converts the current row's fields into the destinations, one per column.
  template <typename... T>
  void Scan(T&... dest) {
    CheckScan(sizeof...(T));
    int i = 0;
    (ScanField(Field(i++), dest), ...);
  }

  // Fills the members of `out` named in T::kColumns from the current row.
  template <typename T>
  void ScanRecord(T& out) {
    std::apply([&](const auto&... column) { (ScanColumn(out, column.name, column.member), ...); },
               T::kColumns);
  }

  // The current row in native form (see NativeValue).
  std::vector<Value> Values();

  // Reads and drops what is left; frees the connection. Idempotent; never
  // throws (a connection that cannot be drained is discarded).
  void Close();

  const std::vector<FieldDescription>& FieldDescriptions() const;
  // The completion tag, once the rows have been read to the end.
  const CommandTag& Tag() const;

  // Field `i` of the current row.
  FieldView Field(int i) const;
  // The index of the named column, or -1.
  int ColumnIndex(std::string_view name) const;

 private:
  friend class internal::RowsImpl;
  explicit Rows(std::unique_ptr<internal::RowsImpl> impl);

  void CheckScan(size_t n) const;
  template <typename T, typename M>
  void ScanColumn(T& out, const char* name, M T::*member) {
    int i = ColumnIndex(name);
    if (i >= 0) ScanField(Field(i), out.*member);
  }

  std::unique_ptr<internal::RowsImpl> impl_;
};

// The first row of a query: `Scan` fails with NoRowsError when there is none,
// with ScanError when a value does not convert (NULL into a plain text among
// them); a failed statement has failed in QueryRow already.
class Row {
 public:
  explicit Row(Rows rows) : rows_(std::move(rows)) {}

  template <typename... T>
  void Scan(T&... dest) {
    if (!rows_.Next()) {
      rows_.Close();
      throw NoRowsError();
    }
    rows_.Scan(dest...);
    rows_.Close();
  }

  template <typename T>
  T ScanRecord() {
    if (!rows_.Next()) {
      rows_.Close();
      throw NoRowsError();
    }
    T out{};
    rows_.ScanRecord(out);
    rows_.Close();
    return out;
  }

 private:
  Rows rows_;
};

// Every row as a T (see kColumns above); closes the rows.
template <typename T>
std::vector<T> CollectRows(Rows rows) {
  std::vector<T> out;
  while (rows.Next()) {
    T item{};
    rows.ScanRecord(item);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace sentrel::db
