// The data-plane operator's fixed tables (the AWS Fargate availability zones
// per region, the feature flags carried as environment variables) and the
// customer information that the credentials service returns. The account
// records are embedded: their keys are written at the level of the record
// that embeds them.
//
// Some fields hold secrets (the Azure client secret, the GCP credentials);
// nothing of this package logs them or puts them into error texts.
#pragma once

#include <map>
#include <string>

#include "base/json_codec.h"

namespace sentrel::apis::dataplane::definitions {

// AWS region -> availability-zone id of Fargate.
const std::map<std::string, std::string>& FargateAvailableZones();
// Feature-flag name -> environment variable.
const std::map<std::string, std::string>& FFEnvMap();

// Used in two ways by AWSCustomerInfo: embedded, and as the value type of its `accounts` map. A
// key added here therefore shows up in both places of the JSON.
struct AWSAccount {
  std::string external_id;
  std::string role_arn;
  bool operator==(const AWSAccount&) const = default;
  // Pairs each JSON key with its member. The order of the entries is the order of the keys in the
  // encoded text, which CustomerInfoKeys compares as a string. Neither entry has kOmitEmpty, so an
  // empty string is still written as "".
  static constexpr auto kFields = json::Fields{
      json::Field{"external_id", &AWSAccount::external_id},
      json::Field{"role_arn", &AWSAccount::role_arn},
  };
};

// With external_id "ext", role_arn "r" and no further accounts this encodes as
// {"external_id":"ext","role_arn":"r","use_regional_tfstate":false}: the embedded keys come first
// and `accounts` is left out.
struct AWSCustomerInfo {
  AWSAccount account;
  bool use_regional_tf_state = false;
  std::map<std::string, AWSAccount> accounts;
  bool operator==(const AWSCustomerInfo&) const = default;
  // The entry with the empty key and kInline puts the members of `account` at this level. A new
  // key here must differ from the keys of AWSAccount, since both end up in one JSON object.
  static constexpr auto kFields = json::Fields{
      json::Field{"", &AWSCustomerInfo::account, json::kInline},
      json::Field{"use_regional_tfstate", &AWSCustomerInfo::use_regional_tf_state},
      json::Field{"accounts", &AWSCustomerInfo::accounts, json::kOmitEmpty},
  };
};

struct AzureAccount {
  std::string organization_id;
  std::string client_id;
  std::string client_secret;  // secret
  std::string subscription_id;
  std::string tenant_id;
  // The JSON key is client_secret_key_id, not the member's name; the next member is likewise
  // written as client_secret_key_manager_type.
  std::string client_secret_key;
  std::string client_secret_key_manager;
  std::string azure_strategy;
  std::string management_resource_group_name;
  std::string state_storage_account_name;
  std::string state_storage_container_name;
  // Read from and written to the key management_location. Renaming the member is harmless, but
  // changing the key in the table changes the wire format.
  std::string central_location;
  std::string key_vault_name;
  std::string managed_identity_name;
  std::string bootstrap_vnet_name;
  // Its JSON key spells the name out: bootstrap_private_endpoint_name.
  std::string bootstrap_pe_name;
  bool operator==(const AzureAccount&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"organization_id", &AzureAccount::organization_id},
      json::Field{"client_id", &AzureAccount::client_id},
      json::Field{"client_secret", &AzureAccount::client_secret},
      json::Field{"subscription_id", &AzureAccount::subscription_id},
      json::Field{"tenant_id", &AzureAccount::tenant_id},
      json::Field{"client_secret_key_id", &AzureAccount::client_secret_key},
      json::Field{"client_secret_key_manager_type", &AzureAccount::client_secret_key_manager},
      json::Field{"azure_strategy", &AzureAccount::azure_strategy},
      json::Field{"management_resource_group_name", &AzureAccount::management_resource_group_name},
      json::Field{"state_storage_account_name", &AzureAccount::state_storage_account_name},
      json::Field{"state_storage_container_name", &AzureAccount::state_storage_container_name},
      json::Field{"management_location", &AzureAccount::central_location},
      json::Field{"key_vault_name", &AzureAccount::key_vault_name},
      json::Field{"managed_identity_name", &AzureAccount::managed_identity_name},
      json::Field{"bootstrap_vnet_name", &AzureAccount::bootstrap_vnet_name},
      json::Field{"bootstrap_private_endpoint_name", &AzureAccount::bootstrap_pe_name},
  };
};

// All sixteen keys of the embedded account are written even when empty, so a customer without
// Azure data still gets a full object of empty strings; only `accounts` disappears when the map is
// empty.
struct AzureCustomerInfo {
  AzureAccount account;
  std::map<std::string, AzureAccount> accounts;
  bool operator==(const AzureCustomerInfo&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &AzureCustomerInfo::account, json::kInline},
      json::Field{"accounts", &AzureCustomerInfo::accounts, json::kOmitEmpty},
  };
};

struct GCPAccount {
  std::string gcp_project_id;
  // Encoded like an ordinary string, so JSON text made from this record holds the credentials and
  // has to be kept out of logs as well.
  std::string credentials;  // secret
  std::string credentials_key;
  std::string key_manager;
  std::string service_account;
  bool operator==(const GCPAccount&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"gcp_project_id", &GCPAccount::gcp_project_id},
      json::Field{"credentials", &GCPAccount::credentials},
      json::Field{"credentials_key", &GCPAccount::credentials_key},
      json::Field{"key_manager", &GCPAccount::key_manager},
      json::Field{"service_account", &GCPAccount::service_account},
  };
};

// An entry in `accounts` does not fill the embedded account. With only
// accounts["main"].gcp_project_id set to "g", the outer gcp_project_id is still written as "" and
// "g" appears only under "main".
struct GCPCustomerInfo {
  GCPAccount account;
  std::map<std::string, GCPAccount> accounts;
  bool operator==(const GCPCustomerInfo&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &GCPCustomerInfo::account, json::kInline},
      json::Field{"accounts", &GCPCustomerInfo::accounts, json::kOmitEmpty},
  };
};

// The three provider objects are written whether or not they hold data, so an empty value does not
// mean a missing key. The first key is ProjectID, in mixed case, unlike the snake-case keys of the
// nested records.
struct CustomerInfo {
  std::string project_id;
  AWSCustomerInfo aws;
  AzureCustomerInfo azure;
  GCPCustomerInfo gcp;
  bool operator==(const CustomerInfo&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"ProjectID", &CustomerInfo::project_id},
      json::Field{"aws", &CustomerInfo::aws},
      json::Field{"azure", &CustomerInfo::azure},
      json::Field{"gcp", &CustomerInfo::gcp},
  };
};

SENTREL_DECLARE_RECORD_CODEC(CustomerInfo);

}  // namespace sentrel::apis::dataplane::definitions
