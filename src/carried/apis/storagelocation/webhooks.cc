/*
 * Checks and fills in storage-location objects when they are created, updated or deleted.
 * SetupWebhooks ties each kind to its validator and, for some kinds, a defaulter; the server then
 * calls these with objects whose type is not yet known. A method first casts to its kind and logs,
 * then applies the rules, and refuses by throwing Error, whose text is the answer the client sees.
 * Updates go through the immutable-field comparison or a whole-spec comparison for some kinds, and
 * deletions through ValidateProtection. The components hold no state that changes between
 * requests.
 */
#include "carried/apis/storagelocation/webhooks.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <memory>
#include <regex>

#include "apis/storagelocation/appliance.h"
#include "apis/storagelocation/types.h"
#include "base/error.h"
#include "base/html_safe_json.h"
#include "config/domains.h"
#include "log/log.h"

namespace sentrel::apis::storagelocation {

namespace meta = platform::kube::meta;

namespace {

using platform::webhook::CustomDefaulter;
using platform::webhook::CustomValidator;
using Warnings = std::vector<std::string>;

// The map is built once, on the first call, and C++ makes that initialization thread-safe. The
// lookup result is used without a test, so kind must be one of the names listed here; a new kind
// has to be added before anything logs under it. std::less<> allows the search with a string_view
// without making a std::string.
const log::Logger& KindLog(std::string_view kind) {
  static const std::map<std::string, log::Logger, std::less<>> loggers = [] {
    std::map<std::string, log::Logger, std::less<>> m;
    for (const char* k : {"AWSIAMPolicy", "AWSIAMRole", "AWSIdentityProvider", "AWSS3Bucket",
                          "AzurePrivateEndpoint", "AzureResourceGroup", "AzureStorageAccount",
                          "GCPBucket", "StorageLocation", "Tenant"}) {
      std::string name;
      // "GCPBucket" gives the logger name "gcpbucket-resource". The cast to unsigned char is
      // needed because tolower is undefined for negative values other than EOF.
      for (const char* c = k; *c; ++c)
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
      m.emplace(k, log::Default().Named(name + "-resource"));
    }
    return m;
  }();
  return loggers.find(kind)->second;
}

// The kind of the object received, as the messages print it.
std::string TypeOf(const meta::TypedObject& o) { return o.gvk().kind; }

// The result refers to the object that o holds, so it must not be kept longer than o. The three
// Expect functions differ in the text they throw, and callers choose one by the message their kind
// must give.
template <typename T>
const T& Expect(const meta::TypedObject& o, const char* kind) {
  const T* v = o.As<T>();
  if (v == nullptr) throw Error(fmt::format("expected {}, got {}", kind, TypeOf(o)));
  return *v;
}

// The kind goes to KindLog and so must be in its list; T must have metadata with a name.
template <typename T>
void Log(const char* kind, const T& v, const char* message) {
  KindLog(kind).Info().Str("name", v.metadata.name).Msg(message);
}

// The first wrong-old message form: "expected 'Kind', got 'Other'".
template <typename T>
const T& ExpectOldQuoted(const meta::TypedObject& o, const char* kind) {
  const T* v = o.As<T>();
  if (v == nullptr) throw Error(fmt::format("expected '{}', got '{}'", kind, TypeOf(o)));
  return *v;
}
// The second: "expected an Kind but got a Other".
template <typename T>
const T& ExpectOldArticle(const meta::TypedObject& o, const char* kind) {
  const T* v = o.As<T>();
  if (v == nullptr) throw Error(fmt::format("expected an {} but got a {}", kind, TypeOf(o)));
  return *v;
}

void RefuseImmutableChanges(const std::vector<CompareResult>& diffs) {
  if (diffs.empty()) return;
  json::Json list = json::Json::array();
  for (const auto& d : diffs)
    list.push_back(
        json::Json{{"FieldName", d.field_name}, {"Value1", d.value1}, {"Value2", d.value2}});
  throw Error("failed to update, immutable fields cannot be changed: " + DumpHTMLSafeJSON(list));
}

// Plain ASCII ranges keep the result independent of the locale, unlike isalnum.
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9][a-z0-9-]{1,62}[a-z0-9]$
bool ValidPrivateEndpointName(std::string_view n) {
  // One character at each end and 1 to 62 between them make 3 to 64 in all. The length test also
  // has to come first because front and back are undefined on an empty view.
  if (n.size() < 3 || n.size() > 64) return false;
  if (!IsLowerAlnum(n.front()) || !IsLowerAlnum(n.back())) return false;
  for (char c : n)
    if (!IsLowerAlnum(c) && c != '-') return false;
  return true;
}
// ^[a-z0-9]{3,24}$
bool ValidStorageAccountName(std::string_view n) {
  if (n.size() < 3 || n.size() > 24) return false;
  for (char c : n)
    if (!IsLowerAlnum(c)) return false;
  return true;
}
// This text is for the error message alone; ValidGcpBucketName does the check by hand, so the two
// must be changed together.
constexpr char kGcpBucketNamePattern[] = "^[a-z0-9][a-z0-9._-]*[a-z0-9]$";
bool ValidGcpBucketName(std::string_view n) {
  // The pattern needs separate first and last characters, so a single character fails. "ab" passes
  // here and is refused by the length rule in CreateGCPBucket.
  if (n.size() < 2 || !IsLowerAlnum(n.front()) || !IsLowerAlnum(n.back())) return false;
  for (char c : n)
    if (!IsLowerAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}
// inet_pton needs a NUL-terminated text, hence the std::string parameter. The buffer has the 16
// bytes of an IPv6 address, and an IPv4 address uses 4 of them. The bytes are thrown away; only
// the return value 1, a valid address, counts.
bool IsIPAddress(const std::string& n) {
  unsigned char buf[16];
  return inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
}

// Printed in the resource group's refusal to tell the user which function derives the name.
constexpr char kGUIDPackage[] = "sentrel/apis/storagelocation";

// ---- per kind ---------------------------------------------------------------

class AWSIAMPolicyDefaulter : public CustomDefaulter {
 public:
  // Changes nothing in the object; a wrong kind is still refused through Expect.
  void Default(const Context&, meta::TypedObject& o) override {
    Log("AWSIAMPolicy", Expect<AWSIAMPolicy>(o, "AWSIAMPolicy"), "default");
  }
};
class AWSIAMRoleDefaulter : public CustomDefaulter {
 public:
  void Default(const Context&, meta::TypedObject& o) override {
    Log("AWSIAMRole", Expect<AWSIAMRole>(o, "AWSIAMRole"), "default");
  }
};
class StorageLocationDefaulter : public CustomDefaulter {
 public:
  void Default(const Context&, meta::TypedObject& o) override {
    Log("StorageLocation", Expect<StorageLocation>(o, "StorageLocation"), "default");
  }
};
class AWSS3BucketDefaulter : public CustomDefaulter {
 public:
  void Default(const Context&, meta::TypedObject& o) override {
    // The pointer is not const because Default changes the object in place. The other defaulters
    // in this file only check the kind and log.
    AWSS3Bucket* b = o.As<AWSS3Bucket>();
    if (b == nullptr) throw Error("expected AWSS3Bucket, got " + TypeOf(o));
    b->Default();
  }
};

// The role-ARN rule of the IAM policy and role validators.
template <typename T>
class AWSIAMValidator : public CustomValidator {
 public:
  // The pointer is stored, not the text, so kind must outlive the validator; SetupWebhooks passes
  // string literals.
  explicit AWSIAMValidator(const char* kind) : kind_(kind) {}
  Warnings ValidateCreate(const Context&, const meta::TypedObject& o) override {
    const T& v = Expect<T>(o, kind_);
    Log(kind_, v, "validate create");
    // Required at creation only. An update of an object without a role ARN passes, as
    // ValidateUpdate checks nothing but the two kinds.
    if (v.spec.csp_info.role_arn.empty()) throw Error("spec.cspInfo.roleARN is required");
    return {};
  }
  Warnings ValidateUpdate(const Context&, const meta::TypedObject& old_o,
                          const meta::TypedObject& new_o) override {
    const T& v = Expect<T>(new_o, kind_);
    Log(kind_, v, "validate update");
    // Called for its throw; the result is not needed. The new object is checked and logged first,
    // so when both are of a wrong kind the message is about the new one.
    ExpectOldQuoted<T>(old_o, kind_);
    return {};
  }
  Warnings ValidateDelete(const Context&, const meta::TypedObject& o) override {
    // These two kinds do not look at the deletion-protection annotation, so a deletion passes even
    // when it is "enabled".
    Log(kind_, Expect<T>(o, kind_), "validate delete");
    return {};
  }

 private:
  const char* kind_;
};

// The common shape: type checks, log lines, immutability on update and
// deletion protection; `create` holds the kind's creation rules.
template <typename T>
class ProtectedValidator : public CustomValidator {
 public:
  using Create = void (*)(const T&);
  // quoted_old picks the wording used when the old object is of another kind: true gives "expected
  // 'K', got 'X'" and false "expected an K but got a X". A null create means the kind has no
  // creation rules. kind is kept as a pointer and must outlive the validator.
  ProtectedValidator(const char* kind, bool quoted_old, Create create)
      : kind_(kind), quoted_old_(quoted_old), create_(create) {}
  Warnings ValidateCreate(const Context&, const meta::TypedObject& o) override {
    const T& v = Expect<T>(o, kind_);
    Log(kind_, v, "validate create");
    // Creation rules run here and not on update, so an existing object whose name breaks them can
    // still be changed.
    if (create_) create_(v);
    return {};
  }
  Warnings ValidateUpdate(const Context&, const meta::TypedObject& old_o,
                          const meta::TypedObject& new_o) override {
    const T& v = Expect<T>(new_o, kind_);
    Log(kind_, v, "validate update");
    // Both branches return a reference to the typed old object or throw; they differ in the
    // message alone.
    const T& old_v =
        quoted_old_ ? ExpectOldQuoted<T>(old_o, kind_) : ExpectOldArticle<T>(old_o, kind_);
    // Two typed pointers select the comparison for T, not the overload that takes TypedObjects and
    // has to search for the kind.
    RefuseImmutableChanges(storagelocation::ValidateImmutableFields(&old_v, &v));
    return {};
  }
  Warnings ValidateDelete(const Context&, const meta::TypedObject& o) override {
    const T& v = Expect<T>(o, kind_);
    Log(kind_, v, "validate delete");
    ValidateProtection(v.metadata);
    return {};
  }

 private:
  const char* kind_;
  bool quoted_old_;
  Create create_;
};

void CreatePrivateEndpoint(const AzurePrivateEndpoint& v) {
  if (!ValidPrivateEndpointName(v.metadata.name))
    throw Error(
        "name must be between 2 and 64 characters in length, alphanumerics and hyphens, start and "
        "end with alphanumeric");
}

// The object's name must follow from spec.name: for "prod" it is "rg-" plus
// DeterministicGUID("prod"). The message gives the full expected name so that the user can copy
// it.
void CreateResourceGroup(const AzureResourceGroup& v) {
  const std::string want = "rg-" + DeterministicGUID(v.spec.name);
  if (v.metadata.name != want)
    throw Error(
        fmt::format("name must be {},\n\t\tfor more details, refer to the "
                    "function:\n\t\t\"{}\".DeterministicGUID()"
                    "\n\t\twith the \".spec.name\" as the input\n\t\t",
                    want, kGUIDPackage));
}

void CreateStorageAccount(const AzureStorageAccount& v) {
  if (!ValidStorageAccountName(v.metadata.name))
    throw Error(
        "name must be between 3 and 24 characters in length and may contain numbers and lowercase "
        "letters only");
}

// The first broken rule decides the message, so the order is part of the behaviour. "ab" matches
// the pattern and is refused for its length, and "googlebucket" is refused for its beginning
// before the search for "google" is reached.
void CreateGCPBucket(const GCPBucket& v) {
  const std::string& name = v.spec.name;
  if (!ValidGcpBucketName(name))
    throw Error(fmt::format("name must match {}, but got {}", kGcpBucketNamePattern, name));
  if (name.size() < 3 || name.size() > 222)
    throw Error(fmt::format("name must be between 3 and 222 characters, but got {}", name.size()));
  // Measures each part between dots. For "my-bucket.data" the first dot is at 9, so len is 9 and
  // start becomes 10; no dot follows, so len is 14 - 10 = 4 and the loop ends. The test for npos
  // comes after the length test so that the last part, or a name without dots, is measured too.
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    size_t len = (dot == std::string::npos ? name.size() : dot) - start;
    if (len > 63)
      throw Error(fmt::format(
          "each dot-separated component can be no longer than 63 characters, but got {}", len));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // The pattern has already refused colons, so what can match here is a dotted IPv4 address.
  if (IsIPAddress(name)) throw Error("name cannot be an IP address, but got " + name);
  if (name.starts_with("goog")) throw Error("name cannot begin with \"goog\", but got " + name);
  if (name.find("google") != std::string::npos || name.find("g00gle") != std::string::npos)
    throw Error("name cannot contain \"google\" or \"g00gle\", but got " + name);
  // The rules above are about spec.name, the bucket itself; this one is about the object's own
  // name, which must be derived from it.
  const std::string want = "gcs-" + DeterministicGUID(name);
  if (v.metadata.name != want)
    throw Error(fmt::format("name must be {}, but got {}", want, v.metadata.name));
}

class StorageLocationValidator : public CustomValidator {
 public:
  Warnings ValidateCreate(const Context&, const meta::TypedObject& o) override {
    const auto& v = Expect<StorageLocation>(o, "StorageLocation");
    Log("StorageLocation", v, "validate create");
    // Appliance mode lifts the character rule for names, but not the tenant rule below.
    if (!ApplianceMode()) {
      for (char c : v.metadata.name)
        if (!IsLowerAlnum(c))
          throw Error(fmt::format(
              "name: {}, storage location name must satisfies the regular expression '^[a-z0-9]*$'",
              v.metadata.name));
    }
    // An empty tenant ID counts as missing, and other flavors may leave it empty.
    if (v.spec.flavor == "qol" && v.spec.tenant_id.empty())
      throw Error(fmt::format("name: {}, spec.tenantID is required if spec.flavor is qol",
                              v.metadata.name));
    return {};
  }
  Warnings ValidateUpdate(const Context&, const meta::TypedObject& old_o,
                          const meta::TypedObject& new_o) override {
    const auto& v = Expect<StorageLocation>(new_o, "StorageLocation");
    Log("StorageLocation", v, "validate update");
    const auto& old_v = ExpectOldQuoted<StorageLocation>(old_o, "StorageLocation");
    // The whole spec is frozen, not a chosen list of fields, while metadata such as labels may
    // change. Both specs are encoded only when the update is refused.
    if (!(old_v.spec == v.spec))
      throw Error(fmt::format("spec is immutable. old: {}, new: {}",
                              json::Encode(old_v.spec).dump(), json::Encode(v.spec).dump()));
    return {};
  }
  Warnings ValidateDelete(const Context&, const meta::TypedObject& o) override {
    const auto& v = Expect<StorageLocation>(o, "StorageLocation");
    Log("StorageLocation", v, "validate delete");
    ValidateProtection(v.metadata);
    return {};
  }
};

class TenantValidator : public CustomValidator {
 public:
  // Creation has no rules beyond the kind; the kind is still checked by Expect.
  Warnings ValidateCreate(const Context&, const meta::TypedObject& o) override {
    Log("Tenant", Expect<Tenant>(o, "Tenant"), "validate create");
    return {};
  }
  Warnings ValidateUpdate(const Context&, const meta::TypedObject& old_o,
                          const meta::TypedObject& new_o) override {
    // Unlike the other validators, this one checks and logs the old object. A new object of
    // another kind is left to the comparison below, which throws "old and new should be the same
    // type".
    const auto& old_v = Expect<Tenant>(old_o, "Tenant");
    Log("Tenant", old_v, "validate update");
    RefuseImmutableChanges(storagelocation::ValidateImmutableFields(old_o, new_o));
    return {};
  }
  Warnings ValidateDelete(const Context&, const meta::TypedObject& o) override {
    const auto& v = Expect<Tenant>(o, "Tenant");
    Log("Tenant", v, "validate delete");
    ValidateProtection(v.metadata);
    return {};
  }
};

// The identity provider's webhook checks the kind only.
class AWSIdentityProviderValidator : public CustomValidator {
 public:
  Warnings ValidateCreate(const Context&, const meta::TypedObject& o) override {
    Log("AWSIdentityProvider", Expect<AWSIdentityProvider>(o, "AWSIdentityProvider"),
        "validate create");
    return {};
  }
  Warnings ValidateUpdate(const Context&, const meta::TypedObject& old_o,
                          const meta::TypedObject& new_o) override {
    Log("AWSIdentityProvider", Expect<AWSIdentityProvider>(new_o, "AWSIdentityProvider"),
        "validate update");
    // Called for its throw alone; no field of the two objects is compared on update.
    ExpectOldQuoted<AWSIdentityProvider>(old_o, "AWSIdentityProvider");
    return {};
  }
  Warnings ValidateDelete(const Context&, const meta::TypedObject& o) override {
    Log("AWSIdentityProvider", Expect<AWSIdentityProvider>(o, "AWSIdentityProvider"),
        "validate delete");
    return {};
  }
};

// False means that a is not a T and the caller should try the next type; out is then untouched.
// True means that the comparison was made, and out may still be empty when nothing differs. If a
// is a T and b is not, no other type can fit both, so it throws at once.
template <typename T>
bool TryCompare(const meta::TypedObject& a, const meta::TypedObject& b,
                std::vector<CompareResult>& out) {
  const T* x = a.As<T>();
  if (x == nullptr) return false;
  const T* y = b.As<T>();
  if (y == nullptr) throw Error("old and new should be the same type");
  out = storagelocation::ValidateImmutableFields(x, y);
  return true;
}

}  // namespace

std::string DeletionProtectionKey() {
  return std::string(config::kCloudServiceLabelDomain) + "/deletion-protect";
}

void ValidateProtection(const meta::ObjectMeta& metadata) {
  auto it = metadata.annotations.find(DeletionProtectionKey());
  // A missing annotation and any value other than the exact "enabled" let the deletion pass, so
  // "Enabled" or " enabled" does not protect.
  if (it == metadata.annotations.end() || it->second != "enabled") return;
  throw Error(fmt::format(
      "cannot delete the resource because the annotation '{}: {}' is present, to unblock the "
      "deletion, set the value to the annotation to '{}'",
      DeletionProtectionKey(), "enabled", "disabled"));
}

std::vector<CompareResult> ValidateImmutableFields(const meta::TypedObject& old_object,
                                                   const meta::TypedObject& new_object) {
  // Checked before the casts so that an empty holder gets this message and not the one about
  // different types.
  if (!old_object.value().has_value() || !new_object.value().has_value())
    throw Error("both old and new should not be nil");
  std::vector<CompareResult> out;
  // The || chain stops at the first type that the old object has, and out then holds that type's
  // differences. A kind that gains immutable fields must be added here to be compared through this
  // overload. Workload is covered too, although SetupWebhooks registers nothing for it.
  if (TryCompare<Tenant>(old_object, new_object, out) ||
      TryCompare<AWSS3Bucket>(old_object, new_object, out) ||
      TryCompare<GCPBucket>(old_object, new_object, out) ||
      TryCompare<AzureStorageAccount>(old_object, new_object, out) ||
      TryCompare<AzureResourceGroup>(old_object, new_object, out) ||
      TryCompare<AzurePrivateEndpoint>(old_object, new_object, out) ||
      TryCompare<AWSIdentityProvider>(old_object, new_object, out) ||
      TryCompare<StorageLocation>(old_object, new_object, out) ||
      TryCompare<AWSIAMPolicy>(old_object, new_object, out) ||
      TryCompare<AWSIAMRole>(old_object, new_object, out) ||
      TryCompare<Workload>(old_object, new_object, out))
    return out;
  // Reached when the old object is none of the types above. Two different types are an error,
  // while two objects of the same unlisted type give an empty list, that is, no differences.
  if (old_object.value().type() != new_object.value().type())
    throw Error("old and new should be the same type");
  return out;
}

// Each kind's name is given to gvk and, for the shared templates, again to the validator; both
// must match the template's type, or requests reach a validator that expects another kind. The
// names are literals because the validators keep the pointers.
void SetupWebhooks(const meta::Scheme& scheme, platform::webhook::Server& server) {
  auto gvk = [](const char* kind) { return GroupVersion().WithKind(kind); };
  using platform::webhook::WebhookBuilder;
  WebhookBuilder(scheme)
      .For(gvk("AWSIAMPolicy"))
      .WithDefaulter(std::make_shared<AWSIAMPolicyDefaulter>())
      .WithValidator(std::make_shared<AWSIAMValidator<AWSIAMPolicy>>("AWSIAMPolicy"))
      .Complete(server);
  WebhookBuilder(scheme)
      .For(gvk("AWSIAMRole"))
      .WithDefaulter(std::make_shared<AWSIAMRoleDefaulter>())
      .WithValidator(std::make_shared<AWSIAMValidator<AWSIAMRole>>("AWSIAMRole"))
      .Complete(server);
  WebhookBuilder(scheme)
      .For(gvk("AWSIdentityProvider"))
      .WithValidator(std::make_shared<AWSIdentityProviderValidator>())
      .Complete(server);
  // The null create leaves bucket creation without rules, and true selects the quoted wording for
  // a wrong old object.
  WebhookBuilder(scheme)
      .For(gvk("AWSS3Bucket"))
      .WithDefaulter(std::make_shared<AWSS3BucketDefaulter>())
      .WithValidator(
          std::make_shared<ProtectedValidator<AWSS3Bucket>>("AWSS3Bucket", true, nullptr))
      .Complete(server);
  // This kind and the other two Azure kinds, like GCPBucket, pass false for the wording with an
  // article, and each brings its own creation rules.
  WebhookBuilder(scheme)
      .For(gvk("AzurePrivateEndpoint"))
      .WithValidator(std::make_shared<ProtectedValidator<AzurePrivateEndpoint>>(
          "AzurePrivateEndpoint", false, &CreatePrivateEndpoint))
      .Complete(server);
  WebhookBuilder(scheme)
      .For(gvk("AzureResourceGroup"))
      .WithValidator(std::make_shared<ProtectedValidator<AzureResourceGroup>>(
          "AzureResourceGroup", false, &CreateResourceGroup))
      .Complete(server);
  WebhookBuilder(scheme)
      .For(gvk("AzureStorageAccount"))
      .WithValidator(std::make_shared<ProtectedValidator<AzureStorageAccount>>(
          "AzureStorageAccount", false, &CreateStorageAccount))
      .Complete(server);
  WebhookBuilder(scheme)
      .For(gvk("GCPBucket"))
      .WithValidator(
          std::make_shared<ProtectedValidator<GCPBucket>>("GCPBucket", false, &CreateGCPBucket))
      .Complete(server);
  WebhookBuilder(scheme)
      .For(gvk("StorageLocation"))
      .WithDefaulter(std::make_shared<StorageLocationDefaulter>())
      .WithValidator(std::make_shared<StorageLocationValidator>())
      .Complete(server);
  // Tenant has a validator of its own because its update checks the old object first, which the
  // shared template does not do.
  WebhookBuilder(scheme)
      .For(gvk("Tenant"))
      .WithValidator(std::make_shared<TenantValidator>())
      .Complete(server);
}

}  // namespace sentrel::apis::storagelocation
