/*
 * Reads machine facts from small text files under the configured roots and turns them into
 * numbers, strings and partition records. The files are loaded whole through one size-limited
 * reader, then cut into lines and fields by the helpers at the top, mostly as views into the
 * loaded text. What ends up in a result is copied out of those views. Missing or malformed
 * required data surfaces as an Error, while lines a parser does not recognize are skipped.
 */
#include "platform/host/host.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "base/file.h"

namespace sentrel::platform::host {

namespace {

// The file reads below all go through here, so one limit covers them.
std::string ReadLimited(const std::string& path) { return ReadFileWithin(path, kMaxHostFileBytes); }

std::string Trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Splits on runs of spaces only; tabs stay inside a field. The views point into `line`, which must
// outlive them.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // The `<=` keeps a trailing empty item: "rw," gives "rw" and "", and empty input gives one empty
  // string.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The first digit may be at most 3 so that the value fits a byte (\377 is 255). Anything else
    // after a backslash is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      // For \040 this is 0*64 + 4*8 + 0 = 32, a space.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Passes each line without its newline. A last line lacking one is still passed, and a final
// newline adds no empty line. A `return` in the callback moves on to the next line.
template <typename F>
void ForEachLine(std::string_view text, F f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    f(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string Unquote(std::string v) {
  // The length check keeps a lone quote character from matching itself as both ends.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

uint64_t ParseUint(std::string_view s, const std::string& what) {
  uint64_t v = 0;
  if (s.empty()) throw Error(fmt::format("{}: not a number", what));
  for (char c : s) {
    if (c < '0' || c > '9') throw Error(fmt::format("{}: not a number: {}", what, s));
    // Checked before multiplying: below this bound v * 10 + 9 still fits in 64 bits, whatever the
    // digit.
    if (v > (UINT64_MAX - 9) / 10) throw Error(fmt::format("{}: number out of range", what));
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

HostInfo LinuxHost::Info() const {
  HostInfo info;
  info.host_id = Trim(ReadLimited(roots_.etc + "/machine-id"));
  if (info.host_id.empty()) throw Error(fmt::format("{}/machine-id is empty", roots_.etc));
  std::string release = ReadLimited(roots_.etc + "/os-release");
  // Keys may come in any order. One that is absent leaves its field empty, which is not an error,
  // unlike an empty machine-id.
  ForEachLine(release, [&](std::string_view line) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string key = Trim(line.substr(0, eq));
    std::string value = Unquote(Trim(line.substr(eq + 1)));
    if (key == "ID") info.platform = value;
    if (key == "VERSION_ID") info.platform_version = value;
  });
  return info;
}

uint64_t LinuxHost::TotalMemory() const {
  const std::string path = roots_.proc + "/meminfo";
  std::string text = ReadLimited(path);
  std::optional<uint64_t> total;
  ForEachLine(text, [&](std::string_view line) {
    // The first MemTotal line with a value wins. For "MemTotal:       16384 kB" the text after the
    // 9-character label splits into "16384" and "kB", giving 16384 * 1024 = 16777216 bytes.
    if (total || !line.starts_with("MemTotal:")) return;
    auto f = SplitFields(line.substr(9));
    if (f.empty()) return;
    uint64_t kib = ParseUint(f[0], path);
    if (kib > UINT64_MAX / 1024) throw Error(fmt::format("{}: MemTotal out of range", path));
    total = kib * 1024;
  });
  if (!total) throw Error(fmt::format("{}: no MemTotal", path));
  return *total;
}

std::vector<Partition> LinuxHost::Partitions() const {
  std::set<std::string> nodev;
  ForEachLine(ReadLimited(roots_.proc + "/filesystems"), [&](std::string_view line) {
    // "nodev\tproc" or "\text4"
    std::string l = Trim(line);
    // "nodev\tproc" leaves "\tproc" after the 5-character mark, trimmed to "proc". Lines without
    // the mark name types that live on a block device and are not collected.
    if (l.starts_with("nodev")) nodev.insert(Trim(std::string_view(l).substr(5)));
  });
  const std::string path = roots_.proc + "/self/mountinfo";
  std::vector<Partition> out;
  ForEachLine(ReadLimited(path), [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional...] - fstype source super
    auto f = SplitFields(line);
    size_t dash = 0;
    // The number of optional fields varies, so the rest is located from the "-" after them. The
    // search starts past the six fixed fields, which also lets 0 mean "not found". In "28 1 8:1 /
    // / rw,relatime shared:1 - ext4 /dev/sda1 rw" the dash is field 7, the type field 8 and the
    // source field 9.
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || dash + 2 >= f.size()) return;  // not a mount line
    Partition p;
    // Decoded only after splitting; an escaped space decoded earlier would break the path into two
    // fields.
    p.mount_point = Unescape(f[4]);
    p.options = SplitComma(f[5]);
    p.fstype = std::string(f[dash + 1]);
    p.device = Unescape(f[dash + 2]);
    if (nodev.count(p.fstype)) return;
    out.push_back(std::move(p));
  });
  return out;
}

// Takes the path as given, not relative to the configured roots.
uint64_t LinuxHost::DiskTotal(const std::string& mount_point) const {
  struct statvfs st;
  if (::statvfs(mount_point.c_str(), &st) != 0) {
    throw Error(fmt::format("statvfs {}: {}", mount_point, std::strerror(errno)));
  }
  // statvfs counts f_blocks in units of f_frsize, not f_bsize. Widening both first keeps the
  // product in 64 bits where the fields are narrower.
  return static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_frsize);
}

uint64_t LinuxHost::PhysicalCores() const {
  // Core ids repeat across packages, so the pair identifies a core. Hyper-threads share a pair and
  // collapse in the set: (0,0), (0,0), (0,1), (1,0) are 3 cores.
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(roots_.sys_cpu, ec)) {
    std::string name = entry.path().filename();
    // Accepts "cpu" followed by digits alone, which leaves out neighbours such as "cpufreq".
    if (name.size() < 4 || !name.starts_with("cpu") ||
        name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    if (++seen > kMaxCpus) throw Error(fmt::format("more than {} CPUs", kMaxCpus));
    std::string topo = entry.path().string() + "/topology/";
    std::error_code missing;
    if (!std::filesystem::exists(topo + "core_id", missing)) continue;  // offline CPU
    cores.emplace(Trim(ReadLimited(topo + "physical_package_id")),
                  Trim(ReadLimited(topo + "core_id")));
  }
  // If the directory cannot be opened, the loop body does not run and the cause is reported here,
  // ahead of the more general message below.
  if (ec) throw Error(fmt::format("read {}: {}", roots_.sys_cpu, ec.message()));
  if (cores.empty()) throw Error(fmt::format("no CPU topology under {}", roots_.sys_cpu));
  return cores.size();
}

}  // namespace sentrel::platform::host
