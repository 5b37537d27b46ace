// The usage record: the host the agent runs on and every PostgreSQL instance
// it reaches, encoded as one JSON object in field-table order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "usage/submitter/submitter.h"

namespace sentrel::usage::submitter {

struct Volume {
  std::string name;   // the partition's device
  uint64_t size = 0;  // bytes
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &Volume::name},
      json::Field{"size", &Volume::size},
  };
};

struct Instance {
  std::string machine_id;
  std::string platform;
  std::string platform_version;
  uint64_t cpu = 0;             // physical cores × 1000
  uint64_t memory = 0;          // bytes
  std::vector<Volume> volumes;  // always written, possibly empty
  std::string pg_flavor;        // "quon", "korrin" or "postgres"
  std::string pg_version;       // "15.4", or "unknown"
  std::map<std::string, std::string> metadata;
  static constexpr auto kFields = json::Fields{
      json::Field{"machine_id", &Instance::machine_id},
      json::Field{"platform", &Instance::platform},
      json::Field{"platform_version", &Instance::platform_version},
      json::Field{"cpu", &Instance::cpu},
      json::Field{"memory", &Instance::memory},
      json::Field{"volumes", &Instance::volumes},
      json::Field{"pg_flavor", &Instance::pg_flavor},
      json::Field{"pg_version", &Instance::pg_version},
      json::Field{"metadata", &Instance::metadata, json::kOmitEmpty},
  };
};

struct AgentUsage : Usager {
  std::string timestamp;  // RFC 3339 in UTC with up to nine fraction digits
  std::vector<Instance> instances;
  std::map<std::string, std::string> metadata;
  static constexpr auto kFields = json::Fields{
      json::Field{"timestamp", &AgentUsage::timestamp},
      json::Field{"instances", &AgentUsage::instances},
      json::Field{"metadata", &AgentUsage::metadata, json::kOmitEmpty},
  };

  json::Json Usage() const override { return json::Encode(*this); }
};

}  // namespace sentrel::usage::submitter
