// The dumps, the extensions script, and the files and credentials they use.
#include "schema/ddl/postgres_extraction.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include "base/child_process.h"
#include "base/error.h"
#include "base/file.h"
#include "base/text.h"
#include "db/dsn.h"
#include "log/log.h"
#include "schema/ddl/extraction_internal.h"

namespace sentrel::schema::ddl {
namespace {

// The dumps are bounded by the caller's Context only.
constexpr Duration kNoLimit = std::chrono::hours(24 * 365 * 50);
// Bounds the tool's error output, which ends up inside an exception message.
constexpr size_t kStderrLimit = 64 * 1024;
// Used both as the section name in the service file and as the service keyword in the connection
// string; libpq finds the section only if the two match.
constexpr const char* kServiceName = "sentrel-extract";

// An unset or empty TMPDIR falls back to /tmp. One trailing slash is dropped, so "/var/tmp/"
// becomes "/var/tmp", while a bare "/" is kept.
std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  std::string d = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  if (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// Hyphens replace the colons of the time so the text suits a file name. The resolution is one
// second, so uniqueness comes from the random part that CreateTempFile adds.
std::string LocalTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return buf;
}

// Logs instead of throwing, because it runs in destructors and while another error is being
// handled. An empty path or a file that is already gone counts as done.
void RemoveFile(const std::string& path, const char* failure_msg) {
  if (path.empty()) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // Copied before the logging calls, which could overwrite errno.
    const std::string why = std::strerror(errno);
    log::Error().Str("filepath", path).Err(why).Msg(failure_msg);
  }
}

// A new owner-only file "<dir>/<prefix>XXXXXX<suffix>"; returns its
// descriptor and sets `path`.
int CreateTempFile(const std::string& prefix, const std::string& suffix, std::string& path) {
  std::string tmpl = TempDirectory() + "/" + prefix + "XXXXXX" + suffix;
  // mkstemps replaces the six X characters in place and needs the suffix length to find them, so
  // tmpl holds the real name afterwards. On failure path stays untouched.
  const int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw Error(std::strerror(errno));
  path = tmpl;
  return fd;
}

void WriteAll(int fd, std::string_view data) {
  if (int err = WriteFully(fd, data)) throw Error(std::strerror(err));
}

// Files removed unless released: what a failed step leaves behind.
class FileGuard {
 public:
  explicit FileGuard(const char* failure_msg) : failure_msg_(failure_msg) {}
  ~FileGuard() {
    for (const auto& p : paths_) RemoveFile(p, failure_msg_);
  }
  void Add(std::string path) { paths_.push_back(std::move(path)); }
  // Hands the paths to a new owner and leaves the guard empty, so its destructor removes nothing.
  std::vector<std::string> Release() { return std::exchange(paths_, {}); }

