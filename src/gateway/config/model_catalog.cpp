// The model catalog: fetching the providers' own model lists, the one
// refresher with its fetch tasks, and the advertised and servable lists.
//
// The fetch tasks and the drain task may outlive the caller that started
// them (a client request that went away stops collecting at once), so they
// hold nothing of the configuration: each owns copies of its provider entry
// and keys and shares the result queue.
#include "gateway/config/model_catalog.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "gateway/config/config.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/pinned_models.h"
#include "gateway/config/provider_keys.h"
#include "gateway/config/route_view.h"
#include "gateway/config/route_vocabulary.h"
#include "net/client.h"

namespace vastolin::gateway {

namespace urls = boost::urls;

namespace {

// The credential headers a model-list request tries for each key, in order.
constexpr std::string_view kCredentialHeaders[] = {"Authorization", "api-key", "x-api-key"};

// One pool for every model-list request of the process, so that the
// providers' connections are reused across refreshes. Never destroyed: fetch
// tasks may still run while the process exits.
const net::HTTPClient& modelListClient() {
  static const net::HTTPClient* client = new net::HTTPClient();
  return *client;
}

// Reads and drops at most kModelListDrainBytes of a refused reply's body
// and closes it.
void discardBody(net::ResponseBody& body) {
  size_t left = kModelListDrainBytes;
  while (left > 0) {
    auto chunk = body.Read(left);
    if (!chunk || chunk->empty()) break;
    left -= std::min(left, chunk->size());
  }
  body.Close();
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The state key of an entry in catalogStatus (as assembly keys it).
std::string statusKey(const ProviderEntry& entry) { return std::string(base::TrimSpace(entry.Name)); }

// One fetch task's outcome.
struct fetchResult {
  size_t index = 0;  // into the refresher's list of active providers
  bool ok = false;
  std::vector<std::string> models{};
  std::string reason{};
};

// The refresher's result queue. It never blocks a sender: it holds every
// result until taken.
class fetchQueue {
 public:
  void push(fetchResult r) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  // The next result, or none once ctx has ended with nothing waiting.
  std::optional<fetchResult> pop(const base::Context& ctx) {
    // Registered before mu_ is taken: the callback runs at once when ctx has
    // already ended, and it takes mu_ itself.
    base::CancelCallback wake = ctx.OnDone([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || ctx.Done(); });
    std::optional<fetchResult> out;
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
    }
    lock.unlock();
    wake.Remove();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<fetchResult> items_;  // guarded by mu_
};

fetchResult fetchOutcome(size_t index, base::Result<std::vector<std::string>> got) {
  fetchResult r{.index = index};
  if (!got)
    r.reason = catalogFailureReason(got.error());
  else if (got->empty())
    r.reason = catalogFailureReason(ErrModelCatalogEmpty);
  else {
    r.ok = true;
    r.models = std::move(*got);
  }
  return r;
}

// Starts the fetch task of one active provider. It always sends exactly one
// result, also when no thread could be started.
void startFetch(const std::shared_ptr<fetchQueue>& queue, size_t index, const base::Context& parent,
                base::Duration limit, std::vector<std::string> keys, ProviderEntry entry) {
  auto task = [queue, index, parent, limit, keys = std::move(keys), entry = std::move(entry)] {
    base::ContextWithCancel bounded = base::WithTimeout(parent, limit);
    auto got = fetchProviderModels(bounded.ctx, keys, entry, limit);
    bounded.cancel();
    queue->push(fetchOutcome(index, std::move(got)));
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    queue->push(fetchResult{.index = index, .reason = std::string(kCatalogReasonUnavailable)});
  }
}

// Takes the results that the refresher stopped waiting for, so that the
// queue's last holder is a task that ends once the late fetches have.
void startDrain(const std::shared_ptr<fetchQueue>& queue, size_t remaining) {
  try {
    std::thread([queue, remaining] {
      for (size_t i = 0; i < remaining; ++i)
        if (!queue->pop(base::Context::Background())) return;
    }).detach();
  } catch (const std::system_error&) {
    // The queue then goes with the last fetch task; nothing waits on it.
  }
}

size_t listSize(const catalogLists& lists, const std::string& name) {
  auto it = lists.find(name);
  return it == lists.end() ? 0 : it->second.size();
}

// One array member ("data" or "models") of a model-list object.
base::Error addListedModels(std::vector<std::string>& models, const base::ObjectReader& object,
                            std::string_view member) {
  const nlohmann::json* list = object.Find(member);
  if (list == nullptr || list->is_null()) return base::Error();
  if (!list->is_array()) return base::FieldTypeError(*list, member, "array");
  for (const nlohmann::json& element : *list) {
    auto entry = base::ObjectReader::Of(element, "model list entry");
    if (!entry) return entry.error();
    std::string id;
    std::string name;
    entry->Field("id", id);
    entry->Field("name", name);
    if (base::Error err = entry->Err()) return err;
    addUpstreamModel(models, id, name);
  }
  return base::Error();
}

}  // namespace

// ---- Fetching one provider's list.

base::Error catalogHTTPStatusError(int status) {
  return base::Error::WithDetail(fmt::format("provider returned HTTP {}", status),
                                 std::make_shared<const catalogHTTPStatus>(status));
}

base::Result<std::string> modelListURL(const ProviderEntry& provider) {
  std::string text(base::TrimSpace(provider.ModelsURL));
  if (text.empty()) {
    std::string_view baseURL = base::TrimSpace(provider.BaseURL);
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
    text = std::string(baseURL) + "/models";
  }
  auto parsed = urls::parse_uri(text);
  if (!parsed) return base::Fail(ErrModelListURLInvalid);
  const urls::scheme scheme = parsed->scheme_id();
  if ((scheme != urls::scheme::http && scheme != urls::scheme::https) || !parsed->has_authority() ||
      parsed->encoded_host().empty() || parsed->has_userinfo())
    return base::Fail(ErrModelListURLInvalid);
  urls::url normal(*parsed);
  normal.normalize_scheme();
  return std::string(normal.buffer());
}

void addUpstreamModel(std::vector<std::string>& models, std::string_view id, std::string_view name) {
  std::string_view model = base::TrimSpace(id);
  if (model.empty()) model = base::TrimSpace(name);
  if (model.starts_with("models/")) model.remove_prefix(std::string_view("models/").size());
  if (model.empty() || model.size() > kMaxUpstreamModelIDBytes) return;
  if (model.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return;
  if (std::find(models.begin(), models.end(), model) != models.end()) return;
  models.emplace_back(model);
}

base::Result<std::vector<std::string>> parseUpstreamModelList(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc) return base::Fail(doc.error());
  auto object = base::ObjectReader::Of(*doc, "model list");
  if (!object) return base::Fail(object.error());
  std::vector<std::string> models;
  if (base::Error err = addListedModels(models, *object, "data")) return base::Fail(err);
  if (base::Error err = addListedModels(models, *object, "models")) return base::Fail(err);
  std::sort(models.begin(), models.end());
  return models;
}

base::Result<std::vector<std::string>> fetchProviderModels(const base::Context& ctx,
                                                           const std::vector<std::string>& keys,
                                                           const ProviderEntry& provider, base::Duration timeout) {
  auto url = modelListURL(provider);
  if (!url) return base::Fail(url.error());

  std::vector<std::string> walk = keys;
  if (walk.empty()) {
    // A provider that needs a key but has none here is not asked at all;
    // one that needs none (a local server) is asked without credentials.
    if (!blank(provider.APIKeyEnv)) return base::Fail(ErrNoUsableAPIKey);
    walk.emplace_back();
  }

  const net::HTTPClient& client = modelListClient();
  base::Error last;
  for (const std::string& key : walk) {
    for (std::string_view header : kCredentialHeaders) {
      net::ClientRequest req;
      req.method = "GET";
      req.url = *url;
      req.timeout = timeout;
      req.headers.Set("Accept", "application/json");
      if (!blank(key)) req.headers.Set(header, header == "Authorization" ? "Bearer " + key : key);

      auto resp = client.Do(ctx, req);
      if (!resp) {
        last = resp.error();
        if (ctx.Done()) return base::Fail(last);
        continue;
      }
      const int status = resp->status;
      if (status == 401 || status == 403) {
        discardBody(*resp->body);
        last = catalogHTTPStatusError(status);
        continue;
      }
      if (status < 200 || status > 299) {
        discardBody(*resp->body);
        last = catalogHTTPStatusError(status);
        break;
      }
      auto body = resp->body->ReadAll(maxModelCatalogBytes);
      resp->body->Close();
      if (!body) {
        last = body.error().Is(net::ErrResponseTooLarge) ? ErrModelCatalogTooLarge : body.error();
        break;
      }
      auto models = parseUpstreamModelList(*body);
      if (!models) {
        last = models.error();
        break;
      }
      if (models->empty()) {
        last = ErrModelCatalogEmpty;
        break;
      }
      return models;
    }
    if (ctx.Done()) break;
  }
  if (!last) last = ctx.Err() ? ctx.Err() : ErrModelCatalogEmpty;
  return base::Fail(last);
}

std::string catalogFailureReason(const base::Error& err) {
  if (const auto* refused = err.As<catalogHTTPStatus>()) return fmt::format("http_{}", refused->status);
  if (err.Is(base::ErrDeadlineExceeded) || base::IsTimeout(err)) return std::string(kCatalogReasonTimeout);
  return std::string(kCatalogReasonUnavailable);
}

nlohmann::json catalogModelJSON(const catalogModel& model) {
  nlohmann::json out = {
      {"id", model.ID},
      {"name", model.Name},
      {"object", model.Object},
      {"owned_by", model.OwnedBy},
  };
  if (model.SupportsTools) out["supports_tools"] = *model.SupportsTools;
  return out;
}

void catalogSignal::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool catalogSignal::wait(const base::Context& ctx) const {
  base::CancelCallback wake = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || ctx.Done(); });
  const bool closed = closed_;
  lock.unlock();
  wake.Remove();
  return closed;
}

