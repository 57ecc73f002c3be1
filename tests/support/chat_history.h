// What a chat completions upstream checks of a request's messages before it
// answers, as the official API does: every tool message answers a call of
// the assistant message before it (only tool messages between them), and
// every call of an assistant message is answered by the tool messages that
// follow it. Fakes refuse a history that breaks either rule with the API's
// 400, so a gateway that sends what a real upstream refuses fails its tests.
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vastolin::support {

// The API's message for the first broken rule of messages (the request's
// "messages" list); empty when the history is one it takes. A value that is
// not a list of objects is taken as it is: the fakes check nothing else.
std::string chatHistoryProblem(const nlohmann::json& messages);

// The body of the API's refusal of such a history: {"error":{"message",
// "type":"invalid_request_error","param":"messages","code":null}}.
std::string chatHistoryRefusal(const std::string& problem);

}  // namespace vastolin::support
