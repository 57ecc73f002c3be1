// Short forms of requests, chain entries and provider results shared by the
// routing tests.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tool_call_fragments.h"
#include "ai/types.h"
#include "ai/upstream_failure.h"
#include "base/error.h"

namespace vastolin::ai::testing {

using Chain = std::vector<ChainEntry>;

inline ChainEntry E(std::string provider, std::string model) {
  return ChainEntry{std::move(provider), std::move(model)};
}

// A request of one user message.
inline Request UserRequest(std::string text) {
  Request r;
  ChatMessage m;
  m.Role = "user";
  m.Content = std::move(text);
  r.Messages.push_back(std::move(m));
  return r;
}

inline ProviderResult OK(std::string text) {
  return ProviderResult{.Answer = {.Text = std::move(text)}, .HTTPStatus = 200};
}

// A function call as an upstream gives it; an empty id is a call that came
// without one, shown under a minted id.
inline AnswerCall Call(std::string name, std::string arguments = "{}", std::string id = "c1") {
  std::string minted = id.empty() ? MintCallTail() : std::string();
  return AnswerCallOf(GatheredToolCall{.ID = std::move(id),
                                       .Type = "function",
                                       .Name = std::move(name),
                                       .Arguments = std::move(arguments),
                                       .Function = true,
                                       .Minted = std::move(minted)});
}

// The class an upstream client's send gives an answer of status whose body
// is text: by the status alone for a 429 or 5xx, by the refusal's judgement
// for any other; an attempt without an HTTP answer, or one accepted whose
// body does not decode, tells nothing.
inline FailureClass ClassOf(int status, std::string_view text = "") {
  if (status == 0) return FailureClass::Inconclusive;
  if (internal::statusSpeaksAlone(status)) return internal::statusClass(status);
  return internal::judgeRefusal(status, text);
}

// A failed attempt of status whose upstream said text, classed as the send
// would class it.
inline ProviderResult Failed(int status, std::string text) {
  const FailureClass cls = ClassOf(status, text);
  return ProviderResult{.HTTPStatus = status, .Err = base::Error::New(std::move(text)), .Failure = cls};
}

// An answer given without a capability the request asked for.
inline ProviderResult Degraded(std::string text) {
  return ProviderResult{.Answer = {.Text = std::move(text)}, .HTTPStatus = 200, .UnsupportedCapability = "tools"};
}

// A tool definition for requests that need tool support.
inline nlohmann::json Tool() { return nlohmann::json::parse(R"({"type":"function","function":{"name":"f"}})"); }

}  // namespace vastolin::ai::testing