 private:
  const char* failure_msg_;
  std::vector<std::string> paths_;
};

// A new 0600 file holding `content`.
std::string WriteCredentialFile(const std::string& prefix, const std::string& content,
                                const char* what) {
  std::string path;
  int fd = -1;
  try {
    fd = CreateTempFile(prefix, "", path);
  } catch (...) {
    throw Wrap(fmt::format("failed to create {} temp file", what));
  }
  // libpq ignores a password file that group or others can access, so the mode is set explicitly,
  // and before any secret is written.
  if (::fchmod(fd, 0600) != 0) {
    // The error text is taken before close and unlink, since either may change errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    RemoveFile(path, "failed to remove pgpass temp file");
    throw Error(fmt::format("failed to set {} file permissions: {}", what, why));
  }
  try {
    WriteAll(fd, content);
  } catch (...) {
    ::close(fd);
    RemoveFile(path, "failed to remove pgpass temp file");
    throw Wrap(fmt::format("failed to write {} file", what));
  }
  // A close can report a write error that came late, so the file is treated as incomplete and
  // removed.
  if (::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    RemoveFile(path, "failed to remove pgpass temp file");
    throw Error(fmt::format("failed to close {} file: {}", what, why));
  }
  return path;
}

// A libpq connection-string value in single quotes.
std::string ConninfoValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// What a tool is started with: the password-free connection string and the
// environment that points at the credential files.
struct ToolCredentials {
  std::string conninfo;
  std::vector<std::pair<std::string, std::string>> env;
};

// Splits the DSN three ways: the password goes into a password file, the sslpassword into a
// service file, and the other settings into the connection string. Command-line arguments can show
// up in process listings, so neither secret may appear there. The caller's guard owns each file as
// soon as it exists.
ToolCredentials PrepareCredentials(const std::string& dsn, FileGuard& files) {
  const db::ConnConfig config = db::ParseConfig(dsn);
  ToolCredentials creds;
  const std::string pgpass = PgpassLines(dsn);
  if (!pgpass.empty()) {
    std::string path = WriteCredentialFile(".pgpass-", pgpass, "pgpass");
    // Registered at once, so a rejected sslpassword further down still gets the password file
    // removed.
    files.Add(path);
    creds.env.emplace_back("PGPASSFILE", std::move(path));
  }
  if (!config.sslpassword.empty()) {
    const std::string& p = config.sslpassword;
    // The service file holds one setting per line: a line break would cut the value short, and
    // blanks at its edges might not survive parsing. Refusing here gives a clear error instead of
    // a failed key decryption later.
    if (p.find_first_of("\r\n") != std::string::npos || TrimSpace(p) != p) {
      throw Error(
          "sslpassword cannot be handed to the client tools (line break or surrounding blanks)");
    }
    std::string path = WriteCredentialFile(
        ".pgservice-", fmt::format("[{}]\nsslpassword={}\n", kServiceName, p), "pg service");
    files.Add(path);
    creds.env.emplace_back("PGSERVICEFILE", std::move(path));
  }
  std::string conninfo;
  // Builds space-separated pairs such as host='db' port='5432', leaving out the two secrets that
  // travel in files.
  for (const auto& [key, value] : config.Keywords()) {
    if (key == "password" || key == "sslpassword") continue;
    if (!conninfo.empty()) conninfo += ' ';
    conninfo += key + "=" + ConninfoValue(value);
  }
  // Names the section that holds the sslpassword. libpq takes from a service only what the
  // connection string leaves unset, so the explicit settings keep priority.
  if (!config.sslpassword.empty()) {
    if (!conninfo.empty()) conninfo += ' ';
    conninfo += fmt::format("service={}", kServiceName);
  }
  creds.conninfo = std::move(conninfo);
  return creds;
}

// Creates (and closes) the output file of a tool.
std::string CreateOutputFile(const std::string& prefix) {
  std::string path;
  int fd = -1;
  try {
    fd = CreateTempFile(prefix, ".sql", path);
  } catch (...) {
    throw Wrap("failed to create temporary file");
  }
  // Closed because the tool opens the file itself by name. Creating it beforehand reserves a
  // unique name and owner-only permissions, which remain when the tool overwrites the content.
  if (::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    RemoveFile(path, "failed to remove temp file");
    throw Error(fmt::format("failed to close temporary file: {}", why));
  }
  return path;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("failed to read file: {}", std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  // Only the input stream is checked. Copying an empty file sets the fail bit on the output
  // stream, which is not an error here and yields an empty string.
  if (in.bad()) throw Error("failed to read file: read error");
  return std::move(s).str();
}

void ReplaceFileContent(const std::string& path, std::string_view content) {
  // Without O_CREAT a vanished file is an error, and O_NOFOLLOW refuses a symbolic link put in its
  // place. Truncating in place keeps the permissions but is not atomic: a failed write leaves
  // partial content, which the callers' output guard then removes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw Error(fmt::format("failed to write file: {}", std::strerror(errno)));
  try {
    WriteAll(fd, content);
  } catch (...) {
    ::close(fd);
    throw Wrap("failed to write file");
  }
  if (::close(fd) != 0) throw Error(fmt::format("failed to write file: {}", std::strerror(errno)));
}

// Text with n line breaks gives n + 1 pieces: "a\nb\n" becomes "a", "b" and "", and empty text
// gives one empty piece. Joining the pieces with '\n' therefore restores the input exactly. The
// views point into the input, which has to outlive them and stay unchanged.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Runs a client tool; throws "<failure>, stderr: <error output>".
void RunTool(const Context& ctx, const std::string& path, std::vector<std::string> args,
             const ToolCredentials& creds, const char* failure) {
  CommandOptions o;
  o.program = path;
  o.env = creds.env;
  o.capture_stderr = true;
  o.capture_limit = kStderrLimit;
  // By convention the first argument is the program itself. The vector is a by-value copy, so the
  // caller's list is unaffected.
  args.insert(args.begin(), path);
  CommandResult r = RunCommand(ctx, args, o, kNoLimit);
  if (!r.Succeeded()) {
    throw Error(fmt::format("{}: {}, stderr: {}", failure, CommandFailureText(r),
                            std::string(TrimSpace(r.err))));
  }
}

bool IsUserConfigHeader(std::string_view line) {
  // Matches a line such as -- User Config "app". Being static, the pattern is compiled once.
  static const std::regex kUserConfig(R"(^-- User Config ".*"$)");
  return std::regex_match(line.begin(), line.end(), kUserConfig);
}

bool IsSectionHeader(std::string_view line) {
  // A capital followed by letters or blanks only, so "-- Role memberships" matches, while a header
  // with a quoted role name does not.
  static const std::regex kSection(R"(^-- [A-Z][a-zA-Z ]+$)");
  return std::regex_match(line.begin(), line.end(), kSection);
}

}  // namespace

// Takes over the dump and the credential files that the extraction functions release from their
// guards.
ExtractedFile::ExtractedFile(std::string path, std::vector<std::string> credential_files,
                             std::string remove_failure_msg)
    : path_(std::move(path)),
      credential_files_(std::move(credential_files)),
      remove_failure_msg_(std::move(remove_failure_msg)) {}

// The source is left with no paths, so its later cleanup cannot delete files that now belong here.
ExtractedFile::ExtractedFile(ExtractedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      credential_files_(std::exchange(other.credential_files_, {})),
      remove_failure_msg_(std::move(other.remove_failure_msg_)) {}

ExtractedFile& ExtractedFile::operator=(ExtractedFile&& other) noexcept {
  // Without this test, assigning an object to itself would delete its own files.
  if (this != &other) {
    // The files held so far are removed first, as their paths are about to be overwritten.
    Cleanup();
    path_ = std::exchange(other.path_, {});
    credential_files_ = std::exchange(other.credential_files_, {});
    remove_failure_msg_ = std::move(other.remove_failure_msg_);
  }
  return *this;
}

// Clearing the paths makes a second call harmless. Failures are only logged, so one stubborn file
// does not keep the others from being removed.
void ExtractedFile::Cleanup() {
  for (const auto& f : credential_files_) RemoveFile(f, "failed to remove pgpass temp file");
  credential_files_.clear();
  if (!path_.empty()) RemoveFile(path_, remove_failure_msg_.c_str());
  path_.clear();
}

// Double quotes make pg_dump take a pattern literally, with no case folding and no wildcards. An
// inner quote is doubled, so a"b becomes "a""b". The extensions script relies on the same form for
// SQL identifiers.
std::string QuotePgDumpIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Keeps at most 40 bytes and works byte by byte: a slash becomes an underscore, so the result
// cannot name another directory, and a two-byte UTF-8 letter becomes two underscores. Different
// names may end up equal.
std::string SafeFileNamePart(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (out.size() == 40) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

// Colons separate the fields of a password file and the backslash is its escape character, so the
// address ::1 is written as \:\:1.
std::string EscapePgpassField(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == ':')
      out += "\\:";
    else
      out += c;
  }
  return out;
}

// Writes one line per host in the order host, port, database, user, password. Host db with port
// 5432, user app and password x:y gives db:5432:*:app:x\:y. An empty result means the DSN has no
// password, and the caller then creates no file.
std::string PgpassLines(const std::string& dsn) {
  const db::ConnConfig config = db::ParseConfig(dsn);
  if (config.password.empty()) return "";
  for (const std::string* field : {&config.password, &config.user}) {
    // The file format is line-based and has no escape for a line break, so such a value could not
    // be matched as written.
    if (field->find_first_of("\r\n") != std::string::npos) {
      throw Error("a user name or password with a line break cannot go into a password file");
    }
  }
  std::vector<db::HostPort> hosts = config.hosts;
  // With no host given, one blank entry still yields a line, with wildcards for both host and
  // port.
  if (hosts.empty()) hosts.push_back({});
  const std::string user = config.user.empty() ? "*" : EscapePgpassField(config.user);
  std::string out;
  std::set<std::string> seen;
  for (const auto& hp : hosts) {
    if (hp.host.find_first_of("\r\n") != std::string::npos) {
      throw Error("a host name with a line break cannot go into a password file");
    }
    // An unset host or port matches whatever libpq defaults to.
    std::string line =
        fmt::format("{}:{}:*:{}:{}\n", hp.host.empty() ? "*" : EscapePgpassField(hp.host),
                    hp.port.empty() ? "*" : EscapePgpassField(hp.port), user,
                    EscapePgpassField(config.password));
    // Repeated hosts produce identical lines; only the first is kept, and the order is preserved.
    if (seen.insert(line).second) out += line;
  }
  return out;
}

// Rewrites CREATE SCHEMA app; as CREATE SCHEMA IF NOT EXISTS app; so that the dump can be applied
// where the schema already exists. The result tells the caller whether the file needs rewriting;
// when it is false, dump is untouched.
bool AddIfNotExistsToCreateSchema(std::string& dump) {
  bool changed = false;
  std::string out;
  // Each rewrite adds 14 characters, so the spare 64 bytes cover four of them before the string
  // has to grow.
  out.reserve(dump.size() + 64);
  const std::vector<std::string_view> lines = SplitLines(dump);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i > 0) out += '\n';
    const std::string_view t = TrimSpace(line);
    if (t.starts_with("CREATE SCHEMA ") && t.find("IF NOT EXISTS") == std::string_view::npos) {
      // The test uses the trimmed line, but the edit works on the original, so indentation and
      // trailing blanks survive.
      const size_t at = line.find("CREATE SCHEMA ");
      out += line.substr(0, at);
      out += "CREATE SCHEMA IF NOT EXISTS ";
      out += line.substr(at + std::strlen("CREATE SCHEMA "));
      changed = true;
    } else {
      out += line;
    }
  }
  // Replaced only after the loop, because the line views point into the old text.
  if (changed) dump = std::move(out);
  return changed;
}

