// The logging interface of the Kubernetes libraries over the shared logger,
// for the data-plane components:
//
//   auto l = skeleton::log::WithName("region-webhook");
//   l.Info("validate create", "name", region.name);
//   l.V(1).Info("defaulted", "spec", spec);
//   l.Error(e, "failed to read quota", "region", name);
//
// Entries share the shared logger's level, output and format. Verbosity 0 is
// written at info, 1 at debug, 2 at trace, higher never; errors at error with
// the error under "error"; key/value pairs become fields (a list of odd
// length adds none); the names, joined by ".", go under "logger". Protocol
// message values are scrubbed as by the shared logger.
//
// Values are immutable; every operation may be called from any thread.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "carried/skeleton/logger.h"
#include "carried/skeleton/metadata.h"

namespace sentrel::skeleton::log {

class KubeLogger {
 public:
  explicit KubeLogger(std::shared_ptr<Logger::Impl> impl) : impl_(std::move(impl)) {}

  template <typename... KV>
  void Info(std::string_view msg, const KV&... kv) const {
    Level at = VerbosityLevel();
    if (Writes(at)) Emit(at, msg, nullptr, {Operand(kv)...});
  }
  template <typename... KV>
  void Error(const std::exception& err, std::string_view msg, const KV&... kv) const {
    if (Writes(Level::kError)) Emit(Level::kError, msg, err.what(), {Operand(kv)...});
  }
  template <typename... KV>
  void Error(std::string_view err, std::string_view msg, const KV&... kv) const {
    std::string text(err);
    if (Writes(Level::kError)) Emit(Level::kError, msg, text.c_str(), {Operand(kv)...});
  }

  KubeLogger V(int verbosity) const;
  KubeLogger WithName(std::string_view name) const;
  template <typename... KV>
  KubeLogger WithValues(const KV&... kv) const {
    return WithValueList({Operand(kv)...});
  }
  bool Enabled() const { return Writes(VerbosityLevel()); }

 private:
  Level VerbosityLevel() const;
  bool Writes(Level at) const { return verbosity_ <= 2 && at <= impl_->level; }
  void Emit(Level at, std::string_view msg, const char* err, std::vector<Operand> kv) const;
  KubeLogger WithValueList(std::vector<Operand> kv) const;

  std::shared_ptr<Logger::Impl> impl_;
  std::vector<std::string> names_;
  nlohmann::json values_ = nlohmann::json::object();
  int verbosity_ = 0;
};

// The adapter over the process-wide shared logger (made by `Get` if needed).
KubeLogger Log();
// `Log()` with `name` appended to its names.
KubeLogger WithName(std::string_view name);
// The adapter stored in `ctx` by `IntoContext`, else `Log()`; null counts as
// a context without one.
KubeLogger FromContext(const RequestContext* ctx);
RequestContext IntoContext(const RequestContext& ctx, const KubeLogger& logger);

}  // namespace sentrel::skeleton::log