// ---- The catalog of a configuration.

namespace {

struct activeProvider {
  std::string name;       // the entry's name, the key of its list
  std::string statusKey;  // the key of its status
};

}  // namespace

modelCatalog catalogOf(const Config& cfg) {
  const Config* c = &cfg;
  // One view for the catalog's whole use, over the providers it lists.
  auto view = std::make_shared<const routeView>(routeViewOf(cfg));
  return modelCatalog{
      .store = *cfg.catalog,
      .providers = cfg.settings().Providers,
      .keys = [c](const ProviderEntry& entry) { return resolveKeys(keySourceOf(*c), entry); },
      .allowCredentialless = cfg.allowCredentialless,
      .now = cfg.seams.catalogNow,
      .fetchTimeout = cfg.seams.catalogFetchTimeout,
      .judge = catalogJudge{
          .usable = [view](const ProviderEntry& entry) { return usable(*view, entry); },
          .advertises =
              [view](const ProviderEntry& entry, std::string_view model) {
                return routeKnownTools(*view, entry.Name, model) && isCandidate(*view, entry.Name, model);
              },
          .servesNow =
              [view](const ProviderEntry& entry, std::string_view model) {
                return skipReason(*view, model, true, entry).empty();
              },
      },
  };
}

base::Time modelCatalog::clock() const { return now ? now() : base::Now(); }

