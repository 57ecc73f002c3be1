// Shortening late message texts inside a raw request body. The body of a
// chat completions, Anthropic messages or Responses request is read as a
// list of messages in the chat form (a view); the texts that may change are
// compressed, and each shorter text, written as a JSON string, is spliced
// over the exact bytes of the old string. Every other byte stays as the
// client sent it, so an upstream that caches a prompt's prefix by its bytes
// still finds the unchanged prefix.
//
// Thread safety: PrepareWire keeps no state; call it from any number of
// threads at once. Hooks run on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vastolin::compress {

// A message as the Post hook sees it.
struct WireMessage {
  std::string Role;
  std::string Content;  // the decoded text
  std::vector<nlohmann::json> ToolCalls;
  std::string ToolCallID;
  std::string Name;
};

struct Options {
  // Only the last message of the view may change.
  bool LiveZone = false;
  // Eligible texts are compressed with Tool.
  bool Crush = false;
  // Tools whose messages never change: the message's trimmed name compared
  // ignoring case.
  std::vector<std::string> ProtectTools;
  // Messages from the item that holds the last cache marker, from an earlier
  // item or from a top-level member never change.
  bool AfterLastCacheBreakpoint = false;
  // Asked first for each eligible message with its tool name and text; an
  // answer is the new text, nullopt declines (Tool decides then).
  std::function<std::optional<std::string>(std::string_view name, std::string_view text)> ToolHook;
  // Applied first to the text of each eligible tool or function message.
  std::function<std::string(std::string_view text)> Expand;
  // Called once with every message and its new text; answers the saved
  // bytes it claims for itself.
  std::function<int64_t(const std::vector<WireMessage>&, const std::vector<std::string>&)> Post;
};

struct WireResult {
  std::string Body;               // empty: send the body as received
  int64_t BytesSaved = 0;         // with CompactBytesSaved, how much
  int64_t CompactBytesSaved = 0;  // shorter Body is than the input
};

inline const base::Error ErrWireKind = base::Error::New("unknown prepare kind");

// kind is "chat", "anthropic" or "responses". Errors come only from reading
// the body; a body that reads but cannot be shortened safely gives an empty
// result and no error.
base::Result<WireResult> PrepareWire(std::string_view kind, std::string_view body, const Options& options);

}  // namespace vastolin::compress
