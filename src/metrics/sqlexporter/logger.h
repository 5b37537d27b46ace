// The exporter's package logger: the one place every log line of the
// exporter goes through, so that whoever embeds the exporter decides where
// its messages go.
//
// The logger is a replaceable sink, none by default: with no sink installed
// nothing is logged and no operation fails. Install a sink before exporters
// are built; it receives each record's level and message, and may be called
// from any thread at once.
//
// `logFatalf` writes one record at error level and returns: it never ends the
// process.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace sentrel::metrics::sqlexporter {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// "debug", "info", "warn", "error".
std::string_view LogLevelName(LogLevel level);

using LogSink = std::function<void(LogLevel level, std::string_view message)>;

// Replaces the package logger; an empty function removes it.
void SetLogger(LogSink sink);
// Whether a sink is installed (callers skip formatting when none is).
bool HasLogger();

namespace internal {
void Emit(LogLevel level, std::string_view message);
}  // namespace internal

template <typename... Args>
void logAt(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (!HasLogger()) return;
  internal::Emit(level, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void logDebugf(fmt::format_string<Args...> f, Args&&... args) {
  logAt(LogLevel::kDebug, f, std::forward<Args>(args)...);
}
template <typename... Args>
void logInfof(fmt::format_string<Args...> f, Args&&... args) {
  logAt(LogLevel::kInfo, f, std::forward<Args>(args)...);
}
template <typename... Args>
void logWarnf(fmt::format_string<Args...> f, Args&&... args) {
  logAt(LogLevel::kWarn, f, std::forward<Args>(args)...);
}
template <typename... Args>
void logErrorf(fmt::format_string<Args...> f, Args&&... args) {
  logAt(LogLevel::kError, f, std::forward<Args>(args)...);
}
// Logs at error level and returns; the process goes on.
template <typename... Args>
void logFatalf(fmt::format_string<Args...> f, Args&&... args) {
  logAt(LogLevel::kError, f, std::forward<Args>(args)...);
}

}  // namespace sentrel::metrics::sqlexporter