heldSnapshot modelCatalog::listModels(const base::Context& ctx) const {
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<const catalogSnapshot> base;
  {
    std::unique_lock lock(store.mu);
    if (clock() < store.expires && store.snapshot) return store.snapshot;
    if (store.refreshing) {
      std::shared_ptr<const catalogSnapshot> held = store.snapshot;
      std::shared_ptr<catalogSignal> done = store.done;
      const bool warming = !store.ready;
      lock.unlock();
      // Once a first list exists nobody waits for a refresh.
      if (!warming || done == nullptr || !done->wait(ctx)) return held ? heldSnapshot(held) : store.inUse(providers);
      return store.inUse(providers);
    }
    store.refreshing = true;
    store.done = std::make_shared<catalogSignal>();
    base = store.snapshot;
  }
  const catalogLists baseLists = base ? base->byProvider : catalogLists{};
  std::map<std::string, catalogProviderStatus> previous =
      base ? base->statuses : std::map<std::string, catalogProviderStatus>{};

  const base::Duration limit = fetchTimeout > base::Duration::zero() ? fetchTimeout : modelDiscoveryTimeout;
  struct startedFetch {
    std::vector<std::string> keys;
    const ProviderEntry* entry;
  };
  std::vector<activeProvider> active;
  std::vector<startedFetch> fetches;
  std::map<std::string, catalogProviderStatus> checking = previous;
  for (const ProviderEntry& entry : providers) {
    // An unnamed entry is never routed, so its list would serve nobody.
    if (!entry.Enabled || blank(entry.BaseURL) || blank(entry.Name)) continue;
    std::vector<std::string> entryKeys = keys(entry);
    if (!entry.APIKeyEnv.empty() && entryKeys.empty() && !allowCredentialless) continue;
    active.push_back(activeProvider{entry.Name, statusKey(entry)});
    catalogProviderStatus status = previous[active.back().statusKey];
    status.State = kCatalogChecking;
    status.ErrorCode.clear();
    status.ModelCount = static_cast<int64_t>(listSize(baseLists, entry.Name));
    status.CheckedAt = clock();
    checking[active.back().statusKey] = std::move(status);
    fetches.push_back(startedFetch{std::move(entryKeys), &entry});
  }
  // The providers show as being checked while their fetches run: the
  // snapshot in use with those states.
  if (!active.empty()) {
    if (base) {
      auto shown = std::make_shared<catalogSnapshot>(*base);
      shown->statuses = std::move(checking);
      store.publish(std::move(shown));
    } else {
      store.publish(providers, {}, {}, std::move(checking));
    }
  }
  auto queue = std::make_shared<fetchQueue>();
  for (size_t i = 0; i < fetches.size(); ++i)
    startFetch(queue, i, ctx, limit, std::move(fetches[i].keys), *fetches[i].entry);

  catalogLists updated = baseLists;
  std::vector<std::optional<fetchResult>> results(active.size());
  size_t collected = 0;
  size_t discovered = 0;
  size_t unavailable = 0;
  while (collected < active.size()) {
    std::optional<fetchResult> r = queue->pop(ctx);
    if (!r) break;
    ++collected;
    const activeProvider& p = active[r->index];
    if (r->ok) {
      updated[p.name] = r->models;
      ++discovered;
    } else {
      base::Logf("provider model discovery unavailable provider={} reason={}", p.name, r->reason);
      ++unavailable;
    }
    results[r->index] = std::move(r);
  }
  if (collected < active.size()) {
    unavailable += active.size() - collected;
    startDrain(queue, active.size() - collected);
  }
  const bool complete = !active.empty() && discovered == active.size();
  // The reason of a provider whose result never came.
  const std::string missing(ctx.Err().Is(base::ErrDeadlineExceeded) ? kCatalogReasonTimeout
                                                                    : kCatalogReasonUnavailable);

  std::vector<catalogModel> advertised = buildCatalog(updated);

  const base::Time checked = clock();
  std::map<std::string, catalogProviderStatus> statuses = previous;
  for (size_t i = 0; i < active.size(); ++i) {
    const activeProvider& p = active[i];
    catalogProviderStatus status = previous[p.statusKey];
    const std::vector<std::string>& list = updated[p.name];
    status.CheckedAt = checked;
    status.ModelCount = static_cast<int64_t>(list.size());
    if (results[i] && results[i]->ok) {
      status.State = kCatalogLive;
      status.ErrorCode.clear();
      status.LastSuccessAt = checked;
    } else {
      status.ErrorCode = results[i] ? results[i]->reason : missing;
      if (status.LastSuccessAt != base::Time{})
        status.State = kCatalogStale;
      else if (list.empty())
        status.State = kCatalogUnavailable;
      else
        status.State = kCatalogConfiguredFallback;
    }
    statuses[p.statusKey] = std::move(status);
  }

  // The index is built here, once per refresh, outside the lock.
  std::shared_ptr<const catalogSnapshot> published =
      makeCatalogSnapshot(providers, std::move(advertised), std::move(updated), std::move(statuses));
  {
    std::lock_guard lock(store.mu);
    store.snapshot = published;
    store.refreshing = false;
    store.ready = true;
    store.expires = checked + (complete ? modelCatalogTTL : modelCatalogRetryTTL);
    if (store.done != nullptr) store.done->close();
    store.done.reset();
  }

  size_t modelIDs = 0;
  for (const catalogModel& m : published->models)
    if (m.ID == kAutoModelID || ownRouteServes(m.ID, *published)) ++modelIDs;
  const auto elapsed = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  base::Logf("model catalog refreshed active_providers={} discovered={} unavailable={} model_ids={} elapsed={}",
             active.size(), discovered, unavailable, modelIDs, base::FormatDuration(elapsed));
  return published;
}

