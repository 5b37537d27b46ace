// Values the operator's small packages fix at start: the build of the
// operator these records belong to, and two name patterns (RE2 syntax).
#pragma once

#include "base/error.h"

namespace sentrel::apis::postgres {

struct BuildInfo {
  const char* version;
  const char* commit;
  const char* date;
};

inline constexpr BuildInfo kInfo{"1.28.1", "none", "unknown"};

// A condition reason: a letter, then letters, digits, "_", "," and ":", not
// ending in "," or ":".
inline constexpr const char* kConditionReasonRegexp = "^[A-Za-z]([A-Za-z0-9_,:]*[A-Za-z0-9_])?$";
// A minor version: a number, optionally followed by one "+".
inline constexpr const char* kMinorVersionRegexp = R"(^([0-9]+)\+?$)";

class ContainerNotFoundError : public Error {
 public:
  ContainerNotFoundError() : Error("container not found") {}
};

}  // namespace sentrel::apis::postgres
