/*
 * Builds one scheme out of the registrations of the single API groups, by passing the same scheme
 * to each of them in turn. It keeps no state of its own, so what can be decoded afterwards is
 * decided by the calls below.
 */
#include "apis/shared_scheme.h"

#include "apis/agent/register.h"
#include "apis/approute/app_route.h"
#include "apis/automations/register.h"
#include "apis/certmanager/register.h"
#include "apis/core/published_object.h"
#include "apis/core/register.h"
#include "apis/drenn/register.h"
#include "apis/mvk/register.h"
#include "apis/postgres/register.h"
#include "apis/spire/cluster_federated_trust_domain.h"
#include "apis/storagelocation/types.h"
#include "apis/tasks/register.h"
#include "apis/velde/control_plane.h"

namespace sentrel::apis {

namespace meta = platform::kube::meta;

void AddSharedKinds(meta::Scheme& scheme) {
  core::AddToScheme(scheme);
  postgres::AddToScheme(scheme);
  agent::AddToScheme(scheme);
  tasks::AddToScheme(scheme);
  automations::AddToScheme(scheme);
  agent::AddKappToScheme(scheme);
  approute::AddToScheme(scheme);
  drenn::AddToScheme(scheme);
  spire::AddToScheme(scheme);
  certmanager::AddToScheme(scheme);
  mvk::AddToScheme(scheme);
  storagelocation::AddToScheme(scheme);
  velde::AddToScheme(scheme);
  // The core and agent groups register in two calls each; a kind listed in both calls of a group
  // would throw.
  core::AddStreamedPublishedKindsToScheme(scheme);
}

}  // namespace sentrel::apis
