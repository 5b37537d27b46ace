/*
 * Finds AWS credentials by trying the sources in turn, and keeps the answer until it nears its
 * expiry. DefaultChain::Retrieve checks the cache under a lock and calls Fetch when it is empty or
 * stale. A source that is not configured returns nullopt and the next one is tried, while one that
 * is configured but broken throws and ends the search, so a mistake does not silently lead to
 * another identity. Container and instance metadata answers share one JSON reader; a web identity
 * is exchanged through STS. SharedProfile and DefaultRegion read the same files for the chain and
 * for outside callers.
 */
#include "platform/aws/credentials.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/error.h"
#include "base/file.h"
#include "base/json_parse.h"
#include "base/text.h"
#include "platform/aws/sts.h"
#include "platform/aws/transport.h"

namespace sentrel::platform::aws {
namespace {

// 1 MiB for the configuration and credentials files, 64 KiB for token files. The caps bound how
// much memory a wrongly named file can take.
constexpr size_t kMaxSharedFileBytes = 1u << 20;
constexpr size_t kMaxTokenFileBytes = 64u << 10;
// Both default hosts are link-local addresses, which routers do not forward, so they answer just
// from the instance or container host itself.
constexpr char kImdsDefaultEndpoint[] = "http://169.254.169.254";
constexpr char kContainerRelativeHost[] = "http://169.254.170.2";

std::string TrimAws(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Text made of blanks alone gives "", which callers treat like a missing value.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The file's text, nullopt when it cannot be opened; throws when it is not a
// regular file, cannot be read or is over `limit`.
std::optional<std::string> ReadAwsFile(const std::string& path, size_t limit, const char* what) {
  try {
    return ReadFileWithin(path, limit);
  } catch (const FileOpenError&) {
    return std::nullopt;
  } catch (const Error& e) {
    throw Error(fmt::format("{}: {}", what, e.what()));
  }
}

// The "key = value" lines of section `section` of an INI text.
std::map<std::string, std::string> IniSection(std::string_view text, std::string_view section) {
  std::map<std::string, std::string> out;
  bool in_section = false;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::string t = TrimAws(line);
    // Comments are recognised at the start of a line; in "key = v # x" the value is "v # x".
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      // For "[ops]", five characters, the name is the three from index 1. A section that appears
      // twice adds to the same map, and a later key replaces an earlier one.
      in_section = TrimAws(std::string_view(t).substr(1, t.size() - 2)) == section;
      continue;
    }
    if (!in_section) continue;
    // Splits at the first '=', so a value that contains one stays whole: "k = ab==" gives "ab==".
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    out[TrimAws(std::string_view(t).substr(0, eq))] = TrimAws(std::string_view(t).substr(eq + 1));
  }
  return out;
}

std::string HomeFile(const AwsEnvironment& env, const char* name) {
  std::string home = env.Get("HOME");
  // Without HOME the result is "", which SharedProfile takes as no file; otherwise the path would
  // start at the root directory.
  return home.empty() ? "" : home + "/.aws/" + name;
}

std::string ProfileName(const AwsEnvironment& env) {
  std::string p = env.Get("AWS_PROFILE");
  return p.empty() ? "default" : p;
}

Credentials FromJsonDocument(const std::string& body, const char* source) {
  nlohmann::json doc;
  try {
    doc = json::Parse(body, 16);
  } catch (const std::exception&) {
    // The parser's own message is dropped, because it can quote part of the body, and the body
    // holds secrets.
    throw Error(fmt::format("{} credentials answer is not valid JSON", source));
  }
  if (!doc.is_object())
    throw Error(fmt::format("{} credentials answer is not a JSON object", source));
  // A missing key and one that is not a string both read as "", so the checks below need to test
  // just for empty.
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // An answer without a code is accepted; one with a code other than "Success" is refused before
  // its fields are read.
  if (std::string code = text("Code"); !code.empty() && code != "Success") {
    throw Error(fmt::format("{} credentials answer has the code {}", source, code));
  }
  Credentials out;
  out.access_key_id = text("AccessKeyId");
  out.secret_access_key = text("SecretAccessKey");
  out.session_token = text("Token");
  if (std::string exp = text("Expiration"); !exp.empty()) {
    // No expiration means the credentials are kept for good, so one that cannot be parsed must be
    // an error and not pass for a missing one.
    out.expires = ParseRFC3339(exp);
    if (!out.expires)
      throw Error(fmt::format("{} credentials answer has an invalid expiration", source));
  }
  if (out.access_key_id.empty() || out.secret_access_key.empty()) {
    throw Error(fmt::format("{} credentials answer is incomplete", source));
  }
  out.source = source;
  return out;
}

std::string HostOfUrl(std::string_view url) {
  size_t s = url.find("://");
  std::string_view rest = s == std::string_view::npos ? url : url.substr(s + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // Without a closing bracket, find gives npos and adding 1 wraps to 0, so the host is empty and
  // CheckContainerUrl refuses it.
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// The container endpoint receives the authorisation token: over plain HTTP
// only to this host itself or to the link-local container hosts.
void CheckContainerUrl(const std::string& url) {
  // Over https the connection is encrypted, so the host is not restricted.
  if (url.starts_with("https://")) return;
  if (!url.starts_with("http://")) throw Error("container credentials url must be http or https");
  std::string host = HostOfUrl(url);
  if (host == "localhost" || host.starts_with("127.") || host == "[::1]" ||
      host == "169.254.170.2" || host == "169.254.170.23" || host == "[fd00:ec2::23]") {
    return;
  }
  throw Error(
      fmt::format("container credentials host {} is not a loopback or container host", host));
}

// Needs no lock, as the credentials do not change after construction. `expires` is not looked at:
// they are returned unchanged even after that time.
class StaticCredentialsProvider : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(Credentials c) : creds_(std::move(c)) {}
  Credentials Retrieve(const Context&) override { return creds_; }

 private:
  Credentials creds_;
};

class DefaultChain : public CredentialsProvider {
 public:
  explicit DefaultChain(AwsEnvironment env) : env_(std::move(env)) {}

  Credentials Retrieve(const Context& ctx) override {
    // Held during the fetch as well, so threads that arrive together wait for one fetch and share
    // its result; a slow source therefore holds them all up.
    std::lock_guard lock(mu_);
    // With a margin of 5 minutes and an expiry at 13:00, a call at 12:54 is served from the cache
    // and one at 12:55 fetches again. Credentials without an expiry stay cached for the life of
    // the chain.
    if (cached_ && (!cached_->expires || env_.now() + env_.refresh_before < *cached_->expires)) {
      return *cached_;
    }
    // When Fetch throws, the assignment does not happen: `cached_` keeps its old value and the
    // next call tries again.
    cached_ = Fetch(ctx);
    return *cached_;
  }

 private:
  // The order of these lines is the order of precedence. The last source returns plain credentials
  // and no optional, since nothing comes after it: it answers or throws.
  Credentials Fetch(const Context& ctx) {
    if (auto c = FromEnvironment()) return *c;
    if (auto c = FromSharedFiles()) return *c;
    if (auto c = FromWebIdentity(ctx)) return *c;
    if (auto c = FromContainer(ctx)) return *c;
    return FromInstanceMetadata(ctx);
  }

  std::optional<Credentials> FromEnvironment() const {
    std::string id = env_.Get("AWS_ACCESS_KEY_ID");
    std::string secret = env_.Get("AWS_SECRET_ACCESS_KEY");
    if (id.empty() && secret.empty()) return std::nullopt;
    // Half a key pair is an error and not a reason to move on, so a misspelt variable does not
    // make the process run under another identity.
    if (id.empty() || secret.empty()) {
      throw Error("environment credentials need both AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
    }
    return Credentials{id, secret, env_.Get("AWS_SESSION_TOKEN"), std::nullopt, "environment"};
  }

  std::optional<Credentials> FromSharedFiles() const {
    auto profile = SharedProfile(env_);
    // operator[] adds an empty entry for a missing key, which is harmless here because `profile`
    // is a local copy.
    std::string id = profile["aws_access_key_id"];
    std::string secret = profile["aws_secret_access_key"];
    if (id.empty() && secret.empty()) return std::nullopt;
    if (id.empty() || secret.empty()) {
      throw Error(fmt::format("profile {} has incomplete credentials", ProfileName(env_)));
    }
    return Credentials{id, secret, profile["aws_session_token"], std::nullopt, "shared files"};
  }

  std::optional<Credentials> FromWebIdentity(const Context& ctx) const {
    std::string file = env_.Get("AWS_WEB_IDENTITY_TOKEN_FILE");
    std::string role = env_.Get("AWS_ROLE_ARN");
    // Unlike half a key pair, one of the two variables without the other counts as not configured.
    if (file.empty() || role.empty()) return std::nullopt;
    auto token = ReadAwsFile(file, kMaxTokenFileBytes, "web identity token file");
    // A file that was named but is missing stops the search, unlike a missing shared file.
    if (!token) throw Error(fmt::format("web identity token file {} does not exist", file));
    std::string name = env_.Get("AWS_ROLE_SESSION_NAME");
    if (name.empty()) name = "sentrel";
    try {
      // The token is read again on each fetch, so a rotated file is picked up, and trimmed because
      // such files often end in a newline.
      return AssumeRoleWithWebIdentity(ctx, env_, DefaultRegion(env_), role, name, TrimAws(*token));
    } catch (const std::exception&) {
      throw Wrap("failed to get web identity credentials");
    }
  }

  std::optional<Credentials> FromContainer(const Context& ctx) const {
    std::string url = env_.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    if (url.empty()) {
      std::string relative = env_.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
      if (relative.empty()) return std::nullopt;
      url = kContainerRelativeHost + relative;
    } else {
      // Runs before the token is read and before a request is sent, so a refused host does not
      // receive the token.
      CheckContainerUrl(url);
    }
    http::ClientRequest request;
    request.url = url;
    std::string token;
    // A token file takes precedence over the token variable. An empty token from either leads to a
    // request without the Authorization header.
    if (std::string file = env_.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
      auto text = ReadAwsFile(file, kMaxTokenFileBytes, "container authorization token file");
      if (!text)
        throw Error(fmt::format("container authorization token file {} does not exist", file));
      token = TrimAws(*text);
    } else {
      token = env_.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
    if (!token.empty()) request.headers.emplace_back("Authorization", token);
    try {
      auto response = Roundtrip(ctx, *ClientOf(env_), request);
      return FromJsonDocument(response.body, "container");
    } catch (const std::exception&) {
      throw Wrap("failed to get container credentials");
    }
  }

  Credentials FromInstanceMetadata(const Context& ctx) const {
    if (env_.Get("AWS_EC2_METADATA_DISABLED") == "true") {
      throw Error("no AWS credentials found (instance metadata disabled)");
    }
    std::string base = env_.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (base.empty()) base = kImdsDefaultEndpoint;
    while (base.ends_with('/')) base.pop_back();
    try {
      // Uses a client of its own and not the environment's. The timeouts are short because outside
      // EC2 the address may not answer, and callers wait behind the chain's lock; a proxy is ruled
      // out because it would not reach this machine's link-local address.
      http::Client::Options options;
      options.timeout = std::chrono::seconds(5);
      options.connect_timeout = std::chrono::seconds(1);
      options.proxy_from_environment = false;
      options.max_body_bytes = 64u << 10;
      http::Client client(options);
      http::ClientRequest put;
      put.method = "PUT";
      put.url = base + "/latest/api/token";
      // Asks for a token valid for 21600 seconds, six hours. It is used for the two requests below
      // and then dropped, so its expiry need not be tracked.
      put.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
      std::string token = Roundtrip(ctx, client, put).body;
      http::ClientRequest get;
      get.url = base + "/latest/meta-data/iam/security-credentials/";
      get.headers.emplace_back("X-aws-ec2-metadata-token", token);
      std::string role = TrimAws(Roundtrip(ctx, client, get).body);
      // The listing has one role per line and the first is taken: "a\nb" gives "a". Without a
      // newline, find gives npos and the whole text stays.
      role = role.substr(0, role.find('\n'));
      if (role.empty()) throw Error("instance has no role");
      // The same request is used again: the role is added to the listing's URL, which ends in a
      // slash, and the token header is already set.
      get.url += UriEncodeRole(role);
      return FromJsonDocument(Roundtrip(ctx, client, get).body, "instance metadata");
    } catch (const std::exception&) {
      throw Wrap("failed to get instance metadata credentials");
    }
  }

  // Characters that IAM allows in role names pass unchanged; others are percent-encoded, so '/'
  // becomes "%2F" and the name stays one path segment. The loop takes unsigned char because
  // isalnum is undefined for negative values.
  static std::string UriEncodeRole(const std::string& role) {
    std::string out;
    for (unsigned char c : role) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '+' || c == '=' || c == ',' ||
          c == '@') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }

  const AwsEnvironment env_;
  std::mutex mu_;  // guards cached_
  std::optional<Credentials> cached_;
};

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The variable is looked up at each call, so later changes are seen. The name is copied
    // because a string_view need not end in a null byte, which getenv needs.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string AwsEnvironment::Get(std::string_view name) const {
  // Calling an empty std::function would throw. With this check, a missing lookup, an unset
  // variable and an empty one all read as "".
  if (!env) return "";
  return env(name).value_or("");
}

std::shared_ptr<CredentialsProvider> NewStaticCredentials(Credentials creds) {
  // A source that is already set is kept, so credentials fetched elsewhere still show where they
  // came from.
  if (creds.source.empty()) creds.source = "static";
  return std::make_shared<StaticCredentialsProvider>(std::move(creds));
}

// Nothing is read or fetched here; problems with a source show up at the first Retrieve.
std::shared_ptr<CredentialsProvider> NewDefaultCredentialChain(AwsEnvironment env) {
  return std::make_shared<DefaultChain>(std::move(env));
}

std::map<std::string, std::string> SharedProfile(const AwsEnvironment& env) {
  std::string profile = ProfileName(env);
  std::string config_file = env.Get("AWS_CONFIG_FILE");
  if (config_file.empty()) config_file = HomeFile(env, "config");
  std::string creds_file = env.Get("AWS_SHARED_CREDENTIALS_FILE");
  if (creds_file.empty()) creds_file = HomeFile(env, "credentials");
  std::map<std::string, std::string> out;
  if (!config_file.empty()) {
    if (auto text = ReadAwsFile(config_file, kMaxSharedFileBytes, "aws config file")) {
      // The configuration file puts "profile " before names other than "default", so "ops" is
      // looked up as "profile ops". For the default profile, the long spelling is tried when
      // "[default]" is missing or has no settings.
      out = IniSection(*text, profile == "default" ? "default" : "profile " + profile);
      if (out.empty() && profile == "default") out = IniSection(*text, "profile default");
    }
  }
  if (!creds_file.empty()) {
    if (auto text = ReadAwsFile(creds_file, kMaxSharedFileBytes, "aws credentials file")) {
      // Applied after the configuration file, so the credentials file wins for a key found in
      // both, while settings found in just one of them are kept.
      for (auto& [k, v] : IniSection(*text, profile)) out[k] = v;
    }
  }
  return out;
}

std::string DefaultRegion(const AwsEnvironment& env) {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string r = env.Get(name); !r.empty()) return r;
  }
  // A file that cannot be read leaves the region unknown instead of failing the caller. The chain
  // still reports the same problem when it reads the files for credentials.
  try {
    auto profile = SharedProfile(env);
    if (auto it = profile.find("region"); it != profile.end()) return it->second;
  } catch (const std::exception&) {
  }
  return "";
}

}  // namespace sentrel::platform::aws
