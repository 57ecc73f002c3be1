/*
 * Turns a request body into a list of byte edits and splices them in. planWire reads the body into
 * a view, names the tool messages, computes a new text for each message and keeps the edits that
 * are allowed and shorter in their encoded form. PrepareWire then copies the body around those
 * edits and checks the result as a whole. Messages, new texts, spans and sources are matched by
 * index throughout, so none of these lists may be filtered or reordered on its own.
 */
#include "compress/wire.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "compress/tool.h"
#include "compress/wire_view.h"

namespace vastolin::compress {

namespace internal {

// An empty name is never protected. The name is trimmed here, while the list entries are compared
// as written.
bool protectedTool(const std::vector<std::string>& list, std::string_view name) {
  name = base::TrimSpace(name);
  if (name.empty()) return false;
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return base::EqualFold(entry, name); });
}

// The message's own name wins. Otherwise the search runs backwards from the message before index,
// so the nearest earlier call with the same id gives the name; calls without a usable id or name
// are passed over. The result is empty when nothing matches.
std::string toolNameOf(const std::vector<wireMsg>& messages, size_t index) {
  const wireMsg& m = messages[index];
  if (std::string_view name = base::TrimSpace(m.Name); !name.empty()) return std::string(name);
  if (m.ToolCallID.empty()) return std::string();
  for (size_t j = index; j-- > 0;) {
    for (const nlohmann::json& call : messages[j].ToolCalls) {
      if (!call.is_object()) continue;
      const auto id = call.find("id");
      if (id == call.end() || !id->is_string() || id->get_ref<const std::string&>() != m.ToolCallID) continue;
      const auto function = call.find("function");
      if (function == call.end() || !function->is_object()) continue;
      const auto name = function->find("name");
      if (name != function->end() && name->is_string() && !name->get_ref<const std::string&>().empty())
        return name->get<std::string>();
    }
  }
  return std::string();
}

std::vector<std::string> prepareContents(const std::vector<wireMsg>& messages, const Options& options) {
  auto roleOf = [](const wireMsg& m) { return m.Role.empty() ? std::string_view("user") : std::string_view(m.Role); };
  // Stays at the message count when there is no user message, so that no index equals it.
  size_t firstUser = messages.size();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (roleOf(messages[i]) == "user") {
      firstUser = i;
      break;
    }
  }
  std::vector<std::string> texts;
  texts.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const wireMsg& m = messages[i];
    const std::string_view role = roleOf(m);
    std::string text = m.Content;
    // The tests add up: with LiveZone even the last message stays fixed when it is a system
    // message or the first user message. An empty role counts as user.
    const bool fixed = (options.LiveZone && i + 1 != messages.size()) || role == "system" ||
                       (role == "user" && i == firstUser);
    if (!fixed) {
      if (options.Expand && (role == "tool" || role == "function")) text = options.Expand(text);
      if (!protectedTool(options.ProtectTools, m.Name)) {
        std::optional<std::string> hooked;
        // Expand has already run, so the hook sees the expanded text. If a hook is set but
        // declines, Tool runs even with Crush off.
        if (options.ToolHook) hooked = options.ToolHook(m.Name, text);
        if (hooked) {
          text = std::move(*hooked);
        } else if (options.ToolHook || options.Crush) {
          text = Tool(text).Out;
        }
      }
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

std::string encodeJSONString(std::string_view text) { return base::WriteJSONString(text, false); }

base::Result<wirePlan> planWire(std::string_view kind, std::string_view body, const Options& options) {
  if (kind != "chat" && kind != "anthropic" && kind != "responses")
    return base::Fail(base::Errorf("{} {}", ErrWireKind, base::Quote(kind)));
  base::Result<wireView> view = kind == "chat"        ? chatWireView(body)
                                : kind == "anthropic" ? anthropicWireView(body)
                                                      : responsesWireView(body);
  if (!view) return base::Fail(view.error());
  wirePlan plan;
  std::vector<wireMsg>& msgs = view->msgs;
  if (msgs.empty()) return plan;

  // Must come before prepareContents, which goes by Name for both the protected list and the hook.
  for (size_t i = 0; i < msgs.size(); ++i)
    if ((msgs[i].Role == "tool" || msgs[i].Role == "function") && base::TrimSpace(msgs[i].Name).empty())
      msgs[i].Name = toolNameOf(msgs, i);
  const std::vector<std::string> texts = prepareContents(msgs, options);
  if (options.Post) {
    std::vector<WireMessage> shown;
    shown.reserve(msgs.size());
    // Post gets the old contents beside the new texts before any edit is chosen, so it can count
    // savings that are never written.
    for (const wireMsg& m : msgs) shown.push_back({m.Role, m.Content, m.ToolCalls, m.ToolCallID, m.Name});
    plan.postSaved = options.Post(shown, texts);
  }

  for (size_t i = 0; i < msgs.size(); ++i) {
    if (!view->writable[i] || texts[i] == msgs[i].Content) continue;
    // In the Responses view, a last marker in item 2 bars items 0 to 2 and leaves item 3 open.
    // With no marker cached is -1, which bars only what came from a top-level member.
    if (options.AfterLastCacheBreakpoint && view->src[i] <= view->cached) continue;
    const base::JSONSpan span = view->spans[i];
    std::string encoded = encodeJSONString(texts[i]);
    // Sizes are compared as JSON tokens, quotes and escapes included, since a shorter text can
    // need more bytes once escaped.
    if (encoded.size() >= span.size()) continue;
    // The text was compressed from what the view read; write it only over
    // the string that says exactly that.
    auto old = decodeJSONString(span.Of(body));
    if (!old || *old != msgs[i].Content) continue;
    plan.applied += static_cast<int64_t>(span.size() - encoded.size());
    plan.edits.push_back({span, std::move(encoded)});
  }
  // PrepareWire copies forwards through the body; an edit out of order would make its unsigned gap
  // length wrap.
  std::sort(plan.edits.begin(), plan.edits.end(),
            [](const edit& a, const edit& b) { return a.span.begin < b.span.begin; });
  return plan;
}

}  // namespace internal

base::Result<WireResult> PrepareWire(std::string_view kind, std::string_view body, const Options& options) {
  auto plan = internal::planWire(kind, body, options);
  if (!plan) return base::Fail(plan.error());
  if (plan->edits.empty()) return WireResult{};
  std::string out;
  out.reserve(body.size());
  size_t at = 0;
  // at is the end of the last replaced string. An edit over bytes 10 to 19 copies bytes 0 to 9,
  // adds the new text and resumes at 20.
  for (const internal::edit& e : plan->edits) {
    out.append(body.substr(at, e.span.begin - at));
    out += e.text;
    at = e.span.end;
  }
  out.append(body.substr(at));
  if (out.size() >= body.size() || !base::ScanDocument(out)) return WireResult{};
  // A hook cannot claim more than was saved, nor less than nothing.
  const int64_t compact = std::clamp<int64_t>(plan->postSaved, 0, plan->applied);
  // With 500 bytes applied, a claim of 120 is reported as 380 and 120, and a claim of 900 as 0 and
  // 500.
  return WireResult{.Body = std::move(out), .BytesSaved = plan->applied - compact, .CompactBytesSaved = compact};
}

}  // namespace vastolin::compress
