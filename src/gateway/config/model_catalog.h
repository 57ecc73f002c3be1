// The model catalog's moving parts: reading one provider's upstream model
// list (the URL, the key and header walk, the bounded body and its lenient
// decoding), the reason words of a failed fetch, the refresh states of a
// provider, the JSON form of an advertised model, the small signal on
// which callers wait while the catalog warms, and modelCatalog, the view
// through which a configuration's catalog (its catalogStore,
// catalog_snapshot.h) is refreshed and its advertised and servable lists
// are made.
//
// Thread safety: the free functions may be called from any thread
// (fetchProviderModels shares one connection pool among its callers).
// catalogSignal is safe to close and wait on from any thread. A
// modelCatalog may be used from any thread: the store's fields are read
// and written under its mutex, which is never held across a fetch, and
// the providers, keys and judgement it reads do not change once the
// configuration serves; it is a view and must not outlive the
// configuration it was taken from.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/config/catalog.h"
#include "gateway/config/catalog_snapshot.h"

namespace vastolin::gateway {

struct Config;
struct ProviderEntry;

// How long a refresh stays fresh: after one in which every active provider
// answered with a list, and after one in which some did not (so failures
// are retried soon).
inline constexpr base::Duration modelCatalogTTL = std::chrono::seconds(300);
inline constexpr base::Duration modelCatalogRetryTTL = std::chrono::seconds(45);
// The time limit of one provider's fetch, context and client alike.
inline constexpr base::Duration modelDiscoveryTimeout = std::chrono::seconds(5);
// The largest model-list body decoded; error bodies are drained at most
// kModelListDrainBytes so the connection can be reused.
inline constexpr size_t maxModelCatalogBytes = 8u << 20;
inline constexpr size_t kModelListDrainBytes = 4096;
// The longest model id taken from an upstream list.
inline constexpr size_t kMaxUpstreamModelIDBytes = 512;

// Provider states that refreshes set (assembly's first states are in
// catalog.h).
inline constexpr std::string_view kCatalogChecking = "checking";
inline constexpr std::string_view kCatalogLive = "live";
inline constexpr std::string_view kCatalogStale = "stale";
inline constexpr std::string_view kCatalogUnavailable = "unavailable";
inline constexpr std::string_view kCatalogConfiguredFallback = "configured_fallback";

// Reason words of a failed fetch (catalogProviderStatus::ErrorCode); a
// refused status is "http_<status>".
inline constexpr std::string_view kCatalogReasonTimeout = "timeout";
inline constexpr std::string_view kCatalogReasonUnavailable = "unavailable";

inline const base::Error ErrModelListURLInvalid = base::Error::New("provider model-list URL is invalid");
inline const base::Error ErrModelCatalogTooLarge = base::Error::New("provider model catalog exceeds size limit");
inline const base::Error ErrModelCatalogEmpty = base::Error::New("provider returned an empty model catalog");
// A provider that needs a key (it declares api_key_env) but holds none
// here, as in a configuration that leaves keys to seat credentials.
inline const base::Error ErrNoUsableAPIKey = base::Error::New("provider has no usable API key");

// The refused HTTP status of a model-list request, found with
// Error::As<catalogHTTPStatus>() anywhere in a chain.
struct catalogHTTPStatus : base::ErrorDetail {
  explicit catalogHTTPStatus(int s) : status(s) {}
  int status;
};
// "provider returned HTTP <status>", carrying catalogHTTPStatus.
base::Error catalogHTTPStatusError(int status);

// The model-list URL of a provider: models_url trimmed when not blank, else
// the trimmed base_url without trailing "/" followed by "/models". It must
// be an absolute http or https URL with a host and without user
// information (ErrModelListURLInvalid otherwise); the result is its
// normalised text.
base::Result<std::string> modelListURL(const ProviderEntry& provider);

// Appends one upstream entry to models: the trimmed id, else the trimmed
// name, without a leading "models/". Nothing is added when that is empty,
// longer than kMaxUpstreamModelIDBytes, holds CR, LF or NUL, or is listed
// already.
void addUpstreamModel(std::vector<std::string>& models, std::string_view id, std::string_view name);

// The model ids of a model-list body: a JSON object (member names matched
// exactly, else ignoring case; unknown members ignored) whose optional
// arrays "data" and "models" hold objects with optional strings "id" and
// "name". Both arrays are read, "data" first; the ids come back sorted
// bytewise and may be empty. A value of the wrong type is an error.
base::Result<std::vector<std::string>> parseUpstreamModelList(std::string_view body);

// One provider's upstream model list, sorted. For each key in order, and
// for each of the headers "Authorization" (as "Bearer <key>"), "api-key"
// and "x-api-key", it sends one GET (a blank key is sent without any
// credential header): 401 and 403 move on to the next header, any other
// refusal (3xx included: redirects are never followed, since the request
// carries a key) and every unusable 2xx reply move on to the next key, a
// transport error to the next header. A provider that declares no
// api_key_env and holds no key is asked once without credentials. Each
// request is limited to timeout; the walk stops once ctx has ended. The
// last failure is returned when no key gave a list.
base::Result<std::vector<std::string>> fetchProviderModels(const base::Context& ctx,
                                                           const std::vector<std::string>& keys,
                                                           const ProviderEntry& provider,
                                                           base::Duration timeout = modelDiscoveryTimeout);

// The ErrorCode word of a failed fetch: "http_<status>" for a refused
// status, "timeout" for a deadline (the context's or the client's own),
// else "unavailable".
std::string catalogFailureReason(const base::Error& err);

// The JSON object of one advertised model; "supports_tools" only when set.
nlohmann::json catalogModelJSON(const catalogModel& model);

// A one-shot signal: closed once when a refresh publishes; callers of a
// warming catalog wait on it.
class catalogSignal {
 public:
  void close();
  // Waits until the signal closes (true) or ctx ends first (false).
  bool wait(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

// What the catalog asks of route judgement, which is not the catalog's
// own: whether an entry may route at all, whether a model of an entry may
// be advertised (it is known to call tools and may be offered to automatic
// routing), and whether a model of an entry could serve a request with
// tools now.
struct catalogJudge {
  std::function<bool(const ProviderEntry& entry)> usable{};
  std::function<bool(const ProviderEntry& entry, std::string_view model)> advertises{};
  std::function<bool(const ProviderEntry& entry, std::string_view model)> servesNow{};
};

// The model catalog of a configuration: its store, the providers the
// snapshots are indexed over, the keys of a provider, whether an entry
// without a key may still route (seat credentials), the clock of
// freshness and check times (unset: the system clock), the time limit of
// one provider's fetch (zero: modelDiscoveryTimeout), and the judgement.
struct modelCatalog {
  catalogStore& store;
  const std::vector<ProviderEntry>& providers;
  std::function<std::vector<std::string>(const ProviderEntry& entry)> keys{};
  bool allowCredentialless = false;
  base::NowFunc now{};
  base::Duration fetchTimeout{};
  catalogJudge judge{};

  // The catalog snapshot, refreshed first when it has expired: one caller
  // refreshes while the others get the previous snapshot at once, or,
  // before the first refresh has published, wait for it until their own
  // context ends. The refresh fetches every active provider's list in a
  // task of its own and publishes even when some fail.
  heldSnapshot listModels(const base::Context& ctx) const;
  // The advertised list from provider lists: "vastolin/auto", then each
  // usable provider's models in configuration order that it advertises,
  // one entry per public id (the first provider wins).
  std::vector<catalogModel> buildCatalog(const catalogLists& byProvider) const;
  // The entries of models that can be served now: "vastolin/auto" and those
  // for which ownRouteServes holds over the catalog snapshot in use.
  std::vector<catalogModel> servableModels(const std::vector<catalogModel>& models) const;
  // Some provider route of the snapshot whose slug is the public id's could
  // serve a request with tools now.
  bool ownRouteServes(std::string_view id, const catalogSnapshot& snapshot) const;
  // The body of the public model list: {"data": servableModels(listModels
  // (ctx)->models), "object": "list"}.
  nlohmann::json publicModelList(const base::Context& ctx) const;

 private:
  base::Time clock() const;
};

// The catalog of cfg: its catalog store and settings' providers, its keys
// (provider_keys.h), allowCredentialless, seams.catalogNow and
// seams.catalogFetchTimeout, and the configuration's own route judgement
// (an entry is usable; a model is advertised when the route is known to call
// tools and is a candidate; it serves now when nothing skips it for a
// request with tools).
modelCatalog catalogOf(const Config& cfg);

}  // namespace vastolin::gateway
