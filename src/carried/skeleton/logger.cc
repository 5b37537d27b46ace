/*
 * Builds log entries from a request context, extra fields and operands, and writes each as one
 * JSON or text line to a sink. Context fields are collected first, then extra fields are laid over
 * them, and the writer adds time, level and message before it takes its lock. The process-wide
 * logger is made on first use from the module configuration and is guarded by its own mutex.
 * Making it also installs the injectors that every logger object reads.
 */
#include "carried/skeleton/logger.h"

#include <fcntl.h>
#include <google/protobuf/message.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/json_codec.h"
#include "carried/skeleton/config.h"
#include "carried/skeleton/scrub.h"

namespace sentrel::skeleton::log {
namespace {

// The members' initial values are the defaults that hold where the configuration sets nothing.
struct LoggerConf {
  std::string level = "debug";
  std::string output = "stdout";
  std::string format = "json";
  static constexpr auto kFields = json::Fields{
      json::Field{"level", &LoggerConf::level},
      json::Field{"output", &LoggerConf::output},
      json::Field{"format", &LoggerConf::format},
  };
  // Level and format can also come from the environment; the output has no such variable.
  static constexpr auto kSecrets = std::tuple{
      config::Secret{"Level", &LoggerConf::level, "KVO_LOG_LEVEL"},
      config::Secret{"Format", &LoggerConf::format, "KVO_LOG_FORMAT"},
  };
};

// Panic and trace are left out on purpose: a configuration naming either is refused as an unknown
// level.
const std::map<std::string, Level, std::less<>>& LevelTable() {
  static const auto* table = new std::map<std::string, Level, std::less<>>{
      {"debug", Level::kDebug}, {"info", Level::kInfo},   {"warning", Level::kWarning},
      {"error", Level::kError}, {"fatal", Level::kFatal},
  };
  return *table;
}

const std::map<std::string, Format, std::less<>>& FormatTable() {
  static const auto* table = new std::map<std::string, Format, std::less<>>{
      {"json", Format::kJson},
      {"text", Format::kText},
  };
  return *table;
}

// Adds the trace identifiers of a session.
class LegacyTraceIdInjector : public LogFieldsInjector {
 public:
  void InjectFields(const RequestContext& ctx, nlohmann::json& fields) const override {
    std::string session = ctx.Text(kSessionID);
    // The session decides for all three identifiers: a request id without a session is not logged,
    // while a session without a request id logs that one as empty text.
    if (session.empty()) return;
    fields[kSessionID] = session;
    fields[kRequestID] = ctx.Text(kRequestID);
    fields[kParentRequestID] = ctx.Text(kParentRequestID);
  }
};

// Guards g_logger and the filling of g_injectors. It is not recursive, so a function holding it
// must not call Get or GetWithOpts.
std::mutex g_locker;
std::shared_ptr<Logger> g_logger;
// Complete before the logger is published; read without a lock after.
std::vector<std::unique_ptr<LogFieldsInjector>> g_injectors;

// An output file, closed when the last logger using it goes.
class FileSink : public sentrel::log::Sink {
 public:
  // Takes ownership of the descriptor, which must be open and must not be closed elsewhere.
  // Standard output is written through a plain FdSink instead, so descriptor 1 is not closed here.
  explicit FileSink(int fd) : fd_(fd), inner_(sentrel::log::FdSink(fd)) {}
  ~FileSink() override { ::close(fd_); }
  void Write(std::string_view line) override { inner_->Write(line); }

 private:
  int fd_;
  std::shared_ptr<sentrel::log::Sink> inner_;
};

std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(buf) + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before the division so that both parts come out positive: -12600 seconds
  // gives "-03:30".
  offset = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, offset / 3600, (offset % 3600) / 60);
}

