// What the words of an upstream's refusal mean (refusal_words.h): each
// kind named by the phrases and codes upstreams use for it and by patterns
// of what those words say, so that a new upstream's wording of a known kind
// is read as that kind.
#include "ai/refusal_words.h"

#include <re2/re2.h>

#include <array>
#include <string>
#include <string_view>

#include "ai/upstream_failure_internal.h"
#include "base/text.h"

namespace vastolin::ai::internal {

namespace {

template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (std::string_view p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

bool holdsPhrase(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

// How upstreams say a request is beyond the route's own context: their
// codes and their words (DashScope's input range, Moonshot's max length,
// Cerebras's ask to shorten the messages among them).
constexpr std::array<std::string_view, 14> kContextPhrases = {
    "context_length_exceeded",   "exceed_context_size",      "context length",
    "context window",            "context size",             "maximum context",
    "prompt is too long",        "too many tokens",          "maximum number of tokens",
    "range of input length",     "max length exceeded",      "reduce the length of the messages",
    "context limit",             "string_above_max_length",
};

// A request too large for a limit of tokens per minute (Groq's 413,
// OpenAI's 429): this request alone is beyond what the route takes in a
// minute, while shorter ones still fit, so it is the route's limit, not a
// wait.
const RE2& perMinuteTooLargeRe() {
  static const RE2 re(R"(request too large\b(?:[^.;\n]|\.\S)*?(?:tokens per min|\btpm\b))");
  return re;
}

// Words of a rate over time: a wait, whatever else the words say of tokens
// ("too many tokens per minute" is no context length).
constexpr std::array<std::string_view, 3> kRateOverTimePhrases = {"per minute", "rate limit reached",
                                                                  "try again in"};

// A key refused in words, whatever status it came with (Gemini's
// API_KEY_INVALID reason in a 400, xAI's wrong key): another key of the
// provider may serve.
constexpr std::array<std::string_view, 3> kKeyRefusedPhrases = {"api_key_invalid", "api key not valid",
                                                                "incorrect api key provided"};

// A moderation check that flagged the client's own input (OpenRouter's 403,
// MiniMax's new_sensitive): every route would refuse it, whatever the status.
constexpr std::array<std::string_view, 2> kFlaggedInputPhrases = {"input was flagged", "new_sensitive"};

// The request's output budget named as above the model's cap.
const RE2& outputCapRe() {
  static const RE2 re(
      R"(max_(?:completion_|output_|new_)?tokens\W(?:[^.;\n]|\.\S)*?)"
      R"((?:too large|less than or equal|at most|exceed|maximum|valid range))");
  return re;
}

// How upstreams say a capability is missing, said of tools.
constexpr std::array<std::string_view, 8> kUnsupportedPhrases = {
    "not supported", "unsupported", "does not support", "not support", "cannot use", "not implemented",
    "not enabled", "n't support"};
// A route that cannot carry a tool request, whatever status it says so
// with: a model server started without the tool parser or chat template a
// tool request needs (vLLM's flags, llama.cpp's --jinja, sent as a 400 or a
// 500), an aggregator with no endpoint behind it that takes tools (a 404).
constexpr std::array<std::string_view, 4> kToolSetupPhrases = {"--enable-auto-tool-choice", "--tool-call-parser",
                                                               "requires --jinja",
                                                               "no endpoints found that support tool use"};

// A balance or quota spent, among them the account-wide refusals some send
// as a 403 (Moonshot's exceeded_current_quota_error, xAI's team without
// credits), accounts in arrears or overdue (DashScope's, Volcengine's, and
// in the words Chinese upstreams use) and a billing limit reached.
constexpr std::array<std::string_view, 17> kQuotaPhrases = {
    "insufficient_quota",           "insufficient_balance",   "exceeded your current quota",
    "credit balance",               "out of credits",         "insufficient credits",
    "exceeded_current_quota_error", "exceeded current quota", "does not have any credits",
    "arrear",                       "overdue",                "billing_hard_limit",
    "insufficient funds",           "余额不足",               "欠费",
    "充值",                         "billing_not_active",
};
// The same by what the words mean, however an upstream puts them: a
// balance insufficient, too low or used up, an account suspended for its
// billing, a spending or usage limit reached, credits used up or missing,
// an ask to top up or pay.
const RE2& spentBalanceRe() {
  static const RE2 re(
      R"(\bbalances?\b(?:[^.;\n]|\.\S)*?\b(?:insufficient|not enough|too low|exhausted|depleted|negative|used up|run out|ran out)\b)"
      R"(|\b(?:insufficient|not enough|low|negative|outstanding|unpaid|zero)\s+(?:\w+\s+)?balances?\b)"
      R"(|\b(?:suspended|not active|inactive|deactivated|on hold)\b(?:[^.;\n]|\.\S)*?)"
      R"(\b(?:billing|invoices?|pay|payments?|spending|balance|credits?)\b)"
      R"(|\b(?:billing|invoices?|payments?|unpaid)\b(?:[^.;\n]|\.\S)*?\b(?:suspended|not active|inactive|closed|disabled)\b)"
      R"(|\b(?:spending|spend|usage|billing|budget|credit) (?:hard )?(?:limits?|caps?)\b(?:[^.;\n]|\.\S)*?\b(?:reached|exceeded|hit)\b)"
      R"(|\b(?:reached|exceeded|hit)\b(?:[^.;\n]|\.\S)*?\b(?:spending|spend|usage|billing|budget|credit) (?:hard )?(?:limits?|caps?)\b)"
      R"(|\bcredits?\b(?:[^.;\n]|\.\S)*?\b(?:used up|exhausted|run out|ran out|depleted|insufficient|not enough)\b)"
      R"(|\b(?:out of|insufficient|not enough|no remaining|no more|run out of|ran out of|used up|exhausted|exceeded))"
      R"( (?:(?:all|your|the|of|monthly|included|free|available|api|account) ){0,3}credits?\b)"
      R"(|(?:\bnot|n't) (?:have|has) (?:any|enough|sufficient|remaining) (?:\w+ )?credits?\b)"
      R"(|\btop[ -]?up\b|\brecharge\b|\bpayment required\b|\b(?:add|purchase|buy) (?:more )?(?:funds|credits?)\b)"
      R"(|\b(?:out of|insufficient|not enough|no) funds\b)"
      R"(|\b(?:budget|allowance)\b (?:\w+ ){0,2}(?:exceeded|exhausted|reached|used up)\b)"
      R"(|\b(?:exceeded|exhausted|reached|used up) (?:\w+ ){0,3}(?:budget|allowance)\b)"
      R"(|\badd (?:a )?(?:valid )?payment method\b|\b(?:free )?trial\b(?:[^.;\n]|\.\S)*?\b(?:has ended|expired|is over)\b)"
      R"(|\bused up\b(?:[^.;\n]|\.\S)*?\b(?:allocation|allowance|quota)\b)"
      R"(|\bquota\b(?:[^.;\n]|\.\S)*?\b(?:exceeded|exhausted|used up|run out|ran out|insufficient)\b)"
      R"(|\b(?:exceeded|exhausted|used up|out of)(?: \w+){0,3} quota\b)");
  return re;
}

}  // namespace

bool spendsQuota(std::string_view words) {
  return containsAny(words, kQuotaPhrases) || RE2::PartialMatch(words, spentBalanceRe());
}

namespace {

// An organisation, account or key disabled: another key of the provider may
// belong to another account. One suspended for its billing is a spent
// quota, read before this.
const RE2& disabledAccountRe() {
  static const RE2 re(
      R"(\b(?:organi[sz]ations?|orgs?|accounts?|teams?|workspaces?|tenants?|projects?|consumers?|(?:api[ _-]?)?keys?)\b)"
      R"((?:[^.;\n]|\.\S)*?)"
      R"(\b(?:disabled|deactivated|banned|terminated|revoked|restricted|suspended|inactive|not active|blocked|closed|deleted)\b)");
  return re;
}

constexpr std::array<std::string_view, 3> kRateLimitPhrases = {"rate limit", "rate_limit", "too many requests"};
// The upstream's own fault in an answer to a good request: the model's own
// failed output, whatever member it names.
constexpr std::array<std::string_view, 3> kProviderFaultPhrases = {"tool call validation failed", "tool_use_failed",
                                                                  "unsupported_model"};
// What this request asks that this route does not take: a member or value
// it carries (OpenAI's codes for a parameter or value the model does not
// take among them), thinking asked of a model without it, parameters no
// endpoint of an aggregator handles. Another route may take it, and this
// one still serves requests without it.
constexpr std::array<std::string_view, 6> kRequestAskPhrases = {
    "unsupported_parameter", "unsupported_value",  "unsupported parameter",
    "unsupported value",     "invalid temperature", "no endpoints found that can handle",
};
const RE2& requestAskRe() {
  static const RE2 re(
      R"(\b(?:not supported|unsupported|does not support|do not support|doesn't support|cannot be used|)"
      R"(cannot be specified|cannot both be specified|cannot be set|not compatible|incompatible)\b)"
      R"((?:[^.;\n]|\.\S)*?\b(?:with|for|on|by|in) (?:this|the (?:current|selected|requested|specified)) model\b)"
      R"(|\b(?:does not|doesn't|do not|cannot) support (?:the )?(?:\S+ )?)"
      R"((?:parameters?|arguments?|fields?|thinking|reasoning|images?|inputs?|vision|audio|video|files?|pdfs?|documents?|)"
      R"(multimodal|system (?:prompts?|messages?|roles?|instructions?)|streaming|json mode|structured outputs?)\b)"
      // A feature of the request that the route's model lacks, said of the
      // model ("... is not enabled for models/gemma-3-27b-it") or of models
      // in general ("only supported by certain models").
      R"(|\bnot (?:enabled|supported|available) for models/)"
      R"(|\bonly (?:supported|available) (?:by|for|on|with) (?:certain|some|specific|select|selected) models\b)"
      // A value only some value is taken for with this model.
      R"(|\b(?:must be|only supports?|only accepts?|can only be|is only)\b(?:[^.;\n]|\.\S)*?)"
      R"(\b(?:for|with|by|on) (?:this|the (?:current|selected|requested|specified)) model\b)"
      R"(|\b(?:thinking|reasoning)(?:[ _](?:mode|effort|budget|content|format))? (?:is |are )?)"
      R"((?:not supported|unsupported|not enabled|not available)\b)"
      R"(|\bno endpoints found that support\b)");
  return re;
}

}  // namespace

bool refusesRequestAsk(std::string_view words) {
  return containsAny(words, kRequestAskPhrases) || RE2::PartialMatch(words, requestAskRe());
}

namespace {

// The route's own model or setup refused: a model retired or not served
// as the route names it, an endpoint not running, a project or location the
// route's account may not use, a server with no model loaded, a model no
// enabled provider of an aggregator serves, an operation the deployment's
// model cannot do, a model served only through an inference profile.
constexpr std::array<std::string_view, 20> kRouteSetupPhrases = {
    "decommissioned",
    "invalid model",
    "invalid_model",
    "non-serverless model",
    "model_not_available",
    "dedicated_endpoint_not_running",
    "no models loaded",
    "user location is not supported",
    "no such model",
    "not supported by any provider you have enabled",
    "is not allowed to use publisher model",
    "operationnotsupported",
    "does not work with the specified model",
    "inference profile",
    "on-demand throughput",
    "unsupported_country_region_territory",
    "model_not_in_plan",
    "deploymentnotfound",
    "unexpected model name",
    "模型不存在",
};
// The same by what the words mean: an operation the model cannot do, a
// country, plan or project that may not use it, no access to a model.
const RE2& routeSetupRe() {
  static const RE2 re(
      R"(\boperation\b(?:[^.;\n]|\.\S)*?\b(?:does not work with|is not supported|not supported|not recogni[sz]ed)\b)"
      R"(|\bnot (?:available|supported|allowed|offered) (?:in|for|from) (?:your|this|the user's|the caller's) )"
      R"((?:country|region|location|territory)\b)"
      R"(|\b(?:country|region|territory|location)\b(?:[^.;\n]|\.\S)*?\b(?:not supported|unsupported|not available|not allowed)\b)"
      R"(|\b(?:plan|tier|subscription)\b(?:[^.;\n]|\.\S)*?)"
      R"(\b(?:not support|does not (?:include|support|allow|cover)|not (?:available|included|allowed|eligible|supported))\b)"
      R"(|\bnot (?:available|included|supported|allowed) (?:on|in|for|with|under) (?:your|the) (?:current |free |selected )?)"
      R"((?:plan|tier|subscription)\b)"
      R"(|\bprojects?\b(?:[^.;\n]|\.\S)*?\b(?:not allowed|not authorized|not permitted|does not have access|not have permission)\b)"
      // A stopped dedicated endpoint, in Together's words.
      R"(|\bendpoint\b(?:[^.;\n]|\.\S)*?\bis not running)"
      // A model kept for some accounts, or out of this account's reach.
      R"(|\bmodels?\b(?:[^.;\n]|\.\S)*?\bonly available (?:to|for|on|in)\b)"
      R"(|\b(?:organi[sz]ation|account|project|team|key|you|workspace)\b (?:\w+ ){0,2})"
      R"((?:does not|doesn't|do not|don't) have access to\b)"
      // An endpoint or API of the upstream that does not serve the model.
      R"(|\b(?:endpoint|api)\b(?:[^.;\n]|\.\S)*?\b(?:does not|doesn't) (?:support|work with|serve) (?:the |this )?(?:specified )?model\b)");
  return re;
}
// How an upstream says the model it was asked for is not there.
constexpr std::array<std::string_view, 5> kMissingPhrases = {"not found", "not loaded", "does not exist",
                                                            "not available", "not exist"};

const RE2& roleNotAllowedRe() {
  static const RE2 re(R"(role \S+ not allowed)");
  return re;
}

// "model" (or the deployment that serves it) as the subject of a clause
// that says it is not there, not valid or no longer served.
const RE2& missingModelRe() {
  static const RE2 re(
      R"(\b(?:models?|deployments?)\b(?:[^.;\n]|\.\S)*?(?:not found|not loaded|not exists?\b|doesn't exist|not available|)"
      R"(unavailable|not (?:a )?valid|is invalid|not recogni[sz]ed|not deployed|not activated|)"
      R"(no longer (?:available|supported|served|exists?)|not served|(?:has been|is) (?:deprecated|retired)|end of (?:its )?life))"
      R"(|\bunknown (?:model|deployment)\b|\bnot (?:a )?(?:valid|known|recogni[sz]ed|supported) model\b)"
      // The model itself refused as a whole, not one of the request's
      // members with it.
      R"(|\bmodels?(?: \S+)? (?:is|are) (?:not supported|unsupported)(?:[.;,\n]|$| (?:for|by|in|on) this (?:operation|endpoint|api|method|server|region)\b))");
  return re;
}

// A member of a chat request, or a word for one, standing as a word.
const RE2& requestMemberRe() {
  static const RE2 re(
      "\\b(messages|tools?|tool_choice|functions?|max_tokens|max_completion_tokens|temperature|top_p|stop|"
      "response_format|logit_bias|logprobs|top_logprobs|seed|stream_options|parallel_tool_calls|"
      "parameters?|params?|fields?|arguments?|property|properties)\\b");
  return re;
}

// The prompt or input named as above the route's cap, as text-generation
// servers say it ("inputs tokens must be <= 4096", "`inputs` must have less
// than 4096 tokens", "length of prompt_tokens (9000) must be less than").
const RE2& inputCapRe() {
  static const RE2 re(
      R"(\b(?:prompt|inputs?)(?:[_ ]tokens)?\b(?:[^.;\n]|\.\S)*?(?:must be <=|must be less than|must have less than))");
  return re;
}

// The input said to be over a limit of tokens, characters or length, in
// whatever words: too long, exceeding a count, above a maximum length.
const RE2& inputOverLimitRe() {
  static const RE2 re(
      R"(\b(?:inputs?|prompts?|messages?|request|text|content|payload)\b(?:[^.;\n]|\.\S)*?\b(?:too long|too large|too big)\b)"
      R"(|\b(?:inputs?|prompts?|messages?|request|text|content|payload|context)\b(?:[^.;\n]|\.\S)*?)"
      R"(\b(?:exceeds?|exceeded|exceeding|is over|are over|is above|is longer than|is larger than|is greater than)\b)"
      R"((?:[^.;\n]|\.\S)*?\b(?:tokens?|characters?|chars|bytes|length|(?:token|character|length|size|context|input|prompt) limit)\b)"
      R"(|\bmax(?:imum)? (?:prompt|input) (?:length|size|tokens)\b|\bexpected maxlength\b)"
      // The model's own measure named after the input's ("the input token
      // count is 1500000 but model only supports up to 1048576").
      R"(|\b(?:inputs?|prompts?|tokens?)\b(?:[^.;\n]|\.\S)*?)"
      R"(\b(?:only (?:supports?|allows?|accepts?|takes?) up to|supports? (?:at most|up to|a maximum of))\b)"
      // The input's own measure named first ("prompt length 140000 exceeds
      // the limit", "the total number of tokens in the request is larger
      // than the model's limit").
      R"(|\b(?:(?:prompt|input|context|message|request)s? (?:length|size|tokens?)|(?:number|count) of (?:\w+ ){0,2}tokens))"
      R"(\b(?:[^.;\n]|\.\S)*?\b(?:exceeds?|exceeded|exceeding|is over|is above|is (?:larger|greater|longer|more) than)\b)");
  return re;
}

}  // namespace

bool beyondRouteLimit(std::string_view words) {
  return containsAny(words, kContextPhrases) || RE2::PartialMatch(words, outputCapRe()) ||
         RE2::PartialMatch(words, inputCapRe()) || RE2::PartialMatch(words, inputOverLimitRe());
}


bool refusesTools(std::string_view words) {
  if (!holdsPhrase(words, "tool") && !holdsPhrase(words, "function call")) return false;
  return containsAny(words, kUnsupportedPhrases);
}

namespace {

// No access to a model, said of the key, its project or its account.
const RE2& modelAccessRe() {
  static const RE2 re(R"((?:\bnot|n't) have access to (?:the |this )?(?:\S+ )?models?\b)");
  return re;
}

}  // namespace

bool refusesRouteSetup(std::string_view words) {
  return containsAny(words, kRouteSetupPhrases) || RE2::PartialMatch(words, routeSetupRe()) ||
         RE2::PartialMatch(words, modelAccessRe());
}


// The rules that outrank any status, the ones a 429 or 5xx speaking alone
// is read for too: a request too large for a per-minute token limit, and a
// route that cannot carry tools.
FailureClass judgeAboveStatus(std::string_view words) {
  if (RE2::PartialMatch(words, perMinuteTooLargeRe())) return FailureClass::RouteLimit;
  if (containsAny(words, kToolSetupPhrases)) return FailureClass::CapabilityMiss;
  return FailureClass::None;
}

namespace {

// Where the clause that goes on at from ends in words: at the first ". ",
// ";" or line break, else at the end.
size_t clauseEnd(std::string_view words, size_t from) {
  size_t end = from;
  while (end < words.size() && words[end] != ';' && words[end] != '\n' &&
         !(words[end] == '.' && end + 1 < words.size() && words[end + 1] == ' '))
    ++end;
  countReadingSteps(end - from);
  return end;
}

}  // namespace

// Whether the words say the model is not there: "model" as the subject of
// a clause that says so, or the route's model named in one.
bool namesMissingModel(std::string_view words, std::string_view model) {
  countReadingSteps(2 * words.size());
  if (holdsPhrase(words, "model_not_found") || RE2::PartialMatch(words, missingModelRe())) return true;
  const std::string name = base::ToLower(base::TrimSpace(model));
  if (name.empty()) return false;
  // The rest of a clause after a later place of the name within it is a
  // tail of what was read after the first: each clause is read once, however
  // often a short name stands in it.
  size_t readTo = 0;
  bool read = false;
  size_t last = 0;
  for (size_t at = words.find(name); at != std::string_view::npos; at = words.find(name, at + 1)) {
    countReadingSteps(at - last + name.size());
    last = at;
    const size_t from = at + name.size();
    if (read && from <= readTo) continue;
    readTo = clauseEnd(words, from);
    read = true;
    const std::string_view clause = words.substr(from, readTo - from);
    countReadingSteps(kMissingPhrases.size() * clause.size());
    if (containsAny(clause, kMissingPhrases)) return true;
  }
  return false;
}

bool refusesKeyInWords(std::string_view words) { return containsAny(words, kKeyRefusedPhrases); }

bool flagsClientInput(std::string_view words) { return containsAny(words, kFlaggedInputPhrases); }

bool speaksOfRateOverTime(std::string_view words) { return containsAny(words, kRateOverTimePhrases); }

bool blamesOwnOutput(std::string_view words) {
  return containsAny(words, kProviderFaultPhrases) || RE2::PartialMatch(words, roleNotAllowedRe());
}

bool disablesAccount(std::string_view words) { return RE2::PartialMatch(words, disabledAccountRe()); }

bool speaksOfRateLimit(std::string_view words) { return containsAny(words, kRateLimitPhrases); }

bool namesRequestMember(std::string_view words) { return RE2::PartialMatch(words, requestMemberRe()); }

bool namesOneModel(std::string_view words) {
  return holdsPhrase(words, "model_not_found") || RE2::PartialMatch(words, missingModelRe()) ||
         RE2::PartialMatch(words, modelAccessRe());
}

}  // namespace vastolin::ai::internal
