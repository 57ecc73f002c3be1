/*
 * Checks how a client name is derived from a request and which model strings count as naming a
 * model. A stated client name wins over the user agent, which serves only when the stated name is
 * blank.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/config/client_name.h"
#include "gateway/config/requested_model.h"
#include "net/request.h"

namespace vastolin::gateway {
namespace {

TEST(ClientName, Rules) {
  struct Case {
    std::string client;
    std::string agent;
    std::string want;
  };
  // From an agent, the text before the first slash or space is used, unless that would be empty,
  // as with "/leading-slash/x". Blanks, control and non-ASCII bytes are dropped before the cut to
  // 64, so ten spaces, "\x01" and 66 b's give 64 b's. The reserved name gains "x-" in either
  // letter case.
  const std::vector<Case> cases = {
      {"  Codex  ", "ignored/1.0", "Codex"},
      {"", "claude-cli/1.2.3 (linux)", "claude-cli"},
      {"   ", "opencode 0.4", "opencode"},
      {"", "/leading-slash/x", "/leading-slash/x"},
      {"", "  spaced", "spaced"},
      {"", "plainagent", "plainagent"},
      {"my client\tname", "", "myclientname"},
      {"caf\xC3\xA9", "", "caf"},
      {std::string(70, 'a'), "", std::string(64, 'a')},
      {std::string(10, ' ') + "\x01" + std::string(66, 'b'), "", std::string(64, 'b')},
      {"vastolin-internal", "", "x-vastolin-internal"},
      {"Vastolin-Internal", "", "x-Vastolin-Internal"},
      {"", "vastolin-internal/1", "x-vastolin-internal"},
      {"x-vastolin-internal", "", "x-vastolin-internal"},
      {"vastolin internal", "", "vastolininternal"},
      {"", "", ""},
      {"\xE2\x80\x8B", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + " | " + c.agent);
    EXPECT_EQ(clientNameFrom(c.client, c.agent), c.want);
  }
}

TEST(ClientName, FromRequestHeaders) {
  net::RequestInit init;
  init.method = "POST";
  init.target = "/v1/chat/completions";
  init.headers = net::Headers{{"user-agent", "pi/3.1"}};
  auto r = net::Request::Make(std::move(init)).value();
  EXPECT_EQ(clientName(r), "pi");
  r.Header().Set("X-Vastolin-Client", "team-codex");
  EXPECT_EQ(clientName(r), "team-codex");
}

TEST(NamesAModel, AutoAndEmptyAreNotModels) {
  // Case and outer blanks are ignored, and "auto" must match whole: "auto-x" is a model.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},          {"  ", false},        {"auto", false},          {" AUTO ", false},
      {"vastolin/auto", false}, {"Vastolin/Auto", false}, {"gpt-4o", true}, {"vastolin/gpt-4o", true},
      {"acceptance", true}, {"vastolin/acceptance", true}, {"auto-x", true}, {"vastolin/", true},
  };
  for (const auto& [model, named] : cases) EXPECT_EQ(namesAModel(model), named) << model;
}

}  // namespace
}  // namespace vastolin::gateway
