/*
 * Supplies the user name and password for a container registry, either from the container client's
 * configuration file or from ECR. The file provider reads the file at each request and looks the
 * registry up under one or two keys. The ECR provider keeps the last login, judges its age by the
 * expiry encoded in the password, and fetches another when an hour or less is left or the expiry
 * can't be read. The ECR client signs with credentials from a narrowed view of the environment, so
 * static keys set there are not picked up.
 */
#include "images/discovery/credentials.h"

#include <fmt/format.h>

#include <optional>

#include "base/error.h"
#include "base/file.h"
#include "base/json_codec.h"
#include "base/json_parse.h"
#include "base/text.h"

namespace sentrel::images::discovery {
namespace {

constexpr size_t kMaxDockerConfigBytes = 4 << 20;

json::Json ReadDockerConfig(const std::string& path) {
  std::string text;
  try {
    text = ReadFileWithin(path, kMaxDockerConfigBytes);
  } catch (...) {
    throw Wrap("failed to read docker config file");
  }
  try {
    json::Json doc = json::Parse(text);
    // Thrown inside the try so that valid JSON of another kind, such as [], is reported with the
    // same context as a syntax error.
    if (!doc.is_object()) throw Error("not a JSON object");
    return doc;
  } catch (...) {
    throw Wrap("failed to unmarshal docker config file");
  }
}

std::string TextMember(const json::Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::string DockerConfigFilePath(const platform::aws::EnvLookup& env) {
  // A variable that is set but empty still wins: DOCKER_CONFIG="" gives "/config.json", and HOME
  // is not consulted.
  if (std::optional<std::string> dir = env("DOCKER_CONFIG")) {
    return fmt::format("{}/config.json", *dir);
  }
  return fmt::format("{}/.docker/config.json", env("HOME").value_or(""));
}

std::vector<std::string> RegistryKeysForDockerConfig(const std::string& registry_url) {
  std::string_view rest = registry_url;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest)};
  return {std::string(rest.substr(0, slash)), std::string(rest)};
}

DockerConfigCred::DockerConfigCred(std::string registry_url, platform::aws::EnvLookup env)
    : registry_url_(std::move(registry_url)), env_(std::move(env)) {}

RegistryLogin DockerConfigCred::GetCredentials(const Context&, const log::Logger&) {
  try {
    json::Json doc;
    try {
      doc = ReadDockerConfig(DockerConfigFilePath(env_));
    } catch (...) {
      throw Wrap("failed to unmarshal docker config");
    }
    auto auths = doc.find("auths");
    if (auths != doc.end() && auths->is_object()) {
      for (const std::string& key : RegistryKeysForDockerConfig(registry_url_)) {
        auto entry = auths->find(key);
        // The first key with an object entry decides, so an entry for the host hides one for the
        // longer path.
        if (entry == auths->end() || !entry->is_object()) continue;
        last_ = {TextMember(*entry, "username"), TextMember(*entry, "password")};
        return last_;
      }
    }
    throw Error(fmt::format("no credentials found for registry {}", registry_url_));
  } catch (...) {
    throw Wrap(fmt::format("failed to retrieve credentials for registry {}", registry_url_));
  }
}

RegistryLogin ParseEcrToken(const std::string& token) {
  std::optional<std::string> decoded = DecodeBase64(token);
  if (!decoded) throw Error("failed to decode authorization token: illegal base64 data");
  size_t colon = decoded->find(':');
  // Exactly one colon is accepted: "AWS:pass" splits at index 3, while "AWS:pa:ss" and "nocolon"
  // are rejected.
  if (colon == std::string::npos || decoded->find(':', colon + 1) != std::string::npos) {
    throw Error("invalid authorization token format");
  }
  return {decoded->substr(0, colon), decoded->substr(colon + 1)};
}

EksManagedIdentityCred::EksManagedIdentityCred(std::shared_ptr<const platform::aws::EcrClient> ecr,
                                               std::string registry_url, Now now)
    : ecr_(std::move(ecr)), registry_url_(std::move(registry_url)), now_(std::move(now)) {
  // Calling an empty std::function throws, so a missing clock is replaced by the system clock.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

// The password is itself base64 of a JSON document whose "expiration" is in seconds since the
// epoch. Whatever can't be decoded counts as expired, so an unreadable password costs a new
// request instead of an error.
bool EksManagedIdentityCred::NewTokenRequired(const log::Logger& logger) const {
  if (stored_.username.empty() || stored_.password.empty()) {
    logger.Debug().Msg("registry password is empty, generating new token");
    return true;
  }
  std::optional<std::string> decoded = DecodeBase64(stored_.password);
  if (!decoded) {
    logger.Error().Err("illegal base64 data").Msg("failed to decode password");
    return true;
  }
  int64_t expiration = 0;
  try {
    json::Json doc = json::Parse(*decoded);
    expiration = doc.at("expiration").get<int64_t>();
  } catch (const std::exception& e) {
    logger.Error().Err(e).Msg("failed to unmarshal ECR password token");
    return true;
  }
  auto expires = std::chrono::system_clock::time_point(std::chrono::seconds(expiration));
  // Strictly more than an hour must be left: 61 minutes keeps the token, exactly 60 renews it.
  if (now_() + std::chrono::hours(1) < expires) {
    logger.Debug().Msg("registry token is still valid, skipping generation");
    return false;
  }
  logger.Debug().Msg("registry token is about to expire or already expired, generating new token");
  return true;
}

RegistryLogin EksManagedIdentityCred::Fetch(const Context& ctx, const log::Logger& logger) {
  std::vector<platform::aws::EcrAuthorizationData> data;
  try {
    data = ecr_->GetAuthorizationToken(ctx);
  } catch (...) {
    throw Wrap("failed to get ECR authorization token");
  }
  if (data.empty()) throw Error("no ECR authorization data received");
  if (!data.front().authorization_token) {
    throw Error("ECR authorization data holds no token");
  }
  // Parsing comes before storing, so a malformed token leaves the earlier login in stored_.
  RegistryLogin login = ParseEcrToken(*data.front().authorization_token);
  stored_ = login;
  logger.Debug().Msg("Successfully retrieved new ECR credentials");
  return login;
}

RegistryLogin EksManagedIdentityCred::GetCredentials(const Context& ctx,
                                                     const log::Logger& logger) {
  if (!NewTokenRequired(logger)) return stored_;
  return Fetch(ctx, logger);
}

namespace {

// The pod identity's credentials and nothing else: the container endpoint
// named by the environment.
class ContainerOnlyCredentials : public platform::aws::CredentialsProvider {
 public:
  explicit ContainerOnlyCredentials(platform::aws::AwsEnvironment env) {
    // Copied before env.env is replaced, so that the new lookup calls the original one and not
    // itself.
    platform::aws::EnvLookup outer = env.env;
    configured_ = !outer("AWS_CONTAINER_CREDENTIALS_FULL_URI").value_or("").empty();
    env.env = [outer](std::string_view name) -> std::optional<std::string> {
      if (name == "AWS_CONTAINER_CREDENTIALS_FULL_URI" ||
          name == "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE" ||
          name.starts_with("AWS_ENDPOINT_URL")) {
        return outer(name);
      }
      // Every other name looks unset to the chain, so AWS_ACCESS_KEY_ID, for one, has no effect
      // here.
      return std::nullopt;
    };
    chain_ = platform::aws::NewDefaultCredentialChain(std::move(env));
  }
  platform::aws::Credentials Retrieve(const Context& ctx) override {
    // Checked here and not in the constructor, so a client can be built without a pod identity and
    // the error appears when credentials are first needed.
    if (!configured_) {
      throw Error("AWS_CONTAINER_CREDENTIALS_FULL_URI is not set: no pod identity credentials");
    }
    return chain_->Retrieve(ctx);
  }

 private:
  bool configured_ = false;
  std::shared_ptr<platform::aws::CredentialsProvider> chain_;
};

}  // namespace

std::shared_ptr<const platform::aws::EcrClient> NewEcrClient(const std::string& registry_url,
                                                             platform::aws::AwsEnvironment env) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = registry_url.find('.', start);
    // On the last part dot is npos, and substr clamps the huge count to the end of the string.
    parts.push_back(registry_url.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 4) {
    throw Error(fmt::format("failed to extract region from registry URL: {}", registry_url));
  }
  // "1.dkr.ecr.eu-west-3.example.com/team" splits so that part 3, counted from zero, is
  // "eu-west-3".
  std::string region = parts[3];
  // Takes a copy of env, so this has to come before the next statement moves env into the session.
  auto credentials = std::make_shared<ContainerOnlyCredentials>(env);
  return std::make_shared<const platform::aws::EcrClient>(
      platform::aws::Session(std::move(env), std::move(credentials), std::move(region)));
}

}  // namespace sentrel::images::discovery
