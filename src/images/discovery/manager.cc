/*
 * Keeps the set of images found in a registry current, in memory and in a ConfigMap. NewManager
 * checks the settings and picks the credentials provider; Start then waits for the interval or a
 * configuration signal and runs a pass. A pass loads an empty cache from the ConfigMap, asks the
 * registry for repositories and tags, and writes the result only if it differs from the cache. A
 * write conflict empties the cache and repeats the pass. mu_ guards the cached set and the
 * conditions, which can be read while a pass runs.
 */
#include "images/discovery/manager.h"

#include <fmt/format.h>

#include <cerrno>
#include <map>

#include "base/deadline_timer.h"
#include "base/error.h"
#include "base/file.h"
#include "base/text.h"
#include "config/domains.h"
#include "images/discovery/credentials.h"
#include "images/discovery/registry.h"
#include "platform/kube/dynamic_client.h"
#include "platform/kube/errors.h"
#include "platform/kube/rest_client.h"

namespace sentrel::images::discovery {
namespace {

constexpr size_t kMaxCaCertBytes = 4 << 20;
const platform::kube::GroupVersionResource kImagesetConfigMaps{"", "v1", "configmaps"};

// Whether the authentication type is known, and its basic-authentication
// flag.
std::optional<bool> BasicAuthFor(std::string_view type) {
  // An unknown type gives nullopt, which is not the same as a known type whose flag is false, such
  // as "token"; test the optional before its value.
  static const std::map<std::string_view, bool> kAuthTypeToBasicAuth = {
      {"basic", true}, {"token", false}, {"eks_managed_identity", true}, {"none", false}};
  auto it = kAuthTypeToBasicAuth.find(type);
  if (it == kAuthTypeToBasicAuth.end()) return std::nullopt;
  return it->second;
}

std::string TrimTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string OwnedByLabel() { return fmt::format("{}/owned-by", config::kAgentDomain); }
constexpr char kOwnedByValue[] = "sentrel-agent";

// A failure of the ConfigMap read that a retry may cure: the connection was
// refused or reset.
bool ConnectionRetryable(const std::exception_ptr& e) {
  // An exception_ptr can be examined only by rethrowing it. Anything but a TransportError with one
  // of the two errno values gives false, and ReadConfigMap then stops trying.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    if (auto* t = FindError<platform::kube::TransportError>(ex)) {
      return t->os_errno() == ECONNREFUSED || t->os_errno() == ECONNRESET;
    }
  } catch (...) {
  }
  return false;
}

// Applies a predicate that takes a std::exception to a stored exception; one of another type gives
// false.
bool IsKubeError(const std::exception_ptr& e, bool (*test)(const std::exception&)) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return test(ex);
  } catch (...) {
  }
  return false;
}

// The failure of every read attempt, keeping the last cause so that a
// not-found stays recognisable.
class AttemptsError : public Error {
 public:
  AttemptsError(const std::string& text, std::exception_ptr last) : Error(text), last_(last) {}
  const std::exception_ptr& last() const { return last_; }

 private:
  std::exception_ptr last_;
};

}  // namespace

std::string SanitizeScheme(std::string_view text, std::string_view auth_type) {
  std::string url = TrimTrailingSlashes(std::string(text));
  if (url.find("://") != std::string::npos) return url;
  return (auth_type == "none" ? "http://" : "https://") + url;
}

sentr::model::Condition DiscoveryCondition(const std::exception_ptr& error) {
  sentr::model::Condition c;
  c.set_type("ImageDiscoveryReady");
  if (error) {
    c.set_status("False");
    c.set_reason("ImageDiscoveryFailed");
    c.set_message(ErrorText(error));
  } else {
    c.set_status("True");
    c.set_reason("ImageDiscoverySucceeded");
    c.set_message("Image discovery succeeded");
  }
  return c;
}

