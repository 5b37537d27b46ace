/*
 * Turns key/value logging calls into entries of the shared logger. Each derived logger is a
 * changed copy holding the same writer, so the one it came from stays as it was. Such a copy can
 * travel in a request context; without one the process-wide logger is used.
 */
#include "carried/skeleton/kube_logger.h"

#include <fmt/format.h>

namespace sentrel::skeleton::log {
namespace {

// Not a text: no caller's key can collide with it.
const Key kContextKey = std::string("\0data-plane-logger", 18);

// Key/value pairs as fields; an odd count adds none.
void AddPairs(const std::vector<Operand>& kv, nlohmann::json& fields) {
  if (kv.size() % 2 != 0) return;
  for (size_t i = 0; i < kv.size(); i += 2) fields[OperandText(kv[i])] = FieldValue(kv[i + 1]);
}

}  // namespace

// Verbosity above 2 maps to trace as well; Writes refuses it before the level counts.
Level KubeLogger::VerbosityLevel() const {
  if (verbosity_ <= 0) return Level::kInfo;
  if (verbosity_ == 1) return Level::kDebug;
  return Level::kTrace;
}

KubeLogger KubeLogger::V(int verbosity) const {
  KubeLogger out = *this;
  // Verbosity adds up and cannot be lowered: V(1).V(1) gives 2, and a negative argument adds
  // nothing.
  out.verbosity_ = verbosity_ + (verbosity > 0 ? verbosity : 0);
  return out;
}

KubeLogger KubeLogger::WithName(std::string_view name) const {
  KubeLogger out = *this;
  out.names_.emplace_back(name);
  return out;
}

KubeLogger KubeLogger::WithValueList(std::vector<Operand> kv) const {
  KubeLogger out = *this;
  AddPairs(kv, out.values_);
  return out;
}

void KubeLogger::Emit(Level at, std::string_view msg, const char* err,
                      std::vector<Operand> kv) const {
  nlohmann::json fields = values_;
  AddPairs(kv, fields);
  // Set after the pairs, so the joined names and the error replace pairs keyed "logger" or
  // "error".
  if (!names_.empty()) fields["logger"] = fmt::format("{}", fmt::join(names_, "."));
  if (err != nullptr) fields["error"] = err;
  impl_->Emit(at, fields, msg);
}

KubeLogger Log() { return KubeLogger(Get()->impl()); }

KubeLogger WithName(std::string_view name) { return Log().WithName(name); }

KubeLogger FromContext(const RequestContext* ctx) {
  if (ctx != nullptr) {
    if (const std::any* v = ctx->Value(kContextKey)) {
      if (const auto* l = std::any_cast<KubeLogger>(v)) return *l;
    }
  }
  return Log();
}

RequestContext IntoContext(const RequestContext& ctx, const KubeLogger& logger) {
  return ctx.With(kContextKey, logger);
}

}  // namespace sentrel::skeleton::log