// Drops the per-role settings from a globals dump with a single flag. A User Config header turns
// dropping on, and the next ordinary section header, such as "-- Role memberships", turns it off.
// Consecutive role blocks simply turn it on again, and if no section follows, everything to the
// end is dropped.
std::string StripUserConfigurations(std::string_view dump) {
  const std::vector<std::string_view> lines = SplitLines(dump);
  std::vector<std::string_view> kept;
  bool in_config = false;
  size_t i = 0;
  while (i < lines.size()) {
    const std::string_view t = TrimSpace(lines[i]);
    const bool next = i + 1 < lines.size();
    if (t == "--" && next && IsUserConfigHeader(TrimSpace(lines[i + 1]))) {
      // Skips the three-line banner: the opening "--", the header and the closing "--". This may
      // step past the last line, which the loop conditions allow for.
      i += 3;
      while (i < lines.size() && TrimSpace(lines[i]).empty()) ++i;
      in_config = true;
      continue;
    }
    // Looks one line ahead while still on the opening "--", so the flag is cleared in time for
    // that line to be kept as part of the new section's banner.
    if (t == "--" && next && in_config) {
      const std::string_view header = TrimSpace(lines[i + 1]);
      if (IsSectionHeader(header) && !IsUserConfigHeader(header)) in_config = false;
    }
    if (!in_config) kept.push_back(lines[i]);
    ++i;
  }
  std::string out;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '\n';
    out += kept[k];
  }
  return out;
}

