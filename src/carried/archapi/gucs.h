// What the cluster definition builders know about Postgres server
// parameters (GUCs): the contract of a GUC catalogue (`API`, implemented by
// the process that owns one; nothing in this agent does), the machine a
// cluster runs on, the parameters that only initdb can set, and the
// enrichers that move those parameters from a resource's GUC parameters
// into the initdb options of either operator.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/agent/cluster_wrapper.h"
#include "apis/mvk/node_configuration.h"
#include "apis/postgres/bootstrap.h"
#include "apis/postgres/cluster_spec.h"
#include "base/context.h"

namespace sentr::api::v1 {
class GUC;
}  // namespace sentr::api::v1

namespace sentrel::archapi::gucs {

// Parameter name to value.
using Parameters = std::map<std::string, std::string>;

// Identifies the Postgres build for the catalogue.
struct Metadata {
  std::string pg_flavor_id;
  uint32_t pg_major_version = 0;
  // A subtype of the build within its flavour; may be empty.
  std::string sub_type;
};

// The machine a cluster runs on.
class MachineSettings {
 public:
  MachineSettings(std::optional<apis::agent::HardwareRequirements> hardware,
                  apis::postgres::StorageConfiguration storage_config)
      : hardware_(std::move(hardware)), storage_config_(std::move(storage_config)) {}

  // The memory in bytes, a fraction of a byte counting as a whole one; 0
  // without a memory figure. Throws the quantity parser's error unchanged.
  int64_t CalculateRAM() const;
  // The same for the data storage's size.
  int64_t CalculateStorageSize() const;
  // {"ram": "<bytes>B", "disk_size": "<bytes>B"}; throws as the two above.
  Parameters ConvertToMap() const;

  const std::optional<apis::agent::HardwareRequirements>& hardware() const { return hardware_; }
  const apis::postgres::StorageConfiguration& storage_config() const { return storage_config_; }

 private:
  std::optional<apis::agent::HardwareRequirements> hardware_;
  apis::postgres::StorageConfiguration storage_config_;
};

// A GUC catalogue. Failures are exceptions derived from sentrel::Error.
class API {
 public:
  virtual ~API() = default;
  virtual Parameters DefaultTemplateGUCs(const Context& ctx, const Metadata& metadata) = 0;
  // The complete parameter map of a cluster on `machine`, from `parameters`.
  virtual Parameters EvaluatedGUCParameters(const Context& ctx, const Metadata& metadata,
                                            const MachineSettings& machine,
                                            const Parameters& parameters) = 0;
  virtual std::vector<sentr::api::v1::GUC> ListGUCs(const Context& ctx, const Metadata& metadata,
                                                    const std::vector<std::string>& names) = 0;
};

// "server_encoding", "lc_ctype", "lc_collate", "wal_segment_size",
// "data_checksums": set through the initdb options, never as parameters.
const std::vector<std::string>& ManagedInitDBGUCParameters();

// Image flavour to the catalogue's Postgres type.
const std::map<std::string, std::string>& GUCServicePgTypeMappings();

// The five initdb fields both operators' records carry under the same keys.
struct InitDBFields {
  std::optional<bool>* data_checksums;
  std::string* encoding;
  std::string* locale_c_type;
  std::string* locale_collate;
  int64_t* wal_segment_size;
};

InitDBFields InitDBFieldsOf(apis::postgres::BootstrapInitDB& record);
InitDBFields InitDBFieldsOf(apis::mvk::InitDBOptions& record);

// Sets one initdb field from one GUC parameter, always: to the parameter's
// value when it is there and readable, else to the field's default. An
// unreadable value is logged at error level and gives the default.
class InitDBGUCEnricher {
 public:
  virtual ~InitDBGUCEnricher() = default;
  virtual void Enrich(const InitDBFields& record, const Parameters* guc_params) const = 0;
};

// "data_checksums" as a boolean (1 t T TRUE true True, 0 f F FALSE false
// False), default false.
class DataChecksumsGUCEnricher final : public InitDBGUCEnricher {
 public:
  void Enrich(const InitDBFields& record, const Parameters* guc_params) const override;
};
// "server_encoding", default "UTF8".
class ServerEncodingGUCEnricher final : public InitDBGUCEnricher {
 public:
  void Enrich(const InitDBFields& record, const Parameters* guc_params) const override;
};
// "lc_ctype", default "C".
class LocaleCTypeGUCEnricher final : public InitDBGUCEnricher {
 public:
  void Enrich(const InitDBFields& record, const Parameters* guc_params) const override;
};
// "lc_collate", default "C".
class LocaleCollateGUCEnricher final : public InitDBGUCEnricher {
 public:
  void Enrich(const InitDBFields& record, const Parameters* guc_params) const override;
};
// "wal_segment_size" in megabytes, a trailing "MB" (exactly) dropped,
// default 64.
class WalSegmentSizeGUCEnricher final : public InitDBGUCEnricher {
 public:
  void Enrich(const InitDBFields& record, const Parameters* guc_params) const override;
};

// The five enrichers in the order the builders pass them: data checksums,
// server encoding, lc_ctype, lc_collate, WAL segment size.
const std::vector<const InitDBGUCEnricher*>& DefaultInitDBGUCEnrichers();

// Calls each enricher on the record, in list order.
void EnrichInitDBParameters(apis::postgres::BootstrapInitDB& record, const Parameters* guc_params,
                            const std::vector<const InitDBGUCEnricher*>& enrichers);
void EnrichInitDBParameters(apis::mvk::InitDBOptions& record, const Parameters* guc_params,
                            const std::vector<const InitDBGUCEnricher*>& enrichers);

}  // namespace sentrel::archapi::gucs
