// The operations of the storage-location kinds: the tenant's naming, the
// GUID from which cloud resource names are derived, the hashes, and the
// bucket-policy defaulting and storage-location statements.
#include <xxhash.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <variant>

#include "apis/postgres/hash.h"
#include "apis/storagelocation/appliance.h"
#include "apis/storagelocation/types.h"
#include "base/error.h"
#include "base/html_safe_json.h"
#include "log/log.h"

namespace sentrel::apis::storagelocation {

bool ApplianceMode() {
  const char* v = std::getenv(kAppliance);
  // The null check comes first because a string_view must not be built from a null pointer; an
  // unset variable thus counts as not being in appliance mode.
  return v != nullptr && std::string_view(v) == kApplianceTrue;
}

// Hashes the bytes as given with 128-bit XXH3 and writes the digest as lower-case hex in the
// grouping 8-4-4-4-12. The digits are plain hash bits; no UUID version or variant is set. Equal
// input gives equal text, which names derived from it depend on.
std::string DeterministicGUID(std::string_view input) {
  XXH128_hash_t h = XXH3_128bits(input.data(), input.size());
  XXH128_canonical_t c;
  // The canonical form is big-endian, so the text does not vary with the byte order of the
  // machine.
  XXH128_canonicalFromHash(&c, h);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes go in front of bytes 4, 6, 8 and 10; 32 hex digits and 4 dashes make the 36
    // characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[c.digest[i] >> 4];
    out += kHex[c.digest[i] & 0xf];
  }
  return out;
}

// ---- Tenant -----------------------------------------------------------------

namespace {

// Cuts every occurrence of `what` out of `text` and puts nothing in its place. `what` must not be
// empty: find would then match at `pos` without moving on, and the loop would not end.
std::string ReplaceAll(std::string_view text, std::string_view what) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(what, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    pos = at + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string Tenant::GenerateName(const std::string& storage_type,
                                 const std::string& account_id) const {
  // A shared name is made of account and region, without the tenant's uuid. It returns before the
  // Azure rule below, so it keeps its dashes and case.
  if (spec.use_shared_storage)
    return "pg-vastowl-" + storage_type + "-shared-" + account_id + "-" + spec.region;
  std::string name = "pg-" + storage_type + "-tenant-" + spec.uuid;
  if (spec.csp != "azure") return name;
  // An Azure storage-account name: lower-case letters and digits, at most 24.
  std::string cleaned;
  // With "tenant-" gone, more of the 24 characters are left for the uuid:
  // "pg-backup-tenant-0F8E0000-1111-4222-8333-..." ends as "pgbackup0f8e000011114222", 8
  // characters of prefix and 16 uuid digits.
  for (char c : ReplaceAll(name, "tenant-")) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) cleaned += l;
  }
  if (cleaned.size() > 24) cleaned.resize(24);
  return cleaned;
}

std::map<std::string, std::string> Tenant::GenerateLabels(const std::string& storage_type) const {
  std::map<std::string, std::string> labels = {
      {"CreatedBy", "kvo-api-tenant-provisioner"},
      {"ManagedBy", "Vastowl"},
      {"StorageType", storage_type},
      {"TenantUUID", spec.uuid},
  };
  // For shared storage these two labels are left out rather than written empty. TenantUUID is
  // written either way, even when the uuid is empty.
  if (!spec.use_shared_storage) {
    labels["ProjectID"] = spec.project_id;
    labels["OrganizationID"] = spec.organization_id;
  }
  return labels;
}

// ---- hashes -----------------------------------------------------------------

std::string AWSS3Bucket::GetPolicyHash() const {
  std::vector<uint8_t> bytes;
  // The stored text is hashed byte by byte, so one more blank gives another hash. An absent policy
  // hashes like one with empty text.
  if (spec.policy) bytes.assign(spec.policy->raw.begin(), spec.policy->raw.end());
  return postgres::ComputeHash(bytes);
}

std::string AWSS3Bucket::GetTagsHash() const { return postgres::ComputeHash(spec.tags); }