std::unique_ptr<Manager> NewManager(
    std::shared_ptr<platform::kube::RestClient> rest, std::string namespace_name,
    std::shared_ptr<images::imageset::ImagesetDiscoveryConfigurationProvider> provider,
    config::ImagesCapability images, ManagerEnvironment env) {
  // A reference into images, so the trimming below also changes what later reaches config_.
  auto& registry = images.discovery.registry;
  registry.url = TrimTrailingSlashes(registry.url);
  registry.discovery_url = TrimTrailingSlashes(registry.discovery_url);
  const std::string& type = registry.authentication_type;
  std::optional<bool> basic = BasicAuthFor(type);

  auto parse = [&](const std::string& text, const char* what) {
    std::string url = SanitizeScheme(text, type);
    if (basic && type != "none" && url.starts_with("http://")) {
      throw Error(fmt::format(
          "{} {} uses http:// with the authentication type {}: credentials are sent only "
          "over https://",
          what, Quote(text), type));
    }
    try {
      return images::registryclient::URL::Parse(url);
    } catch (...) {
      throw Wrap(fmt::format("failed to parse {}", what));
    }
  };

  std::unique_ptr<Manager> m(new Manager());
  m->logger_ = env.logger.With("component", kManagerName);
  m->registry_url_ = parse(registry.url, "registry URL");
  m->namespace_ = std::move(namespace_name);
  m->config_map_name_ = images.configmap_name;
  m->rest_ = std::move(rest);
  m->idc_provider_ = std::move(provider);
  m->clock_ = env.clock != nullptr ? env.clock : &RealClock();
  // Needed only for a clock other than the real one, so that Start measures its interval on that
  // clock.
  if (m->clock_ != &RealClock()) m->wait_timer_ = std::make_unique<DeadlineTimer>(*m->clock_);
  m->random_ = env.random;
  if (!registry.discovery_url.empty()) {
    m->logger_.Info().Msg(
        fmt::format("discovery URL:{} different from the registry URL:{} for operands",
                    registry.discovery_url, registry.url));
    m->discovery_url_ = parse(registry.discovery_url, "discovery URL");
  }
  // Both types read the docker configuration file; they differ in the flag that Discover passes to
  // NewRegistry.
  if (type == "basic" || type == "token") {
    m->cred_provider_ = std::make_unique<DockerConfigCred>(registry.url, env.aws.env);
  } else if (type == "eks_managed_identity") {
    try {
      // Kept as a member as well, since Discover hands the same client to the registry options.
      m->ecr_client_ = NewEcrClient(registry.url, env.aws);
    } catch (...) {
      throw Wrap("failed to create ECR client");
    }
    m->cred_provider_ =
        std::make_unique<EksManagedIdentityCred>(m->ecr_client_, registry.url, env.aws.now);
  } else if (type == "none") {
    m->cred_provider_ = std::make_unique<NoneCreds>();
  } else {
    m->logger_.Error().Msg(fmt::format("unsupported auth type: {}", type));
    throw Error(fmt::format("unsupported registry authentication type: {}", type));
  }
  // Moved last, because registry and type above refer into images.
  m->config_ = std::move(images);
  return m;
}

Manager::~Manager() = default;

std::shared_ptr<const images::imageset::ImageSet> Manager::ImageSet() { return Cached(); }

// The shared_ptr is copied under the lock, so a caller's set stays alive after the cache has been
// replaced.
std::shared_ptr<const images::imageset::ImageSet> Manager::Cached() {
  std::lock_guard lock(mu_);
  return cached_;
}

void Manager::SetCached(std::shared_ptr<const images::imageset::ImageSet> set) {
  std::lock_guard lock(mu_);
  cached_ = std::move(set);
}

std::vector<sentr::model::Condition> Manager::Conditions(const Context&) {
  std::lock_guard lock(mu_);
  // Until a pass has reported a result there is no condition, so a pending one with status False
  // is stored and returned; the next SetCondition replaces it.
  if (conditions_.empty()) {
    sentr::model::Condition c;
    c.set_type("ImageDiscoveryReady");
    c.set_status("False");
    c.set_reason("ImageDiscoveryPending");
    c.set_message("Image discovery is in initialization state");
    conditions_.push_back(std::move(c));
  }
  return conditions_;
}

void Manager::UpdateConditions(std::exception_ptr error) {
  SetCondition(DiscoveryCondition(error));
}