// Uses the pool for the prerequisite check, and the DSN for pg_dump, which opens its own
// connection. Both guards stay armed until the dump is complete, so an exception at any step
// removes the files created so far. On success the returned object owns the dump and the
// credential files.
ExtractedFile ExtractSchemaFromDSN(const Context& ctx, db::Pgx& pool, const std::string& dsn,
                                   const std::string& schema,
                                   std::optional<ExtractionLevel> level_override,
                                   const std::string& pg_bin_path,
                                   const std::vector<std::string>& exclude_foreign_tables) {
  ExtractionPrerequisites pre;
  try {
    pre = CheckExtractionPrerequisites(ctx, pool, pg_bin_path);
  } catch (...) {
    throw Wrap("failed to check extraction prerequisites");
  }
  ExtractionLevel level = pre.extraction_level;
  // The override replaces the detected level without comparing the two. In this function the level
  // only decides whether ownership and privileges are dumped.
  if (level_override) {
    log::Debug()
        .Str("override_level", ExtractionLevelName(*level_override))
        .Str("prereq_level", ExtractionLevelName(pre.extraction_level))
        .Msg("using caller-provided extraction level override");
    level = *level_override;
  }
  log::Debug()
      .Str("extraction_level", ExtractionLevelName(level))
      .Int("pg_dump_version", pre.pg_dump_version)
      .Int("database_version", pre.database_version)
      .Msg("extraction prerequisites checked");

  FileGuard credentials("failed to remove pgpass temp file");
  ToolCredentials creds;
  try {
    creds = PrepareCredentials(dsn, credentials);
  } catch (...) {
    throw Wrap("failed to create pgpass file");
  }
  FileGuard output("failed to remove temp file");
  const std::string path = CreateOutputFile(
      fmt::format("pg_ddl_extractor_{}_{}_", SafeFileNamePart(schema), LocalTimeStamp()));
  output.Add(path);

  std::vector<std::string> args = {"--schema-only", "--schema=" + QuotePgDumpIdentifier(schema),
                                   "--file=" + path, "--no-tablespaces"};
  // Schema and table are quoted separately, because the dot between them has to stay outside the
  // quotes to act as a separator: "app"."orders".
  for (const auto& table : exclude_foreign_tables) {
    args.push_back("--exclude-table=" + QuotePgDumpIdentifier(schema) + "." +
                   QuotePgDumpIdentifier(table));
  }
  const bool full = level == ExtractionLevel::kFull;
  // Below the full level the dump leaves out owners and grants.
  if (!full) {
    args.push_back("--no-owner");
    args.push_back("--no-privileges");
  }
  args.push_back("--dbname=" + creds.conninfo);
  log::Debug()
      .Str("extraction_level", ExtractionLevelName(level))
      .Bool("includes_ownership", full)
      .Msg("built pg_dump args");
  log::Debug()
      .Str("schema", schema)
      .Str("output_file", path)
      .Str("extraction_level", ExtractionLevelName(level))
      .Msg("executing pg_dump for schema extraction");
  RunTool(ctx, pre.pg_dump_path, std::move(args), creds, "failed to execute pg_dump");
  log::Debug().Str("schema", schema).Str("output_file", path).Msg("pg_dump completed successfully");

  try {
    std::string dump = ReadWholeFile(path);
    // Rewritten only when a statement changed, so otherwise the file stays as pg_dump wrote it.
    if (AddIfNotExistsToCreateSchema(dump)) ReplaceFileContent(path, dump);
  } catch (...) {
    throw Wrap("failed to post-process schema dump");
  }
  // The returned list is not needed, as path already holds the only entry. Without this call the
  // guard would delete the dump on return.
  output.Release();
  return ExtractedFile(path, credentials.Release(), "failed to remove temp file");
}

