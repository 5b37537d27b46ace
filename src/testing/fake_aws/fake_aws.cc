/*
 * Runs a loopback HTTP server that answers as STS, RDS, S3, ECR, the container credential endpoint
 * and the instance metadata service, from data that a test puts in. Handle sends metadata and
 * container paths to their own handlers, lets the web identity call in unsigned and has
 * VerifySigV4 check the rest before HandleSigned picks the service. Keys made by Issue join the
 * table that VerifySigV4 reads, so a client can sign its next call with them. The test and the
 * server's threads share this state under mu_, which the signed handlers, Issue and
 * ScriptedFailure expect to be held already.
 */
#include "testing/fake_aws/fake_aws.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

namespace sentrel::testing {
namespace {

using platform::http::Request;
using platform::http::Response;

// Lower-case digits matter, because signatures and payload hashes are compared as text; the byte
// 0x0A gives "0a".
std::string FakeHex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

std::string FakeSha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return FakeHex(md, len);
}

// Returns the 32 raw bytes, not hex, since each result is the key for the next step of the signing
// key. They may include zero bytes, hence the string is built with an explicit length.
std::string FakeHmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Leaves only the characters that SigV4 calls unreserved and writes the others as upper-case hex:
// a space becomes %20, and a slash %2F unless keep_slash is set. The case of the digits is part of
// the signed text.
std::string FakeEscape(std::string_view s, bool keep_slash) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Decodes form text: "a+b%2Fc" becomes "a b/c". A percent sign with fewer than two characters
// after it is kept as it stands.
std::string FakeUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before unescaping, so an escaped "&" or "=" inside a value survives. A name without "="
// gets an empty value, and of a repeated name the last value wins.
std::map<std::string, std::string> FakeForm(std::string_view body) {
  std::map<std::string, std::string> out;
  std::stringstream in{std::string(body)};
  std::string part;
  while (std::getline(in, part, '&')) {
    size_t eq = part.find('=');
    out[FakeUnescape(part.substr(0, eq))] =
        eq == std::string::npos ? "" : FakeUnescape(part.substr(eq + 1));
  }
  return out;
}

std::string FakeTrim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Goes through the input once, so the ampersands it writes are not escaped again. Quotes are left
// alone, which is enough for element text but not for attribute values.
std::string Esc(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

Response XmlAnswer(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "text/xml";
  r.body = std::move(body);
  return r;
}

// The query protocol of STS and RDS wraps the error in an ErrorResponse element, while S3Error
// makes the Error element the root. Only the message is escaped, so the code must be plain text.
Response QueryError(int status, const std::string& code, const std::string& message) {
  return XmlAnswer(status, fmt::format("<ErrorResponse><Error><Type>Sender</Type><Code>{}</Code>"
                                       "<Message>{}</Message></Error><RequestId>r</RequestId>"
                                       "</ErrorResponse>",
                                       code, Esc(message)));
}

Response S3Error(int status, const std::string& code, const std::string& message) {
  return XmlAnswer(status, fmt::format("<Error><Code>{}</Code><Message>{}</Message></Error>", code,
                                       Esc(message)));
}

// An unset key or value leaves its element out, while an empty string writes an element without
// text, so a test can tell the two cases apart in the client.
std::string TagsXml(
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>& tags) {
  std::string out = "<TagList>";
  for (const auto& [k, v] : tags) {
    out += "<Tag>";
    if (k) out += "<Key>" + Esc(*k) + "</Key>";
    if (v) out += "<Value>" + Esc(*v) + "</Value>";
    out += "</Tag>";
  }
  return out + "</TagList>";
}

std::string InstanceXml(const FakeRdsInstance& i, const std::string& region) {
  std::string out = "<DBInstance>";
  out += fmt::format("<DBInstanceIdentifier>{}</DBInstanceIdentifier>", Esc(i.identifier));
  out += fmt::format("<DBInstanceArn>arn:aws:rds:{}:123456789012:db:{}</DBInstanceArn>", region,
                     Esc(i.identifier));
  out += fmt::format("<DBInstanceStatus>{}</DBInstanceStatus>", Esc(i.status));
  out += fmt::format("<AllocatedStorage>{}</AllocatedStorage>", i.allocated_storage);
  out += fmt::format("<Engine>{}</Engine><EngineVersion>{}</EngineVersion>", Esc(i.engine),
                     Esc(i.engine_version));
  // One of the three parts is enough to write the Endpoint element, and only the parts that are
  // set appear in it. With none set the element is missing, as for an RDS instance still being
  // created.
  if (i.address || i.port || i.hosted_zone_id) {
    out += "<Endpoint>";
    if (i.address) out += "<Address>" + Esc(*i.address) + "</Address>";
    if (i.port) out += fmt::format("<Port>{}</Port>", *i.port);
    if (i.hosted_zone_id) out += "<HostedZoneId>" + Esc(*i.hosted_zone_id) + "</HostedZoneId>";
    out += "</Endpoint>";
  }
  if (i.zone) out += "<AvailabilityZone>" + Esc(*i.zone) + "</AvailabilityZone>";
  if (i.secondary_zone) {
    out += "<SecondaryAvailabilityZone>" + Esc(*i.secondary_zone) + "</SecondaryAvailabilityZone>";
  }
  out += fmt::format("<DBInstanceClass>{}</DBInstanceClass>", Esc(i.instance_class));
  // For these plain strings empty means absent, unlike the optional fields above.
  if (!i.db_name.empty()) out += "<DBName>" + Esc(i.db_name) + "</DBName>";
  if (!i.master_username.empty()) {
    out += "<MasterUsername>" + Esc(i.master_username) + "</MasterUsername>";
  }
  out += TagsXml(i.tags);
  return out + "</DBInstance>";
}

std::string ClusterXml(const FakeRdsCluster& c, const std::string& region) {
  std::string out = "<DBCluster>";
  out += fmt::format("<DBClusterIdentifier>{}</DBClusterIdentifier>", Esc(c.identifier));
  out += fmt::format("<DBClusterArn>arn:aws:rds:{}:123456789012:cluster:{}</DBClusterArn>", region,
                     Esc(c.identifier));
  out += fmt::format("<Status>{}</Status><AllocatedStorage>{}</AllocatedStorage>", Esc(c.status),
                     c.allocated_storage);
  out += fmt::format("<Engine>{}</Engine><EngineVersion>{}</EngineVersion>", Esc(c.engine),
                     Esc(c.engine_version));
  // A cluster's Endpoint is plain text, whereas an instance's holds nested elements, so the two
  // cannot share a writer.
  if (!c.endpoint.empty()) out += "<Endpoint>" + Esc(c.endpoint) + "</Endpoint>";
  out += "<AvailabilityZones>";
  for (const auto& z : c.zones) out += "<AvailabilityZone>" + Esc(z) + "</AvailabilityZone>";
  out += "</AvailabilityZones>";
  if (!c.instance_class.empty()) {
    out += "<DBClusterInstanceClass>" + Esc(c.instance_class) + "</DBClusterInstanceClass>";
  }
  out += TagsXml(c.tags);
  return out + "</DBCluster>";
}

std::string FakeBase64(std::string_view in) {
  // EVP_EncodeBlock also writes a closing NUL that its return value does not count, hence the
  // extra byte. For 4 input bytes the buffer is 4 * 2 + 1 = 9, the call returns 8, and the resize
  // drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Response EcrJsonAnswer(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "application/x-amz-json-1.1";
  r.body = std::move(body);
  return r;
}

}  // namespace

// Recomputes the signature from the request and the stored secret and compares the two. The code
// is set ahead of each stage, so an early return carries the error for the stage it stopped in.
// Key id, region and service are filled in once the scope is parsed, so that after a failure the
// caller can still answer in the service's own error format.
SigV4Check VerifySigV4(const Request& request, const std::map<std::string, FakeAwsKey>& keys) {
  SigV4Check out;
  out.code = "MissingAuthenticationToken";
  std::string auth = request.Header("authorization");
  const std::string prefix = "AWS4-HMAC-SHA256 ";
  if (!auth.starts_with(prefix)) return out;
  std::map<std::string, std::string> parts;
  std::stringstream in(auth.substr(prefix.size()));
  std::string part;
  // The header's remainder reads "Credential=..., SignedHeaders=..., Signature=...": it is split
  // at commas, trimmed, and each part cut at its first "=".
  while (std::getline(in, part, ',')) {
    part = FakeTrim(part);
    size_t eq = part.find('=');
    if (eq != std::string::npos) parts[part.substr(0, eq)] = part.substr(eq + 1);
  }
  out.code = "IncompleteSignature";
  std::string credential = parts["Credential"];
  std::vector<std::string> scope;
  std::stringstream cs(credential);
  while (std::getline(cs, part, '/')) scope.push_back(part);
  // The credential must have five parts: key id, date, region, service and the fixed ending, as in
  // "ID/20240102/us-east-1/sts/aws4_request".
  if (scope.size() != 5 || scope[4] != "aws4_request" || parts["SignedHeaders"].empty() ||
      parts["Signature"].empty()) {
    return out;
  }
  out.access_key_id = scope[0];
  out.region = scope[2];
  out.service = scope[3];
  auto key = keys.find(scope[0]);
  if (key == keys.end()) {
    out.code = "InvalidClientTokenId";
    return out;
  }
  // A key stored with an empty token matches only if the header reads as empty too; a temporary
  // key needs exactly the token issued with it.
  if (request.Header("x-amz-security-token") != key->second.session_token) {
    out.code = "InvalidClientTokenId";
    return out;
  }
  std::string amz_date = request.Header("x-amz-date");
  // The form is 20240102T030405Z, 16 characters, and its first eight must equal the date in the
  // credential scope, from which the signing key is derived. A mismatch returns with the
  // IncompleteSignature code set above.
  if (amz_date.size() != 16 || amz_date.substr(0, 8) != scope[1]) return out;

  // Canonical request as the service rebuilds it.
  std::vector<std::string> signed_names;
  // The names keep the order in which the client listed them, because the header block must follow
  // the same order as the SignedHeaders text that is signed with it.
  std::stringstream sh(parts["SignedHeaders"]);
  while (std::getline(sh, part, ';')) signed_names.push_back(part);
  if (std::find(signed_names.begin(), signed_names.end(), "host") == signed_names.end()) return out;
  std::string header_block;
  for (const auto& name : signed_names) {
    std::string joined;
    // Values of a repeated header are joined with commas. A name that was signed but did not
    // arrive gives an empty value, so the signature fails if the client had signed a real one.
    auto [b, e] = request.headers.equal_range(name);
    for (auto it = b; it != e; ++it) {
      if (!joined.empty()) joined += ',';
      joined += FakeTrim(it->second);
    }
    header_block += name + ":" + joined + "\n";
  }
  std::vector<std::pair<std::string, std::string>> query;
  std::stringstream qs(request.query);
  while (std::getline(qs, part, '&')) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Decoding and encoding again brings different spellings of the same character to one form, as
    // both sides must hash the same text.
    query.emplace_back(
        FakeEscape(FakeUnescape(part.substr(0, eq)), false),
        eq == std::string::npos ? "" : FakeEscape(FakeUnescape(part.substr(eq + 1)), false));
  }
  // Sorted after encoding, as SigV4 orders by the encoded names and then values: "b=2&a=1" becomes
  // "a=1&b=2".
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [k, v] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += k + "=" + v;
  }
  std::string path = FakeEscape(request.path.empty() ? "/" : request.path, true);
  // The path is taken as decoded and escaped once for S3, twice for the other services. "/a b"
  // becomes "/a%20b" for S3 and "/a%2520b" elsewhere.
  if (out.service != "s3") path = FakeEscape(path, true);
  std::string payload = FakeSha256(request.body);
  // S3 clients state the body's hash in a header of its own. It must be the real hash here, so a
  // request marked as having an unsigned payload is refused.
  if (out.service == "s3" && request.Header("x-amz-content-sha256") != payload) {
    out.code = "XAmzContentSHA256Mismatch";
    return out;
  }
  // header_block already ends in a newline, so the one added after it makes the blank line that
  // the format requires before the signed names.
  std::string canonical = request.method + "\n" + path + "\n" + canonical_query + "\n" +
                          header_block + "\n" + parts["SignedHeaders"] + "\n" + payload;
  std::string date_scope = scope[1] + "/" + scope[2] + "/" + scope[3] + "/aws4_request";
  std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + date_scope + "\n" + FakeSha256(canonical);
  // The signing key is a chain of HMACs over date, region, service and the fixed ending, each
  // result being the next key. The order and the values must match the credential scope exactly.
  std::string k = FakeHmac("AWS4" + key->second.secret, scope[1]);
  k = FakeHmac(k, scope[2]);
  k = FakeHmac(k, scope[3]);
  k = FakeHmac(k, "aws4_request");
  std::string mac = FakeHmac(k, to_sign);
  if (FakeHex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()) !=
      parts["Signature"]) {
    out.code = "SignatureDoesNotMatch";
    return out;
  }
  out.ok = true;
  out.code.clear();
  return out;
}

