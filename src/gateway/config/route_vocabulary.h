// The small vocabulary that route planning and the front end share about
// routes (a provider and one of its models): tier ranks, route kinds and
// their price levels, the refusal reasons with their order of how telling
// each is, and the tests on model ids (automatic routing, chat models,
// whether a model list holds a model), and the judgement of one provider
// entry or route over a routeView (route_view.h) that the catalog needs as
// much as planning: whether an entry is usable, why its route is skipped and
// what is known of its tool support. The rest of route judgement is
// planning's (planning/route_judgement.h).
//
// Thread safety: the functions without a view are pure; those over a view
// only read what it points to, through its guarded accessors.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vastolin::gateway {

struct ProviderEntry;
struct routeView;

// 0 "local", 1 "free", 2 "cheap", 3 "premium" and any other word; the tier
// as parseTier gives it.
int tierRank(std::string_view tier);

// Route kinds (routeKind, planning/route_judgement.h) and the price levels that group them.
inline constexpr int kKindFree = 0;       // a local or free provider
inline constexpr int kKindFreeModel = 1;  // a free model of a paid provider
inline constexpr int kKindCheap = 2;
inline constexpr int kKindPaid = 3;
// The level name of a route kind: kinds 0 and 1 are "free", 2 "cheap", 3
// "paid"; empty for any other number.
std::string_view levelName(int kind);

// Refusal reasons, most telling first.
inline constexpr std::string_view kReasonOutOfQuota = "out_of_quota";
inline constexpr std::string_view kReasonCooling = "cooling";
inline constexpr std::string_view kReasonTier = "tier";
inline constexpr std::string_view kReasonNoToolSupport = "no_tool_support";
inline constexpr std::string_view kReasonNoKey = "no_key";
inline constexpr std::string_view kReasonFenced = "fenced";
inline constexpr std::string_view kReasonDisabled = "disabled";
// Given to routes cut by the top-N rule of a coding client; it has no
// precedence of its own.
inline constexpr std::string_view kReasonOutOfTopN = "out_of_top_n";

// The rank of a refusal reason, lower being more telling: 0 "out_of_quota"
// to 6 "disabled". Any other word ranks after all of them
// (kNoReasonPrecedence), so it never displaces a known reason.
inline constexpr int kNoReasonPrecedence = 7;
int reasonPrecedence(std::string_view reason);

// The requested model asks for automatic routing: trimmed, it is empty,
// "auto" or "vastolin/auto" ignoring case.
bool isAutoModel(std::string_view model);

// Markers of models that do not chat: substrings of the lower-cased id, and
// whole words of it (cut at every character other than a-z and 0-9).
inline constexpr std::array<std::string_view, 14> nonChatSubstrings = {
    "embed",  "image",         "imagen",   "dall-e", "whisper", "transcribe", "rerank",
    "moderation", "speech", "deep-research", "realtime", "veo-",  "lyria",   "text-to-"};
inline constexpr std::array<std::string_view, 6> nonChatWords = {"ocr", "stt", "tts", "aqa", "asr", "live"};
// The model id names a chat model: none of the markers is in it.
bool isChatModel(std::string_view model);

// Some element of available has the same provider slug on entry as model;
// false when the model's slug is empty.
bool providerAdvertisesModel(std::string_view model, const std::vector<std::string>& available,
                             const ProviderEntry& entry);

// The first entry of providers whose Name equals name ignoring case (names
// are not trimmed), or null.
const ProviderEntry* findProvider(const std::vector<ProviderEntry>& providers, std::string_view name);

// Enabled, not fenced, and either keyless (no APIKeyEnv), holding a key, or
// allowed without credentials.
bool usable(const routeView& view, const ProviderEntry& entry);
// Why the entry's route for model cannot serve now ("disabled", "fenced",
// "no_key", "no_tool_support", "out_of_quota", "cooling"), or empty.
std::string skipReason(const routeView& view, std::string_view model, bool hasTools, const ProviderEntry& entry);
// The route may be sent a request with tools: its provider is known, its
// supports_tools is not false, and the store holds no live rejection.
bool routeSupportsTools(const routeView& view, std::string_view provider, std::string_view model);
// The route is known to call tools: it may, the model is a chat model, and
// supports_tools is true or the store knows it supported.
bool routeKnownTools(const routeView& view, std::string_view provider, std::string_view model);

}  // namespace vastolin::gateway