// Only the spec enters these three hashes; metadata and status, including a hash kept in the
// status, do not influence them.
std::string AzureResourceGroup::GetSpecHash() const { return postgres::ComputeHash(spec); }
std::string AzureStorageAccount::GetSpecHash() const { return postgres::ComputeHash(spec); }
std::string AzurePrivateEndpoint::GetSpecHash() const { return postgres::ComputeHash(spec); }

// ---- the bucket policy ------------------------------------------------------

namespace {

// Generic JSON with members in byte order of their keys.
using Generic = nlohmann::json;

const log::Logger& BucketLog() {
  static const log::Logger logger = log::Default().Named("awss3bucket-resource");
  return logger;
}

// Default recognizes its own statements by these two Sids. With a changed text it would append a
// second statement to policies that still carry the old one.
constexpr char kDenyOutdatedTLS[] = "denyOutdatedTLS";
constexpr char kDenyInsecureTransport[] = "denyInsecureTransport";
constexpr std::string_view kStorageLocationSidPrefix = "caslassignment";

// Numbers read from a document are held as doubles; integral ones are
// written without a fraction, others in their shortest round-trip form.
void NumbersAsDoubles(Generic& j) {
  if (j.is_number()) {
    double d = j.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9007199254740992.0 &&
        d < 9007199254740992.0)
      j = static_cast<int64_t>(d);
    else
      j = d;
  } else if (j.is_structured()) {
    // Iterating over an object yields its values, so members and array elements take the same
    // path, at any depth; the keys stay untouched.
    for (auto& e : j) NumbersAsDoubles(e);
  }
}

Generic ParsePolicy(const std::string& raw) {
  // Text that is not JSON, empty text included, throws nlohmann's parse error; JSON other than an
  // object throws Error. Callers that must not fail have to catch both.
  Generic doc = Generic::parse(raw);
  if (!doc.is_object()) throw Error("json: cannot unmarshal policy into an object");
  NumbersAsDoubles(doc);
  return doc;
}

std::string Serialize(const Generic& doc) {
  // The dump has its keys sorted, and parsing it into the ordered type keeps that order for the
  // HTML-safe writer. Equal documents thus give equal bytes, which GetPolicyHash needs.
  return DumpHTMLSafeJSON(json::Json::parse(doc.dump()));
}

Generic DenyStatement(const std::string& sid, const std::string& bucket, Generic condition) {
  return Generic{
      {"Sid", sid},
      {"Effect", "Deny"},
      {"Principal", "*"},
      {"Action", "s3:*"},
      {"Resource", Generic::array({"arn:aws:s3:::" + bucket, "arn:aws:s3:::" + bucket + "/*"})},
      {"Condition", std::move(condition)},
  };
}

bool IsNonEmptyText(const Generic& j) {
  return j.is_string() && !j.get_ref<const std::string&>().empty();
}
bool IsNonEmptyList(const Generic& j) { return j.is_array() && !j.empty(); }

// The statement as a storage-location statement, when it is one.
std::optional<AWSS3BucketPolicyStatement2StorageLocation> AsStorageLocationStatement(
    const Generic& s) {
  // A statement counts only with the Sid prefix, a non-empty Effect text, non-empty lists for
  // Action and Resource, and a Principal whose AWS is one non-empty text. Anything else, such as
  // an Action given as a single text, yields nullopt and is treated as foreign. Members outside
  // these five, a Condition for example, do not reach the result.
  if (!s.is_object()) return std::nullopt;
  auto sid = s.find("Sid");
  if (sid == s.end() || !sid->is_string() ||
      !sid->get_ref<const std::string&>().starts_with(kStorageLocationSidPrefix))
    return std::nullopt;
  auto effect = s.find("Effect");
  auto action = s.find("Action");
  auto resource = s.find("Resource");
  auto principal = s.find("Principal");
  if (effect == s.end() || !IsNonEmptyText(*effect)) return std::nullopt;
  if (action == s.end() || !IsNonEmptyList(*action)) return std::nullopt;
  if (resource == s.end() || !IsNonEmptyList(*resource)) return std::nullopt;
  if (principal == s.end() || !principal->is_object() || principal->empty()) return std::nullopt;
  auto aws = principal->find("AWS");
  if (aws == principal->end() || !IsNonEmptyText(*aws)) return std::nullopt;
  AWSS3BucketPolicyStatement2StorageLocation out;
  out.sid = sid->get<std::string>();
  out.effect = effect->get<std::string>();
  // Dumping and parsing converts between the sorted and the ordered JSON type; the elements are
  // taken over as they are, whether texts or not.
  for (const auto& a : *action) out.action.push_back(json::Json::parse(a.dump()));
  out.principal.aws = aws->get<std::string>();
  for (const auto& r : *resource) out.resource.push_back(json::Json::parse(r.dump()));
  return out;
}