void Manager::SetCondition(sentr::model::Condition condition) {
  std::lock_guard lock(mu_);
  // Replaces the whole list, so a single condition is left whatever was there before.
  conditions_ = {std::move(condition)};
}

// Blocks until ctx ends. Even the first pass comes only after a signal or a full interval.
void Manager::Start(const Context& ctx) {
  logger_.Info().Msg("starting imageset autodiscovery routine");
  images::imageset::ChangeSignal& signal = idc_provider_->ResponseChannel();
  while (true) {
    bool signalled = false;
    {
      // The interval ends the wait as its Context's deadline, on the
      // manager's clock.
      CancelableContext on_clock =
          wait_timer_ ? WithDeadlineTimer(ctx, *wait_timer_) : WithCancel(ctx);
      CancelableContext wait = WithTimeout(on_clock, config_.discovery.interval);
      signalled = signal.Receive(wait);
    }
    // The wait also returns when ctx ends, so this is checked before starting a pass. The interval
    // running out ends only the derived Context, not ctx.
    if (ctx.Done()) {
      logger_.Info().Msg("closing imageset discovery routine");
      return;
    }
    if (signalled) {
      logger_.Debug().Msg("received updated imageset discovery configuration...");
    }
    DiscoverImageset(ctx);
  }
}

// Repeats a pass only after a write conflict. The count starts at 0 and is tested after the pass,
// so up to kMaxConflictRepeats repeats follow the first attempt.
void Manager::DiscoverImageset(const Context& ctx) {
  for (int repeat = 0;; ++repeat) {
    if (RunPass(ctx) == PassOutcome::kDone) return;
    if (repeat == kMaxConflictRepeats) {
      logger_.Error().Msg(
          "imageset configmap kept changing while it was updated, retrying at the next pass");
      return;
    }
  }
}

// Failures caught here are logged and end the pass. kConflict is returned just for a conflicting
// write; the other failures give kDone too, and the next attempt waits for a signal or the
// interval.
Manager::PassOutcome Manager::RunPass(const Context& ctx) {
  images::imageset::ImageDiscoveryConfiguration idc = idc_provider_->ImageDiscoveryConfiguration();
  logger_.Info().Msg("imageset discovery started....");
  // The destructor logs the end on every way out of the pass, early returns included.
  struct Finished {
    const log::Logger& logger;
    ~Finished() { logger.Info().Msg("imageset discovery finished...."); }
  } finished{logger_};
  {
    std::vector<std::string> texts;
    for (const auto& f : idc.image_repository_filters) texts.push_back(f->String());
    logger_.Debug().Strs("idc", texts).Msg("image discovery configuration in use");
  }

  // The cache is empty after a conflict and as long as no set has been stored. Without this load
  // the comparison below would take a set already in the ConfigMap for a change.
  if (!Cached()) {
    try {
      LoadCache(ctx);
    } catch (const std::exception& e) {
      logger_.Error().Err(e).Msg("failed to update image set cache");
      SetCondition(DiscoveryCondition(std::make_exception_ptr(
          Wrap("failed to update image set cache", std::current_exception()))));
      return PassOutcome::kDone;
    }
  }

  auto discovered = std::make_shared<images::imageset::ImageSet>();
  try {
    *discovered = Discover(ctx, idc);
  } catch (const std::exception& e) {
    // The cached set is left alone, so readers keep the last one found while discovery fails.
    SetCondition(DiscoveryCondition(std::current_exception()));
    logger_.Error().Err(e).Msg("skipped updating imageset in cache, since an error occurred");
    return PassOutcome::kDone;
  }
  SetCondition(DiscoveryCondition(nullptr));

  std::shared_ptr<const images::imageset::ImageSet> previous = Cached();
  // With no previous set the comparison is with an empty one, so a first pass that finds nothing
  // writes nothing.
  if (discovered->Equals(previous ? *previous : images::imageset::ImageSet{})) {
    logger_.Debug().Msg("imageset is unchanged, skipping update");
    return PassOutcome::kDone;
  }
  logger_.Info().Msg("imageset changed, persisting to configmap");
  std::string text;
  try {
    // Marshalled before the cache changes, so a failure here leaves both the cache and the
    // ConfigMap as they were.
    text = discovered->Marshal();
  } catch (const std::exception& e) {
    logger_.Error().Err(e).Msg("failed to marshal imageset");
    return PassOutcome::kDone;
  }
  // Readers see the new set from here on, before it is persisted; the handler below takes it back
  // if the write fails.
  SetCached(discovered);
  {
    nlohmann::json stats = nlohmann::json::object();
    for (const auto& [type, s] : discovered->StatsByFlavor()) {
      stats[type] = {{"total", s.total},
                     {"uniqueBySHA", s.unique_by_sha},
                     {"uniqueByTagID", s.unique_by_tag_id}};
    }
    logger_.Info()
        .Json("statsByFlavor", stats)
        .Int("totalFlavors", static_cast<int64_t>(discovered->images.size()))
        .Msg("discovered imageset summary");
  }
  try {
    PersistConfigMap(ctx, text);
  } catch (const std::exception& e) {
    // With the old set back in the cache, the next pass finds the difference again and retries the
    // write.
    SetCached(previous);
    if (platform::kube::IsConflict(e)) {
      logger_.Error().Err(e).Msg(
          "conflict when updating imageset configmap, re-fetching and retrying");
      // An empty cache makes the repeated pass load what the other writer stored and compare with
      // that.
      SetCached(nullptr);
      return PassOutcome::kConflict;
    }
    logger_.Error().Err(e).Msg("failed to update imageset configmap");
  }
  return PassOutcome::kDone;
}

