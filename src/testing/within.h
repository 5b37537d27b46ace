// The Context of a test's wait: it ends after `d`, so that a wait that
// would hang fails the test instead.
#pragma once

#include <chrono>

#include "base/context.h"

namespace sentrel::testing {

inline CancelableContext Within(Duration d = std::chrono::seconds(20)) {
  return WithTimeout(Context::Background(), d);
}

}  // namespace sentrel::testing
