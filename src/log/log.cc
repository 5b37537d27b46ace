/*
 * Builds one log line per event, as a JSON object or as console text, and hands it to a sink. A
 * `Logger` makes an `Event` through `At`; the event gathers its fields as already formatted text,
 * and `Msg` passes that text back to `Logger::Write`, which puts level, time, name and context
 * around it. Copies of a logger share one output and its mutex, so their lines do not mix. The
 * default logger and the fatal handler are process-wide, each behind its own mutex.
 */
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>

#include "base/error.h"

namespace sentrel::log {
namespace {

// The JSON string escapes of `s`, without the quotes. Bare (console
// messages), quotes and backslashes stay as they are: what must not pass is
// a control character, which could end the line or drive the terminal.
void AppendEscaped(std::string& out, std::string_view s, bool bare) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += bare ? "\"" : "\\\"";
        continue;
      case '\\':
        out += bare ? "\\" : "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Pass valid UTF-8 through; replace invalid bytes.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The bounds test comes first, so a sequence cut off by the end of `s` is not read past it.
    // With E2 82 at the end, n is 3 but two bytes are left: E2 is replaced, then 82, which is no
    // lead byte (n = 0), is replaced on its own.
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, n));
      // The loop's own ++i steps over the last byte of the sequence.
      i += n - 1;
    } else {
      out += "\\ufffd";
    }
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  AppendEscaped(out, s, false);
  out += '"';
}

// Console values are written bare unless they need quotes.
void AppendConsoleValue(std::string& out, std::string_view s) {
  // An empty value is quoted, so that it shows as key="" rather than as a key with nothing after
  // it. A space, quote or equals sign would blur where the value ends: `a b` becomes "a b", while
  // `a/b` stays bare.
  bool plain = !s.empty();
  for (char c : s) {
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) plain = false;
  }
  if (plain) {
    out.append(s);
  } else {
    AppendJsonString(out, s);
  }
}

std::string_view ConsoleLevel(Level l) {
  switch (l) {
    case Level::kTrace:
      return "TRC";
    case Level::kDebug:
      return "DBG";
    case Level::kInfo:
      return "INF";
    case Level::kWarn:
      return "WRN";
    case Level::kError:
      return "ERR";
    case Level::kFatal:
      return "FTL";
    case Level::kPanic:
      return "PNC";
    default:
      return "???";
  }
}

class FdSinkImpl : public Sink {
 public:
  explicit FdSinkImpl(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // write() may take just part of the line, so the rest is offered again. An interrupted call is
    // retried; on another error the remainder is dropped and the caller is not told.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

std::mutex g_default_mu;
Logger& DefaultSlot() {
  // Allocated once and never deleted, so logging still works while static objects are being
  // destroyed. The reference is used under `g_default_mu`.
  static Logger* logger = new Logger(FdSink(2), Format::kJson, Level::kInfo);
  return *logger;
}

std::mutex g_fatal_mu;
std::function<void()>& FatalHandler() {
  // Until a handler is set, a fatal event ends the process with _exit(1), which runs no atexit
  // handlers or static destructors.
  static std::function<void()>* handler = new std::function<void()>([] { ::_exit(1); });
  return *handler;
}

}  // namespace

// Matches exact lower-case names; other text, the empty string included, gives nullopt.
std::optional<Level> ParseLevel(std::string_view t) {
  if (t == "trace") return Level::kTrace;
  if (t == "debug") return Level::kDebug;
  if (t == "info") return Level::kInfo;
  if (t == "warn") return Level::kWarn;
  if (t == "error") return Level::kError;
  if (t == "fatal") return Level::kFatal;
  if (t == "panic") return Level::kPanic;
  if (t == "disabled") return Level::kDisabled;
  return std::nullopt;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
    case Level::kDisabled:
      return "disabled";
  }
  return "";
}

