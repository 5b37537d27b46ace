// Reading whole files that come from outside the process (configuration,
// import inputs), within a size bound.
#pragma once

#include <cstddef>
#include <string>

namespace sentrel {

// The whole regular file at `path`, at most `max_bytes` long. Throws
// sentrel::Error: "open PATH: REASON", "read PATH: is a directory" (reading
// one would otherwise look like an empty file), "read PATH: larger than the
// limit of N bytes" or "read PATH: REASON".
std::string ReadFileWithin(const std::string& path, size_t max_bytes);

}  // namespace sentrel