FakeAws::FakeAws(std::optional<platform::http::TlsFiles> tls)
    : tls_(tls.has_value()), server_([&] {
        platform::http::Server::Options options;
        options.threads = 4;
        options.tls = std::move(tls);
        return options;
      }()) {
  // The handler is set before the server starts, so that the first request finds it. Port 0 lets
  // the system choose a free port, which URL() reads back.
  server_.SetFallback([this](const Request& r) { return Handle(r); });
  server_.Start("127.0.0.1", 0);
}

// Shuts down in the body, before the members that Handle uses are destroyed.
FakeAws::~FakeAws() { server_.Shutdown(); }

std::string FakeAws::URL() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", server_.port());
}

void FakeAws::AddKey(const std::string& id, const std::string& secret, const std::string& token) {
  std::lock_guard lock(mu_);
  // Replaces an existing key with the same id, so a test can change a secret or token while
  // clients hold the old one.
  keys_[id] = {secret, token};
}
void FakeAws::AddInstance(const std::string& region, FakeRdsInstance instance) {
  std::lock_guard lock(mu_);
  instances_[region].push_back(std::move(instance));
}
void FakeAws::AddCluster(const std::string& region, FakeRdsCluster cluster) {
  std::lock_guard lock(mu_);
  clusters_[region].push_back(std::move(cluster));
}
void FakeAws::SetRdsPageSize(size_t n) {
  std::lock_guard lock(mu_);
  // A page of 0 items would make Rds return the same marker again and again, so the size is at
  // least 1.
  rds_page_size_ = std::max<size_t>(n, 1);
}
void FakeAws::SetLoopingMarker(bool looping) {
  std::lock_guard lock(mu_);
  looping_marker_ = looping;
}
void FakeAws::SetBucketOwner(const std::string& owner) {
  std::lock_guard lock(mu_);
  bucket_owner_ = owner;
}
void FakeAws::AddBucket(FakeBucket bucket) {
  std::lock_guard lock(mu_);
  buckets_.push_back(std::move(bucket));
}
void FakeAws::SetBucketPageSize(size_t n) {
  std::lock_guard lock(mu_);
  // Unlike the RDS page size, 0 is allowed here and means the whole list in one page.
  bucket_page_size_ = n;
}
void FakeAws::FailCalls(const std::string& service, const std::string& region, int status,
                        const std::string& code, int times) {
  std::lock_guard lock(mu_);
  failures_.push_back({service, region, code, status, times});
}
void FakeAws::SetEcrAuthorization(const std::string& user, const std::string& password,
                                  int64_t expires_at) {
  std::lock_guard lock(mu_);
  // ECR hands out its token as base64 of "user:password", which a client can put after "Basic " or
  // decode for the two parts.
  ecr_token_ = FakeBase64(user + ":" + password);
  ecr_expires_at_ = expires_at;
}
void FakeAws::AddEcrImage(const std::string& repository, const std::string& tag,
                          const std::string& digest, const std::string& manifest,
                          const std::string& media_type) {
  std::lock_guard lock(mu_);
  ecr_images_.push_back({repository, tag, digest, manifest, media_type});
}
void FakeAws::SetIssuedLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mu_);
  // Affects only the Expiration text of keys issued afterwards. VerifySigV4 does not look at it,
  // so a short or negative lifetime tests how the client renews, not whether a key is refused.
  lifetime_ = lifetime;
}
void FakeAws::SetContainerToken(const std::string& token) {
  std::lock_guard lock(mu_);
  container_token_ = token;
}
void FakeAws::SetWebIdentityToken(const std::string& token) {
  std::lock_guard lock(mu_);
  web_identity_token_ = token;
}
void FakeAws::SetInstanceRole(const std::string& role) {
  std::lock_guard lock(mu_);
  instance_role_ = role;
}
std::vector<FakeAssumeRoleCall> FakeAws::AssumeRoleCalls() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the test can inspect it while the server goes on
  // recording.
  return assume_calls_;
}
std::vector<FakeAwsCall> FakeAws::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
// An empty action counts all calls of the service. Scripted failures are logged under the action
// "failed", so they are in that total but not in the count for a named action.
size_t FakeAws::CountCalls(const std::string& service, const std::string& action) const {
  std::lock_guard lock(mu_);
  return std::count_if(calls_.begin(), calls_.end(), [&](const FakeAwsCall& c) {
    return c.service == service && (action.empty() || c.action == action);
  });
}
std::vector<std::string> FakeAws::ContainerTokens() const {
  std::lock_guard lock(mu_);
  return container_tokens_;
}
size_t FakeAws::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