std::shared_ptr<Sink> FdSink(int fd) { return std::make_shared<FdSinkImpl>(fd); }

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<nlohmann::json> MemorySink::Entries() const {
  std::vector<nlohmann::json> out;
  // Works on the copy `Lines` returns, so parsing does not hold up writers. A line that is not
  // JSON, such as a console one, makes parse throw.
  for (const auto& l : Lines()) out.push_back(nlohmann::json::parse(l));
  return out;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

// ---- Event --------------------------------------------------------------------

Event::Event(std::shared_ptr<const Logger> logger, Level level)
    : logger_(std::move(logger)), level_(level) {}

// The event moved from is left without a logger, which turns its later field calls and its `Msg`
// into no-ops, so the line is written once.
Event::Event(Event&& o) noexcept
    : logger_(std::move(o.logger_)),
      level_(o.level_),
      fields_(std::move(o.fields_)),
      written_(o.written_) {
  o.logger_ = nullptr;
}

Event::~Event() = default;

// Needs a logger, so callers check `logger_` first. The separator can always lead, because
// `Logger::Write` has put the level and time before the fields.
void Event::Key(std::string_view key) {
  if (logger_->format_ == Format::kJson) {
    fields_ += ',';
    AppendJsonString(fields_, key);
    fields_ += ':';
  } else {
    fields_ += ' ';
    fields_.append(key);
    fields_ += '=';
  }
}

Event& Event::Str(std::string_view key, std::string_view value) {
  if (!logger_) return *this;
  Key(key);
  if (logger_->format_ == Format::kJson) {
    AppendJsonString(fields_, value);
  } else {
    AppendConsoleValue(fields_, value);
  }
  return *this;
}

// Written as a JSON array in both formats; an empty vector gives [].
Event& Event::Strs(std::string_view key, const std::vector<std::string>& values) {
  if (!logger_) return *this;
  Key(key);
  std::string list = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) list += ',';
    AppendJsonString(list, values[i]);
  }
  list += ']';
  fields_ += list;
  return *this;
}

Event& Event::Int(std::string_view key, int64_t value) {
  if (!logger_) return *this;
  Key(key);
  fields_ += std::to_string(value);
  return *this;
}

Event& Event::Uint(std::string_view key, uint64_t value) {
  if (!logger_) return *this;
  Key(key);
  fields_ += std::to_string(value);
  return *this;
}

Event& Event::Float(std::string_view key, double value) {
  if (!logger_) return *this;
  Key(key);
  // JSON has no number for NaN or the infinities, so there they become strings.
  if (std::isfinite(value)) {
    fields_ += nlohmann::json(value).dump();
  } else if (logger_->format_ == Format::kJson) {
    fields_ += std::isnan(value) ? "\"NaN\"" : value > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    fields_ += std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
  }
  return *this;
}

Event& Event::Bool(std::string_view key, bool value) {
  if (!logger_) return *this;
  Key(key);
  fields_ += value ? "true" : "false";
  return *this;
}

Event& Event::Dur(std::string_view key, Duration value) { return Str(key, FormatDuration(value)); }

Event& Event::Json(std::string_view key, const nlohmann::json& value) {
  if (!logger_) return *this;
  Key(key);
  // Compact output with non-ASCII text kept. The `replace` handler substitutes invalid UTF-8,
  // where the default one would throw out of a logging call.
  fields_ += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return *this;
}

Event& Event::Err(const std::exception& e) { return Str(kError, e.what()); }

Event& Event::Err(const std::exception_ptr& e) {
  if (!e) return *this;
  return Str(kError, ErrorText(e));
}

Event& Event::Err(std::string_view text) { return Str(kError, text); }

// Takes effect once: a second call neither writes nor repeats the fatal or panic effect. The line
// is written before that effect, since the process may not outlive it.
void Event::Msg(std::string_view message) {
  if (!logger_ || written_) return;
  written_ = true;
  logger_->Write(level_, fields_, message);
  if (level_ == Level::kFatal) {
    std::function<void()> handler;
    {
      std::lock_guard lock(g_fatal_mu);
      // Copied under the lock but run outside it, so a handler may itself call `SetFatalHandler`.
      // If the handler returns, so does `Msg`.
      handler = FatalHandler();
    }
    handler();
  } else if (level_ == Level::kPanic) {
    throw sentrel::Error(std::string(message));
  }
}

