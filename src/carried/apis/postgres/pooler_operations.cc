/*
 * Chooses the Secret names for a pooler's TLS connections. Each public function passes NamedOr a
 * pointer to the reference it wants and the cluster's name as fallback, which is computed even
 * when the pooler's own reference wins.
 */
#include "carried/apis/postgres/pooler_operations.h"

#include <optional>

#include "carried/apis/postgres/cluster_operations.h"

namespace sentrel::apis::postgres {

namespace {

// The pgbouncer section's reference, or the cluster's Secret when the
// section or the reference is absent.
std::string NamedOr(const Pooler& p, std::optional<LocalObjectReference> PgBouncerSpec::*member,
                    std::string fallback) {
  if (!p.spec.pgbouncer) return fallback;
  const std::optional<LocalObjectReference>& ref = (*p.spec.pgbouncer).*member;
  return ref ? ref->name : fallback;
}

}  // namespace

std::string GetServerCASecretNameOrDefault(const Pooler& pooler, const Cluster& cluster) {
  return NamedOr(pooler, &PgBouncerSpec::server_ca_secret, GetServerCASecretName(cluster));
}

std::string GetClientCASecretNameOrDefault(const Pooler& pooler, const Cluster& cluster) {
  return NamedOr(pooler, &PgBouncerSpec::client_ca_secret, GetClientCASecretName(cluster));
}

std::string GetClientTLSSecretNameOrDefault(const Pooler& pooler, const Cluster& cluster) {
  // In PgBouncer the client TLS settings cover connections from clients, where the pooler acts as
  // the server and so presents a server certificate.
  return NamedOr(pooler, &PgBouncerSpec::client_tls_secret, GetServerTLSSecretName(cluster));
}

}  // namespace sentrel::apis::postgres
