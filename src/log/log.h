// The agent's structured logger.
//
// One process-wide logger writes one JSON object per line on standard error:
//   {"level":"info","time":1734567890,"project_id":"p1","msg":"starting provider"}
// or, in development mode, a console line on standard output:
//   15:04:05 INF starting provider project_id=p1
//
// Events are built fluently and written by `Msg` (or `Send`):
//   log::Info().Str(log::kProjectID, id).Err(e).Msg("failed to send");
// An event below the logger's level costs one branch per call and writes
// nothing. `Fatal` events end the process with status 1 after writing; `Panic`
// events throw `sentrel::Error` after writing.
//
// Never pass secrets (passwords, tokens, access keys, DSNs with passwords, SQL
// arguments, result rows) to a logger.
//
// Thread-safety: loggers are immutable values; events are per call; lines
// from concurrent tasks never interleave.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace sentrel::log {

enum class Level : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kDisabled = 7,
};

// "trace", "debug", "info", "warn", "error", "fatal", "panic" (and "disabled");
// nullopt for anything else.
std::optional<Level> ParseLevel(std::string_view text);
std::string_view LevelName(Level level);

// Field names shared by every component.
inline constexpr std::string_view kProjectID = "project_id";
inline constexpr std::string_view kResourceID = "resource_id";
inline constexpr std::string_view kClusterID = "cluster_id";
inline constexpr std::string_view kCorrelationID = "correlation_id";
inline constexpr std::string_view kMessageID = "message_id";
inline constexpr std::string_view kRunnerID = "runner_id";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kNamespace = "namespace";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kLoggerName = "logger";

enum class Format { kJson, kConsole };

// Where finished lines go. Writes are serialised by the caller.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// A file descriptor (2 for standard error, 1 for standard output).
std::shared_ptr<Sink> FdSink(int fd);

// Keeps lines in memory; for tests.
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // Every line parsed as JSON (JSON format only).
  std::vector<nlohmann::json> Entries() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Logger;

class Event {
 public:
  Event(Event&&) noexcept;
  Event& operator=(Event&&) = delete;
  ~Event();

  Event& Str(std::string_view key, std::string_view value);
  Event& Strs(std::string_view key, const std::vector<std::string>& values);
  Event& Int(std::string_view key, int64_t value);
  Event& Uint(std::string_view key, uint64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  Event& Dur(std::string_view key, Duration value);
  // Any JSON value.
  Event& Json(std::string_view key, const nlohmann::json& value);
  // The "error" field.
  Event& Err(const std::exception& e);
  Event& Err(const std::exception_ptr& e);
  Event& Err(std::string_view text);

  void Msg(std::string_view message);
  template <typename... Args>
  void Msgf(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled()) Msg(fmt::format(f, std::forward<Args>(args)...));
  }
  // Writes the event without a message.
  void Send() { Msg({}); }

  bool enabled() const { return logger_ != nullptr; }

 private:
  friend class Logger;
  Event(std::shared_ptr<const Logger> logger, Level level);
  void Key(std::string_view key);

  std::shared_ptr<const Logger> logger_;  // null: disabled
  Level level_;
  std::string fields_;  // JSON: ,"k":v ... ; console: " k=v" ...
  bool written_ = false;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  Logger(std::shared_ptr<Sink> sink, Format format, Level level);

  Event Trace() const { return At(Level::kTrace); }
  Event Debug() const { return At(Level::kDebug); }
  Event Info() const { return At(Level::kInfo); }
  Event Warn() const { return At(Level::kWarn); }
  Event Error() const { return At(Level::kError); }
  Event Fatal() const { return At(Level::kFatal); }
  Event Panic() const { return At(Level::kPanic); }
  Event At(Level level) const;

  // A child logger whose lines all carry `key`=`value`.
  Logger With(std::string_view key, std::string_view value) const;
  // A child logger for a library: its "logger" field is the parent's name and
  // `name` joined with "/".
  Logger Named(std::string_view name) const;
  Logger WithLevel(Level level) const;

  Level level() const { return level_; }
  Format format() const { return format_; }

 private:
  friend class Event;
  void Write(Level level, std::string_view fields, std::string_view message) const;

  struct Output {
    std::shared_ptr<Sink> sink;
    std::mutex mu;
  };
  std::shared_ptr<Output> out_;
  Format format_ = Format::kJson;
  Level level_ = Level::kDisabled;
  std::string context_;  // pre-rendered fields
  std::string name_;
};

// The process-wide logger (JSON on standard error at info level until
// configured).
Logger Default();
void SetDefault(Logger logger);

// Configures the process-wide logger from the configuration's level text and
// development flag; throws sentrel::Error for an unknown level.
void Configure(std::string_view level_text, bool dev);

inline Event Trace() { return Default().Trace(); }
inline Event Debug() { return Default().Debug(); }
inline Event Info() { return Default().Info(); }
inline Event Warn() { return Default().Warn(); }
inline Event Error() { return Default().Error(); }
inline Event Fatal() { return Default().Fatal(); }
inline Event Panic() { return Default().Panic(); }

// How a fatal event ends the process; tests replace it.
void SetFatalHandler(std::function<void()> handler);

}  // namespace sentrel::log