// Needs mu_ held. The counter goes up first, so the first key has the id ASIAFAKE00000001 and the
// secret issued-secret-1. It is in keys_ before the answer leaves, so the client can sign with it
// at once.
FakeAwsKey FakeAws::Issue(std::string& id, std::string& expiration) {
  ++issued_;
  id = fmt::format("ASIAFAKE{:08d}", issued_);
  FakeAwsKey key{fmt::format("issued-secret-{}", issued_), fmt::format("issued-token-{}", issued_)};
  keys_[id] = key;
  auto expires =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + lifetime_;
  expiration = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", expires);
  return key;
}

// Needs mu_ held. Takes the first entry in the order added that has uses left and matches; an
// empty region matches all regions. An entry with times 2 fails two calls, after which the next
// matching entry, or the normal answer, applies.
std::optional<Response> FakeAws::ScriptedFailure(const std::string& service,
                                                 const std::string& region) {
  for (auto& f : failures_) {
    if (f.times > 0 && f.service == service && (f.region.empty() || f.region == region)) {
      --f.times;
      std::string message = f.code == "Throttling" ? "Rate exceeded" : "scripted failure";
      // The failure takes the shape of the service's own protocol, JSON for ECR and one of two XML
      // forms otherwise, so that the client's real error parser reads it.
      if (service == "ecr") {
        return EcrJsonAnswer(f.status,
                             nlohmann::json{{"__type", f.code}, {"message", message}}.dump());
      }
      return service == "s3" ? S3Error(f.status, f.code, message)
                             : QueryError(f.status, f.code, message);
    }
  }
  return std::nullopt;
}

