// Writing the configuration files that the operator commands (`setup`,
// `configure-onprem-dbs`) produce. Such a file may hold passwords, and the
// agent may read it as a member of its group, through a symbolic link that
// a deployment manages: a rewrite must neither widen nor narrow who may read
// it, nor break the link, nor follow a link that the kernel would not let
// this process follow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sentrel::config {

// What WriteConfigFile did.
struct WrittenFile {
  // The file written: the path given, or, when a symbolic link was followed
  // on the way, the file the links lead to.
  std::string path;
  // An existing file was replaced.
  bool replaced = false;
  // What the operator should know, one sentence each: the replaced file's
  // owner or group could not be given to the new one (the process may not
  // set them), and what the file now belongs to; passwords went into a file
  // that every user may read, and how to narrow it.
  std::vector<std::string> warnings;
};

// Writes `contents` to `path` as a whole or not at all.
//
// A new file is created with mode 0600. Without `overwrite` an existing
// `path` (a symbolic link included) fails with "open PATH: File exists".
// With it, an existing file is replaced atomically: the text goes to a
// temporary file in the same directory, which gets the old file's mode, and
// its owner and group where the process may set them (else the process's,
// and `warnings` says so), is synced and renamed over the old one. When
// `holds_password` and the old file is readable by every user (its
// "others" read bit), the mode is kept all the same, since a deployment may
// rely on it, and `warnings` says so with the mode and how to narrow it; a
// group's read bit is deliberate sharing with the agent and warns of
// nothing.
//
// A symbolic link is followed and the file it leads to is replaced the same
// way; the link stays. The path is walked one component at a time, and a
// link, in a directory of the path as at its end, is followed only where the
// kernel's protection of links in shared directories (fs.protected_symlinks)
// would let this process follow it: the link is the process's user's own, or
// its directory is not both sticky and world-writable, or the link's owner
// owns that directory. Another link is refused, naming it and its owner, and
// nothing is written. `..` goes up from the directory the walk has reached,
// as the kernel takes it. The file is created and renamed in the directory
// the walk ended in, held open from the check on, so that a link swapped in
// afterwards is not followed. What is not a regular file is not replaced.
// Throws sentrel::Error naming the path and the failed step; a temporary
// file never outlives the call.
WrittenFile WriteConfigFile(const std::string& path, std::string_view contents, bool overwrite,
                            bool holds_password = false);

}  // namespace sentrel::config
