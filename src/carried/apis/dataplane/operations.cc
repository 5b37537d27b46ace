// The operations of the data-plane kinds: account ids, the SPIRE-entry
// match, the product flavour, the fixed GCP configurations and the admission
// checks and common defaulting.
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "apis/postgres/hash.h"
#include "base/error.h"
#include "base/html_safe_json.h"
#include "base/text.h"
#include "carried/apis/dataplane/checks.h"
#include "carried/apis/dataplane/log.h"
#include "carried/apis/dataplane/types.h"
#include "config/domains.h"

namespace sentrel::apis::dataplane {

namespace meta = platform::kube::meta;

// The provider is compared exactly, so "AWS" finds nothing where "aws" does. An unknown provider
// and a known one whose record is not set both give "", which callers can't tell apart.
std::string CSPAccount::GetID(std::string_view provider) const {
  if (provider == kCSPAWS) return aws ? aws->account_id : "";
  if (provider == kCSPGCP) return gcp ? gcp->project_id : "";
  if (provider == kCSPAzure) return azure ? azure->subscription_id : "";
  return "";
}

namespace {

// An absent list sets no condition and accepts every value, while a list that is present but empty
// accepts none. Treating the two alike would turn a selector that matches nothing into one that
// matches everything. The comparison is exact, case included.
bool DataPlaneListHolds(const std::optional<std::vector<std::string>>& list,
                        const std::string& value) {
  if (!list) return true;
  for (const auto& v : *list)
    if (v == value) return true;
  return false;
}

}  // namespace

// All three lists must accept the data plane; the first refusal ends the check.
bool Match(const DPWorkloadSpireEntry& entry, const DataPlane& data_plane) {
  const DataPlaneSelector& s = entry.spec.data_plane_selector;
  if (!DataPlaneListHolds(s.cloud_providers, data_plane.spec.cloud_provider)) return false;
  if (!DataPlaneListHolds(s.k8s_ids, data_plane.spec.k8s_id)) return false;
  // The flavour comes from the hosting flag alone and not from GetProductFlavor. A customer-hosted
  // data plane on Amazon Linux thus still matches a selector that lists kFlavorBYOA, though
  // GetProductFlavor gives it another name.
  const std::string flavor = data_plane.spec.is_qx_hosted ? kFlavorQOL : kFlavorBYOA;
  return DataPlaneListHolds(s.flavors, flavor);
}

// Hosting is tested first, so a hosted data plane on Amazon Linux is kFlavorQOL. The Amazon Linux
// flavour needs both optional records, `csp` and `aws`, to be set; without them the result falls
// back to kFlavorBYOA.
std::string GetProductFlavor(const DataPlane& obj) {
  if (obj.spec.is_qx_hosted) return kFlavorQOL;
  if (obj.spec.csp && obj.spec.csp->aws &&
      obj.spec.csp->aws->node_image_os == kNodeImageAmazonLinux)
    return kProductFlavorBYOAAmazonLinux;
  return kFlavorBYOA;
}

// Regional resources are told apart by the hosting flag only; there is no Amazon Linux case here.
std::string GetProductFlavor(const RegionalResource& obj) {
  return obj.spec.is_qx_hosted ? kFlavorQOL : kFlavorBYOA;
}

// ---- GCP network configurations ---------------------------------------------

namespace {

// The arguments follow the member order of GCP: API server, pods, services, nodes. They are all
// strings, so a swapped pair would compile. The last range, for the VPC connector, is the same in
// all configurations.
GCP MakeGCP(const char* api, const char* pods, const char* services, const char* nodes) {
  return GCP{api, pods, services, nodes, "10.247.212.80/28"};
}

// hashes[i] belongs to values[i]; the accessors below rely on the two arrays staying in step.
struct GCPConfigurations {
  GCP values[5];
  std::string hashes[5];
};

// Built and hashed once, on first use; ComputeHash cannot fail here.
const GCPConfigurations& Configurations() {
  // The static pointer is initialised once even when several threads arrive together, and the
  // object is never deleted, so the references handed out stay valid until the process ends.
  static const GCPConfigurations* c = [] {
    auto* out = new GCPConfigurations{{
        MakeGCP("10.247.212.0/28", "10.244.0.0/17", "10.246.128.0/18", "10.247.192.0/22"),
        MakeGCP("10.247.212.16/28", "10.244.128.0/17", "10.246.192.0/18", "10.247.196.0/22"),
        MakeGCP("10.247.212.32/28", "10.245.0.0/17", "10.247.0.0/18", "10.247.200.0/22"),
        MakeGCP("10.247.212.48/28", "10.245.128.0/17", "10.247.64.0/18", "10.247.204.0/22"),
        MakeGCP("10.247.212.64/28", "10.246.0.0/17", "10.247.128.0/18", "10.247.208.0/22"),
    }};
    for (int i = 0; i < 5; ++i) out->hashes[i] = postgres::ComputeHash(out->values[i]);
    return out;
  }();
  return *c;
}

}  // namespace

// The names count from one and the arrays from zero, so GCP3 is values[2] with hashes[2]. The
// first call to one of these ten accessors builds and hashes all five configurations.
const GCP& GCP1() { return Configurations().values[0]; }
const GCP& GCP2() { return Configurations().values[1]; }
const GCP& GCP3() { return Configurations().values[2]; }
const GCP& GCP4() { return Configurations().values[3]; }
const GCP& GCP5() { return Configurations().values[4]; }
const std::string& GCP1Hash() { return Configurations().hashes[0]; }
const std::string& GCP2Hash() { return Configurations().hashes[1]; }
const std::string& GCP3Hash() { return Configurations().hashes[2]; }
const std::string& GCP4Hash() { return Configurations().hashes[3]; }
const std::string& GCP5Hash() { return Configurations().hashes[4]; }

// ---- immutable fields, protection, retries ----------------------------------

std::string AnnotationKey(std::string_view suffix) {
  std::string key(config::kCloudServiceLabelDomain);
  key += '/';
  key += suffix;
  return key;
}

// Encoded on first use and then shared. DefaultCommon copies it into objects that carry no audit
// header.
const std::string& DefaultAuditHeader() {
  static const std::string header =
      EncodeBase64(R"({"name":"Vastowl Admin","role":"Admin","group":"Admin"})");
  return header;
}

// Only builds the text; deciding whether there is something to refuse is up to the caller, as an
// empty list still gives the sentence followed by []. The old and new values appear in the message
// in full.
std::string ImmutableFieldsRefusal(const std::vector<CompareResult>& changes) {
  json::Json list = json::Json::array();
  for (const auto& c : changes)
    list.push_back(
        json::Json{{"FieldName", c.field_name}, {"Value1", c.value1}, {"Value2", c.value2}});
  return "failed to update, immutable fields cannot be changed: " + DumpHTMLSafeJSON(list);
}

namespace {
// Stands in for the operation list of a Region. With it, FindProtectedOperation finds nothing, so
// an enabled protection annotation refuses the deletion outright, and RetryAbilityCheck finds no
// operation to retry.
const std::vector<Operation> kNoOperations;
}  // namespace

RetriableObject Retriable(const DataPlane& obj) {
  return {obj.metadata.annotations, obj.status.operations};
}
RetriableObject Retriable(const RegionalResource& obj) {
  return {obj.metadata.annotations, obj.status.operations};
}
RetriableObject Retriable(const Region& obj) { return {obj.metadata.annotations, kNoOperations}; }

// Returns the first operation marked protect_object_after, or null. The pointer refers into the
// list of `obj` and must not outlive it.
const Operation* FindProtectedOperation(const RetriableObject& obj) {
  for (const auto& op : obj.operations)
    if (op.protect_object_after) return &op;
  return nullptr;
}

// Returns normally when deletion is allowed and throws when it is not. Only the exact value
// kProtectionEnabled protects; a missing annotation or another value lets the deletion through.
void ValidateProtection(const RetriableObject& obj) {
  if (obj.annotations.empty()) return;
  const Operation* protecting = FindProtectedOperation(obj);
  auto it = obj.annotations.find(AnnotationKey(kDeletionProtectSuffix));
  if (it == obj.annotations.end() || it->second != kProtectionEnabled) return;
  // Without a marked operation the annotation protects at once. With one, protection starts only
  // when that operation reaches kOperationCompleted, so an object whose marked operation is still
  // running can be deleted.
  if (protecting == nullptr) throw Error("cannot delete the resource as it's being protected");
  if (protecting->state == kOperationCompleted)
    throw Error("cannot delete the resource as its operation " + Quote(protecting->name) +
                " is being protected");
}

// Checks an annotation of the form time/operation-name and throws when a retry from there is not
// possible. The time part is not examined; only the number of parts and the name matter.
void RetryAbilityCheck(const RetriableObject& obj, std::string_view retry_annotation) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Splits at every slash and keeps empty pieces: "t/create" gives two parts, "create" gives one
  // and "a/b/c" gives three, so the last two are refused.
  while (true) {
    size_t at = retry_annotation.find('/', start);
    parts.push_back(retry_annotation.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 2)
    throw Error("retryFailureAt: '" + std::string(retry_annotation) +
                "' is not in the format of <time>/<operation-name>");
  const std::string_view name = parts[1];
  size_t i = 0;
  for (; i < obj.operations.size(); ++i)
    if (obj.operations[i].name == name) break;
  if (i == obj.operations.size())
    throw Error("didn't find the operation: '" + std::string(name) + "' in the list to retry at");
  const Operation& from = obj.operations[i];
  // The starting operation is held to a stricter rule than those after it: any non-empty retry
  // ability refuses it, whereas a later one is refused only for kRetryAbilityNo.
  if (!from.retry_ability.empty())
    throw Error("couldn't retry from the op: " + from.name +
                ", the retry ability is: " + from.retry_ability);
  // Goes on from the index found above, because a retry covers the operations that follow too.
  // With a, b and c in the list and c marked kRetryAbilityNo, a retry at b is refused; if only a
  // were marked, it would pass.
  for (; i < obj.operations.size(); ++i)
    if (obj.operations[i].retry_ability == kRetryAbilityNo)
      throw Error("couldn't retry as the op: " + obj.operations[i].name +
                  " cannot is not retriable");
}

// ---- versions ---------------------------------------------------------------

namespace {

// Skips leading white space and one "v", then reads numbers joined by dots. "v1.27.3-gke.5" gives
// 1, 27, 3, since the dash ends the number; "1.2.x" gives 1, 2. A single number such as "1" is
// refused, as at least two components are needed.
std::vector<uint64_t> ParseGenericVersion(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
    ++i;
  if (i < text.size() && text[i] == 'v') ++i;
  auto digit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  if (!digit(i)) throw Error("could not parse " + Quote(text) + " as version");
  std::vector<std::string_view> components;
  while (true) {
    size_t begin = i;
    while (digit(i)) ++i;
    components.push_back(text.substr(begin, i - begin));
    // A dot continues the number only when digits follow it; anything else
    // is trailing text, which is ignored.
    if (i < text.size() && text[i] == '.' && digit(i + 1)) {
      ++i;
      continue;
    }
    break;
  }
  if (components.size() < 2) throw Error("illegal version string " + Quote(text));
  std::vector<uint64_t> out;
  for (std::string_view c : components) {
    // "1.0" passes because a lone zero is allowed, while "1.08" is refused.
    if (c.size() > 1 && c[0] == '0')
      throw Error("illegal zero-prefixed version component " + Quote(c) + " in " + Quote(text));
    uint64_t v = 0;
    // The component holds digits only at this point, so what can fail here is a number above the
    // range of uint64_t.
    auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), v);
    if (ec != std::errc() || end != c.data() + c.size())
      throw Error("illegal non-numeric version component " + Quote(c) + " in " + Quote(text) +
                  ": strconv.ParseUint: parsing " + Quote(c) + ": value out of range");
    out.push_back(v);
  }
  return out;
}

