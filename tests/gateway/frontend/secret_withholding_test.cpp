// The request's known secrets kept out of what the gateway shows a client
// and of what it writes to its log, end to end: the gateway's route table
// served on 127.0.0.1 over two providers of one model with keys of their
// own, and an upstream on 127.0.0.1 that refuses every request with 400 and
// quotes keys back in its reason, spelled as upstreams spell them. The log
// is read by more people than the client who sent the request, so it is
// withheld by the client's rule, of every secret the request knows: each
// provider's key, the client's key; and of every word that looks like a
// credential once read as the client is shown it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_upstream.h"
#include "base/text.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/secrets/withholding.h"

namespace vastolin::gateway {
namespace {

using ai::testing::FakeUpstream;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::dialect;
using gateway::testing::dialectName;
using gateway::testing::kDialects;
using gateway::testing::reply;
using nlohmann::json;

// None of the keys looks like a credential by its shape, nor does any
// piece of one: only the known-secret check withholds them.
constexpr char kClientKey[] = "withholding-client-credential-mellow";
constexpr char kAlphaKey[] = "sk-alphaWithheldKey0123456789abcdefQuartzMango";
constexpr char kBetaKey[] = "sk-betaWithheldKey9876543210fedcbaPlumFigKiwi";

// The key the route sent upstream, and the other provider's.
std::string sentKey(const SeenRequest& seen) {
  return std::string(seen.headers.Get("Authorization").substr(std::string_view("Bearer ").size()));
}
std::string otherKey(const std::string& sent) { return sent == kAlphaKey ? kBetaKey : kAlphaKey; }

// The spellings of a key an upstream may quote it back in.
std::string jsonEscaped(std::string_view key) {
  std::string out;
  for (const char c : key) out += fmt::format("\\u{:04x}", static_cast<int>(c));
  return out;
}
// text as a JSON string member writes it, so that the member as read holds
// text itself: a key the client reads JSON-escaped stands escaped once more
// in the body.
std::string backslashesEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}
std::string entities(std::string_view key) {
  std::string out;
  for (const char c : key) out += fmt::format("&#{};", static_cast<int>(c));
  return out;
}
std::string percentEncoded(std::string_view key) {
  std::string out;
  for (const char c : key) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  return out;
}
std::string zeroWidthJoined(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (!out.empty()) out += "\u200b";
    out += c;
  }
  return out;
}
std::string fullWidth(std::string_view key) {
  std::string out;
  for (const char c : key) base::AppendRune(out, static_cast<char32_t>(c) - U'!' + U'\uff01');
  return out;
}

// What the upstream's refusal says: its reason and the member it names as
// the request's fault, raw JSON string contents (escapes stay escapes).
struct refusalWords {
  std::string message;
  std::string param = "messages";
};

std::string refusalBody(const refusalWords& said) {
  return R"({"error": {"message": ")" + said.message + R"(", "type": "invalid_request_error", "param": ")" +
         said.param + R"(", "code": null}})";
}

// Whether text holds a piece of kSecretPiece bytes of key beyond its kind
// prefix, as it is written.
bool holdsAPieceOf(std::string_view text, std::string_view key) {
  const std::string_view tail = key.substr(sharedKeyPrefix(key).size());
  for (size_t at = 0; at + kSecretPiece <= tail.size(); ++at)
    if (text.find(tail.substr(at, kSecretPiece)) != std::string_view::npos) return true;
  return false;
}

// The text a log line quotes with base::Quote, read back.
std::string unquoted(std::string_view quoted) {
  std::string out;
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    ADD_FAILURE() << "not a quoted text: " << quoted;
    return out;
  }
  quoted = quoted.substr(1, quoted.size() - 2);
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 >= quoted.size()) {
      out += quoted[i];
      continue;
    }
    const char e = quoted[++i];
    const std::string_view simple = "abfnrtv";
    if (const size_t k = simple.find(e); k != std::string_view::npos) {
      out += "\a\b\f\n\r\t\v"[k];
    } else if (e == 'x' || e == 'u' || e == 'U') {
      const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      char32_t r = 0;
      for (size_t d = 0; d < digits && i + 1 < quoted.size(); ++d) r = r * 16 + base::HexValue(quoted[++i]);
      if (e == 'x')
        out += static_cast<char>(r);
      else
        base::AppendRune(out, r);
    } else {
      out += e;
    }
  }
  return out;
}

