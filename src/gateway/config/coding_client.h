// Coding clients: the client names whose automatic routing follows the
// coding ranking. The list comes from ai.yaml's coding_clients (validated by
// Settings::validateCodingKeys) or is the built-in one; isCodingClient tests
// a request's client name against it.
//
// Thread safety: the default list is immutable; validateCodingKeys runs on
// a Settings value before it is published, and isCodingClient may be asked
// from any thread after.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/usage/internal_client.h"

namespace vastolin::gateway {

struct Settings;

// The coding clients when ai.yaml names none, in order.
const std::vector<std::string>& defaultCodingClients();

// Whether a request's client name belongs to a coding client of the
// settings.
bool isCodingClient(const Settings& settings, std::string_view name);

}  // namespace vastolin::gateway
