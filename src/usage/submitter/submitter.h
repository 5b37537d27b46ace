// The contracts of usage submission: a record to send (`Usager`), the
// collector that builds it each cycle, the submitters that deliver it, and
// the error record through which a submitter says whether trying again later
// can help (`Retryable`).
//
// All of them are called from the usage manager's one task, one call at a
// time.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json_codec.h"

namespace sentrel::usage::submitter {

// A value that a submitter encodes as the body.
class Usager {
 public:
  virtual ~Usager() = default;
  virtual json::Json Usage() const = 0;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The record of this cycle; nullptr when there is no usage data. Throws on
  // failure.
  virtual std::unique_ptr<Usager> Collect(const Context& ctx) = 0;
};

class Submitter {
 public:
  virtual ~Submitter() = default;
  // Throws on failure; a failure worth retrying implements `Retryable`.
  virtual void Submit(const Context& ctx, const Usager& usage) = 0;
};

// Implemented by failures that know whether a later attempt may succeed.
class Retryable {
 public:
  virtual ~Retryable() = default;
  virtual bool IsRetryable() const = 0;
};

// The submitters' failure: its text is `Message`.
class Error : public sentrel::Error, public Retryable {
 public:
  Error(std::string message, bool can_retry)
      : sentrel::Error(std::move(message)), can_retry_(can_retry) {}
  bool IsRetryable() const override { return can_retry_; }

 private:
  bool can_retry_;
};

// True when `e` itself (not a cause it wraps) implements Retryable and
// answers true.
inline bool IsRetryable(const std::exception& e) {
  auto* r = dynamic_cast<const Retryable*>(&e);
  return r != nullptr && r->IsRetryable();
}

}  // namespace sentrel::usage::submitter
