/*
 * Holds the enrich operations of UnimplementedSpec that cannot be ignored. Each body throws an
 * Error at once, with a text naming the configuration it could not enrich. The parameters are left
 * unnamed because nothing is read from them or written to them, so a caller's resource is
 * unchanged when the exception reaches it.
 */
#include "carried/archapi/unimplemented_spec.h"

#include "base/error.h"

namespace sentrel::archapi::pgspec {

void UnimplementedSpec::EnrichConnectivityConfiguration(
    const std::string&, const sentrel_stream::v1::ProvisioningCapability*,
    const config::PGClusterCertConfiguration&, const PGResources&, const PGStatusStores&) {
  throw Error("unimplemented spec cannot enrich connectivity configuration");
}

void UnimplementedSpec::EnrichDiscoveryConfiguration(const PGResources&, const PGStatusStores&) {
  throw Error("unimplemented spec cannot enrich discovery configuration");
}

// The resource pointer and the gucs API could be changed here, but the throw comes first, so a
// caller that catches the Error still holds both as they were.
void UnimplementedSpec::EnrichPostgresConfiguration(const Context&, apis::agent::PGResource*,
                                                    gucs::API&,
                                                    const link::capabilities::PGLocationData*,
                                                    const link::capabilities::PGLocationData*) {
  throw Error("unimplemented spec cannot enrich postgres configuration");
}

void UnimplementedSpec::EnrichReplicationConfiguration(const PGResources&, const PGStatusStores&,
                                                       const std::string&,
                                                       const std::optional<std::string>&) {
  throw Error("unimplemented spec cannot enrich replication configuration");
}

void UnimplementedSpec::EnrichRestoreBootstrap(const Context&, platform::kube::Client&,
                                               const apis::agent::PGResource*,
                                               const config::ExternalBackupConfiguration&) {
  throw Error("unimplemented spec cannot enrich restore bootstrap");
}

}  // namespace sentrel::archapi::pgspec