// A ConfigMap that is found comes back with "data" and the image set key filled in, so callers can
// index both; a missing one is created. Refused or reset connections are retried after growing
// pauses, while other failures end the loop at once.
json::Json Manager::ReadConfigMap(const Context& ctx) {
  platform::kube::ResourceClient cms =
      platform::kube::DynamicClient(rest_).Resource(kImagesetConfigMaps).Namespace(namespace_);
  std::vector<std::string> failures;
  std::exception_ptr last;
  bool not_found = false;
  for (int attempt = 1; attempt <= kConfigMapReadAttempts; ++attempt) {
    try {
      json::Json object = cms.Get(ctx, config_map_name_);
      logger_.Debug().Msg("imageset configmap found, building cache");
      if (!object.contains("data") || !object["data"].is_object()) {
        object["data"] = json::Json::object();
      }
      if (!object["data"].contains(config_.pg_imageset_configmap_key)) {
        object["data"][config_.pg_imageset_configmap_key] = "";
      }
      return object;
    } catch (...) {
      last = std::current_exception();
      failures.push_back(ErrorText(last));
    }
    // Not found is an answer from the server and needs no retry; it leaves the loop for the
    // creation below.
    if (IsKubeError(last, &platform::kube::IsNotFound)) {
      not_found = true;
      break;
    }
    if (!ConnectionRetryable(last)) break;
    logger_.Warn().Err(last).Msg("failed to get imageset configmap, retrying");
    // Leaves before the pause, since no attempt would follow it.
    if (attempt == kConfigMapReadAttempts) break;
    // The pause grows with the attempt: 2 seconds after the first, 3 after the second, 5 after a
    // third if another follows.
    Duration wait = std::chrono::seconds((1 << (attempt - 1)) + 1);
    // False means that ctx ended during the pause; its text then becomes the last entry of the
    // list.
    if (!clock_->SleepFor(ctx, wait)) {
      failures.push_back(ctx.ErrText());
      break;
    }
  }
  if (not_found) {
    // The key starts with an empty value, which LoadCache reads as no stored set.
    json::Json object = {
        {"apiVersion", "v1"},
        {"kind", "ConfigMap"},
        {"metadata",
         {{"name", config_map_name_},
          {"namespace", namespace_},
          {"labels", {{OwnedByLabel(), kOwnedByValue}}}}},
        {"data", {{config_.pg_imageset_configmap_key, ""}}},
    };
    try {
      return cms.Create(ctx, object);
    } catch (...) {
      throw Wrap("failed to create imageset configmap");
    }
  }
  std::string text = "All attempts fail:";
  // Numbers the failures from 1, each on its own line, so two failures end up as "#1: ..." and
  // "#2: ...".
  for (size_t i = 0; i < failures.size(); ++i) text += fmt::format("\n#{}: {}", i + 1, failures[i]);
  throw Wrap("failed to get imageset configmap",
             std::make_exception_ptr(AttemptsError(text, last)));
}

