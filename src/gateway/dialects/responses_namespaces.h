// Responses namespace tools in the chat form, which has no namespaces: each
// member goes upstream under one flattened name, the namespace's name
// directly followed by the member's, and a call of that name goes back to
// the client under the member's own name with the namespace beside it, as
// the client offered the tool and can run it.
//
// Thread safety: pure functions.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vastolin::gateway {

// A member of a namespace as the client named it.
struct namespacedTool {
  std::string Namespace{};
  std::string Name{};
};

// The members of a request's namespaces, by the flattened name that stands
// for each upstream.
using toolNamespaces = std::map<std::string, namespacedTool, std::less<>>;

// The name a member goes upstream under: space directly followed by name.
std::string flattenedToolName(std::string_view space, std::string_view name);

// A function or custom tool call item as the client offered its tool: when
// its "name" stands for a member of namespaces, "name" becomes the member's
// own and "namespace" the namespace's; any other item is left as it is.
void showCallNamespace(nlohmann::json& item, const toolNamespaces& namespaces);

}  // namespace vastolin::gateway
