// Pod (core/v1) and the pod template of workloads.
//
// The pod spec is large and the agent rewrites pods it does not own (the
// injection webhook patches them), so its records declare only what the
// agent reads or writes (containers with their images, environment, ports,
// resources and mounts; volumes by name; the service account and the grace
// period) and keep every other key in `extra`, which is written back after
// the declared keys. Nothing a pod carries is lost by decoding and
// re-encoding it. The status likewise declares phase, conditions, message
// and reason and keeps the rest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apis/core/resource_list.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::core {

// An empty `value` is left out, so a variable set to "" is written with its name alone. Kubernetes
// reads a missing value as the empty string, so the meaning stays the same. `value` and
// `value_from` are alternatives: the API server rejects a variable that has a non-empty value as
// well as a source.
struct EnvVar {
  std::string name;
  std::string value;
  json::Json value_from;  // the source record, raw
  json::Json extra;

  bool operator==(const EnvVar&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &EnvVar::name},
      json::Field{"value", &EnvVar::value, json::kOmitEmpty},
      json::Field{"valueFrom", &EnvVar::value_from, json::kOmitEmpty},
      json::Field{"", &EnvVar::extra, json::kExtra},
  };
};

// `name` has to match the `name` of a Volume in the same PodSpec; nothing in these records checks
// that.
struct VolumeMount {
  std::string name;
  // A plain bool cannot tell a missing `readOnly` from an explicit false; Kubernetes treats the
  // two alike.
  bool read_only = false;
  std::string mount_path;
  std::string sub_path;
  json::Json extra;

  bool operator==(const VolumeMount&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &VolumeMount::name},
      json::Field{"readOnly", &VolumeMount::read_only, json::kOmitEmpty},
      json::Field{"mountPath", &VolumeMount::mount_path},
      json::Field{"subPath", &VolumeMount::sub_path, json::kOmitEmpty},
      json::Field{"", &VolumeMount::extra, json::kExtra},
  };
};

// `container_port` is always written, so the initial 0 would reach the API server, which accepts 1
// to 65535. Set it on every port that is built. Keys such as `hostPort` stay in `extra`.
struct ContainerPort {
  std::string name;
  int32_t container_port = 0;
  std::string protocol;
  json::Json extra;

  bool operator==(const ContainerPort&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ContainerPort::name, json::kOmitEmpty},
      json::Field{"containerPort", &ContainerPort::container_port},
      json::Field{"protocol", &ContainerPort::protocol, json::kOmitEmpty},
      json::Field{"", &ContainerPort::extra, json::kExtra},
  };
};

// Both lists are sorted maps, so the order in which resource names arrived does not affect
// equality.
struct ResourceRequirements {
  ResourceList limits;
  ResourceList requests;
  json::Json extra;

  bool operator==(const ResourceRequirements&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"limits", &ResourceRequirements::limits, json::kOmitEmpty},
      json::Field{"requests", &ResourceRequirements::requests, json::kOmitEmpty},
      json::Field{"", &ResourceRequirements::extra, json::kExtra},
  };
};

// Keys such as `livenessProbe` and `securityContext` are found in `extra`. Giving one of them a
// declared member moves it out of there, so code that looks it up in `extra` has to change in the
// same step.
struct Container {
  std::string name;
  std::string image;
  // Kubernetes runs the image's entrypoint when `command` is empty, and `args` then replaces the
  // image's default arguments.
  std::vector<std::string> command;
  std::vector<std::string> args;
  std::vector<ContainerPort> ports;
  // Order matters: a value may use $(NAME) only for variables defined earlier in the list, so a
  // variable that others refer to must be inserted before them.
  std::vector<EnvVar> env;
  ResourceRequirements resources;
  std::vector<VolumeMount> volume_mounts;
  std::string image_pull_policy;
  json::Json extra;

  bool operator==(const Container&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &Container::name},
      json::Field{"image", &Container::image, json::kOmitEmpty},
      json::Field{"command", &Container::command, json::kOmitEmpty},
      json::Field{"args", &Container::args, json::kOmitEmpty},
      json::Field{"ports", &Container::ports, json::kOmitEmpty},
      json::Field{"env", &Container::env, json::kOmitEmpty},
      json::Field{"resources", &Container::resources, json::kOmitEmpty},
      json::Field{"volumeMounts", &Container::volume_mounts, json::kOmitEmpty},
      json::Field{"imagePullPolicy", &Container::image_pull_policy, json::kOmitEmpty},
      json::Field{"", &Container::extra, json::kExtra},
  };
};

// A pod volume: its name, and its source (`configMap`, `secret`,
// `downwardAPI`, `csi`, ...) raw in `extra`.
struct Volume {
  std::string name;
  json::Json extra;

  bool operator==(const Volume&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &Volume::name},
      json::Field{"", &Volume::extra, json::kExtra},
  };
};

