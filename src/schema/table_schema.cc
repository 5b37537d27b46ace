/*
 * Computes the structural hash of a table record, derives its public table type and converts it to
 * and from JSON. Hash works as a tree: helpers digest each sub-message or list entry on its own,
 * and the raw digests are fed into the outer one. TableTypeOf looks only at the record's type and
 * its frov part. Scan reads back what Value writes.
 */
#include "schema/table_schema.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sentrel::schema {
namespace {

namespace sv1 = ::sentrel_stream::v1;

// One running digest. Done finalises the context, so an object yields one digest and takes no
// input afterwards; the smart pointer frees the context, also when the constructor throws.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw Error("failed to start a SHA-256 digest");
    }
  }
  void Text(std::string_view s) { EVP_DigestUpdate(ctx_.get(), s.data(), s.size()); }
  void Bool(bool b) {
    unsigned char byte = b ? 1 : 0;
    EVP_DigestUpdate(ctx_.get(), &byte, 1);
  }
  // An enumeration: its number in four bytes, unsigned, little-endian.
  void Enum(int32_t v) {
    // Converted to unsigned first so that the shifts are well defined for negative numbers: 258 is
    // fed as 02 01 00 00.
    auto u = static_cast<uint32_t>(v);
    unsigned char b[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                          static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
    EVP_DigestUpdate(ctx_.get(), b, 4);
  }
  std::string Done() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    // The 32 raw bytes, not hex. They may contain zero bytes, so the length has to be passed
    // along.
    return std::string(reinterpret_cast<char*>(digest), len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Stands in for an absent sub-message, so that its place in the outer digest is still filled with
// 32 bytes. Computed once, on first use.
const std::string& EmptyDigest() {
  static const std::string d = Sha256().Done();
  return d;
}

// Sorts the record's own list, which is why callers pass mutable messages. The lists ["b", "a"]
// and ["a", "b"] both feed "ab" and both end up as the latter.
template <typename List>
void SortAndFeed(Sha256& h, List* list) {
  std::sort(list->begin(), list->end());
  for (const auto& s : *list) h.Text(s);
}

std::string HashColumn(const sv1::Column& c) {
  Sha256 h;
  h.Text(c.name());
  h.Text(c.data_type());
  h.Bool(c.is_nullable());
  // An unset default reads as an empty string and adds no bytes.
  h.Text(c.default_value());
  return h.Done();
}

std::string HashConstraint(sv1::Constraint& c) {
  Sha256 h;
  h.Text(c.name());
  h.Enum(c.type());
  h.Text(c.definition());
  SortAndFeed(h, c.mutable_column_names());
  return h.Done();
}

std::string HashIndex(sv1::Index& i) {
  Sha256 h;
  h.Text(i.name());
  SortAndFeed(h, i.mutable_column_names());
  h.Bool(i.unique());
  h.Bool(i.nulls_not_distinct());
  h.Bool(i.primary());
  h.Bool(i.exclusion());
  h.Bool(i.immediate());
  return h.Done();
}

std::string HashParent(const TableSchema& t) {
  if (!t.has_parent()) return EmptyDigest();
  Sha256 h;
  h.Text(t.parent().table_name());
  h.Text(t.parent().partition_constraint());
  return h.Done();
}

std::string HashPartition(TableSchema& t) {
  if (!t.has_partition()) return EmptyDigest();
  Sha256 h;
  h.Text(t.partition().partition_key());
  SortAndFeed(h, t.mutable_partition()->mutable_partition_columns());
  return h.Done();
}

// Each of the three optional parts contributes exactly one digest, its own or the empty one, with
// format and status in fixed places between them.
std::string HashFROV(const TableSchema& t) {
  if (!t.has_frov()) return EmptyDigest();
  const sv1::FROVMeta& f = t.frov();
  Sha256 h;
  if (f.has_tiered_table()) {
    Sha256 tt;
    tt.Text(f.tiered_table().analytics_offload());
    tt.Text(f.tiered_table().retention());
    tt.Text(f.tiered_table().partition_increment());
    tt.Bool(f.tiered_table().replication_enabled());
    h.Text(tt.Done());
  } else {
    h.Text(EmptyDigest());
  }
  h.Enum(f.format());
  // The status enters by its name (a number without one by its digits).
  const google::protobuf::EnumValueDescriptor* status =
      sv1::TableSyncStatus_descriptor()->FindValueByNumber(f.sync_status());
  h.Text(status ? status->name() : std::to_string(f.sync_status()));
  if (f.has_catalog_attachment()) {
    Sha256 ca;
    ca.Text(f.catalog_attachment().name());
    ca.Text(f.catalog_attachment().namespace_());
    ca.Text(f.catalog_attachment().table_name());
    h.Text(ca.Done());
  } else {
    h.Text(EmptyDigest());
  }
  if (f.has_storage_location()) {
    Sha256 sl;
    sl.Text(f.storage_location().name());
    sl.Text(f.storage_location().path());
    h.Text(sl.Done());
  } else {
    h.Text(EmptyDigest());
  }
  return h.Done();
}

// Digests are ordered by their raw bytes. Duplicates stay, so two identical entries hash
// differently from one.
void FeedSorted(Sha256& h, std::vector<std::string> digests) {
  std::sort(digests.begin(), digests.end());
  for (const auto& d : digests) h.Text(d);
}

}  // namespace

std::string Hash(TableSchema* t) {
  Sha256 h;
  if (t == nullptr) return h.Done();
  h.Text(t->name());
  h.Text(t->description());
  h.Enum(t->type());
  h.Text(HashFROV(*t));
  h.Text(HashParent(*t));
  h.Text(HashPartition(*t));
  // An empty list feeds nothing at all, unlike an absent frov, parent or partition, which feeds
  // the empty digest. Treating the two alike would change the hash of every table without indexes;
  // the same goes for columns and constraints.
  if (t->indexes_size() > 0) {
    std::vector<std::string> d;
    for (auto& i : *t->mutable_indexes()) d.push_back(HashIndex(i));
    FeedSorted(h, std::move(d));
  }
  if (!t->columns().empty()) {
    // A protobuf map has no defined iteration order, so the keys are sorted to make the hash
    // repeatable.
    std::vector<std::string> names;
    for (const auto& [name, column] : t->columns()) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // The map key goes in first, then the column's digest, which covers the name stored in the
      // column itself as well.
      h.Text(name);
      h.Text(HashColumn(t->columns().at(name)));
    }
  }
  if (t->constraints_size() > 0) {
    std::vector<std::string> d;
    for (auto& c : *t->mutable_constraints()) d.push_back(HashConstraint(c));
    FeedSorted(h, std::move(d));
  }
  return h.Done();
}

