// The wire text of a request's "messages" and "tools" members, made at most
// once per form and shared by every copy of the request: the resends of one
// route, its key rotations and the other routes of the walk all send the
// same bytes without encoding them again. Where the client's decoder found
// that a message says exactly what its encoding would say, the client's own
// bytes stand in for it: views into the client's body, which the wire keeps,
// so a conversation whose every message may go as it came is never copied
// to be encoded.
//
// A wire describes the Messages and Tools of the request it is attached to.
// A step that changes them in a copy of the request must drop the wire, or
// take a wire of its own from Derived; steps that change other members
// (pass-through fields, tool_choice) keep it. A list whose length differs
// from the one the wire was made for is encoded afresh every time, so a
// forgotten drop that adds or removes a message cannot send a stale text.
//
// Thread safety: every member function may be called from any thread. One
// lock guards the texts made so far; a text never changes once made, so the
// views handed out stay valid for the life of the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "base/error.h"

namespace vastolin::ai {

// The wire form of one message for an upstream: ChatMessage::ToJSON, with
// role "developer" written as "system" when systemForDeveloper.
nlohmann::ordered_json WireMessage(const ChatMessage& m, bool systemForDeveloper);

class ChatWire {
 public:
  // A wire that encodes every text itself, once.
  ChatWire() = default;
  // A wire over the client's body: array is its "messages" array, messages
  // holds one view per message of the request (in order; empty for one
  // that must be encoded), tools is the "tools" array of toolCount tools
  // (empty when it must be encoded). Every view points into *body.
  ChatWire(std::shared_ptr<const std::string> body, std::string_view array, std::vector<std::string_view> messages,
           std::string_view tools, size_t toolCount);

  ChatWire(const ChatWire&) = delete;
  ChatWire& operator=(const ChatWire&) = delete;

  // The "messages" array for a non-empty list, each message as WireMessage
  // writes it (or the client's bytes that say the same). A client's message
  // with role "developer" is encoded when systemForDeveloper. A text for a
  // list of another length than the wire's is made into scratch and not
  // kept.
  base::Result<std::string_view> Messages(const std::vector<ChatMessage>& messages, bool systemForDeveloper,
                                          std::string& scratch);
  // The "tools" array for a non-empty list; scratch as for Messages.
  base::Result<std::string_view> Tools(const std::vector<nlohmann::ordered_json>& tools, std::string& scratch);

  // The wire of the copies of this request whose messages went through the
  // named change, every such copy making the same one; made on first ask.
  // It encodes every text itself.
  std::shared_ptr<ChatWire> Derived(std::string_view change);

  // The texts encoded so far (a text taken whole from the client's body is
  // not counted).
  int64_t Encodings() const;

 private:
  // Index of a messages text: whether developer roles were rewritten.
  static constexpr size_t kForms = 2;

  const std::shared_ptr<const std::string> body_;
  const std::string_view array_;
  const std::vector<std::string_view> raw_;
  const std::string_view rawTools_;

  mutable std::mutex mu_;
  // State below is protected by mu_.
  std::optional<size_t> messageCount_;  // the list length the texts were made for
  std::array<std::optional<std::string_view>, kForms> messages_;
  std::array<std::string, kForms> madeMessages_;
  std::optional<size_t> toolCount_;
  std::optional<std::string_view> tools_;
  std::string madeTools_;
  std::map<std::string, std::shared_ptr<ChatWire>, std::less<>> derived_;
  int64_t encodings_ = 0;
};

}  // namespace vastolin::ai