class SecretWithholdingTest : public gateway::testing::dialectGatewayTest {
 protected:
  SecretWithholdingTest() : dialectGatewayTest(kClientKey) {
    providerKeys["ALPHA_KEY"] = kAlphaKey;
    providerKeys["BETA_KEY"] = kBetaKey;
  }

  // Serves both providers over one upstream that refuses each request as
  // the case its user text names says; routes that refuse the request
  // itself do not cool, so every case is asked of the same gateway.
  void startRefusing(const FakeUpstream& upstream) {
    start("providers:\n" +
          gateway::testing::providerEntry("alpha", upstream.URL("/v1"), "model-a", 1, "    api_key_env: ALPHA_KEY\n") +
          gateway::testing::providerEntry("beta", upstream.URL("/v1"), "model-a", 2, "    api_key_env: BETA_KEY\n"));
  }

  // The detail the failed request's log line quotes, read back; empty when
  // no such line was logged since mark.
  std::string loggedDetail(size_t mark) {
    for (const std::string& line : linesSince(mark)) {
      if (line.find("request failed") == std::string::npos) continue;
      const size_t at = line.find(" detail=");
      if (at == std::string::npos) continue;
      return unquoted(line.substr(at + std::string_view(" detail=").size()));
    }
    ADD_FAILURE() << "no failed request was logged";
    return "";
  }
};

// One way an upstream quotes secrets back in its refusal: what it says,
// over the key its route sent, and what it quoted (none of which may show).
struct quoting {
  const char* name;
  std::function<refusalWords(const std::string& sent)> said;
  std::function<std::vector<std::string>(const std::string& sent)> quoted;
};

std::string invalidKey(const std::string& spelled) { return "invalid api key " + spelled + " (request id: req_x)"; }

const std::vector<quoting>& quotings() {
  static const std::vector<quoting> cases = {
      {"its own key JSON-escaped",
       [](const std::string& sent) { return refusalWords{invalidKey(jsonEscaped(sent))}; },
       [](const std::string& sent) { return std::vector<std::string>{jsonEscaped(sent)}; }},
      {"its own key JSON-escaped in the text the client reads",
       [](const std::string& sent) { return refusalWords{invalidKey(backslashesEscaped(jsonEscaped(sent)))}; },
       [](const std::string& sent) {
         return std::vector<std::string>{backslashesEscaped(jsonEscaped(sent)), jsonEscaped(sent)};
       }},
      {"its own key as HTML references",
       [](const std::string& sent) { return refusalWords{invalidKey(entities(sent))}; },
       [](const std::string& sent) { return std::vector<std::string>{entities(sent)}; }},
      {"its own key percent-encoded",
       [](const std::string& sent) { return refusalWords{invalidKey(percentEncoded(sent))}; },
       [](const std::string& sent) { return std::vector<std::string>{percentEncoded(sent)}; }},
      {"its own key joined by zero-width spaces",
       [](const std::string& sent) { return refusalWords{invalidKey(zeroWidthJoined(sent))}; },
       [](const std::string& sent) { return std::vector<std::string>{zeroWidthJoined(sent)}; }},
      {"its own key in full-width forms",
       [](const std::string& sent) { return refusalWords{invalidKey(fullWidth(sent))}; },
       [](const std::string& sent) { return std::vector<std::string>{fullWidth(sent)}; }},
      {"its own key split between the message and the param",
       [](const std::string& sent) { return refusalWords{invalidKey(sent.substr(0, 23)), sent.substr(23)}; },
       [](const std::string& sent) { return std::vector<std::string>{sent.substr(0, 23), sent.substr(23)}; }},
      {"the other provider's key",
       [](const std::string& sent) { return refusalWords{invalidKey(otherKey(sent))}; },
       [](const std::string& sent) { return std::vector<std::string>{otherKey(sent)}; }},
      {"the client's key", [](const std::string&) { return refusalWords{invalidKey(kClientKey)}; },
       [](const std::string&) { return std::vector<std::string>{kClientKey}; }},
  };
  return cases;
}

