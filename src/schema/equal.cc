/*
 * Walks two full schemas in step, from databases through schemas to tables and columns, and stops
 * at the first difference. At each map level the sizes are compared first and then every key of
 * one side is looked up in the other; with equal sizes this also rules out extra keys on the other
 * side. Lists are sorted in place and then compared by index. An early stop leaves the lists not
 * yet reached unsorted. Differences found inside a table pass through one logging helper, others
 * return false silently.
 */
#include "schema/equal.h"

#include <algorithm>

#include "log/log.h"

namespace sentrel::schema {
namespace {

namespace ingest = ::sentrel_ingest::v1;

// Returns false so that a caller can log the rule and give its result in one statement.
bool Unequal(const char* rule) {
  log::Debug().Msg(rule);
  return false;
}

// The underscore in default_ is added by protobuf, because the plain field name is a C++ keyword.
bool ColumnsEqual(const ingest::Column& a, const ingest::Column& b) {
  return a.name() == b.name() && a.type() == b.type() && a.nullable() == b.nullable() &&
         a.default_() == b.default_() && a.description() == b.description();
}

// Both lists must have the same size, since the loop is bounded by `a` alone. Duplicates count: x,
// x, y against x, y, y differs at index 1.
template <typename Item>
bool SortedTextsEqual(google::protobuf::RepeatedPtrField<Item>& a,
                      google::protobuf::RepeatedPtrField<Item>& b) {
  auto by_text = [](const Item& x, const Item& y) { return x.text() < y.text(); };
  // An unstable sort is enough here, as only the text is compared and entries with equal text
  // cannot change the result.
  std::sort(a.begin(), a.end(), by_text);
  std::sort(b.begin(), b.end(), by_text);
  for (int i = 0; i < a.size(); ++i) {
    if (a[i].text() != b[i].text()) return false;
  }
  return true;
}

// Counts are checked before the lists are sorted, both to save work and because SortedTextsEqual
// relies on them. Only the first failing rule is logged: a table whose indexes and constraints
// both differ reports 4, not 5.
bool TablesEqual(ingest::Table* a, ingest::Table* b) {
  if (a == nullptr && b == nullptr) return true;
  if (a == nullptr || b == nullptr) return Unequal("14");
  if (a->name() != b->name()) return Unequal("13");
  if (a->type() != b->type()) return Unequal("12");
  if (a->description() != b->description()) return Unequal("11");
  if (a->constraints_size() != b->constraints_size()) return Unequal("10");
  if (a->indexes_size() != b->indexes_size()) return Unequal("9");
  if (a->columns_size() != b->columns_size()) return Unequal("8");
  if (!SortedTextsEqual(*a->mutable_indexes(), *b->mutable_indexes())) return Unequal("4");
  if (!SortedTextsEqual(*a->mutable_constraints(), *b->mutable_constraints())) {
    return Unequal("5");
  }
  // The column counts already match, so a renamed column is caught as a missing key and reported
  // as 7.
  for (const auto& [name, column] : a->columns()) {
    auto it = b->columns().find(name);
    if (it == b->columns().end()) return Unequal("7");
    if (!ColumnsEqual(column, it->second)) return Unequal("6");
  }
  return true;
}

bool SchemasEqual(ingest::Schema* a, ingest::Schema* b) {
  // With at least one side null, the pointers are equal only when both are.
  if (a == nullptr || b == nullptr) return a == b;
  if (a->name() != b->name() || a->tables_size() != b->tables_size()) return false;
  // Mutable access is needed because TablesEqual sorts the lists inside each table.
  for (auto& [name, table] : *a->mutable_tables()) {
    auto it = b->mutable_tables()->find(name);
    if (it == b->mutable_tables()->end() || !TablesEqual(&table, &it->second)) return false;
  }
  return true;
}

// Entries of the same name keep their relative order, so lists that differ only in the order of
// such entries can still compare unequal.
template <typename List>
void StableSortByName(List& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& x, const auto& y) { return x.name() < y.name(); });
}

bool DatabasesEqual(ingest::Database* a, ingest::Database* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->name() != b->name() || a->description() != b->description() ||
      a->encoding() != b->encoding() || a->tablespace() != b->tablespace()) {
    return false;
  }
  if (a->schemas_size() != b->schemas_size()) return false;
  for (auto& [name, schema] : *a->mutable_schemas()) {
    auto it = b->mutable_schemas()->find(name);
    if (it == b->mutable_schemas()->end() || !SchemasEqual(&schema, &it->second)) return false;
  }
  if (a->extensions_size() != b->extensions_size()) return false;
  StableSortByName(*a->mutable_extensions());
  StableSortByName(*b->mutable_extensions());
  for (int i = 0; i < a->extensions_size(); ++i) {
    const auto& x = a->extensions(i);
    const auto& y = b->extensions(i);
    if (x.name() != y.name() || x.version() != y.version()) return false;
  }
  return true;
}

bool AvailableExtensionEqual(ingest::Extension& a, ingest::Extension& b) {
  // The number of requirements is part of this check because the loop below indexes both lists up
  // to the size of `a`.
  if (a.name() != b.name() || a.default_version() != b.default_version() ||
      a.requires_superuser() != b.requires_superuser() || a.trusted() != b.trusted() ||
      a.relocatable() != b.relocatable() || a.schema() != b.schema() ||
      a.requirements_size() != b.requirements_size()) {
    return false;
  }
  std::stable_sort(a.mutable_requirements()->begin(), a.mutable_requirements()->end());
  std::stable_sort(b.mutable_requirements()->begin(), b.mutable_requirements()->end());
  for (int i = 0; i < a.requirements_size(); ++i) {
    if (a.requirements(i) != b.requirements(i)) return false;
  }
  return a.description() == b.description();
}

}  // namespace

bool Equal(ingest::FullSchema* a, ingest::FullSchema* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->resource_id() != b->resource_id()) return false;
  if (a->databases_size() != b->databases_size()) return false;
  for (auto& [name, database] : *a->mutable_databases()) {
    auto it = b->mutable_databases()->find(name);
    if (it == b->mutable_databases()->end() || !DatabasesEqual(&database, &it->second)) {
      return false;
    }
  }
  if (a->available_extensions_size() != b->available_extensions_size()) return false;
  // Names alone decide the sort order; the other fields are compared afterwards, pair by pair.
  StableSortByName(*a->mutable_available_extensions());
  StableSortByName(*b->mutable_available_extensions());
  for (int i = 0; i < a->available_extensions_size(); ++i) {
    if (!AvailableExtensionEqual(*a->mutable_available_extensions(i),
                                 *b->mutable_available_extensions(i))) {
      return false;
    }
  }
  return true;
}

}  // namespace sentrel::schema