Response FakeAws::Handle(const Request& request) {
  // Imds and Container lock mu_ themselves, so they are called before the lock is taken here; a
  // plain mutex cannot be locked twice by one thread.
  if (request.path.starts_with("/latest/")) return Imds(request);
  if (request.path == "/container-credentials") return Container(request);
  std::lock_guard lock(mu_);
  if (request.Header("authorization").empty()) {
    auto form = FakeForm(request.body);
    // The web identity call is not signed, as the token in its form takes the place of a key. The
    // null check tells Sts so. Other unsigned requests count as refused.
    if (form["Action"] == "AssumeRoleWithWebIdentity") return Sts(request, nullptr, form);
    ++refused_;
    return QueryError(403, "MissingAuthenticationToken", "Request is missing Authentication Token");
  }
  SigV4Check check = VerifySigV4(request, keys_);
  if (!check.ok) {
    ++refused_;
    std::string message = check.code == "SignatureDoesNotMatch"
                              ? "The request signature we calculated does not match the "
                                "signature you provided."
                              : "The security token included in the request is invalid.";
    // The service is empty when the header failed before its scope was parsed; such a request gets
    // the query protocol's form.
    return check.service == "s3" ? S3Error(403, check.code, message)
                                 : QueryError(403, check.code, message);
  }
  return HandleSigned(request, check);
}