// Blanks, quotes, "=", ":" and bytes outside ASCII ask for quotes. Empty text does not, so an
// empty field is written as "method=".
bool NeedsQuoting(std::string_view text) {
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

std::string TextValue(const nlohmann::json& v) {
  std::string text = v.is_string() ? v.get<std::string>() : v.dump();
  // Dumping the text as a JSON string adds the quotes and escapes line breaks, which keeps an
  // entry on one line.
  return NeedsQuoting(text) ? nlohmann::json(text).dump() : text;
}

std::string PlainText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Floats go through fmt rather than the JSON writer, so 1.5 reads "1.5" in a message.
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  return v.dump();
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

std::string OperandText(const Operand& operand) {
  if (operand.message() != nullptr) return Scrubbed(*operand.message())->ShortDebugString();
  return PlainText(operand.value());
}

nlohmann::json FieldValue(const Operand& operand) {
  if (operand.message() != nullptr) return Scrubbed(*operand.message())->ShortDebugString();
  return operand.value();
}

void Logger::Impl::Emit(Level at, const nlohmann::json& fields, std::string_view message) {
  // Fields named like the entry's own keys are kept under "fields.<key>".
  auto key = [](const std::string& k) {
    return (k == "time" || k == "level" || k == "msg") ? "fields." + k : k;
  };
  std::string line;
  if (format == Format::kJson) {
    nlohmann::json entry = nlohmann::json::object();
    for (auto it = fields.begin(); it != fields.end(); ++it) entry[key(it.key())] = it.value();
    // Written after the fields, whose clashing names were changed above: a field "level" ends up
    // as "fields.level" beside the entry's own level.
    entry["time"] = Rfc3339Now();
    entry["level"] = LevelName(at);
    entry["msg"] = message;
    // Bytes that are not valid UTF-8 are replaced; the default handler would throw and lose the
    // entry.
    line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    line = fmt::format("time={} level={} msg={}", TextValue(Rfc3339Now()), LevelName(at),
                       TextValue(std::string(message)));
    // Sorted by the changed names, so "fields.msg" stands among the names starting with "f".
    std::map<std::string, nlohmann::json> sorted;
    for (auto it = fields.begin(); it != fields.end(); ++it) sorted[key(it.key())] = it.value();
    for (const auto& [k, v] : sorted) line += fmt::format(" {}={}", k, TextValue(v));
  }
  line += '\n';
  // The line is complete by now, so the lock covers the write alone and threads do not hold each
  // other up while formatting.
  std::lock_guard lock(mu);
  sink->Write(line);
}

Logger::Logger(Level level, std::shared_ptr<sentrel::log::Sink> sink, Format format)
    : impl_(std::make_shared<Impl>()) {
  impl_->level = level;
  impl_->format = format;
  impl_->sink = std::move(sink);
}

nlohmann::json Logger::ExtractAdditionalFields(const RequestContext& ctx) const {
  nlohmann::json fields = nlohmann::json::object();
  fields[kServiceName] = ctx.Text(kServiceName);
  fields[kServiceVersion] = ctx.Text(kServiceVersion);
  fields[kMethod] = ctx.Text(kMethod);
  // Injectors run after the three fixed fields and before "log_ctx", so a later one replaces an
  // equal key set earlier.
  for (const auto& injector : g_injectors) injector->InjectFields(ctx, fields);
  if (ctx.log_fields()) fields["log_ctx"] = *ctx.log_fields();
  return fields;
}

std::string Logger::Write(Level level, const RequestContext& ctx, const Fields* extra,
                          std::vector<Operand> operands) const {
  nlohmann::json fields = ExtractAdditionalFields(ctx);
  if (extra != nullptr)
    for (const auto& [k, v] : *extra) fields[k] = FieldValue(v);
  std::string message;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) message += ' ';
    message += OperandText(operands[i]);
  }
  impl_->Emit(level, fields, message);
  // Returned so that Fatal can throw the very text it logged.
  return message;
}

std::shared_ptr<Logger> GetWithOpts(Level level, std::shared_ptr<sentrel::log::Sink> sink,
                                    Format format) {
  std::lock_guard lock(g_locker);
  // An existing logger wins and the arguments are dropped; a file sink passed in closes its file
  // once its last owner lets go.
  if (g_logger) return g_logger;
  // The injectors outlive ResetForTest, so without clearing them a second logger would add another
  // copy.
  g_injectors.clear();
  g_injectors.push_back(std::make_unique<LegacyTraceIdInjector>());
  g_logger = std::make_shared<Logger>(level, std::move(sink), format);
  return g_logger;
}

std::shared_ptr<Logger> Get() {
  {
    // Released before the configuration is read, because GetWithOpts takes the same mutex. Several
    // threads may therefore build settings at once; the first to reach GetWithOpts decides, and
    // all get its logger.
    std::lock_guard lock(g_locker);
    if (g_logger) return g_logger;
  }
  LoggerConf conf;
  config::Instance().GetModuleConf("logger", &conf);

  using MainLevel = sentrel::log::Level;
  static const std::map<std::string, MainLevel, std::less<>> kMain = {
      {"debug", MainLevel::kDebug},
      {"info", MainLevel::kInfo},
      {"warning", MainLevel::kWarn},
      {"error", MainLevel::kError},
  };
  // The main logger follows the configured level. "fatal" has no entry in this table, so it leaves
  // that logger as it is.
  if (auto it = kMain.find(conf.level); it != kMain.end())
    sentrel::log::SetDefault(sentrel::log::Default().WithLevel(it->second));

  auto level = LevelTable().find(conf.level);
  if (level == LevelTable().end())
    throw FatalError(fmt::format("unknown log level: {}\n", conf.level));

  std::shared_ptr<sentrel::log::Sink> sink;
  if (conf.output == "stdout") {
    sink = sentrel::log::FdSink(1);
  } else {
    // Appending keeps earlier lines of the file. The mode applies only when the file is created,
    // and the process umask may narrow it.
    int fd = ::open(conf.output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      throw FatalError(fmt::format("failed to open logger output {}, reason: open {}: {}\n",
                                   conf.output, conf.output, std::strerror(errno)));
    }
    sink = std::make_shared<FileSink>(fd);
  }

  auto format = FormatTable().find(conf.format);
  if (format == FormatTable().end())
    throw FatalError(fmt::format("unknown logger format \"{}\" configured\n", conf.format));

  return GetWithOpts(level->second, std::move(sink), format->second);
}

void ResetForTest() {
  std::lock_guard lock(g_locker);
  // Drops only this reference: loggers already handed out keep working, and their file stays open
  // until the last is gone.
  g_logger.reset();
}

}  // namespace sentrel::skeleton::log
