/*
 * Decides which parts of a model's answer a client of each dialect is shown, and how the answer's
 * ending is classed. CallShownIn is the one filter for calls: ShownCalls, HasShownCall,
 * BlankAnswer and ChatFinishReason all go through it, so a hidden call neither counts as content
 * nor sets the finish reason. A cut or filtered ending is checked ahead of calls and text.
 */
#include "ai/answer.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"

namespace vastolin::ai {

namespace {
// As many bytes as the gateway's other random ids: twelve characters.
constexpr size_t kMintedBytes = 9;
}  // namespace

std::string MintCallTail() { return base::Base64RawURLEncode(base::RandomBytes(kMintedBytes)); }

bool CallShown(const AnswerCall& c) { return !c.Function || !c.Name.empty(); }

bool CallShownIn(const AnswerCall& c, CallView v) {
  switch (v) {
    case CallView::Chat:
    case CallView::Responses: return CallShown(c);
    case CallView::Anthropic:
      // Stricter than the chat views: a named function whose arguments are broken JSON or an array
      // is hidden here but shown there.
      return c.Function && (c.Type.empty() || c.Type == "function") && !c.Name.empty() && ArgumentsObject(c);
  }
  return false;
}

// The tail is stored with the call, so repeated requests for one call's id agree as long as the
// prefix is the same.
std::string ShownCallID(const AnswerCall& c, std::string_view prefix) {
  if (!c.ID.empty()) return c.ID;
  return std::string(prefix) + c.Minted;
}

nlohmann::ordered_json ChatCallJSON(const AnswerCall& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (c.ID.empty()) out["id"] = ShownCallID(c, "call_");
  for (const auto& [key, value] : c.Given.items()) out[key] = value;
  if (c.Function && (c.Type.empty() || c.Type == "function")) {
    // Indexing creates a null entry when Given had no function, and the next line then builds it
    // from the name; an existing object keeps its other keys.
    nlohmann::ordered_json& fn = out["function"];
    if (!fn.is_object()) fn = {{"name", c.Name}};
    // A client reads the arguments as text: none is "{}", as the other
    // dialects write it.
    fn["arguments"] = c.Arguments.empty() ? std::string("{}") : c.Arguments;
  }
  return out;
}

bool ArgumentsObject(const AnswerCall& c) {
  if (base::TrimSpace(c.Arguments).empty()) return true;
  // A model that gives "null" gives no arguments.
  const std::optional<nlohmann::ordered_json> v = ArgumentsJSON(c.Arguments);
  return v && (v->is_object() || v->is_null());
}

// The pointers refer into a.Calls, so they hold only while the answer lives and that list is
// unchanged.
std::vector<const AnswerCall*> ShownCalls(const Answer& a, CallView v) {
  std::vector<const AnswerCall*> out;
  for (const AnswerCall& c : a.Calls)
    if (CallShownIn(c, v)) out.push_back(&c);
  return out;
}

bool HasShownCall(const Answer& a, CallView v) {
  for (const AnswerCall& c : a.Calls)
    if (CallShownIn(c, v)) return true;
  return false;
}

std::string CleanAnswerText(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (char c : content)
    if (c != '\0') out.push_back(c);
  return out;
}

bool FilteredAnswer(const Answer& a) { return a.FinishReason == kFinishContentFilter; }

bool CutAnswer(const Answer& a) { return a.FinishReason == kFinishLength; }

bool FailedFinish(std::string_view finish) {
  // "abort": an engine that aborted the generation (shutdown, scale-down,
  // an abort request) ends what it had with that finish and a 200.
  for (std::string_view failed : {"error", "insufficient_system_resource", "network_error", "abort"})
    if (base::ASCIIEqualFold(finish, failed)) return true;
  return false;
}

// An empty text cut by length is not blank, while one holding only spaces and NUL bytes, with no
// refusal or shown call, is.
bool BlankAnswer(const Answer& a, CallView v) {
  if (FilteredAnswer(a) || CutAnswer(a) || !base::TrimSpace(a.Refusal).empty() || HasShownCall(a, v)) return false;
  return base::TrimSpace(CleanAnswerText(a.Text)).empty();
}

// The upstream's reason survives only for cut or filtered answers; otherwise "stop" with a shown
// call becomes "tool_calls", and "tool_calls" without one becomes "stop".
std::string_view ChatFinishReason(const Answer& a) {
  if (CutAnswer(a) || FilteredAnswer(a)) return a.FinishReason;
  return HasShownCall(a) ? "tool_calls" : "stop";
}

}  // namespace vastolin::ai