Response FakeAws::HandleSigned(const Request& request, const SigV4Check& check) {
  // Looked up only after the signature has passed, so a wrongly signed request does not use up a
  // scripted failure.
  if (auto failure = ScriptedFailure(check.service, check.region)) {
    calls_.push_back({check.service, "failed", check.region, check.access_key_id, ""});
    return *failure;
  }
  if (check.service == "s3") return S3(request, check);
  if (check.service == "ecr") return Ecr(request, check);
  auto form = FakeForm(request.body);
  if (check.service == "sts") return Sts(request, &check, form);
  if (check.service == "rds") return Rds(check, form);
  return QueryError(400, "UnknownService", "unknown service");
}

// Needs mu_ held. A null check means an unsigned request, and each action is accepted only in its
// own way: AssumeRole signed, AssumeRoleWithWebIdentity unsigned. Other combinations are answered
// with InvalidAction and not logged.
Response FakeAws::Sts(const Request&, const SigV4Check* check,
                      const std::map<std::string, std::string>& form) {
  std::string action = form.count("Action") ? form.at("Action") : "";
  auto get = [&](const char* k) { return form.count(k) ? form.at(k) : std::string(); };
  std::string result;
  if (action == "AssumeRole" && check != nullptr) {
    FakeAssumeRoleCall call{check->access_key_id, get("RoleArn"), get("ExternalId"),
                            get("RoleSessionName"), std::nullopt};
    // Stays unset when the client sent no duration, so a test can tell that from a value it did
    // send.
    if (form.count("DurationSeconds")) call.duration = get("DurationSeconds");
    assume_calls_.push_back(call);
    calls_.push_back({"sts", action, check->region, check->access_key_id, ""});
    result = "AssumeRoleResult";
  } else if (action == "AssumeRoleWithWebIdentity" && check == nullptr) {
    calls_.push_back({"sts", action, "", "", ""});
    // The call is logged before the token is checked, but joins assume_calls_ only once accepted.
    // With no token configured each one is refused, even an empty one.
    if (get("WebIdentityToken") != web_identity_token_ || web_identity_token_.empty()) {
      return QueryError(400, "InvalidIdentityToken", "the web identity token is not valid");
    }
    assume_calls_.push_back({"", get("RoleArn"), "", get("RoleSessionName"), std::nullopt});
    result = "AssumeRoleWithWebIdentityResult";
  } else {
    return QueryError(400, "InvalidAction", "unknown action");
  }
  std::string id, expiration;
  FakeAwsKey key = Issue(id, expiration);
  // The action names the outer element and result the inner one, so AssumeRole gives
  // AssumeRoleResponse around AssumeRoleResult.
  return XmlAnswer(200,
                   fmt::format("<{0}Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                               "<{1}><Credentials><AccessKeyId>{2}</AccessKeyId>"
                               "<SecretAccessKey>{3}</SecretAccessKey>"
                               "<SessionToken>{4}</SessionToken><Expiration>{5}</Expiration>"
                               "</Credentials></{1}></{0}Response>",
                               action, result, id, key.secret, key.session_token, expiration));
}

