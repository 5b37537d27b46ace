/*
 * Turns textual GUC parameters into typed initdb options, and a machine description into
 * parameters that state bytes. InitDBFieldsOf reduces either operator's record to a view of five
 * pointers, so the same enrichers serve both; EnrichInitDBParameters makes that view and passes it
 * to each enricher. An enricher looks up its one parameter and writes its one field. Unreadable
 * booleans and integers are logged and replaced by a default, whereas an unreadable quantity
 * throws to the caller.
 */
#include "carried/archapi/gucs.h"

#include <fmt/format.h>

#include <charconv>

#include "base/error.h"
#include "base/text.h"
#include "log/log.h"
#include "platform/kube/meta/quantity.h"

namespace sentrel::archapi::gucs {

namespace {

// Serves both an absent and an unreadable parameter, and the logged fallback text is built from it
// too.
inline constexpr int64_t kDefaultWalSegmentSizeMB = 64;

// Empty text means no figure and gives 0 without reaching the parser, whose exception otherwise
// passes through. "1.5Ki" gives 1536.
int64_t QuantityBytes(const std::string& text) {
  if (text.empty()) return 0;
  return platform::kube::meta::Quantity::Parse(text).Value();
}

// The result points into the caller's map and is valid only while that entry exists. Null covers
// both a missing map and a missing name; an empty value still gives a non-null pointer.
const std::string* FindGUC(const Parameters* params, const char* name) {
  if (params == nullptr) return nullptr;
  auto it = params->find(name);
  return it != params->end() ? &it->second : nullptr;
}

// Boolean texts as the catalogue writes them; nullopt for any other text.
std::optional<bool> ParseGUCBool(std::string_view v) {
  // Spellings must match exactly, so "on", "yes" and "tRUE" end in nullopt.
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return false;
  }
  return std::nullopt;
}

// A decimal integer with an optional sign; nullopt otherwise or out of range.
std::optional<int64_t> ParseGUCInt(std::string_view v) {
  std::string_view digits = v;
  // std::from_chars accepts a leading minus but no plus, so a plus is removed by hand. The digit
  // check keeps "+-5" from then being read as -5.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be consumed: "1GB" yields 1 but stops at the G and is refused. Empty text
  // and values beyond int64_t come back as an error code.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The parameter's name becomes the key of the log field that holds the rejected value.
void LogInitDBFallback(const char* name, const std::string& value, const std::string& error,
                       const std::string& fallback) {
  log::Error()
      .Err(error)
      .Str(name, value)
      .Msg(fmt::format("invalid parameter provided, falling back to value: {}", fallback));
}

void SetTextField(std::string* field, const Parameters* params, const char* name,
                  const char* fallback) {
  const std::string* value = FindGUC(params, name);
  *field = value != nullptr ? *value : fallback;
}

}  // namespace

int64_t MachineSettings::CalculateRAM() const {
  if (!hardware_) return 0;
  return QuantityBytes(hardware_->memory);
}

int64_t MachineSettings::CalculateStorageSize() const {
  return QuantityBytes(storage_config_.size);
}

Parameters MachineSettings::ConvertToMap() const {
  // Both figures are computed before the map is built, so a bad quantity throws and no partial map
  // results.
  int64_t ram = CalculateRAM();
  int64_t disk = CalculateStorageSize();
  return {{"ram", fmt::format("{}B", ram)}, {"disk_size", fmt::format("{}B", disk)}};
}

const std::vector<std::string>& ManagedInitDBGUCParameters() {
  static const std::vector<std::string> kNames = {"server_encoding", "lc_ctype", "lc_collate",
                                                  "wal_segment_size", "data_checksums"};
  return kNames;
}

const std::map<std::string, std::string>& GUCServicePgTypeMappings() {
  static const std::map<std::string, std::string> kTypes = {
      {"postgres", "postgres"}, {"postgresql", "postgres"}, {"quon", "quon"}, {"korrin", "korrin"}};
  return kTypes;
}

// The pointers lead into the record, which must outlive the view. Their order has to follow the
// members of InitDBFields: the three string pointers share a type, so swapping two would compile
// and fill the wrong fields.
InitDBFields InitDBFieldsOf(apis::postgres::BootstrapInitDB& r) {
  return {&r.data_checksums, &r.encoding, &r.locale_c_type, &r.locale_collate, &r.wal_segment_size};
}

InitDBFields InitDBFieldsOf(apis::mvk::InitDBOptions& r) {
  return {&r.data_checksums, &r.encoding, &r.locale_c_type, &r.locale_collate, &r.wal_segment_size};
}

void DataChecksumsGUCEnricher::Enrich(const InitDBFields& record,
                                      const Parameters* guc_params) const {
  // Starts at the default, and the field is written on every path, so a record that held true ends
  // up false when the parameter is absent.
  bool result = false;
  if (const std::string* value = FindGUC(guc_params, "data_checksums")) {
    if (std::optional<bool> b = ParseGUCBool(*value)) {
      result = *b;
    } else {
      LogInitDBFallback("data_checksums", *value,
                        fmt::format("parsing {}: invalid syntax", Quote(*value)), "false");
    }
  }
  *record.data_checksums = result;
}

void ServerEncodingGUCEnricher::Enrich(const InitDBFields& record,
                                       const Parameters* guc_params) const {
  SetTextField(record.encoding, guc_params, "server_encoding", "UTF8");
}

void LocaleCTypeGUCEnricher::Enrich(const InitDBFields& record,
                                    const Parameters* guc_params) const {
  SetTextField(record.locale_c_type, guc_params, "lc_ctype", "C");
}

void LocaleCollateGUCEnricher::Enrich(const InitDBFields& record,
                                      const Parameters* guc_params) const {
  SetTextField(record.locale_collate, guc_params, "lc_collate", "C");
}

void WalSegmentSizeGUCEnricher::Enrich(const InitDBFields& record,
                                       const Parameters* guc_params) const {
  int64_t result = kDefaultWalSegmentSizeMB;
  if (const std::string* value = FindGUC(guc_params, "wal_segment_size")) {
    // The suffix is cut from a view, leaving the stored value whole for the log. "32MB" gives 32;
    // "MB" leaves empty text and "16mb" keeps its suffix, so both fall back to 64.
    std::string_view number = *value;
    if (number.size() >= 2 && number.ends_with("MB")) number.remove_suffix(2);
    if (std::optional<int64_t> n = ParseGUCInt(number)) {
      result = *n;
    } else {
      LogInitDBFallback("wal_segment_size", *value,
                        fmt::format("parsing {}: invalid syntax", Quote(number)),
                        std::to_string(kDefaultWalSegmentSizeMB));
    }
  }
  *record.wal_segment_size = result;
}

const std::vector<const InitDBGUCEnricher*>& DefaultInitDBGUCEnrichers() {
  static const DataChecksumsGUCEnricher kDataChecksums;
  static const ServerEncodingGUCEnricher kServerEncoding;
  static const LocaleCTypeGUCEnricher kLocaleCType;
  static const LocaleCollateGUCEnricher kLocaleCollate;
  static const WalSegmentSizeGUCEnricher kWalSegmentSize;
  // The enrichers hold no state, so one constant instance of each can serve both kinds of record.
  static const std::vector<const InitDBGUCEnricher*> kAll = {
      &kDataChecksums, &kServerEncoding, &kLocaleCType, &kLocaleCollate, &kWalSegmentSize};
  return kAll;
}

void EnrichInitDBParameters(apis::postgres::BootstrapInitDB& record, const Parameters* guc_params,
                            const std::vector<const InitDBGUCEnricher*>& enrichers) {
  InitDBFields fields = InitDBFieldsOf(record);
  // Only the fields of the enrichers passed are written; an empty list leaves the record as it
  // was.
  for (const InitDBGUCEnricher* e : enrichers) e->Enrich(fields, guc_params);
}

void EnrichInitDBParameters(apis::mvk::InitDBOptions& record, const Parameters* guc_params,
                            const std::vector<const InitDBGUCEnricher*>& enrichers) {
  InitDBFields fields = InitDBFieldsOf(record);
  for (const InitDBGUCEnricher* e : enrichers) e->Enrich(fields, guc_params);
}

}  // namespace sentrel::archapi::gucs
