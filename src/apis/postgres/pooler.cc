/*
 * Works out the Secret names, authentication query and resources of a pooler from its spec,
 * falling back where a part is absent. Its helpers know two degrees of presence: Present accepts a
 * reference with an empty name, Named does not. The name getters use the first and
 * IsAutomatedIntegration the second, so an empty reference yields an empty Secret name but still
 * counts as automated.
 */
#include "apis/postgres/pooler.h"

namespace sentrel::apis::postgres {

SENTREL_DEFINE_KIND_CODEC(Pooler)
SENTREL_DEFINE_KIND_CODEC(PoolerList)

namespace {

// Returns null when there is no pgbouncer section. Otherwise the pointer leads into `p` and is
// valid only while that section exists, so callers use it at once.
const std::optional<LocalObjectReference>* Ref(
    const Pooler& p, std::optional<LocalObjectReference> PgBouncerSpec::*member) {
  return p.spec.pgbouncer ? &((*p.spec.pgbouncer).*member) : nullptr;
}

bool Present(const std::optional<LocalObjectReference>* ref) { return ref != nullptr && *ref; }

bool Named(const std::optional<LocalObjectReference>* ref) {
  return Present(ref) && !(*ref)->name.empty();
}

}  // namespace

std::string Pooler::GetAuthQuerySecretName() const {
  auto* ref = Ref(*this, &PgBouncerSpec::auth_query_secret);
  return Present(ref) ? (*ref)->name : spec.cluster.name + "-pooler";
}

std::string Pooler::GetServerTLSSecretName() const {
  auto* ref = Ref(*this, &PgBouncerSpec::server_tls_secret);
  return Present(ref) ? (*ref)->name : std::string();
}

std::string Pooler::GetAuthQuery() const {
  if (spec.pgbouncer && !spec.pgbouncer->auth_query.empty()) return spec.pgbouncer->auth_query;
  return kDefaultPgBouncerAuthQuery;
}

bool Pooler::IsAutomatedIntegration() const {
  if (!spec.pgbouncer) return true;
  if (!spec.pgbouncer->auth_query.empty()) return false;
  if (Named(Ref(*this, &PgBouncerSpec::auth_query_secret))) return false;
  if (Named(Ref(*this, &PgBouncerSpec::server_tls_secret))) return false;
  return true;
}

core::ResourceRequirements Pooler::GetResourcesRequirements() const {
  if (!spec.template_) return {};
  // `resources` is looked up in the JSON that PodSpec keeps in `extra`, not in a typed member.
  const json::Json& extra = spec.template_->spec.extra;
  if (!extra.is_object()) return {};
  auto it = extra.find("resources");
  if (it == extra.end() || it->is_null()) return {};
  try {
    return json::Decode<core::ResourceRequirements>(*it);
  } catch (const json::DecodeError&) {
    return {};  // malformed resources count as none
  }
}

}  // namespace sentrel::apis::postgres