// Init containers and regular containers share one record type but sit in separate lists, so code
// that must reach both has to walk both. Ephemeral containers are not declared and stay raw in
// `extra`.
struct PodSpec {
  std::vector<Volume> volumes;
  std::vector<Container> init_containers;
  std::vector<Container> containers;
  // Optional because 0 has its own meaning: it asks for the pod to be killed at once, while an
  // absent value gets the Kubernetes default of 30 seconds.
  std::optional<int64_t> termination_grace_period_seconds;
  // The deprecated alias `serviceAccount` is not declared, so on a pod read from the API server it
  // sits in `extra`; assigning this member leaves that copy at its old value.
  std::string service_account_name;
  json::Json extra;

  bool operator==(const PodSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"volumes", &PodSpec::volumes, json::kOmitEmpty},
      json::Field{"initContainers", &PodSpec::init_containers, json::kOmitEmpty},
      json::Field{"containers", &PodSpec::containers},
      json::Field{"terminationGracePeriodSeconds", &PodSpec::termination_grace_period_seconds,
                  json::kOmitEmpty},
      json::Field{"serviceAccountName", &PodSpec::service_account_name, json::kOmitEmpty},
      json::Field{"", &PodSpec::extra, json::kExtra},
  };
};

// `status` is a string, not a bool, since Kubernetes uses "True", "False" and "Unknown". A
// readiness test must compare with "True" rather than check that the string is non-empty.
struct PodCondition {
  std::string type;
  std::string status;
  platform::kube::meta::Time last_probe_time;
  platform::kube::meta::Time last_transition_time;
  std::string reason;
  std::string message;
  json::Json extra;

  bool operator==(const PodCondition&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"type", &PodCondition::type},
      json::Field{"status", &PodCondition::status},
      json::Field{"lastProbeTime", &PodCondition::last_probe_time, json::kOmitEmpty},
      json::Field{"lastTransitionTime", &PodCondition::last_transition_time, json::kOmitEmpty},
      json::Field{"reason", &PodCondition::reason, json::kOmitEmpty},
      json::Field{"message", &PodCondition::message, json::kOmitEmpty},
      json::Field{"", &PodCondition::extra, json::kExtra},
  };
};

// Keys such as `podIP` and `containerStatuses` are in `extra` and take part in equality, so a
// container restart alone makes two statuses differ.
struct PodStatus {
  std::string phase;
  std::vector<PodCondition> conditions;
  std::string message;
  std::string reason;
  json::Json extra;

  bool operator==(const PodStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"phase", &PodStatus::phase, json::kOmitEmpty},
      json::Field{"conditions", &PodStatus::conditions, json::kOmitEmpty},
      json::Field{"message", &PodStatus::message, json::kOmitEmpty},
      json::Field{"reason", &PodStatus::reason, json::kOmitEmpty},
      json::Field{"", &PodStatus::extra, json::kExtra},
  };
};

// The empty key with kInline puts the fields of `type_meta` at the top level of the object, beside
// `metadata`, instead of nesting them under a key.
struct Pod {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  PodSpec spec;
  PodStatus status;

  bool operator==(const Pod&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Pod::type_meta, json::kInline},
      json::Field{"metadata", &Pod::metadata, json::kOmitEmpty},
      json::Field{"spec", &Pod::spec, json::kOmitEmpty},
      json::Field{"status", &Pod::status, json::kOmitEmpty},
  };
};

// The API server usually leaves `kind` and `apiVersion` off the items of a typed list, so an
// item's `type_meta` may be empty even though the list's own is set.
struct PodList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<Pod> items;

  bool operator==(const PodList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &PodList::type_meta, json::kInline},
      json::Field{"metadata", &PodList::metadata, json::kOmitEmpty},
      json::Field{"items", &PodList::items},
  };
};

// A template is embedded in a workload and is not an API object itself, so it has no `type_meta`
// and uses the record codec, not the kind codec.
struct PodTemplateSpec {
  platform::kube::meta::ObjectMeta metadata;
  PodSpec spec;

  bool operator==(const PodTemplateSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"metadata", &PodTemplateSpec::metadata, json::kOmitEmpty},
      json::Field{"spec", &PodTemplateSpec::spec, json::kOmitEmpty},
  };
};

SENTREL_DECLARE_KIND_CODEC(Pod);
SENTREL_DECLARE_KIND_CODEC(PodList);

// These three types get codecs of their own, defined in pod.cc, besides being encoded as parts of
// a pod.
SENTREL_DECLARE_RECORD_CODEC(Container);
SENTREL_DECLARE_RECORD_CODEC(PodSpec);
SENTREL_DECLARE_RECORD_CODEC(PodTemplateSpec);

}  // namespace sentrel::apis::core