// -1, 0 or 1; missing components count as zero.
int CompareVersions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
    uint64_t x = i < a.size() ? a[i] : 0;
    uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

// Empty counts as lower than every version. Equal texts return true before parsing, so two
// identical unparsable strings do not throw; otherwise a malformed version on either side does.
// "v1.27" against "1.27.0" is true, since the missing component counts as zero.
bool GenericVersionEqualLessThan(std::string_view a, std::string_view b) {
  if (a == b || a.empty()) return true;
  if (b.empty()) return false;
  std::vector<uint64_t> va = ParseGenericVersion(a);
  std::vector<uint64_t> vb = ParseGenericVersion(b);
  return CompareVersions(va, vb) <= 0;
}

// ---- user context, project and request ids ----------------------------------

std::string GetRawUserContext(std::string_view org_type, std::string_view org_id,
                              std::string_view project_id) {
  json::Json object = json::Json::object();  // keys added in ascending order
  // Json keeps insertion order, so the order of these statements is the order in the text, and
  // moving one changes the encoded user context. `type` is left out when org_type is empty.
  object["name"] = "Vastowl Admin";
  object["org_id"] = std::string(org_id);
  object["prj_id"] = std::string(project_id);
  object["tier"] = "normal";
  if (!org_type.empty()) object["type"] = std::string(org_type);
  try {
    return DumpHTMLSafeJSON(object);
  } catch (const std::exception& e) {
    throw Error(std::string("failed to encode the user context: ") + e.what());
  }
}