// The log line of a refused request quotes the upstream's reason, with the
// words that hold a secret withheld and the rest as the upstream wrote it.
TEST_F(SecretWithholdingTest, TheLogQuotesARefusalWithEveryKnownSecretWithheldInEverySpelling) {
  FakeUpstream upstream([](net::ResponseWriter& w, const SeenRequest& seen) {
    for (size_t i = 0; i < quotings().size(); ++i)
      if (seen.body.find(fmt::format("quoting case {}.", i)) != std::string::npos)
        return WriteReply(w, 400, "application/json", refusalBody(quotings()[i].said(sentKey(seen))));
    WriteReply(w, 500, "text/plain", "unknown case");
  });
  startRefusing(upstream);
  for (size_t i = 0; i < quotings().size(); ++i) {
    const quoting& c = quotings()[i];
    SCOPED_TRACE(c.name);
    for (const dialect d : kDialects) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}", dialectName(d), stream ? "streamed" : "buffered"));
        const size_t mark = log.Lines().size();
        const reply got = askAsClient(d, stream, fmt::format("quoting case {}.", i));
        EXPECT_EQ(got.status, 400) << got.body.substr(0, 300);
        ASSERT_FALSE(upstream.Requests().empty());
        const std::vector<std::string> quoted = c.quoted(sentKey(upstream.Requests().back()));

        const std::string detail = loggedDetail(mark);
        // The rest of the reason stays readable.
        EXPECT_THAT(detail, ::testing::HasSubstr("(request id: req_x)")) << detail;
        EXPECT_THAT(detail, ::testing::HasSubstr(kWithheld)) << detail;
        for (const std::string& q : quoted) EXPECT_EQ(detail.find(q), std::string::npos) << detail;
        EXPECT_FALSE(revealsSecret(detail, {kAlphaKey, kBetaKey, kClientKey})) << detail;
        for (const char* key : {kAlphaKey, kBetaKey, kClientKey}) {
          for (const std::string& line : linesSince(mark)) EXPECT_FALSE(holdsAPieceOf(line, key)) << line;
          EXPECT_FALSE(holdsAPieceOf(detail, key)) << detail;
          EXPECT_FALSE(holdsAPieceOf(got.body, key)) << got.body;
        }
      }
    }
  }
}

// A key the gateway does not know is withheld by its shape. Escaped for
// JSON in the refusal's body, that shape shows only once the body is read,
// as the client is shown it: the log lines, which quote the body as it
// came, withhold it as the client's answer does. So they do of a key the
// client reads as JSON-escaped text, which the body escapes once more.
TEST_F(SecretWithholdingTest, AnEscapedKeyOfNoKnownSecretIsWithheldFromTheLogAsFromTheClient) {
  constexpr std::string_view kStrangerKey = "sk-live-7fQ2mX9pL4vR8tN3wY6";
  std::string lettersEscaped;
  for (const char c : kStrangerKey)
    lettersEscaped += std::isalpha(static_cast<unsigned char>(c)) != 0 ? jsonEscaped(std::string_view(&c, 1))
                                                                       : std::string(1, c);
  struct spelling {
    const char* name;
    std::string escaped;
  };
  const std::vector<spelling> cases = {
      {"every character escaped", jsonEscaped(kStrangerKey)},
      {"only its letters escaped", lettersEscaped},
      {"every character escaped in the text the client reads", backslashesEscaped(jsonEscaped(kStrangerKey))},
      {"only its letters escaped in the text the client reads", backslashesEscaped(lettersEscaped)},
  };
  FakeUpstream upstream([&cases](net::ResponseWriter& w, const SeenRequest& seen) {
    for (size_t i = 0; i < cases.size(); ++i)
      if (seen.body.find(fmt::format("spelling case {}.", i)) != std::string::npos)
        return WriteReply(w, 400, "application/json", refusalBody({invalidKey(cases[i].escaped)}));
    WriteReply(w, 500, "text/plain", "unknown case");
  });
  startRefusing(upstream);
  const std::string shown = "invalid api key " + std::string(kWithheld) + " (request id: req_x)";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    for (const dialect d : kDialects) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}", dialectName(d), stream ? "streamed" : "buffered"));
        const size_t mark = log.Lines().size();
        const reply got = askAsClient(d, stream, fmt::format("spelling case {}.", i));
        EXPECT_EQ(got.status, 400) << got.body.substr(0, 300);
        const json body = json::parse(got.body, nullptr, false);
        EXPECT_EQ(body["error"]["message"], shown) << got.body;

        size_t quoting = 0;
        for (const std::string& line : linesSince(mark)) {
          const size_t at = line.find(" detail=");
          if (at == std::string::npos) continue;
          ++quoting;
          const std::string detail = unquoted(line.substr(at + std::string_view(" detail=").size()));
          EXPECT_THAT(detail, ::testing::HasSubstr(shown)) << detail;
          EXPECT_EQ(detail.find(cases[i].escaped), std::string::npos) << detail;
          EXPECT_FALSE(holdsAPieceOf(detail, kStrangerKey)) << detail;
        }
        EXPECT_GT(quoting, 0u) << "no log line quotes the refusal";
      }
    }
  }
}

