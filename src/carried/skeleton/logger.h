// The levelled logger of services built on the shared library.
//
//   auto logger = skeleton::log::Get();
//   logger->Info(rc, "created region", region);          // region: a protocol message
//   logger->WarningWithFields(rc, {{"name", name}}, "quota low");
//
// Every entry carries the request context's fields (`service-name`,
// `service-version` and `method` always; `session-id`, `request-id` and
// `parent-request-id` when a session is set; `log_ctx` when the context
// holds log fields). The message is the operands' text forms joined by single
// blanks; a protocol message operand is written in its compact text form.
//
// Before anything is written, every protocol message among the operands and
// the extra fields is copied and every field marked `(sentr.api.sensitive)`
// is cleared in the copy, through nested messages, list elements and map
// values; marked list and map fields are emptied. This holds at every level,
// so no secret of the protocol's messages reaches the log. The caller's
// messages and field maps are never changed. Texts are written as given:
// never pass a secret as text.
//
// The level is tested first: an entry below the logger's level costs a
// comparison and copies nothing.
//
// Settings (section "logger" of the module configuration): `level` (debug,
// info, warning, error, fatal; default debug; env KVO_LOG_LEVEL), `output`
// ("stdout" or a file path appended to, created 0644; default stdout),
// `format` (json or text; default json; env KVO_LOG_FORMAT).
//
// Thread-safety: every operation may be called from any thread; lines never
// interleave. The process-wide logger is made once and never replaced.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "carried/skeleton/fatal_error.h"
#include "carried/skeleton/metadata.h"
#include "log/log.h"

namespace google::protobuf {
class Message;
}

namespace sentrel::skeleton::log {

// Most severe first; an entry is written when it is at least as severe as
// the logger's level. Panic is written by `Fatal` only; trace by the
// Kubernetes-style adapter only, and never at a configurable level.
enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };
std::string_view LevelName(Level level);

enum class Format { kJson, kText };

// One operand or field value: a protocol message (kept by reference for the
// call) or a plain value in its JSON form.
class Operand {
 public:
  template <typename T>
  Operand(const T& v) {  // NOLINT: implicit by design
    if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
      message_ = &v;
    } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
      value_ = v;
    } else if constexpr (std::is_array_v<T> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
      value_ = std::string(v);
    } else if constexpr (std::is_same_v<std::decay_t<T>, const char*> ||
                         std::is_same_v<std::decay_t<T>, char*>) {
      value_ = v != nullptr ? std::string(v) : std::string();
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      value_ = std::string(std::string_view(v));
    } else if constexpr (std::is_base_of_v<std::exception, T>) {
      value_ = std::string(v.what());
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
      value_ = v;
    } else {
      value_ = fmt::format("{}", v);
    }
  }

  const google::protobuf::Message* message() const { return message_; }
  const nlohmann::json& value() const { return value_; }

 private:
  const google::protobuf::Message* message_ = nullptr;
  nlohmann::json value_;
};

using Fields = std::map<std::string, Operand>;

// Adds fields taken from a request context to an entry's fields.
class LogFieldsInjector {
 public:
  virtual ~LogFieldsInjector() = default;
  virtual void InjectFields(const RequestContext& ctx, nlohmann::json& fields) const = 0;
};

class Logger {
 public:
  Logger(Level level, std::shared_ptr<sentrel::log::Sink> sink, Format format);

  template <typename... A>
  void Debug(const RequestContext& ctx, const A&... a) const {
    if (Enabled(Level::kDebug)) Write(Level::kDebug, ctx, nullptr, {Operand(a)...});
  }
  template <typename... A>
  void DebugWithFields(const RequestContext& ctx, const Fields& fields, const A&... a) const {
    if (Enabled(Level::kDebug)) Write(Level::kDebug, ctx, &fields, {Operand(a)...});
  }
  template <typename... A>
  void Info(const RequestContext& ctx, const A&... a) const {
    if (Enabled(Level::kInfo)) Write(Level::kInfo, ctx, nullptr, {Operand(a)...});
  }
  template <typename... A>
  void InfoWithFields(const RequestContext& ctx, const Fields& fields, const A&... a) const {
    if (Enabled(Level::kInfo)) Write(Level::kInfo, ctx, &fields, {Operand(a)...});
  }
  template <typename... A>
  void Warning(const RequestContext& ctx, const A&... a) const {
    if (Enabled(Level::kWarning)) Write(Level::kWarning, ctx, nullptr, {Operand(a)...});
  }
  template <typename... A>
  void WarningWithFields(const RequestContext& ctx, const Fields& fields, const A&... a) const {
    if (Enabled(Level::kWarning)) Write(Level::kWarning, ctx, &fields, {Operand(a)...});
  }
  template <typename... A>
  void Error(const RequestContext& ctx, const A&... a) const {
    if (Enabled(Level::kError)) Write(Level::kError, ctx, nullptr, {Operand(a)...});
  }
  template <typename... A>
  void ErrorWithFields(const RequestContext& ctx, const Fields& fields, const A&... a) const {
    if (Enabled(Level::kError)) Write(Level::kError, ctx, &fields, {Operand(a)...});
  }
  // Writes at level panic, whatever the logger's level, then throws
  // FatalError with the message.
  template <typename... A>
  [[noreturn]] void Fatal(const RequestContext& ctx, const A&... a) const {
    throw FatalError(Write(Level::kPanic, ctx, nullptr, {Operand(a)...}));
  }

  // The context fields of one entry.
  nlohmann::json ExtractAdditionalFields(const RequestContext& ctx) const;

  bool Enabled(Level level) const { return level <= impl_->level; }
  Level level() const { return impl_->level; }

  // The underlying writer, shared with the Kubernetes-style adapter.
  struct Impl {
    Level level;
    Format format;
    std::shared_ptr<sentrel::log::Sink> sink;
    std::mutex mu;
    // Writes one entry of `fields` (a JSON object) and `message`.
    void Emit(Level at, const nlohmann::json& fields, std::string_view message);
  };
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  // Returns the message written.
  std::string Write(Level level, const RequestContext& ctx, const Fields* fields,
                    std::vector<Operand> operands) const;

  std::shared_ptr<Impl> impl_;
};

// The process-wide logger, made on first use from the "logger" section of
// the module configuration. Throws FatalError for an unknown level or
// format, or an output that cannot be opened; nothing is kept then.
std::shared_ptr<Logger> Get();
// The process-wide logger, made from the arguments when none exists yet.
std::shared_ptr<Logger> GetWithOpts(Level level, std::shared_ptr<sentrel::log::Sink> sink,
                                    Format format);

// The value's text form: the compact text form of a scrubbed copy for a
// message, else the plain form of the value.
std::string OperandText(const Operand& operand);
// The value as a field: a message as the compact text form of a scrubbed
// copy.
nlohmann::json FieldValue(const Operand& operand);

// Forgets the process-wide logger; for tests.
void ResetForTest();

}  // namespace sentrel::skeleton::log
