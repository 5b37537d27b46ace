// The defaults of an MVK group, as an admission defaulter applies them
// before a group is stored: the application database and owner, the join
// methods of witness-only and parent-creating groups, the worker-process
// setting and a preferred anti-affinity term per node configuration, the
// image, and the move of the deprecated fields to their successors.
//
// Defaulting changes the group in place, cannot fail and is idempotent:
// applying it to its own result changes nothing.
//
// The anti-affinity term spreads a group's data nodes, and apart from them
// its witnesses, over hosts: weight 100, topology "kubernetes.io/hostname",
// the group label In (G), added to the preferred terms of the node
// configuration's `additionalPodAntiAffinity` unless an equal term is
// there. Stored terms are compared field by field through typed records,
// whatever the order of their keys; an explicit empty list (`namespaces`,
// for one) differs from an absent one. An `additionalPodAntiAffinity` or a
// preferred list that is not a JSON object or list is left as it stands:
// the term is not added rather than anything lost.
#pragma once

#include "apis/mvk/group.h"
#include "carried/apis/mvk/operator_configuration.h"

namespace sentrel::apis::mvk {

// Runs every step in place; `config` gives the image of a group that names
// none (and whose status names none).
void Default(MVKGroup& group, const configuration::Data& config = configuration::Current());

}  // namespace sentrel::apis::mvk