// A typed statement: its members in declaration order.
json::Json TypedStatement(const AWSS3BucketPolicyStatement2StorageLocation& s) {
  json::Json out = json::Json::object();
  // The ordered type writes members as they were inserted, so the order of these assignments is
  // the order in the policy text.
  out["Sid"] = s.sid;
  out["Effect"] = s.effect;
  out["Action"] = json::Json(s.action);
  out["Principal"] = json::Json{{"AWS", s.principal.aws}};
  out["Resource"] = json::Json(s.resource);
  return out;
}

// A generic value as an ordered one with its members sorted at every level.
json::Json Sorted(const Generic& g) { return json::Json::parse(g.dump()); }

}  // namespace

// Works on a parsed copy and stores it back only at the end, so every early return leaves the text
// as it was. An absent policy starts as "{}" and ends with a Version and the deny statements.
// Running it again adds nothing, since the Sids are found then.
void AWSS3Bucket::Default() {
  BucketLog().Info().Str("name", metadata.name).Msg("default");
  if (!spec.policy) spec.policy = RawJson{"{}"};
  Generic doc;
  try {
    doc = ParsePolicy(spec.policy->raw);
  } catch (const std::exception& e) {
    BucketLog().Error().Err(e).Msg("failed to unmarshal policy");
    return;
  }
  if (!doc.contains("Version")) doc["Version"] = "2012-10-17";
  if (!doc.contains("Statement")) doc["Statement"] = Generic::array();
  Generic& statements = doc["Statement"];
  if (!statements.is_array()) {
    BucketLog().Info().Msg("failed to type cast policy statement");
    return;
  }
  bool has_tls = false;
  bool has_transport = false;
  // Looks for both Sids before anything is appended, since growing the array would invalidate this
  // loop. The Sid alone decides; a statement with other content under it is left alone.
  for (const auto& s : statements) {
    if (!s.is_object()) continue;
    auto sid = s.find("Sid");
    if (sid == s.end() || !sid->is_string()) continue;
    if (*sid == kDenyOutdatedTLS) has_tls = true;
    if (*sid == kDenyInsecureTransport) has_transport = true;
  }
  // Appliance mode just skips adding the TLS statement; one that is already in the policy stays.
  if (!has_tls && !ApplianceMode())
    statements.push_back(DenyStatement(kDenyOutdatedTLS, metadata.name,
                                       {{"NumericLessThan", {{"s3:TlsVersion", "1.2"}}}}));
  if (!has_transport)
    statements.push_back(DenyStatement(kDenyInsecureTransport, metadata.name,
                                       {{"Bool", {{"aws:SecureTransport", "false"}}}}));
  try {
    // Serialize runs before the assignment, so the old text survives when it throws.
    spec.policy->raw = Serialize(doc);
  } catch (const std::exception& e) {
    BucketLog().Error().Err(e).Msg("failed to marshal policy");
  }
}

std::vector<AWSS3BucketPolicyStatement2StorageLocation>
AWSS3Bucket::GetStatementsForStorageLocation() const {
  std::vector<AWSS3BucketPolicyStatement2StorageLocation> out;
  if (!spec.policy || spec.policy->raw.empty()) return out;
  // The last argument turns exceptions off: broken text gives a discarded value, which is not an
  // object, and the answer is an empty list.
  Generic doc = Generic::parse(spec.policy->raw, nullptr, false);
  if (!doc.is_object()) return out;
  auto statements = doc.find("Statement");
  if (statements == doc.end() || !statements->is_array()) return out;
  for (const auto& s : *statements)
    if (auto sl = AsStorageLocationStatement(s)) out.push_back(std::move(*sl));
  return out;
}