ExtractedFile ExtractGlobalObjectsFromDSN(const Context& ctx, db::Pgx& pool, const std::string& dsn,
                                          const std::string& resource_id,
                                          const std::string& pg_bin_path) {
  ExtractionPrerequisites pre;
  try {
    pre = CheckExtractionPrerequisites(ctx, pool, pg_bin_path);
  } catch (...) {
    throw Wrap("failed to check extraction prerequisites");
  }
  // Both requirements are checked before any file is created, so these errors leave nothing to
  // clean up.
  if (pre.pg_dumpall_path.empty()) {
    throw Error(
        fmt::format("pg_dumpall is not available or version incompatible with database (v{})",
                    pre.database_version));
  }
  // Unlike the schema dump there is no override and no reduced form: anything below the full level
  // is an error.
  if (pre.extraction_level != ExtractionLevel::kFull) {
    throw Error(fmt::format("global objects extraction requires ExtractionFull level (current: {})",
                            ExtractionLevelName(pre.extraction_level)));
  }
  log::Debug()
      .Str("pg_dumpall_path", pre.pg_dumpall_path)
      .Int("pg_dumpall_version", pre.pg_dumpall_version)
      .Int("database_version", pre.database_version)
      .Str("extraction_level", ExtractionLevelName(pre.extraction_level))
      .Str(log::kResourceID, resource_id)
      .Msg("prerequisites met for global objects extraction");

  FileGuard credentials("failed to remove pgpass temp file");
  ToolCredentials creds;
  try {
    creds = PrepareCredentials(dsn, credentials);
  } catch (...) {
    throw Wrap("failed to create pgpass file");
  }
  FileGuard output("failed to remove temp file");
  const std::string path = CreateOutputFile(
      fmt::format("__globals_objects__{}_{}_", SafeFileNamePart(resource_id), LocalTimeStamp()));
  output.Add(path);
  log::Debug()
      .Str("instance_name", resource_id)
      .Str("output_file", path)
      .Msg("executing pg_dumpall for global objects extraction");
  // Limits the output to roles, without databases or tablespaces, and leaves their password hashes
  // out.
  RunTool(ctx, pre.pg_dumpall_path,
          {"--roles-only", "--no-role-passwords", "--file=" + path, "--dbname=" + creds.conninfo},
          creds, "failed to execute pg_dumpall");
  log::Debug().Msg("pg_dumpall completed successfully");
  try {
    const std::string dump = ReadWholeFile(path);
    // The stripped text is written back in every case, even when nothing was removed.
    ReplaceFileContent(path, StripUserConfigurations(dump));
  } catch (...) {
    throw Wrap("failed to strip user configurations");
  }
  log::Debug()
      .Str("instance_name", resource_id)
      .Msg("stripped User Configurations (GUCs) from globals dump");
  output.Release();
  return ExtractedFile(path, credentials.Release(), "failed to remove temp file");
}

