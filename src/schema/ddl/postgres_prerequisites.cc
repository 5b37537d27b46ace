// The prerequisites check of DDL extraction: client tools, versions,
// privileges, level.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <regex>

#include "base/child_process.h"
#include "base/error.h"
#include "base/text.h"
#include "db/inspect/pg_bin_path.h"
#include "log/log.h"
#include "schema/ddl/extraction_internal.h"
#include "schema/ddl/postgres_extraction.h"

namespace sentrel::schema::ddl {
namespace {

// Compared with the major version of each client tool, not of the server; 10 itself passes and 9
// is refused.
constexpr int kMinimumToolVersion = 10;

// Walks PATH from left to right and returns the first hit, or an empty string when no entry
// qualifies. An unset PATH is handled like an empty one: the loop runs once with an empty
// directory, which the absolute-path test rejects.
std::string LookPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    const size_t colon = rest.find(':');
    // Only absolute entries: an empty or relative one would run whatever
    // the working directory holds.
    const std::string dir(rest.substr(0, colon));
    const std::string candidate = dir + "/" + tool;
    struct stat st {};
    // stat() follows symbolic links, so a link to an executable qualifies. The regular-file test
    // is needed because a directory of the tool's name can pass access(X_OK) too.
    if (dir.starts_with('/') && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    // Tested after the lookup rather than in the loop condition, so that the last entry, which has
    // no colon behind it, is still examined.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

// Makes a configured relative path independent of later changes of the working directory. The path
// must not be empty, since front() is read first; FindTool guarantees that by always appending a
// slash and the tool name. An absolute path is returned with its links unresolved, and a path that
// realpath() cannot resolve comes back unchanged.
std::string Absolute(std::string path) {
  if (path.front() == '/') return path;
  char* abs = ::realpath(path.c_str(), nullptr);
  if (abs == nullptr) return path;
  path = abs;
  std::free(abs);
  return path;
}

// The tool's path: in the configured directory (which must hold an
// executable), else on PATH.
std::string FindTool(const std::string& tool, const std::string& pg_bin_path) {
  // A configured directory is final: this branch ends by returning or throwing, so a tool missing
  // there is not looked up on PATH instead.
  if (!pg_bin_path.empty()) {
    std::string dir = pg_bin_path;
    // One trailing slash is dropped, so "/opt/pg/" and "/opt/pg" give the same path and share one
    // entry in the version cache. The size test keeps the root directory "/" from becoming empty,
    // which would not matter for the join but keeps the value a directory.
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string path = dir + "/" + tool;
    db::inspect::ValidateExecutable(path);
    return Absolute(path);
  }
  std::string path = LookPath(tool);
  if (path.empty()) {
    throw Error(fmt::format(
        "{} is not installed or not found in PATH. Please install PostgreSQL client tools and "
        "ensure {} is available in your PATH",
        tool, tool));
  }
  return path;
}

// What identifies the file a probe ran: a tool replaced or rewritten in
// place has another inode, size or change time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Empty when stat() fails, which makes ProbeVersion run the tool without caching the answer. Links
// are followed, so pointing a link at another file also changes the identity.
std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The seconds are widened to 64 bits before the multiplication, so a narrower time_t cannot
  // overflow; 1 s and 5 ns become 1000000005.
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The versions that probes reported, by path and file identity: every check
// (one per schema dumped) would otherwise start each tool once more only to
// read the same line again. Only successful probes are kept; a few paths at
// most, the map starts over when it would grow past that.
class ProbedVersions {
 public:
  // A path whose file has changed counts as unknown. Its old entry stays in the map until Keep
  // overwrites it after the next successful probe.
  std::optional<int> Find(const std::string& path, const FileIdentity& id) {
    std::lock_guard lock(mu_);
    auto it = versions_.find(path);
    if (it == versions_.end() || !(it->second.first == id)) return std::nullopt;
    return it->second.second;
  }
  void Keep(const std::string& path, const FileIdentity& id, int version) {
    std::lock_guard lock(mu_);
    // Only a new path can trigger the reset; refreshing a known one replaces its entry in place.
    // With 16 paths stored, a 17th empties the map and is then the sole entry.
    if (versions_.size() >= kMaxPaths && !versions_.contains(path)) versions_.clear();
    versions_[path] = {id, version};
  }

 private:
  static constexpr size_t kMaxPaths = 16;
  std::mutex mu_;
  std::map<std::string, std::pair<FileIdentity, int>> versions_;
};

// One instance for the whole process, created on first use and never destroyed, so a check still
// running on another thread during exit does not meet a dead mutex or map.
ProbedVersions& Probed() {
  static ProbedVersions* probed = new ProbedVersions();
  return *probed;
}

// The major version that `<tool> --version` reports.
int RunVersionProbe(const Context& ctx, const std::string& tool, const std::string& path,
                    Duration limit) {
  CommandOptions options;
  options.program = path;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.capture_limit = 64 * 1024;
  CommandResult r = RunCommand(ctx, {path, "--version"}, options, limit);
  if (!r.Succeeded()) {
    throw Error(fmt::format("failed to get {} version: {}", tool, CommandFailureText(r)));
  }
  // "pg_dump (PostgreSQL) 16.2" yields 16. The space after the name keeps "pg_dump" from matching
  // the output of pg_dumpall. The name goes into the pattern unescaped, so a tool name with regex
  // metacharacters would need escaping first.
  const std::regex pattern(tool + R"( \([^)]+\)\s+(\d+))");
  std::smatch m;
  if (!std::regex_search(r.out, m, pattern)) {
    throw Error(fmt::format("could not parse {} version from output {}: version pattern not found",
                            tool, Quote(r.out)));
  }
  // The group holds digits only, so the failure to expect from stoi is a number too large for int;
  // it is turned into an Error that quotes the output.
  int version = 0;
  try {
    version = std::stoi(m[1].str());
  } catch (...) {
    throw Error(fmt::format("could not parse {} version from output {}: version out of range", tool,
                            Quote(r.out)));
  }
  return version;
}

// The major version of the tool at `path`: probed once per file.
int ProbeVersion(const Context& ctx, const std::string& tool, const std::string& path,
                 Duration limit) {
  // Taken before the run so that it can be compared with the identity afterwards. The cache lock
  // is not held while the tool runs: two threads may both probe the same file, and the later Keep
  // simply overwrites the earlier one.
  const std::optional<FileIdentity> before = IdentityOf(path);
  if (before) {
    if (std::optional<int> known = Probed().Find(path, *before)) return *known;
  }
  const int version = RunVersionProbe(ctx, tool, path, limit);
  // Kept only when the file did not change while it ran.
  if (before && IdentityOf(path) == before) Probed().Keep(path, *before, version);
  return version;
}

struct Tool {
  std::string path;
  int version = 0;
};

Tool FindAndProbe(const Context& ctx, const std::string& tool, const std::string& pg_bin_path,
                  Duration limit) {
  Tool t;
  t.path = FindTool(tool, pg_bin_path);
  t.version = ProbeVersion(ctx, tool, t.path, limit);
  return t;
}

void CheckMinimum(const std::string& tool, int version) {
  if (version < kMinimumToolVersion) {
    throw Error(fmt::format(
        "{} version {} is below minimum required version {}. Please upgrade to PostgreSQL client "
        "tools version {} or higher",
        tool, version, kMinimumToolVersion, kMinimumToolVersion));
  }
}

// Reads the leading digits of the server's own version text: "16.2" gives 16 and "9.6.24" gives 9.
// The result decides which roles may be queried and how new the client tools must be.
int DatabaseMajorVersion(const Context& ctx, db::Pgx& pool) {
  std::string text;
  pool.QueryRow(ctx, "SHOW server_version").Scan(text);
  static const std::regex kLeading(R"(^(\d+))");
  std::smatch m;
  if (!std::regex_search(text, m, kLeading)) {
    throw Error(fmt::format("could not extract major version from: {}", text));
  }
  return std::stoi(m[1].str());
}

// MEMBER counts direct and indirect membership, whether or not the role's privileges are
// inherited. PostgreSQL raises an error for a role name that does not exist, so callers must first
// make sure the server version has the role.
bool HasRole(const Context& ctx, db::Pgx& pool, const char* role) {
  bool member = false;
  pool.QueryRow(ctx, "SELECT pg_has_role(current_user, $1, 'MEMBER')",
                db::Args{db::Value(std::string(role))})
      .Scan(member);
  return member;
}

// Asks for as little as possible: a superuser needs one query, and each role is queried only on
// versions that define it. A failed query aborts the check instead of counting as a missing role.
UserPermissions CheckUserPermissions(const Context& ctx, db::Pgx& pool, int major) {
  UserPermissions p;
  try {
    pool.QueryRow(ctx, "SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = current_user")
        .Scan(p.is_superuser);
  } catch (...) {
    throw Wrap("failed to check superuser status");
  }
  if (p.is_superuser) {
    log::Debug().Msg("user is superuser, all permissions granted");
    // Everything is reported as granted, including pg_read_all_data on servers older than 14,
    // where that role does not exist.
    return {true, true, true, true};
  }
  if (major >= 14) {
    try {
      p.has_pg_read_all_data = HasRole(ctx, pool, "pg_read_all_data");
    } catch (...) {
      throw Wrap("failed to check pg_read_all_data");
    }
  }
  // pg_monitor and pg_read_all_settings arrived with version 10, so asking for them on a 9.x
  // server would fail the query. The early return leaves them ungranted.
  if (major < 10) {
    log::Warn()
        .Int("major_version", major)
        .Msg("PostgreSQL < 10 detected, pg_read_all_settings/pg_monitor roles not available");
    return p;
  }
  try {
    p.has_pg_monitor = HasRole(ctx, pool, "pg_monitor");
  } catch (...) {
    throw Wrap("failed to check pg_monitor");
  }
  // pg_monitor is itself a member of pg_read_all_settings, which makes the second query
  // unnecessary.
  if (p.has_pg_monitor) {
    log::Debug().Msg("user has pg_monitor, pg_read_all_settings implicitly granted");
    p.has_pg_read_all_settings = true;
    return p;
  }
  try {
    p.has_pg_read_all_settings = HasRole(ctx, pool, "pg_read_all_settings");
  } catch (...) {
    throw Wrap("failed to check pg_read_all_settings");
  }
  return p;
}

// The superuser test comes before the version test, so a superuser can extract from any version.
// Others need version 14 and pg_read_all_data even for the minimum. On 16, for example, that role
// alone gives kMinimum, and adding pg_monitor and a usable pg_dumpall gives kFull.
ExtractionLevel DetermineExtractionLevel(const UserPermissions& p, int major, bool dumpall) {
  if (p.is_superuser) {
    if (dumpall) {
      log::Debug().Msg("superuser with pg_dumpall available - full extraction available");
      return ExtractionLevel::kFull;
    }
    log::Debug().Msg("superuser but pg_dumpall unavailable - minimum extraction available");
    return ExtractionLevel::kMinimum;
  }
  if (major < 14) {
    log::Warn()
        .Int("major_version", major)
        .Msg(
            "PostgreSQL < 14 requires SUPERUSER for extraction; non-superuser extraction is not "
            "supported for this version");
    return ExtractionLevel::kNone;
  }
  if (!p.has_pg_read_all_data) {
    log::Debug().Msg("PG14+: user lacks pg_read_all_data - no extraction available");
    return ExtractionLevel::kNone;
  }
  // CheckUserPermissions sets pg_read_all_settings whenever it finds pg_monitor, so in practice
  // pg_monitor and pg_dumpall decide here.
  if (p.has_pg_read_all_settings && p.has_pg_monitor && dumpall) {
    log::Debug().Msg(
        "PG14+: user has pg_read_all_data, pg_read_all_settings, pg_monitor, and pg_dumpall - full "
        "extraction available");
    return ExtractionLevel::kFull;
  }
  log::Debug()
      .Bool("pg_dumpall_available", dumpall)
      .Bool("has_pg_read_all_settings", p.has_pg_read_all_settings)
      .Bool("has_pg_monitor", p.has_pg_monitor)
      .Msg(
          "PG14+: user has pg_read_all_data but missing requirements for full extraction - minimum "
          "extraction available");
  return ExtractionLevel::kMinimum;
}

}  // namespace

// Says only how the process ended; callers add the tool's name. There is no default case, so an
// outcome outside the enum would give an empty text.
std::string CommandFailureText(const CommandResult& r) {
  std::string why;
  switch (r.outcome) {
    case CommandResult::Outcome::kNotStarted:
      why = "could not start: " + r.error;
      break;
    case CommandResult::Outcome::kExited:
      why = fmt::format("exit status {}", r.exit_status);
      break;
    case CommandResult::Outcome::kSignaled:
      why = fmt::format("killed by signal {}", r.signal);
      break;
    case CommandResult::Outcome::kTimedOut:
      why = "timed out";
      break;
    case CommandResult::Outcome::kCanceled:
      why = "canceled";
      break;
  }
  return why;
}

std::string_view ExtractionLevelName(ExtractionLevel level) {
  switch (level) {
    case ExtractionLevel::kNone:
      return "none";
    case ExtractionLevel::kMinimum:
      return "minimum";
    case ExtractionLevel::kFull:
      return "full";
  }
  return "unknown";
}

// Tools are checked before the first query, so a missing pg_dump is reported without using the
// database. Whatever goes wrong throws, except that an absent or outdated pg_dumpall may merely
// lower the level. probe_limit applies to each tool separately. A returned result has level
// kMinimum or kFull, never kNone.
ExtractionPrerequisites CheckExtractionPrerequisites(const Context& ctx, db::Pgx& pool,
                                                     const std::string& pg_bin_path,
                                                     Duration probe_limit) {
  log::Debug().Msg("checking DDL extraction prerequisites");
  ExtractionPrerequisites pre;
  try {
    Tool dump = FindAndProbe(ctx, "pg_dump", pg_bin_path, probe_limit);
    CheckMinimum("pg_dump", dump.version);
    pre.pg_dump_path = dump.path;
    pre.pg_dump_version = dump.version;
  } catch (...) {
    throw Wrap("pg_dump prerequisite check failed");
  }
  log::Debug()
      .Str("path", pre.pg_dump_path)
      .Int("version", pre.pg_dump_version)
      .Msg("pg_dump found");

  std::optional<Tool> dumpall;
  try {
    dumpall = FindAndProbe(ctx, "pg_dumpall", pg_bin_path, probe_limit);
    // Version 0 is handled as an unavailable tool. Without this test it would reach CheckMinimum
    // below and stop the whole extraction.
    if (dumpall->version == 0) throw Error("pg_dumpall reports major version 0");
  } catch (const std::exception& e) {
    // Needed because the value is already assigned when the version 0 case throws.
    dumpall.reset();
    log::Warn().Err(e).Msg("pg_dumpall not available, global objects extraction will be skipped");
  }
  if (dumpall) {
    // Unlike a missing pg_dumpall, one that is present but below version 10 ends the check with an
    // error.
    try {
      CheckMinimum("pg_dumpall", dumpall->version);
    } catch (...) {
      throw Wrap("pg_dumpall prerequisite check failed");
    }
    pre.pg_dumpall_path = dumpall->path;
    pre.pg_dumpall_version = dumpall->version;
    log::Debug()
        .Str("path", pre.pg_dumpall_path)
        .Int("version", pre.pg_dumpall_version)
        .Msg("pg_dumpall found");
  }

  try {
    pre.database_version = DatabaseMajorVersion(ctx, pool);
  } catch (...) {
    throw Wrap("failed to get database version");
  }
  log::Debug().Int("database_version", pre.database_version).Msg("database version retrieved");

  // pg_dump refuses servers of a newer major version than its own. A pg_dump 15 therefore fails
  // against a 16 server, while 17 against 16 passes.
  if (pre.pg_dump_version < pre.database_version) {
    throw Error(fmt::format(
        "pg_dump version ({}) is older than database version ({}). Please upgrade pg_dump to "
        "version {} or higher",
        pre.pg_dump_version, pre.database_version, pre.database_version));
  }
  log::Debug().Msg("pg_dump version is compatible with database version");
  if (!pre.pg_dumpall_path.empty()) {
    if (pre.pg_dumpall_version < pre.database_version) {
      log::Warn()
          .Err(fmt::format(
              "pg_dumpall version ({}) is older than database version ({}). Please upgrade "
              "pg_dumpall to version {} or higher",
              pre.pg_dumpall_version, pre.database_version, pre.database_version))
          .Msg("pg_dumpall version incompatible, global objects extraction will be skipped");
      // An empty path is the mark for "no pg_dumpall". Clearing it must happen before the level is
      // determined, as it turns kFull into kMinimum, for a superuser as well.
      pre.pg_dumpall_path.clear();
      pre.pg_dumpall_version = 0;
    } else {
      log::Debug().Msg("pg_dumpall version is compatible with database version");
    }
  }

  try {
    pre.permissions = CheckUserPermissions(ctx, pool, pre.database_version);
  } catch (...) {
    throw Wrap("failed to check user permissions");
  }
  log::Debug()
      .Bool("is_superuser", pre.permissions.is_superuser)
      .Bool("has_pg_read_all_data", pre.permissions.has_pg_read_all_data)
      .Bool("has_pg_read_all_settings", pre.permissions.has_pg_read_all_settings)
      .Bool("has_pg_monitor", pre.permissions.has_pg_monitor)
      .Msg("user permissions retrieved");

  pre.extraction_level =
      DetermineExtractionLevel(pre.permissions, pre.database_version, !pre.pg_dumpall_path.empty());
  log::Debug()
      .Str("extraction_level", ExtractionLevelName(pre.extraction_level))
      .Msg("extraction level determined");
  // kNone leaves this function only as an exception, with a message that depends on whether
  // pg_read_all_data exists on that version.
  if (pre.extraction_level == ExtractionLevel::kNone) {
    if (pre.database_version < 14) {
      throw Error(fmt::format(
          "insufficient permissions for DDL extraction on PostgreSQL {}. SUPERUSER is required for "
          "PostgreSQL versions prior to 14 (pg_read_all_data role not available)",
          pre.database_version));
    }
    throw Error(fmt::format(
        "insufficient permissions for DDL extraction on PostgreSQL {}. Minimum requirement: "
        "pg_read_all_data role. For full extraction (including global objects): SUPERUSER or "
        "(pg_read_all_data + pg_read_all_settings + pg_monitor) with pg_dumpall available",
        pre.database_version));
  }
  return pre;
}

}  // namespace sentrel::schema::ddl