// Takes the text between the first "org_" and the next one, or the end: "org_abc" gives "prj_abc"
// and "org_aorg_b" gives "prj_a". Without "org_" the result is empty.
std::string ProjectIDFromOrganization(std::string_view organization_id) {
  static constexpr std::string_view kOrg = "org_";
  size_t at = organization_id.find(kOrg);
  if (at == std::string_view::npos) return "";
  std::string_view rest = organization_id.substr(at + kOrg.size());
  size_t next = rest.find(kOrg);
  return "prj_" + std::string(rest.substr(0, next));
}

namespace {

uint32_t RandomSeed() {
  try {
    std::random_device rd;
    return rd();
  } catch (const std::exception&) {
    // No random source: the clock still spreads counters across processes.
    return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                 ::getpid());
  }
}

// Three bytes of a hash of the machine id (the host name when there is none);
// the same for the life of the process.
uint32_t MachineBytes() {
  static const uint32_t bytes = [] {
    std::string id;
    std::ifstream in("/etc/machine-id");
    if (in) std::getline(in, id);
    if (id.empty()) {
      // The buffer is zeroed and one byte is held back from the call, so the name is terminated
      // even when it is cut off.
      char host[256] = {};
      if (::gethostname(host, sizeof host - 1) == 0) id = host;
    }
    // With neither a machine id nor a host name a random value is used. The static above keeps it
    // fixed for this process, but it differs after a restart.
    if (id.empty()) return RandomSeed() & 0xffffffu;
    postgres::Fnv1a32 h;
    h.Write(id);
    return h.Sum32() & 0xffffffu;
  }();
  return bytes;
}