// Adds at the end without looking for the same Sid, so two calls give two statements. It throws on
// an unparsable policy or a Statement that is no array, before the text is changed, and adds no
// Version.
void AWSS3Bucket::AppendNewStatementForStorageLocation(
    const AWSS3BucketPolicyStatement2StorageLocation& statement) {
  if (!spec.policy) spec.policy = RawJson{"{}"};
  Generic doc = ParsePolicy(spec.policy->raw);
  if (!doc.contains("Statement")) doc["Statement"] = Generic::array();
  Generic& statements = doc["Statement"];
  if (!statements.is_array()) throw Error("failed to type cast policy statement");
  Generic added = Generic::object();
  added["Sid"] = statement.sid;
  added["Effect"] = statement.effect;
  added["Principal"] = Generic{{"AWS", statement.principal.aws}};
  added["Action"] = Generic::parse(json::Json(statement.action).dump());
  added["Resource"] = Generic::parse(json::Json(statement.resource).dump());
  statements.push_back(std::move(added));
  spec.policy->raw = Serialize(doc);
}

namespace {

// Rewrites the storage-location statements of `policy` in place: `edit`
// answers, for each of them, its replacement (a typed statement) or nothing
// to remove it; every other element stays where it was, as it was.
template <typename Edit>
void RewriteStorageLocationStatements(std::optional<RawJson>& policy, Edit edit) {
  // `edit` returns a code: 0 keeps the element in its generic form with members the typed record
  // lacks, 1 writes the typed statement as `edit` left it, and any other value drops it.
  if (!policy) policy = RawJson{"{}"};
  Generic doc = ParsePolicy(policy->raw);
  std::vector<std::variant<Generic, AWSS3BucketPolicyStatement2StorageLocation>> kept;
  auto it = doc.find("Statement");
  if (it != doc.end() && it->is_array()) {
    for (auto& s : *it) {
      auto sl = AsStorageLocationStatement(s);
      if (!sl) {
        kept.emplace_back(std::move(s));
        continue;
      }
      switch (edit(*sl)) {
        case 0:  // unchanged
          kept.emplace_back(std::move(s));
          break;
        case 1:  // replaced
          kept.emplace_back(std::move(*sl));
          break;
        default:  // removed
          break;
      }
    }
  }
  // Members in key order; the statements in their own order, typed ones in
  // declaration order.
  doc["Statement"] = nullptr;
  // Statement was set to null above, after its elements had been moved to `kept`. It only marks
  // the place of the key in the sorted order, so a policy "{}" comes out as {"Statement":[]}.
  json::Json out = json::Json::object();
  for (auto m = doc.begin(); m != doc.end(); ++m) {
    if (m.key() != "Statement") {
      out[m.key()] = Sorted(m.value());
      continue;
    }
    json::Json list = json::Json::array();
    for (const auto& k : kept) {
      if (const auto* g = std::get_if<Generic>(&k))
        list.push_back(Sorted(*g));
      else
        list.push_back(TypedStatement(std::get<AWSS3BucketPolicyStatement2StorageLocation>(k)));
    }
    out["Statement"] = std::move(list);
  }
  policy->raw = DumpHTMLSafeJSON(out);
}

}  // namespace

void AWSS3Bucket::OverwriteStatementForStorageLocation(
    const AWSS3BucketPolicyStatement2StorageLocation& statement) {
  bool replaced = false;
  RewriteStorageLocationStatements(spec.policy, [&](AWSS3BucketPolicyStatement2StorageLocation& s) {
    // Only the first match is replaced; a later statement with the same Sid stays. Without a match
    // nothing is added, though the text is still written anew in normal form.
    if (replaced || s.sid != statement.sid) return 0;
    replaced = true;
    s = statement;
    return 1;
  });
}

void AWSS3Bucket::RemoveStatementForStorageLocation(const std::string& sid) {
  RewriteStorageLocationStatements(spec.policy, [&](AWSS3BucketPolicyStatement2StorageLocation& s) {
    // Code 2 drops every matching statement, so duplicates left by repeated appends go together.
    return s.sid == sid ? 2 : 0;
  });
}

}  // namespace sentrel::apis::storagelocation