TableType TableTypeOf(const TableSchema& t) {
  switch (t.type()) {
    case TableSchema::BASE_TABLE:
    case TableSchema::TOAST_TABLE:
      if (!t.has_frov()) return TableType::HEAP;
      // The sync status decides before the format: ENABLED is HTAP and INITIAL_OFFLOAD still HEAP
      // whatever the format, and only DISABLED asks whether the data is Iceberg or Delta.
      switch (t.frov().sync_status()) {
        case sv1::DISABLED:
          switch (t.frov().format()) {
            case sv1::FROVMeta::ICEBERG:
              return TableType::ICEBERG;
            case sv1::FROVMeta::DELTA:
              return TableType::DELTA;
            default:
              return TableType::TABLE_TYPE_UNSPECIFIED;
          }
        case sv1::INITIAL_OFFLOAD:
          return TableType::HEAP;
        case sv1::ENABLED:
          return TableType::HTAP;
        default:
          return TableType::TABLE_TYPE_UNSPECIFIED;
      }
    case TableSchema::VIEW:
      return TableType::VIEW;
    case TableSchema::MATERIALIZED_VIEW:
      return TableType::MATERIALIZED_VIEW;
    case TableSchema::FOREIGN_TABLE:
      return TableType::FOREIGN_TABLE;
    case TableSchema::PARTITIONED_TABLE:
      // A partitioned table whose frov has no tiered part remains PARTITIONED.
      return t.has_frov() && t.frov().has_tiered_table() ? TableType::TIERED
                                                         : TableType::PARTITIONED;
    default:
      return TableType::TABLE_TYPE_UNSPECIFIED;
  }
}

std::string Value(const TableSchema& record) {
  google::protobuf::util::JsonPrintOptions options;
  // By default the printer would write lowerCamelCase field names and enumerations by name, which
  // would change the stored form.
  options.preserve_proto_field_names = true;
  options.always_print_enums_as_ints = true;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(record, &out, options);
  if (!status.ok()) throw Error(status.ToString());
  return out;
}

std::string ValueKindName(const db::Value& value) {
  // Looked up by the variant's index, so the names must follow the order of db::Value's
  // alternatives, and a new alternative needs an entry here.
  static constexpr std::array<const char*, 9> kNames = {
      "null", "bool", "int64", "float64", "text", "text[]", "bytes", "json", "timestamp"};
  return kNames[value.get().index()];
}

void Scan(TableSchema& record, const db::Value& value) {
  std::string_view text;
  if (const auto* s = value.get_if<std::string>()) {
    text = *s;
  } else if (const auto* b = value.get_if<db::Bytes>()) {
    text = b->data;
  } else {
    throw Error("type assertion to []byte failed, type " + ValueKindName(value));
  }
  google::protobuf::util::JsonParseOptions options;
  // JSON holding fields that this build does not know still loads; those fields are dropped.
  options.ignore_unknown_fields = true;
  // Value leaves out defaults, so without the clear a reused record would keep old values for the
  // missing fields. If parsing then fails, the earlier content is already gone.
  record.Clear();
  auto status = google::protobuf::util::JsonStringToMessage(std::string(text), &record, options);
  if (!status.ok()) throw Error(status.ToString());
}

}  // namespace sentrel::schema
