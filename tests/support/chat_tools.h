// What a chat completions upstream checks of a request's tool members
// before it answers, as the official API does: "tool_choice" and
// "parallel_tool_calls" only beside tools, and every tool a function (or a
// custom tool) with a name. Fakes refuse a request that breaks a rule with
// the API's 400, so a gateway that sends what a real upstream refuses fails
// its tests.
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vastolin::support {

// The refusal the API answers for the first broken rule of body (a chat
// request): {"error":{"message","type":"invalid_request_error","param",
// "code"}}; empty when it takes the request's tools. A body that is not an
// object is taken as it is.
std::string chatToolsRefusal(const nlohmann::json& body);

}  // namespace vastolin::support