// What the client is shown of a refusal keeps no long piece of a key: not
// the half that stands in the message when the rest is in a member it is
// not shown, not the thirds of a body shown whole, not a key in full-width
// forms; and of a reason that quotes a key, the other words stay.
TEST_F(SecretWithholdingTest, TheClientIsShownNoLongPieceOfAKey) {
  const std::string withheld(kWithheld);
  struct wording {
    const char* name;
    std::function<std::string(const std::string& sent)> body;
    std::string shown;  // the message the client is shown
  };
  const std::vector<wording> cases = {
      {"half the key in the message, the rest in the param",
       [](const std::string& sent) {
         return refusalBody({"the key " + sent.substr(0, 23) + " was refused (request id: req_x)", sent.substr(23)});
       },
       "the key " + withheld + " was refused (request id: req_x)"},
      {"thirds of the key in a body shown whole",
       [](const std::string& sent) {
         return R"({"keys": [")" + sent.substr(0, 15) + R"(", ")" + sent.substr(15, 15) + R"(", ")" + sent.substr(30) +
                R"("]})";
       },
       R"({"keys": [")" + withheld + R"(", ")" + withheld + R"(", ")" + withheld + R"("]})"},
      {"the key in full-width forms",
       [](const std::string& sent) { return refusalBody({"the key " + fullWidth(sent) + " was refused"}); },
       "the key " + withheld + " was refused"},
      {"the other provider's key",
       [](const std::string& sent) {
         return refusalBody({"key " + otherKey(sent) + " is not this provider's (request id: req_x)"});
       },
       "key " + withheld + " is not this provider's (request id: req_x)"},
      {"the client's key",
       [](const std::string&) {
         return refusalBody({"key " + std::string(kClientKey) + " is not a provider key (request id: req_x)"});
       },
       "key " + withheld + " is not a provider key (request id: req_x)"},
  };
  FakeUpstream upstream([&cases](net::ResponseWriter& w, const SeenRequest& seen) {
    for (size_t i = 0; i < cases.size(); ++i)
      if (seen.body.find(fmt::format("wording case {}.", i)) != std::string::npos)
        return WriteReply(w, 400, "application/json", cases[i].body(sentKey(seen)));
    WriteReply(w, 500, "text/plain", "unknown case");
  });
  startRefusing(upstream);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    for (const dialect d : kDialects) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}", dialectName(d), stream ? "streamed" : "buffered"));
        const reply got = askAsClient(d, stream, fmt::format("wording case {}.", i));
        EXPECT_EQ(got.status, 400) << got.body.substr(0, 300);
        const json body = json::parse(got.body, nullptr, false);
        EXPECT_EQ(body["error"]["message"], cases[i].shown) << got.body;
        for (const char* key : {kAlphaKey, kBetaKey, kClientKey})
          EXPECT_FALSE(holdsAPieceOf(got.body, key)) << got.body;
      }
    }
  }
}

}  // namespace
}  // namespace vastolin::gateway