std::vector<catalogModel> modelCatalog::buildCatalog(const catalogLists& byProvider) const {
  std::vector<catalogModel> out{catalogModel{.ID = std::string(kAutoModelID),
                                             .Name = std::string(kAutoModelName),
                                             .Object = std::string(kCatalogObject),
                                             .OwnedBy = std::string(kCatalogOwner),
                                             .SupportsTools = true}};
  std::set<std::string> listed{std::string(kAutoModelID)};
  for (const ProviderEntry& entry : providers) {
    if (!judge.usable(entry)) continue;
    auto it = byProvider.find(entry.Name);
    if (it == byProvider.end()) continue;
    for (const std::string& model : it->second) {
      const std::string slug = providerModelSlug(model, entry);
      if (slug.empty()) continue;
      if (!judge.advertises(entry, model)) continue;
      std::string id = publicModelID(slug);
      if (!listed.insert(id).second) continue;
      out.push_back(catalogModel{.ID = std::move(id),
                                 .Name = slug,
                                 .Object = std::string(kCatalogObject),
                                 .OwnedBy = std::string(kCatalogOwner),
                                 .SupportsTools = true});
    }
  }
  return out;
}

bool modelCatalog::ownRouteServes(std::string_view id, const catalogSnapshot& snapshot) const {
  const std::string want = normalizeModel(id);
  if (want.empty()) return false;
  for (const catalogHolder& h : snapshot.holders(want))
    if (h.entry < providers.size() && judge.servesNow(providers[h.entry], h.model)) return true;
  return false;
}

std::vector<catalogModel> modelCatalog::servableModels(const std::vector<catalogModel>& models) const {
  const heldSnapshot snapshot = store.inUse(providers);
  std::vector<catalogModel> out;
  for (const catalogModel& m : models)
    if (m.ID == kAutoModelID || ownRouteServes(m.ID, *snapshot)) out.push_back(m);
  return out;
}

nlohmann::json modelCatalog::publicModelList(const base::Context& ctx) const {
  const heldSnapshot listed = listModels(ctx);
  // Served over the snapshot in use, as servableModels does.
  const heldSnapshot current = store.inUse(providers);
  nlohmann::json data = nlohmann::json::array();
  for (const catalogModel& m : listed->models)
    if (m.ID == kAutoModelID || ownRouteServes(m.ID, *current)) data.push_back(catalogModelJSON(m));
  return nlohmann::json{{"data", std::move(data)}, {"object", "list"}};
}

}  // namespace vastolin::gateway
