/*
 * Joins a namespace's name and a member's into one upstream name, and turns call items back by
 * looking that joined name up.
 */
#include "gateway/dialects/responses_namespaces.h"

namespace vastolin::gateway {

// No separator goes between the two: "files" and "read" give "filesread".
std::string flattenedToolName(std::string_view space, std::string_view name) {
  std::string out;
  out.reserve(space.size() + name.size());
  out.append(space).append(name);
  return out;
}

void showCallNamespace(nlohmann::json& item, const toolNamespaces& namespaces) {
  if (namespaces.empty() || !item.is_object()) return;
  auto name = item.find("name");
  if (name == item.end() || !name->is_string()) return;
  auto member = namespaces.find(name->get<std::string>());
  if (member == namespaces.end()) return;
  *name = member->second.Name;
  item["namespace"] = member->second.Namespace;
}

}  // namespace vastolin::gateway