Response FakeAws::Rds(const SigV4Check& check, const std::map<std::string, std::string>& form) {
  std::string action = form.count("Action") ? form.at("Action") : "";
  std::string marker = form.count("Marker") ? form.at("Marker") : "";
  calls_.push_back({"rds", action, check.region, check.access_key_id, marker});
  // The marker is the index of the first item wanted. With 5 instances and a page size of 2, the
  // pages start at 0, 2 and 4; the last holds one item and, as 4 + 2 is not below 5, has no
  // marker.
  size_t start = marker.empty() ? 0 : std::stoul(marker);
  std::string items;
  size_t total = 0;
  const char* list = nullptr;
  if (action == "DescribeDBInstances") {
    // Indexing the map creates an empty list for a region not seen before, so such a region
    // answers with an empty page and not an error.
    const auto& all = instances_[check.region];
    total = all.size();
    for (size_t i = start; i < total && i < start + rds_page_size_; ++i) {
      items += InstanceXml(all[i], check.region);
    }
    list = "DBInstances";
  } else if (action == "DescribeDBClusters") {
    const auto& all = clusters_[check.region];
    total = all.size();
    for (size_t i = start; i < total && i < start + rds_page_size_; ++i) {
      items += ClusterXml(all[i], check.region);
    }
    list = "DBClusters";
  } else {
    return QueryError(400, "InvalidAction", "unknown action");
  }
  std::string next;
  // Sends the same marker with each page, so the listing never ends by itself and the client has
  // to notice the repetition.
  if (looping_marker_) {
    next = "<Marker>1</Marker>";
  } else if (start + rds_page_size_ < total) {
    next = fmt::format("<Marker>{}</Marker>", start + rds_page_size_);
  }
  return XmlAnswer(200,
                   fmt::format("<{0}Response xmlns=\"http://rds.amazonaws.com/doc/2014-10-31/\">"
                               "<{0}Result>{1}<{2}>{3}</{2}></{0}Result></{0}Response>",
                               action, next, list, items));
}

