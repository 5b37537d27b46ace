// Writing the configuration files that the operator commands (`setup`,
// `configure-onprem-dbs`) produce. Such a file may hold passwords, and the
// agent may read it as a member of its group, through a symbolic link that
// a deployment manages: a rewrite must neither widen nor narrow who may read
// it, nor break the link.
#pragma once

#include <string>
#include <string_view>

namespace sentrel::config {

// What WriteConfigFile did.
struct WrittenFile {
  // The file written: the path given, or the file its symbolic link leads to.
  std::string path;
  // An existing file was replaced.
  bool replaced = false;
  // Set when the replaced file's owner or group could not be given to the
  // new one (the process may not set them): what was lost, and what the file
  // now belongs to.
  std::string warning;
};

// Writes `contents` to `path` as a whole or not at all.
//
// A new file is created with mode 0600. Without `overwrite` an existing
// `path` (a symbolic link included) fails with "open PATH: File exists".
// With it, an existing file is replaced atomically: the text goes to a
// temporary file in the same directory, which gets the old file's mode, and
// its owner and group where the process may set them (else the process's,
// and `warning` says so), is synced and renamed over the old one. A symbolic
// link is resolved first and the file it leads to is replaced the same way;
// the link stays. What is not a regular file is not replaced. Throws
// sentrel::Error naming the path and the failed step; a temporary file never
// outlives the call.
WrittenFile WriteConfigFile(const std::string& path, std::string_view contents, bool overwrite);

}  // namespace sentrel::config