// Starts at a random value on first use.
std::atomic<uint32_t>& SessionCounter() {
  static std::atomic<uint32_t> counter{RandomSeed()};
  return counter;
}

}  // namespace

// Packs 4 bytes of seconds, 3 of machine, 2 of process id and 3 of counter into 12 bytes, each
// most significant first. Only the low 16 bits of the process id and the low 24 bits of the
// counter are kept.
std::string NewSessionID() {
  uint8_t b[12];
  const auto secs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  const uint32_t machine = MachineBytes();
  const auto pid = static_cast<uint16_t>(::getpid());
  // Relaxed order is enough: each call needs a different number, and no other data is published
  // through the counter.
  const uint32_t count = SessionCounter().fetch_add(1, std::memory_order_relaxed);
  b[0] = secs >> 24, b[1] = secs >> 16, b[2] = secs >> 8, b[3] = secs;
  b[4] = machine >> 16, b[5] = machine >> 8, b[6] = machine;
  b[7] = pid >> 8, b[8] = pid;
  b[9] = count >> 16, b[10] = count >> 8, b[11] = count;
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out = "kvosid/";
  // 96 bits, five per character, most significant first; the last character
  // carries the final bit and four zero bits.
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t byte : b) {
    acc = (acc << 8) | byte;
    bits += 8;
    // At most four bits are left over from the previous byte, so `bits` never exceeds 12 and the
    // old bits shifted out of `acc` were already written. The 96 bits give 19 full characters and
    // one for the remaining bit, 20 after the prefix.
    while (bits >= 5) {
      out += kAlphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

// ---- common defaulting ------------------------------------------------------

namespace {

template <typename Spec>
void DefaultCommon(meta::ObjectMeta& metadata, Spec& spec) {
  // Indexing creates the annotation when it is absent, so the reference is valid in both cases. A
  // value that is already there, such as one that turns protection off, is kept.
  std::string& protect = metadata.annotations[AnnotationKey(kDeletionProtectSuffix)];
  if (protect.empty()) protect = kProtectionEnabled;
  // Has to happen before SetUserContext runs, which writes the project id into the user context.
  if (spec.project_id.empty()) spec.project_id = ProjectIDFromOrganization(spec.organization_id);
  AdditionalInfo& info = spec.additional_info;
  if (info.audit_header.empty()) info.audit_header = DefaultAuditHeader();
  if (info.origin_ip.empty()) info.origin_ip = kDefaultIP;
  if (info.request_id.empty()) info.request_id = NewUUID();
  if (info.session_id.empty()) info.session_id = NewSessionID();
}

// A failure is logged and not passed on, so defaulting still succeeds and `out` keeps its earlier
// value.
void SetUserContext(const log::KubeLogger& logger, std::string_view org_type,
                    const std::string& org, const std::string& project, std::string& out) {
  try {
    out = EncodeBase64(GetRawUserContext(org_type, org, project));
  } catch (const std::exception& e) {
    logger.Error(e, "failed to parse user-context");
  }
}

}  // namespace

void Default(DataPlane& obj) {
  const log::KubeLogger logger = log::WithName("dataplane-resource");
  logger.Info("default", "name", obj.metadata.name);
  DefaultCommon(obj.metadata, obj.spec);
  // A user context that is already set is kept, so defaulting the same data plane again does not
  // alter it.
  if (obj.spec.additional_info.user_context.empty())
    SetUserContext(logger, obj.spec.multi_tenant ? "DBaaS" : "DBMgtaaS", obj.spec.organization_id,
                   obj.spec.project_id, obj.spec.additional_info.user_context);
}

void Default(Region& obj) {
  const log::KubeLogger logger = log::WithName("region-resource");
  logger.Info("default", "name", obj.metadata.name);
  DefaultCommon(obj.metadata, obj.spec);
  // Unlike for a data plane, the user context is computed on every call and replaces the one in
  // the object. The empty org_type leaves the `type` key out.
  SetUserContext(logger, "", obj.spec.organization_id, obj.spec.project_id,
                 obj.spec.additional_info.user_context);
}

// Applies the common defaults only; no user context is set for this kind.
void Default(RegionalResource& obj) {
  const log::KubeLogger logger = log::WithName("regionalresource-resource");
  logger.Info("default", "name", obj.metadata.name);
  DefaultCommon(obj.metadata, obj.spec);
}

}  // namespace sentrel::apis::dataplane
