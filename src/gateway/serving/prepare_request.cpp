#include "gateway/serving/prepare_request_internal.h"

#include <utility>

#include "base/json_scan.h"
#include "base/log.h"
#include "base/text.h"
#include "compress/wire.h"
#include "gateway/config/client_name.h"
#include "gateway/config/config.h"
#include "gateway/config/prepare_hook.h"
#include "net/request.h"

namespace vastolin::gateway::internal {

namespace {

constexpr std::string_view kPreparedHeader = "X-Brov-Prepared";

bool preparableKind(std::string_view kind) { return kind == "chat" || kind == "anthropic" || kind == "responses"; }

// new × 100 ≤ incoming × (100 − floor).
bool savesEnough(size_t incoming, size_t next) {
  return next * 100 <= incoming * static_cast<size_t>(100 - kCompressionFloorPercent);
}

int64_t bodySize(size_t n) { return static_cast<int64_t>(n); }

}  // namespace

clientPolicyMatch clientPolicy(const Config& cfg, const net::Request& r) {
  const std::string name = clientName(r);
  if (name.empty()) return {};
  const ClientPolicy* policy = nullptr;
  const std::map<std::string, ClientPolicy>& clients = cfg.settings().Clients;
  if (auto it = clients.find(name); it != clients.end()) {
    policy = &it->second;
  } else {
    for (const auto& [key, p] : clients) {
      if (base::EqualFold(key, name)) {
        policy = &p;
        break;
      }
    }
  }
  if (policy == nullptr) return {};
  return {policy, base::EqualFold(base::TrimSpace(policy->Compression), "on")};
}

std::optional<std::string> compressTurn(std::string_view kind, std::string_view body, const ClientPolicy& policy) {
  if (!preparableKind(kind) || body.empty()) return std::nullopt;
  compress::Options options;
  options.LiveZone = true;
  options.Crush = true;
  options.ProtectTools = policy.ProtectTools;
  options.AfterLastCacheBreakpoint = true;
  base::Result<compress::WireResult> res = compress::PrepareWire(kind, body, options);
  if (!res || res->Body.empty() || res->Body.size() >= body.size()) return std::nullopt;
  if (!base::ScanDocument(res->Body)) return std::nullopt;
  return std::move(res->Body);
}

std::optional<std::string> prepared(const Config& cfg, net::Request& r, std::string_view kind,
                                    std::string_view body) {
  const clientPolicyMatch match = clientPolicy(cfg, r);
  // A client that prepared its body itself is left alone, and the mark
  // goes no further.
  if (!base::TrimSpace(r.Header().Get(kPreparedHeader)).empty()) {
    r.Header().Del(kPreparedHeader);
    return std::nullopt;
  }
  if (!match.on) return std::nullopt;
  std::optional<std::string> out = compressTurn(kind, body, *match.policy);
  if (!out || !savesEnough(body.size(), out->size())) return std::nullopt;
  return out;
}

preparedBody prepareRequest(const Config& cfg, net::Request& r, std::string_view kind, std::string body) {
  if (std::optional<std::string> out = prepared(cfg, r, kind, body)) {
    const PrepareResult sizes{bodySize(body.size()), bodySize(out->size())};
    return preparedBody{std::move(*out), sizes};
  }
  const std::shared_ptr<PrepareHook>& hook = cfg.prepare;
  if (hook == nullptr) return preparedBody{std::move(body), PrepareResult{}};

  base::Result<std::optional<std::string>> got = hook->call(r.Context(), kind, body, r.Header());
  if (!got) {
    hook->Counters().noteSkipped();
    base::Logf("prepare hook skipped kind={} reason={}", kind, got.error().Message());
    return preparedBody{std::move(body), PrepareResult{}};
  }
  if (!*got) return preparedBody{std::move(body), PrepareResult{}};
  const PrepareResult sizes{bodySize(body.size()), bodySize((*got)->size())};
  hook->Counters().noteApplied(sizes.Before, sizes.After);
  return preparedBody{std::move(**got), sizes};
}

}  // namespace vastolin::gateway::internal
