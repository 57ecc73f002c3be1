// What the words of an upstream's refusal say, one question a kind: each
// reads the lower-cased words the refusal reader gathered (the message
// without what it quotes of the client's text, the type, the code, the
// other members it reads) and answers whether they say that kind, in any
// upstream's phrasing. The one judgement (upstream_failure.cpp) asks them
// in its fixed order; none of them knows the order or the status.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "ai/attempt_outcome.h"

namespace vastolin::ai::internal {

// The key refused in words ("API_KEY_INVALID", "Incorrect API key").
bool refusesKeyInWords(std::string_view words);
// The client's own input flagged by a moderation check.
bool flagsClientInput(std::string_view words);
// What outranks any status: a request too large for a limit of tokens per
// minute (route limit), a server or aggregator that cannot carry a tool
// request (capability miss); None otherwise.
FailureClass judgeAboveStatus(std::string_view words);
// A rate over time ("per minute", "try again in").
bool speaksOfRateOverTime(std::string_view words);
// The request beyond the route's own limits: its context, its input over a
// count of tokens, characters or bytes, its output budget above the cap.
bool beyondRouteLimit(std::string_view words);
// Tools, or function calling, not supported or not enabled.
bool refusesTools(std::string_view words);
// The model's own failed output ("tool call validation failed") or a role
// it does not take.
bool blamesOwnOutput(std::string_view words);
// What this request asks that the route does not take: a member or value
// it carries, a feature the model lacks, parameters no endpoint handles.
bool refusesRequestAsk(std::string_view words);
// A spent balance, in any words: quota, arrears, a limit of spend reached,
// credits or funds used up, an ask to top up.
bool spendsQuota(std::string_view words);
// An organisation, account or key disabled, deactivated or suspended.
bool disablesAccount(std::string_view words);
// A rate-limit code or phrase.
bool speaksOfRateLimit(std::string_view words);
// The route's own model or setup refused: retired, invalid, an operation
// or an endpoint it does not serve, a country, plan or project that may
// not use it, no access to it, no model loaded.
bool refusesRouteSetup(std::string_view words);
// The model said to be missing: "model" as the subject of a clause saying
// so, or model (the route's) named in one. Counts its reading steps.
bool namesMissingModel(std::string_view words, std::string_view model);
// A member of a chat request, or a word for one (parameter, field...).
bool namesRequestMember(std::string_view words);
// A refusal that belongs to one model: the code model_not_found, a model
// said to be missing, or no access to a named model.
bool namesOneModel(std::string_view words);

}  // namespace vastolin::ai::internal