Response FakeAws::S3(const Request& request, const SigV4Check& check) {
  if (request.path == "/" || request.path.empty()) {
    std::string token;
    for (const auto& p : FakeForm(request.query)) {
      if (p.first == "continuation-token") token = p.second;
    }
    calls_.push_back({"s3", "ListBuckets", check.region, check.access_key_id, token});
    // Tokens are an index after the letter "t", so "t2" continues at the third bucket. An empty
    // token starts at the first.
    size_t start = token.empty() ? 0 : std::stoul(token.substr(1));
    // Page size 0 takes the number of buckets as the page, so the first answer holds them all and
    // no token follows.
    size_t n = bucket_page_size_ == 0 ? buckets_.size() : bucket_page_size_;
    std::string items;
    for (size_t i = start; i < buckets_.size() && i < start + n; ++i) {
      items += "<Bucket><Name>" + Esc(buckets_[i].name) + "</Name>";
      // Without the region in the listing, the client has to ask for the bucket's location
      // separately.
      if (buckets_[i].region_in_listing) {
        items += "<BucketRegion>" + Esc(buckets_[i].region) + "</BucketRegion>";
      }
      items += "</Bucket>";
    }
    std::string next = start + n < buckets_.size()
                           ? fmt::format("<ContinuationToken>t{}</ContinuationToken>", start + n)
                           : "";
    return XmlAnswer(
        200,
        fmt::format("<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                    "<Owner><ID>{}</ID></Owner><Buckets>{}</Buckets>{}"
                    "</ListAllMyBucketsResult>",
                    Esc(bucket_owner_), items, next));
  }
  // The query must be exactly "location", and the bucket name is the path without its leading
  // slash, so only path-style requests are understood.
  if (request.query == "location") {
    std::string name = request.path.substr(1);
    calls_.push_back({"s3", "GetBucketLocation", check.region, check.access_key_id, name});
    for (const auto& b : buckets_) {
      if (b.name == name) {
        // S3 reports buckets in us-east-1 with an empty constraint, and clients must turn that
        // back into the region's name.
        std::string region = b.region == "us-east-1" ? "" : b.region;
        return XmlAnswer(200,
                         "<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
                             Esc(region) + "</LocationConstraint>");
      }
    }
    return S3Error(404, "NoSuchBucket", "The specified bucket does not exist");
  }
  return S3Error(400, "NotImplemented", "not implemented by the fake");
}

