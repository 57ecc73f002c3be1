#include "gateway/serving/request_refusal.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/types.h"
#include "base/error.h"
#include "gateway/secrets/withholding.h"

namespace vastolin::gateway {
namespace {

constexpr char kSecret[] = "zebrasecretphrase";

base::Error refusedWith(ai::UpstreamRefusal said) {
  auto detail = std::make_shared<ai::RequestRefused>();
  detail->Status = 400;
  detail->Refusal = std::move(said);
  const base::Error route = base::Error::WithDetail("provider a rejected request with status 400: ...", detail);
  // As the level walk wraps the error of its last group.
  return base::Errorf("walk: {}", route);
}

TEST(RefusalShownTest, TheUpstreamsWordsAreWithheldThenBounded) {
  // The secret stands across the edge of what is shown: cut first, its
  // head would pass as an ordinary word.
  const std::string longWithSecret =
      std::string(kMaxShownRefusalMessage - 5, 'a') + " " + kSecret + " " + std::string(100, 'b');
  const std::string longPlain(kMaxShownRefusalMessage + 10, 'a');
  const std::string idAtTheEdge = std::string(kMaxShownRefusalMessage - 4, 'a') + " req_a1b2c3d4e5f6 more";
  struct Case {
    const char* name;
    ai::UpstreamRefusal said;
    shownRefusal want;
  };
  const std::vector<Case> cases = {
      {"as said", {"too long", "invalid_request_error", "context_length_exceeded"},
       {"too long", "invalid_request_error", "context_length_exceeded"}},
      {"a secret in the message", {std::string("key ") + kSecret + " refused (request id: req_x)",
                                   "invalid_request_error", ""},
       {"key " + std::string(kWithheld) + " refused (request id: req_x)", "invalid_request_error", ""}},
      {"a secret percent-encoded in the message", {"invalid api key zebra%73ecretphrase (request id: req_x)", "", ""},
       {"invalid api key " + std::string(kWithheld) + " (request id: req_x)", "", ""}},
      {"a secret in full-width characters in the message",
       {"key \uff5a\uff45\uff42\uff52\uff41\uff53\uff45\uff43\uff52\uff45\uff54\uff50\uff48\uff52\uff41"
        "\uff53\uff45 refused",
        "", ""},
       {"key " + std::string(kWithheld) + " refused", "", ""}},
      // The rest of the key may stand where the client is not shown it
      // (the body's "param"): what is shown of it is a long piece.
      {"a long piece of a secret in the message", {"key zebrasecretph refused", "", ""},
       {"key " + std::string(kWithheld) + " refused", "", ""}},
      {"a long piece of a secret in the code", {"refused", "", "secretphrase"},
       {"refused", "", std::string(kWithheld)}},
      {"a short piece of a secret", {"key zebrasecret refused", "", ""}, {"key zebrasecret refused", "", ""}},
      // The marker of the secret's word straddles the cut and goes; the
      // words before it stay.
      {"a secret at the edge of what is shown", {longWithSecret, "", ""},
       {std::string(kMaxShownRefusalMessage - 5, 'a') + " ", "", ""}},
      {"a long message", {longPlain, "", ""}, {longPlain.substr(0, kMaxShownRefusalMessage), "", ""}},
      {"a request id", {"too long (request id: req_a1b2c3d4e5f6)", "", ""},
       {"too long (request id: " + std::string(kWithheld) + ")", "", ""}},
      // The id is withheld before the cut, and the marker cut in two goes.
      {"a request id at the edge of what is shown", {idAtTheEdge, "", ""},
       {idAtTheEdge.substr(0, kMaxShownRefusalMessage - 3), "", ""}},
      {"a type and code that look like credentials", {"too long", "a1b2c3d4", kSecret},
       {"too long", std::string(kWithheld), std::string(kWithheld)}},
      // A secret split between members is withheld in each of them, the
      // harmless type too; the message tells that nothing is shown.
      {"a secret split between the message and the code", {"key zebrasec", "invalid_request_error", "retphrase"},
       {std::string(kWithheld), std::string(kWithheld), std::string(kWithheld)}},
      {"a secret split between the code and the message", {"RETPHRASE refused", "", "zebra-sec"},
       {std::string(kWithheld), "", std::string(kWithheld)}},
      {"a secret split without a message", {"", "zebrasec", "retphrase"},
       {std::string(kRefusedWithoutReasonMessage), std::string(kWithheld), std::string(kWithheld)}},
      {"a long code",
       {"too long", "", std::string(1000, 'c')},
       {"too long", "", std::string(kMaxShownRefusalWord, 'c')}},
      {"no reason at all", {}, {std::string(kRefusedWithoutReasonMessage), "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<shownRefusal> got = refusalShown(refusedWith(c.said), {kSecret});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->message, c.want.message);
    EXPECT_EQ(got->type, c.want.type);
    EXPECT_EQ(got->code, c.want.code);
  }
}

TEST(RefusalShownTest, OnlyAWalkEndedByARefusedRequestShowsOne) {
  EXPECT_FALSE(refusalShown(base::Error(), {}).has_value());
  EXPECT_FALSE(refusalShown(base::Errorf("{}: chain", ai::ErrProviderUnavailable), {}).has_value());
  EXPECT_FALSE(refusalShown(base::Error::New("provider a rejected request with status 400: too long"), {}).has_value());
}

}  // namespace
}  // namespace vastolin::gateway
