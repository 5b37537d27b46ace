/*
 * Posts form-encoded requests to the security token service and turns its XML answers into
 * temporary credentials. AssumeRole sends through an existing Session, while
 * AssumeRoleWithWebIdentity needs no session and goes to Roundtrip with the token in the form.
 * Both hand the answer to StsCredentialsFrom, which throws when either key is missing.
 * AssumeRoleSession feeds the credentials of AssumeRole into a new session.
 */
#include "platform/aws/sts.h"

#include "base/error.h"
#include "base/text.h"
#include "platform/aws/xml.h"

namespace sentrel::platform::aws {
namespace {

constexpr char kStsVersion[] = "2011-06-15";
constexpr char kStsFormType[] = "application/x-www-form-urlencoded; charset=utf-8";

// The credentials sit two levels below the root, for example AssumeRoleResult and then
// Credentials. A missing level at either step ends in the same error.
Credentials StsCredentialsFrom(const std::string& body, const char* result_name,
                               const char* source) {
  XmlNode root = ParseXml(body);
  const XmlNode* result = root.Child(result_name);
  const XmlNode* creds = result ? result->Child("Credentials") : nullptr;
  if (creds == nullptr) throw Error("sts answer holds no credentials");
  Credentials out;
  out.access_key_id = creds->ChildText("AccessKeyId");
  out.secret_access_key = creds->ChildText("SecretAccessKey");
  out.session_token = creds->ChildText("SessionToken");
  // An absent expiration leaves `expires` as it was constructed, but one that is present and does
  // not parse is an error, so a bad date cannot pass for no expiry.
  if (std::string exp = creds->ChildText("Expiration"); !exp.empty()) {
    out.expires = ParseRFC3339(exp);
    if (!out.expires) throw Error("sts answer has an invalid expiration");
  }
  if (out.access_key_id.empty() || out.secret_access_key.empty()) {
    throw Error("sts answer holds incomplete credentials");
  }
  out.source = source;
  return out;
}

}  // namespace

Credentials AssumeRole(const Context& ctx, const Session& session, const std::string& role_arn,
                       const std::string& external_id, const std::string& session_name) {
  std::vector<std::pair<std::string, std::string>> params = {{"Action", "AssumeRole"},
                                                             {"Version", kStsVersion},
                                                             {"RoleArn", role_arn},
                                                             {"RoleSessionName", session_name}};
  // Without an external id the parameter is left out, not sent empty.
  if (!external_id.empty()) params.emplace_back("ExternalId", external_id);
  http::ClientRequest request;
  request.method = "POST";
  request.url = session.Endpoint("sts") + "/";
  request.headers.emplace_back("Content-Type", kStsFormType);
  request.body = FormEncode(params);
  auto response = session.Send(ctx, "sts", std::move(request));
  return StsCredentialsFrom(response.body, "AssumeRoleResult", "assumed role");
}

Credentials AssumeRoleWithWebIdentity(const Context& ctx, const AwsEnvironment& env,
                                      const std::string& region, const std::string& role_arn,
                                      const std::string& session_name, const std::string& token) {
  http::ClientRequest request;
  request.method = "POST";
  // ServiceEndpoint strips trailing slashes from an override, so adding one here cannot double it.
  request.url = ServiceEndpoint(env, "sts", region) + "/";
  request.headers.emplace_back("Content-Type", kStsFormType);
  request.body = FormEncode({{"Action", "AssumeRoleWithWebIdentity"},
                             {"Version", kStsVersion},
                             {"RoleArn", role_arn},
                             {"RoleSessionName", session_name},
                             {"WebIdentityToken", token}});
  // No Session takes part, so no credentials are needed beforehand: the token in the body
  // identifies the caller.
  auto response = Roundtrip(ctx, *ClientOf(env), request);
  return StsCredentialsFrom(response.body, "AssumeRoleWithWebIdentityResult", "web identity");
}

Session AssumeRoleSession(const Context& ctx, const Session& session, const std::string& role_arn,
                          const std::string& external_id) {
  // The fixed name becomes the RoleSessionName of the assumed role.
  return session.WithCredentials(AssumeRole(ctx, session, role_arn, external_id, "sentrel"));
}

}  // namespace sentrel::platform::aws