Response FakeAws::Ecr(const Request& request, const SigV4Check& check) {
  std::string target = request.Header("x-amz-target");
  const std::string prefix = "AmazonEC2ContainerRegistry_V20150921.";
  // A target with another prefix leaves the operation empty. It is still logged, and a well-formed
  // body then ends in the unknown operation answer at the bottom.
  std::string op = target.starts_with(prefix) ? target.substr(prefix.size()) : "";
  calls_.push_back({"ecr", op, check.region, check.access_key_id, ""});
  // With exceptions off, a body that is not valid JSON gives a discarded value, which is not an
  // object and so is answered with 400 as well.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) {
    return EcrJsonAnswer(400, R"({"__type":"SerializationException","message":"bad body"})");
  }
  if (op == "GetAuthorizationToken") {
    nlohmann::json data = nlohmann::json::array();
    // With no authorization set, the answer is still 200 but its list is empty, a case that the
    // client has to handle.
    if (!ecr_token_.empty()) {
      data.push_back(
          {{"authorizationToken", ecr_token_},
           {"expiresAt", ecr_expires_at_},
           {"proxyEndpoint", "https://123456789012.dkr.ecr." + check.region + ".amazonaws.com"}});
    }
    return EcrJsonAnswer(200, nlohmann::json{{"authorizationData", data}}.dump());
  }
  if (op == "BatchGetImage") {
    nlohmann::json images = nlohmann::json::array(), failures = nlohmann::json::array();
    std::string repo = body.value("repositoryName", "");
    // Each id asked for gives either one image or one failure, and the answer stays 200 even if
    // none is found, so the client must read the failures list.
    for (const auto& id : body.value("imageIds", nlohmann::json::array())) {
      std::string tag = id.value("imageTag", ""), digest = id.value("imageDigest", "");
      bool found = false;
      for (const auto& i : ecr_images_) {
        if (i.repository == repo &&
            ((!tag.empty() && i.tag == tag) || (!digest.empty() && i.digest == digest))) {
          images.push_back({{"imageId", {{"imageDigest", i.digest}, {"imageTag", i.tag}}},
                            {"imageManifest", i.manifest},
                            {"imageManifestMediaType", i.media_type}});
          found = true;
          break;
        }
      }
      if (!found) {
        failures.push_back({{"imageId", id},
                            {"failureCode", "ImageNotFound"},
                            {"failureReason", "Requested image not found"}});
      }
    }
    return EcrJsonAnswer(200, nlohmann::json{{"images", images}, {"failures", failures}}.dump());
  }
  return EcrJsonAnswer(400, R"({"__type":"UnknownOperationException"})");
}

Response FakeAws::Container(const Request& request) {
  std::lock_guard lock(mu_);
  std::string token = request.Header("authorization");
  // Recorded before the comparison, so ContainerTokens also shows the tokens that were turned
  // away. The header is compared whole, with no scheme such as "Bearer" removed.
  container_tokens_.push_back(token);
  calls_.push_back({"container", "GetCredentials", "", "", ""});
  if (token != container_token_) {
    Response r;
    r.status = 401;
    r.content_type = "application/json";
    r.body = R"({"code":"AccessDenied","message":"invalid authorization token"})";
    return r;
  }
  std::string id, expiration;
  FakeAwsKey key = Issue(id, expiration);
  Response r;
  r.content_type = "application/json";
  r.body =
      fmt::format(R"({{"AccessKeyId":"{}","SecretAccessKey":"{}","Token":"{}","Expiration":"{}"}})",
                  id, key.secret, key.session_token, expiration);
  return r;
}

// Follows version 2 of the metadata protocol: a PUT with a lifetime header fetches a session
// token, which the later requests must carry. The client then reads the role's name and, with it,
// the credentials.
Response FakeAws::Imds(const Request& request) {
  std::lock_guard lock(mu_);
  Response r;
  if (request.path == "/latest/api/token") {
    calls_.push_back({"imds", "token", "", "", ""});
    if (request.method != "PUT" || request.Header("x-aws-ec2-metadata-token-ttl-seconds").empty()) {
      r.status = 400;
      return r;
    }
    r.body = imds_token_;
    return r;
  }
  // Checked before the path, so a request without the token gets 401 even for a path that does not
  // exist.
  if (request.Header("x-aws-ec2-metadata-token") != imds_token_) {
    r.status = 401;
    return r;
  }
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  if (request.path == base) {
    calls_.push_back({"imds", "role", "", "", ""});
    r.body = instance_role_;
    return r;
  }
  // The role's name is appended to the listing path. With no role set both paths are the same, and
  // the branch above answers with an empty body.
  if (request.path == base + instance_role_) {
    calls_.push_back({"imds", "credentials", "", "", ""});
    std::string id, expiration;
    FakeAwsKey key = Issue(id, expiration);
    r.content_type = "application/json";
    r.body = fmt::format(
        R"({{"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"{}","SecretAccessKey":"{}","Token":"{}","Expiration":"{}"}})",
        id, key.secret, key.session_token, expiration);
    return r;
  }
  r.status = 404;
  return r;
}

}  // namespace sentrel::testing
