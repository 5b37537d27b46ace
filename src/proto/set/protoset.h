// The protocol schema set that the agent carries.
//
// Linking this library links every schema library of the set (the core
// server protocol, the published imports, the public and platform API
// schemas with the storage-location APIs, the public migration schema, the
// public provisioning and image-library schemas, the public schemas of the
// agent's own resources, the public browsing schemas, the public account
// schemas, the public AI and migration-applications schemas, the
// platform's GUC catalogue and provisioning APIs, and the metric, alert,
// performance-diagnostic and data-migration schemas, the server's private
// API with the platform's event collector, and the data-plane provisioner,
// scheduler and data-plane status APIs), so that each file
// registers in the generated descriptor pool, where reflection, canonical
// JSON and the redacting logger find their messages by name. The agent serves and calls
// only the core protocol's services; the rest it carries.
//
// A schema library added to the set is linked here and its file list
// appended to AllFiles() (and to PublicApiFiles() when the public API
// conventions hold for it).
#pragma once

#include <string_view>
#include <vector>

namespace sentrel::proto::set {

// Import paths of every file of the set, core protocol first.
const std::vector<std::string_view>& AllFiles();

// The files of the public and platform API schemas, which follow the public
// API conventions (HTTP bindings under /api/, default error codes, secrets
// marked sensitive).
const std::vector<std::string_view>& PublicApiFiles();

// The start-up check: throws proto::NotRegisteredError naming every file of
// the set that the generated pool lacks (a wrong link). It asks the
// generated database for the file names only and builds no descriptor.
void CheckRegistered();

}  // namespace sentrel::proto::set