// Builds the script from catalog rows read through the pool. No client tool runs, so there are no
// credential files and the result carries an empty list.
ExtractedFile ExtractExtensionsFromDB(const Context& ctx, db::Pgx& pool,
                                      const std::string& resource_id) {
  struct Extension {
    std::string name, schema, version;
  };
  std::vector<Extension> extensions;
  db::Rows rows;
  try {
    // Oids usually grow with creation order, so an extension tends to come after those it depends
    // on; CASCADE in the generated statements covers the remaining cases.
    rows = pool.Query(ctx,
                      "SELECT e.extname, n.nspname, e.extversion FROM pg_catalog.pg_extension e "
                      "JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace ORDER BY e.oid");
  } catch (...) {
    throw Wrap("failed to query extensions");
  }
  while (true) {
    bool more = false;
    try {
      // A failure halfway through the rows throws, so a partial list never turns into a script
      // that looks complete.
      more = rows.Next();
    } catch (...) {
      throw Wrap("failed to iterate extension rows");
    }
    if (!more) break;
    Extension e;
    try {
      rows.Scan(e.name, e.schema, e.version);
    } catch (...) {
      throw Wrap("failed to scan extension row");
    }
    extensions.push_back(std::move(e));
  }
  // Extensions in these schemas get no CREATE SCHEMA statement.
  static const std::set<std::string> kSystemSchemas = {"pg_catalog", "pg_toast", "public"};
  std::string script = "-- PostgreSQL extensions\n-- Generated by kvo-sentrel\n";
  std::set<std::string> created;
  for (const auto& e : extensions) {
    // The set makes each schema appear once, directly before the first extension that needs it.
    if (kSystemSchemas.count(e.schema) == 0 && created.insert(e.schema).second) {
      script += "\nCREATE SCHEMA IF NOT EXISTS " + QuotePgDumpIdentifier(e.schema) + ";";
    }
    std::string version;
    // The version goes into a single-quoted SQL literal, so a quote in it is doubled: a'b becomes
    // a''b.
    for (char c : e.version) version += c == '\'' ? std::string("''") : std::string(1, c);
    script += "\nCREATE EXTENSION IF NOT EXISTS " + QuotePgDumpIdentifier(e.name) +
              " WITH SCHEMA " + QuotePgDumpIdentifier(e.schema) + " VERSION '" + version +
              "' CASCADE;";
  }
  script += "\n";
  log::Debug()
      .Str(log::kResourceID, resource_id)
      .Int("extension_count", static_cast<int64_t>(extensions.size()))
      .Msg("collected installed PostgreSQL extensions");

  std::string path;
  // No guard is used here, so each failure path after creation closes the descriptor and removes
  // the file itself.
  int fd = -1;
  try {
    fd = CreateTempFile(
        fmt::format("__extensions__{}_{}_", SafeFileNamePart(resource_id), LocalTimeStamp()),
        ".sql", path);
  } catch (...) {
    throw Wrap("failed to create temporary file for extensions");
  }
  try {
    WriteAll(fd, script);
  } catch (...) {
    ::close(fd);
    RemoveFile(path, "failed to remove extensions temp file");
    throw Wrap("failed to write extensions to temp file");
  }
  if (::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    RemoveFile(path, "failed to remove extensions temp file");
    throw Error(fmt::format("failed to close extensions temp file: {}", why));
  }
  return ExtractedFile(path, {}, "failed to remove extensions temp file");
}

}  // namespace sentrel::schema::ddl
