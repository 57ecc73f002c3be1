/*
 * Serves a request's two JSON arrays from texts kept under one lock, trying the least costly
 * source first: a text made earlier, the client's bytes taken whole, and last a fresh encoding.
 * For messages that last step joins client slices with WireMessage output, message by message. The
 * expected list length comes from the constructor or else from the first call. A list of another
 * length is built in the caller's scratch string and leaves the kept texts and the count of
 * encodings untouched.
 */
#include "ai/chat_wire.h"

#include <algorithm>
#include <utility>

#include "base/json.h"

namespace vastolin::ai {

namespace {

bool developerRole(const ChatMessage& m) { return m.Role == "developer"; }

// The messages array: each message as the client wrote it where raw holds
// its text and no rewrite touches it, else encoded.
base::Result<std::string> joinMessages(const std::vector<ChatMessage>& messages,
                                       const std::vector<std::string_view>& raw, bool rewrite) {
  // Two brackets plus one byte per message covers the commas: three messages reserve 5 and use 4.
  // Messages that must be encoded are not counted, so the string may still grow.
  size_t size = 2 + messages.size();
  for (std::string_view v : raw) size += v.size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    // The index test must come first, because raw is empty when the list length did not match. A
    // developer message under rewrite skips its slice, which still carries the old role.
    if (i < raw.size() && !raw[i].empty() && !(rewrite && developerRole(messages[i]))) {
      out += raw[i];
      continue;
    }
    base::Result<std::string> text = base::WriteJSON(WireMessage(messages[i], rewrite));
    if (!text) return base::Fail(text.error());
    out += *text;
  }
  out += ']';
  return out;
}

}  // namespace

nlohmann::ordered_json WireMessage(const ChatMessage& m, bool systemForDeveloper) {
  nlohmann::ordered_json j = m.ToJSON();
  if (systemForDeveloper && developerRole(m)) j["role"] = "system";
  return j;
}

ChatWire::ChatWire(std::shared_ptr<const std::string> body, std::string_view array,
                   std::vector<std::string_view> messages, std::string_view tools, size_t toolCount)
    : body_(std::move(body)), array_(array), raw_(std::move(messages)), rawTools_(tools) {
  // Counts the member, since the parameter has already been moved from.
  messageCount_ = raw_.size();
  if (!rawTools_.empty()) toolCount_ = toolCount;
}

base::Result<std::string_view> ChatWire::Messages(const std::vector<ChatMessage>& messages, bool systemForDeveloper,
                                                  std::string& scratch) {
  // Without a developer message both forms are the same text.
  const bool rewrite = systemForDeveloper && std::any_of(messages.begin(), messages.end(), developerRole);
  // Held through the encoding too, so two threads asking for the same form cannot both make it.
  std::lock_guard lock(mu_);
  if (!messageCount_) messageCount_ = messages.size();
  if (*messageCount_ != messages.size()) {
    // Client slices pair with messages by index, so for a list of another length none of them are
    // used.
    base::Result<std::string> text = joinMessages(messages, {}, rewrite);
    if (!text) return base::Fail(text.error());
    scratch = std::move(*text);
    return std::string_view(scratch);
  }
  const size_t form = rewrite ? 1 : 0;
  if (messages_[form]) return *messages_[form];
  // The client's array as a whole when every message may go as it came.
  const bool whole = !array_.empty() && !rewrite &&
                     std::none_of(raw_.begin(), raw_.end(), [](std::string_view v) { return v.empty(); });
  if (whole) {
    messages_[form] = array_;
    return array_;
  }
  base::Result<std::string> text = joinMessages(messages, raw_, rewrite);
  if (!text) return base::Fail(text.error());
  // The text must reach its member before the view is taken, as moving a short string relocates
  // its characters. An error returns earlier with the slot unset, so the next call tries again.
  madeMessages_[form] = std::move(*text);
  ++encodings_;
  messages_[form] = madeMessages_[form];
  return *messages_[form];
}

base::Result<std::string_view> ChatWire::Tools(const std::vector<nlohmann::ordered_json>& tools,
                                               std::string& scratch) {
  std::lock_guard lock(mu_);
  if (!toolCount_) toolCount_ = tools.size();
  if (*toolCount_ != tools.size()) {
    base::Result<std::string> text = base::WriteJSON(nlohmann::ordered_json(tools));
    if (!text) return base::Fail(text.error());
    scratch = std::move(*text);
    return std::string_view(scratch);
  }
  if (tools_) return *tools_;
  if (!rawTools_.empty()) {
    tools_ = rawTools_;
    return rawTools_;
  }
  base::Result<std::string> text = base::WriteJSON(nlohmann::ordered_json(tools));
  if (!text) return base::Fail(text.error());
  madeTools_ = std::move(*text);
  ++encodings_;
  tools_ = madeTools_;
  return *tools_;
}

std::shared_ptr<ChatWire> ChatWire::Derived(std::string_view change) {
  std::lock_guard lock(mu_);
  auto it = derived_.find(change);
  // The key string is built only on a miss. The new wire has its own lock and count, so its
  // encodings do not show in this one's Encodings.
  if (it == derived_.end()) it = derived_.emplace(std::string(change), std::make_shared<ChatWire>()).first;
  return it->second;
}

int64_t ChatWire::Encodings() const {
  std::lock_guard lock(mu_);
  return encodings_;
}

}  // namespace vastolin::ai