void Manager::LoadCache(const Context& ctx) {
  json::Json object = ReadConfigMap(ctx);
  const json::Json& value = object["data"][config_.pg_imageset_configmap_key];
  std::string text = value.is_string() ? value.get<std::string>() : "";
  // Nothing stored is no error: the cache stays empty and the pass goes on to discovery.
  if (text.empty()) return;
  // Parsed into a fresh set that is cached only when complete, so a failure halfway leaves the
  // cache untouched.
  auto set = std::make_shared<images::imageset::ImageSet>();
  try {
    images::imageset::UnmarshalImageSet(text, set.get());
  } catch (...) {
    throw Wrap("failed to parse imageset from file");
  }
  SetCached(std::move(set));
}

void Manager::PersistConfigMap(const Context& ctx, const std::string& text) {
  // Read afresh so that the other keys and labels are written back as they are now and the update
  // carries the current resourceVersion. If the object changes between this read and the update,
  // the API server answers with a conflict, which RunPass handles.
  json::Json object = ReadConfigMap(ctx);
  json::Json& metadata = object["metadata"];
  // Labels already there are kept and only the owner label is set; the object is created here just
  // when there is none to add to.
  if (!metadata.contains("labels") || !metadata["labels"].is_object()) {
    metadata["labels"] = json::Json::object();
  }
  metadata["labels"][OwnedByLabel()] = kOwnedByValue;
  object["data"][config_.pg_imageset_configmap_key] = text;
  platform::kube::DynamicClient(rest_)
      .Resource(kImagesetConfigMaps)
      .Namespace(namespace_)
      .Update(ctx, object);
}

// Gets the login, the CA file and the registry client anew for each pass, so a rotated credential
// or replaced certificate takes effect at the next one. Failures are thrown, and RunPass turns
// them into the condition.
images::imageset::ImageSet Manager::Discover(
    const Context& ctx, const images::imageset::ImageDiscoveryConfiguration& idc) {
  const auto& registry = config_.discovery.registry;
  std::optional<bool> basic = BasicAuthFor(registry.authentication_type);
  if (!basic) throw Error("unsupported registry authentication type");
  RegistryLogin login;
  try {
    login = cred_provider_->GetCredentials(ctx, logger_);
  } catch (...) {
    throw Wrap("failed to retrieve registry credentials, reason");
  }
  RegistryOptions options;
  // Stays unset for the other types, for which NewManager creates no ECR client.
  if (registry.authentication_type == "eks_managed_identity") options.ecr_client = ecr_client_;
  options.discovery_url = discovery_url_;
  options.provider = registry.provider;
  options.logger = logger_;
  options.clock = clock_;
  options.random = random_;
  if (!registry.ca_cert.empty()) {
    try {
      options.ca_certs = ReadFileWithin(registry.ca_cert, kMaxCaCertBytes);
    } catch (...) {
      throw Wrap(
          fmt::format("failed to read registry CA cert file {}, reason", Quote(registry.ca_cert)));
    }
  }
  std::unique_ptr<DiscoveryRegistry> facade;
  try {
    // options is moved away here, so every field has to be set before this call.
    facade = NewRegistry(*basic, login.username, login.password, registry.allow_insecure,
                         std::move(options), registry_url_);
  } catch (...) {
    throw Wrap("failed to create registry, reason");
  }
  images::imageset::RepositoryTags tags =
      facade->DiscoverRepositoriesWithTags(ctx, idc.image_repository_filters);
  {
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [repo, list] : tags) map[repo] = list;
    logger_.Debug().Json("repositoriesTagsMap", map).Msg("discovered repositories and tags");
  }
  images::imageset::ImageSet set;
  // The facade is lent as a raw pointer; the unique_ptr above keeps it alive until this function
  // returns.
  set.UpdateFromRepositoryTags(ctx, facade.get(), tags, config_.discovery.operand_set_versions);
  return set;
}

}  // namespace sentrel::images::discovery