// ---- Logger -------------------------------------------------------------------

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<Sink> sink, Format format, Level level)
    : out_(std::make_shared<Output>()), format_(format), level_(level) {
  out_->sink = std::move(sink);
}

Event Logger::At(Level level) const {
  // Fatal and panic events always run their effect, even when not shown.
  bool shown = out_ && level >= level_ && level_ != Level::kDisabled;
  // An event without a logger skips all formatting: at level warn, an info event costs next to
  // nothing.
  if (!shown && level < Level::kFatal) return Event(nullptr, level);
  // The event owns a copy of the logger, so it stays valid when the logger it came from is a
  // temporary or is replaced.
  return Event(std::make_shared<const Logger>(*this), level);
}

Logger Logger::With(std::string_view key, std::string_view value) const {
  Logger child = *this;
  if (!out_) return child;
  // A throwaway event renders the field in this logger's format; `context_` then holds finished
  // text that `Write` inserts unchanged.
  Event e(std::make_shared<const Logger>(child), Level::kInfo);
  e.Str(key, value);
  child.context_ += e.fields_;
  e.written_ = true;
  return child;
}

Logger Logger::Named(std::string_view name) const {
  Logger child = *this;
  // Names nest: `Named("a").Named("b")` gives "a/b".
  child.name_ = name_.empty() ? std::string(name) : name_ + "/" + std::string(name);
  return child;
}

Logger Logger::WithLevel(Level level) const {
  Logger child = *this;
  child.level_ = level;
  return child;
}

void Logger::Write(Level level, std::string_view fields, std::string_view message) const {
  // Checked again because `At` lets fatal and panic events through even when they are not to be
  // shown.
  if (!out_ || level < level_ || level_ == Level::kDisabled) return;
  std::string line;
  line.reserve(64 + context_.size() + fields.size() + message.size());
  auto now = std::chrono::system_clock::now();
  if (format_ == Format::kJson) {
    line += "{\"level\":";
    AppendJsonString(line, LevelName(level));
    line += ",\"time\":";
    line += std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    if (!name_.empty()) {
      line += ",\"logger\":";
      AppendJsonString(line, name_);
    }
    line += context_;
    line.append(fields);
    if (!message.empty()) {
      line += ",\"msg\":";
      AppendJsonString(line, message);
    }
    line += "}\n";
  } else {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    line +=
        fmt::format("{:02}:{:02}:{:02} {}", tm.tm_hour, tm.tm_min, tm.tm_sec, ConsoleLevel(level));
    if (!message.empty()) {
      line += ' ';
      AppendEscaped(line, message, true);
    }
    if (!name_.empty()) {
      line += " logger=";
      AppendConsoleValue(line, name_);
    }
    line += context_;
    line.append(fields);
    line += '\n';
  }
  // The line is complete by now, so the lock covers just the sink's write.
  std::lock_guard lock(out_->mu);
  out_->sink->Write(line);
}

// Returns a copy; a caller that keeps it goes on using the old output after `SetDefault`.
Logger Default() {
  std::lock_guard lock(g_default_mu);
  return DefaultSlot();
}

void SetDefault(Logger logger) {
  std::lock_guard lock(g_default_mu);
  DefaultSlot() = std::move(logger);
}

void Configure(std::string_view level_text, bool dev) {
  auto level = ParseLevel(level_text);
  // Thrown before anything is changed, so a bad level leaves the default logger as it was.
  if (!level) throw sentrel::Error(fmt::format("unknown level string: {}", level_text));
  if (dev) {
    SetDefault(Logger(FdSink(1), Format::kConsole, *level));
  } else {
    SetDefault(Logger(FdSink(2), Format::kJson, *level));
  }
}

// The handler must not be empty, since calling an empty std::function throws. It may run on
// whichever thread logs the fatal event.
void SetFatalHandler(std::function<void()> handler) {
  std::lock_guard lock(g_fatal_mu);
  FatalHandler() = std::move(handler);
}

}  // namespace sentrel::log
