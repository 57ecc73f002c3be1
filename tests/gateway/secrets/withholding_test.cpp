#include "gateway/secrets/withholding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/temp_dir.h"
#include "gateway/config/config.h"
#include "gateway/config/provider_keys.h"
#include "net/request.h"

namespace vastolin::gateway {
namespace withholding_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vastolin::testing::TempDir;

net::Request requestWithHeaders(net::Headers headers) {
  net::RequestInit init;
  init.method = "GET";
  init.target = "/console";
  init.headers = std::move(headers);
  return net::Request::Make(std::move(init)).value();
}

// A provider key that no rule of its shape withholds: only the known-secret
// check finds it.
constexpr char kProviderKey[] = "sk-alphaProviderKey0123456789abcdef";

std::string percentEncoded(std::string_view text) {
  std::string out;
  for (const char c : text) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  return out;
}

std::string unicodeEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
  return out;
}

struct SafeTextCase {
  const char* name;
  std::string text;
  std::vector<std::string> secrets;
  bool withheld;
};

TEST(WithholdingSafeText, Rules) {
  const std::vector<SafeTextCase> cases = {
      {"empty text", "", {}, false},
      {"plain words", "upstream timed out after 30s", {}, false},

      // URLs: user-info, query and fragment hide credentials.
      {"url with user-info", "https://user:pw@api.example.com/v1", {}, true},
      {"url user-info without path", "https://token@api.example.com", {}, true},
      {"url with query", "https://api.example.com/v1?key=abc", {}, true},
      {"url with empty query", "https://api.example.com/v1?", {}, true},
      {"url with fragment", "https://api.example.com/v1#k", {}, true},
      {"query right after the host", "https://api.example.com?x=1", {}, true},
      // URLs: harmless paths are lower-case words, versions and numbers.
      {"url host only", "https://api.example.com", {}, false},
      {"url with port", "http://127.0.0.1:11434", {}, false},
      {"url version path", "https://api.example.com/v1", {}, false},
      {"url version with suffix", "https://generativelanguage.example.com/v1beta2/openai/", {}, false},
      {"url words dots dashes numbers", "https://api.example.com/api/chat.completions/open-ai/2024", {}, false},
      {"url empty segments", "https://api.example.com//v1//", {}, false},
      {"url segment with capitals", "https://api.example.com/v1/Models", {}, true},
      {"url model id in path", "https://api.example.com/v1/models/gpt4o/chat", {}, true},
      {"url key-like segment", "https://api.example.com/v1/sk-abc123", {}, true},
      {"url word then digits", "https://api.example.com/deploy2", {}, true},
      {"url percent-encoded segment", "https://api.example.com/p%41th", {}, true},
      {"url underscore segment", "https://api.example.com/my_key", {}, true},
      // A URL is judged by the URL rules only: its host may mix letters
      // and digits freely.
      {"url host alternating", "https://a1b2c3.example.com/v1", {}, false},

      // Runs that switch between letters and digits four or more times.
      {"a1b2c alternates four times", "a1b2c", {}, true},
      {"three changes", "a1b2", {}, false},
      {"name number word date", "gpt4turbo2024", {}, false},
      {"dashed model name", "claude-3-opus-20240229", {}, false},
      {"key-like run in a sentence", "bad key sk4f9a2b7 given", {}, true},
      {"punctuation separates runs", "a1-b2c3", {}, false},
      {"non-ascii separates runs", "a1\xc3\xa9" "2b3c", {}, false},
      {"upper and lower are one class", "AbCdEfGh1", {}, false},
      {"digits first", "1a2b3", {}, true},

      // Secrets found verbatim.
      {"secret verbatim", "error: bad key k9 from client", {"k9"}, true},
      {"short secret differently cased", "error: bad key K9 from client", {"k9"}, false},
      {"empty secret matches nothing", "hello", {"", ""}, false},
      // Flattened forms longer than 5 characters are found through case
      // and punctuation.
      {"flattened secret through case and separators", "key SK_LIVE_xyz1 refused", {"sk-Live-XYZ1"}, true},
      {"secret split by punctuation", "a.b.c.d.e.f", {"abcdef"}, true},
      {"six flattened characters", "ABC DEF", {"abc-def"}, true},
      {"five flattened characters verbatim", "x ab-cd-e y", {"ab-cd-e"}, true},
      {"five flattened characters only verbatim", "x AB.CD.E y", {"ab-cd-e"}, false},
      {"flattening lower-cases unicode", "\xe2\x84\xaa" "elvin!", {"kelvin"}, true},
      {"second secret matches", "token zzzz-yyyy", {"other-secret", "zzzzyyyy"}, true},
      {"unrelated secret", "quota exceeded", {"sk-live-1"}, false},

      // Other spellings of a secret: as it reads after one JSON unescape,
      // %XX decoding or entity decoding, and without zero-width characters.
      // None of these words looks like a credential on its own.
      {"percent-encoded outside a URL", "invalid api key sk%2DalphaProviderKey0123456789abcdef (request id: req_x)",
       {kProviderKey}, true},
      {"percent-encoded whole", "key " + percentEncoded(kProviderKey) + " refused", {kProviderKey}, true},
      {"decimal entities", "key &#115;&#107;&#45;alphaProviderKey0123456789abcdef refused", {kProviderKey}, true},
      {"hexadecimal entities", "key &#x73;&#X6B;&#x2d;alphaProviderKey0123456789abcdef", {kProviderKey}, true},
      {"entities without their semicolons", "key &#115&#107&#45alphaProviderKey0123456789abcdef", {kProviderKey},
       true},
      {"a named entity inside a secret", "login p4ss&amp;w0rd-zeta refused", {"p4ss&w0rd-zeta"}, true},
      {"a named entity for punctuation", "key sk&hyphen;alphaProviderKey0123456789abcdef", {kProviderKey}, true},
      {"JSON escapes in a raw body", R"({"detail":"Invalid value: )" + unicodeEscaped(kProviderKey) + R"("})",
       {kProviderKey}, true},
      {"a JSON-escaped zero-width character", R"({"detail":"sk-alphaProviderKey0123456789\u200babcdef"})",
       {kProviderKey}, true},
      {"a zero-width character inside a short secret", "bad key k9\xe2\x80\x8b-zz", {"k9-zz"}, true},
      {"a JSON-escaped zero-width character inside a short secret", "bad key k9\\u200b-zz", {"k9-zz"}, true},
      {"percent-encoded entities", "key %26%23115%3B%26%23107%3B-alphaProviderKey0123456789abcdef", {kProviderKey},
       true},
      {"decoded text without the secret", "100% of &amp; &#60;tag&#62; \\u0041 %zz", {kProviderKey}, false},

      // A word that holds a URL is still judged by the token rule outside it.
      {"a token before a URL", "token:a1b2c3d4e5;url=https://x.example.com", {}, true},
      {"a token joined to the scheme", "a1b2c3d4e5https://x.example.com", {}, true},
      {"a token after the URL ends", "https://x.example.com|a1b2c3d4e5", {}, true},
      {"a harmless word before a URL", "see:https://x.example.com", {}, false},
  };
  for (const SafeTextCase& c : cases) {
    const std::string want = c.withheld ? std::string(kWithheld) : c.text;
    EXPECT_EQ(safeText(c.text, c.secrets), want) << c.name << ": " << c.text;
  }
}

TEST(WithholdingSafeText, UserInfoCountsOnlyInTheAuthority) {
  // An "@" after the first "/" is not user-info; the path rule judges it.
  EXPECT_FALSE(urlCarriesCredential("https://api.example.com/a@b"));
  EXPECT_TRUE(pathCarriesToken("https://api.example.com/a@b"));
  EXPECT_TRUE(urlCarriesCredential("https://u@api.example.com/v1"));
  // Nothing is a URL rule's business without "://".
  EXPECT_FALSE(urlCarriesCredential("user@example.com?x"));
  EXPECT_FALSE(pathCarriesToken("api.example.com/Models"));
  EXPECT_FALSE(carriesTokenSegment("https://example.com/a1b2c3d4"));
}

TEST(WithholdingSafeText, KeyVariableNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"OPENAI_API_KEY", false},  {"A_1", false},   {"GROQ_KEY_2", false},   {"", false},
      {"openai_api_key", true},   {"OPENAIKEY", true}, {"Openai_KEY", true}, {"1A_B", true},
      {"OPENAI_", true},          {"OPENAI__KEY", true}, {"_OPENAI_KEY", true}, {"OPENAI-API-KEY", true},
      {"OPENAI_API_KEY\n", true}, {"sk-abcdef123456", true},
  };
  for (const auto& [name, withheld] : cases) EXPECT_EQ(envNameCarriesCredential(name), withheld) << name;
}

// An upstream's reason keeps every word but those that look like a
// credential or reveal a known secret, however the word spells it; a secret
// that only several words together reveal takes the whole reason, since no
// word alone could be withheld for it.
TEST(WithholdingSafeWords, OnlyTheWordsThatLookLikeACredentialOrRevealASecretGo) {
  const std::vector<std::string> secrets = {"sk-Live-XYZ1", "zebrasecretphrase"};
  const std::string withheld(kWithheld);
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain words", "prompt is too long: 9000 tokens > 8192 maximum", "prompt is too long: 9000 tokens > 8192 maximum"},
      {"empty", "", ""},
      {"a request id in parentheses",
       "This model's maximum context length is 8192 tokens; your request has 9000 tokens. (request id: "
       "req_a1b2c3d4e5f6)",
       "This model's maximum context length is 8192 tokens; your request has 9000 tokens. (request id: " + withheld +
           ")"},
      {"a quoted token", "key \"sk4f9a2b7\" is not valid.", "key \"" + withheld + "\" is not valid."},
      {"a URL with user-info", "see https://user:pw@docs.example.com/v1 for details",
       "see " + withheld + " for details"},
      {"a URL with a query at the end of a sentence", "read https://docs.example.com/limits?key=q1w2e3.",
       "read " + withheld + "."},
      {"a URL with a token in its path", "<https://docs.example.com/v1/Ab12Cd>", "<" + withheld + ">"},
      {"a harmless URL stays", "read https://docs.example.com/errors/context-length.",
       "read https://docs.example.com/errors/context-length."},
      {"a token joined to its name goes with it", "id=a1b2c3d4 given", withheld + " given"},
      {"white space is kept as it was", "a\tb\n  a1b2c3d4\r\n", "a\tb\n  " + withheld + "\r\n"},
      {"Unicode white space separates words", "id:\u00a0a1b2c3d4\u3000end", "id:\u00a0" + withheld + "\u3000end"},
      {"punctuation alone", "(...) --", "(...) --"},
      {"the marker stays", "[withheld]", "[withheld]"},
      {"invalid UTF-8 stays", "bad \xff\xfe byte", "bad \xff\xfe byte"},
      {"a secret verbatim", "key zebrasecretphrase refused (request id: req_a1b2c3d4e5f6)",
       "key " + withheld + " refused (request id: " + withheld + ")"},
      {"a quoted secret", "key \"zebrasecretphrase\" refused", "key \"" + withheld + "\" refused"},
      {"a secret flattened inside a word", "key:SK_LIVE_XYZ1.", withheld + "."},
      {"a secret percent-encoded", "key zebra%73ecretphrase refused", "key " + withheld + " refused"},
      {"a secret with an entity", "key &#122;ebrasecretphrase refused", "key " + withheld + " refused"},
      // The ";" that closes the last reference is the secret's, the "." after
      // it the sentence's.
      {"a secret of entities to the end", "key zebrasecretphras&#101;.", "key " + withheld + "."},
      {"a secret of entities without a last semicolon", "key zebrasecretphras&#101, retry",
       "key " + withheld + ", retry"},
      {"a secret JSON-escaped", "key \\u007aebrasecretphrase refused", "key " + withheld + " refused"},
      {"a secret with an escaped zero-width character", "key zebra\\u200bsecretphrase refused",
       "key " + withheld + " refused"},
      {"a secret in full-width characters",
       "key \uff5a\uff45\uff42\uff52\uff41\uff53\uff45\uff43\uff52\uff45\uff54\uff50\uff48\uff52\uff41"
       "\uff53\uff45 refused",
       "key " + withheld + " refused"},
      {"a secret escaped as full-width characters",
       "key \\uff5aebrasecretphrase refused", "key " + withheld + " refused"},
      // Across words no single word can be withheld for it.
      {"a secret flattened across words", "key SK LIVE xyz1 refused", withheld},
      {"a secret split by a space", "key zebrasec retphrase refused", withheld},
      {"a token beside a URL in one word", "bad token:a1b2c3d4e5;url=https://x.example.com given",
       "bad " + withheld + " given"},
      // A word is judged by its shape as it reads, too: a body quoted as it
      // came holds a key escaped that its reader would show plain.
      {"a token JSON-escaped", "key \\u0061\\u0031\\u0062\\u0032\\u0063\\u0033 refused",
       "key " + withheld + " refused"},
      {"a token percent-encoded", "key \"%61%31%62%32%63%33\" refused", "key \"" + withheld + "\" refused"},
      {"a token of entities", "key &#97;&#49;&#98;&#50;&#99;&#51; refused", "key " + withheld + " refused"},
      {"a token in full-width characters", "key \uff41\uff11\uff42\uff12\uff43\uff13 refused",
       "key " + withheld + " refused"},
      {"a URL with its user-info percent-encoded", "see https://user%3Apw%40docs.example.com/v1",
       "see " + withheld},
      {"escaped plain words stay", "caf\\u00e9 100% &amp; done", "caf\\u00e9 100% &amp; done"},
  };
  for (const Case& c : cases) EXPECT_EQ(safeWords(c.text, secrets), c.want) << c.name << ": " << c.text;
}

// The words of the reason an upstream gave when it refused a key it quoted
// back percent-encoded: only the key goes, the request id stays.
TEST(WithholdingSafeWords, AKeyFoundOnlyDecodedTakesItsWordAlone) {
  const std::vector<std::string> secrets = {kProviderKey};
  const std::string withheld(kWithheld);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"invalid api key sk%2DalphaProviderKey0123456789abcdef (request id: req_x)",
       "invalid api key " + withheld + " (request id: req_x)"},
      {"invalid api key " + percentEncoded(kProviderKey) + ", retry", "invalid api key " + withheld + ", retry"},
      {"key &#115;&#107;&#45;alphaProviderKey0123456789abcdef refused", "key " + withheld + " refused"},
      {R"({"detail": "Invalid value: )" + unicodeEscaped(kProviderKey) + R"("})",
       R"({"detail": "Invalid value: )" + withheld + R"("})"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(safeWords(text, secrets), want) << text;
}

// text as a JSON string member writes it: the member as read holds text.
std::string asMember(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// A log line quotes an upstream's body as it came, a JSON level above the
// texts a client is shown of it (two above, for a body a member carries as
// a text): each word goes that the client's reading of it withholds, and
// the rest of what the upstream said stays.
TEST(WithholdingSafeLoggedWords, EachWordIsWithheldAsTheClientReadsTheBodyItQuotes) {
  const std::vector<std::string> secrets = {kProviderKey};
  const std::string withheld(kWithheld);
  constexpr std::string_view kStranger = "sk-live-7fQ2mX9pL4vR8tN3wY6";
  const std::string known = unicodeEscaped(kProviderKey);
  // Quarters of the known key, none of which reveals it alone.
  const std::string_view key(kProviderKey);
  const std::string quarters = unicodeEscaped(key.substr(0, 12)) + " " + unicodeEscaped(key.substr(12, 11)) + " " +
                               unicodeEscaped(key.substr(23, 6)) + " " + unicodeEscaped(key.substr(29));
  struct Case {
    const char* name;
    std::string body;  // as it came
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a known key the client reads escaped",
       R"j({"error":{"message":"invalid api key )j" + asMember(known) + R"j( (request id: req_x)"}})j",
       R"j({"error":{"message":"invalid api key )j" + withheld + R"j( (request id: req_x)"}})j"},
      {"a key of a credential's shape the client reads escaped",
       R"j({"error":{"message":"invalid api key )j" + asMember(unicodeEscaped(kStranger)) + R"j(, retry"}})j",
       R"j({"error":{"message":"invalid api key )j" + withheld + R"j(, retry"}})j"},
      {"a known key escaped in a body that a member carries as a text",
       R"j({"error":{"message":"Provider returned error","metadata":{"raw":")j" +
           asMember(R"j({"error":{"message":"bad key )j" + asMember(known) + R"j( refused"}})j") + R"j("}}})j",
       R"j({"error":{"message":"Provider returned error","metadata":{"raw":")j" +
           asMember(R"j({"error":{"message":"bad key )j") + withheld + asMember(R"j( refused"}})j") + R"j("}}})j"},
      {"a known key across words the client reads escaped",
       R"j({"error":{"message":"keys )j" + asMember(quarters) + R"j( refused"}})j", withheld},
      {"a body escaped once more with nothing secret in it",
       R"j({"error":{"message":"path C:\\models\\m.gguf not found (request id: req_x)"}})j",
       R"j({"error":{"message":"path C:\\models\\m.gguf not found (request id: req_x)"}})j"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safeLoggedWords(c.body, secrets), c.want) << c.name << ": " << c.body;
    // What the client's own reading withholds, the log withholds too.
    EXPECT_EQ(safeLoggedWords(c.want, secrets), c.want) << c.name;
  }
}

// A key of its kind's shared prefix and a long tail, none of whose pieces
// looks like a credential by its shape.
constexpr char kKindKey[] = "sk-ant-api03-zebraQuartzMangoPlumFigKiwi";
constexpr char kLongKey[] = "sk-zebraQuartzMangoPlumFigKiwiLemonGrapeOlive";

std::string fullWidth(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) {
    const char32_t r = static_cast<char32_t>(c) - 0x21 + 0xFF01;
    // U+FF01..U+FF5E in three bytes of UTF-8.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

// A piece of twelve characters or more of a known secret is as telling as
// the secret: its word goes, and a text that holds one is withheld. The
// prefix every key of its kind shares tells nothing and is not counted.
TEST(WithholdingSecretPieces, APieceOfTwelveCharactersBeyondTheSharedPrefixIsWithheld) {
  const std::vector<std::string> secrets = {kKindKey, kLongKey};
  const std::string withheld(kWithheld);
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // of safeWords
  };
  const std::vector<Case> cases = {
      {"the head of a key", "the key sk-ant-api03-zebraQuartzMan was refused", "the key " + withheld + " was refused"},
      {"the tail of a key", "the tail goPlumFigKiwi given", "the tail " + withheld + " given"},
      {"twelve characters of its tail", "seen zebraQuartzM here", "seen " + withheld + " here"},
      {"eleven characters of its tail", "seen zebraQuartz here", "seen zebraQuartz here"},
      {"the shared prefix and eleven more", "seen sk-ant-api03-zebraQuartz here", "seen sk-ant-api03-zebraQuartz here"},
      {"the shared prefix alone", "keys begin with sk-ant-api03-", "keys begin with sk-ant-api03-"},
      {"the halves of a key in two words", "key sk-ant-api03-zebraQuartzMan and goPlumFigKiwi",
       "key " + withheld + " and " + withheld},
      {"thirds of a key in a body", R"({"a": "sk-zebraQuartzM", "b": "angoPlumFigKiwi", "c": "LemonGrapeOlive"})",
       R"({"a": ")" + withheld + R"(", "b": ")" + withheld + R"(", "c": ")" + withheld + R"("})"},
      {"a piece percent-encoded", "seen zebra%51uartzMango here", "seen " + withheld + " here"},
      {"a piece JSON-escaped", "seen \\u007aebraQuartzMango here", "seen " + withheld + " here"},
      {"a piece in full-width characters", "seen " + fullWidth("zebraQuartzMango") + " here",
       "seen " + withheld + " here"},
      {"a key in full-width characters", "key " + fullWidth(kKindKey) + " refused", "key " + withheld + " refused"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safeWords(c.text, secrets), c.want) << c.name << ": " << c.text;
    const bool shown = c.want == c.text;
    EXPECT_EQ(safeText(c.text, secrets), shown ? c.text : withheld) << c.name << ": " << c.text;
  }
}

TEST(WithholdingSecretPieces, TheSharedPrefixOfAKeysKind) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sk-ant-api03-zebraQuartzMangoPlumFigKiwi", "sk-ant-api03-"},
      {"sk-proj-Quartz", "sk-proj-"},
      {"gsk_Quartz", "gsk_"},
      {"sk-alphaProviderKey0123456789abcdef", "sk-"},
      {"vln_op_Q3rT-zz_Yx", "vln_op_"},
      // Three segments at most: the rest is the key's own.
      {"a-b-c-d-e-f-g", "a-b-c-"},
      // A segment longer than six characters, or that starts otherwise,
      // ends the prefix.
      {"request-refusal-test-key", ""},
      {"Sk-Quartz", ""},
      {"9a-quartz", ""},
      {"3f2a9c1e-7b4d-4e8a-9c6f-1a2b3c4d5e6f", ""},
      {"quartz", ""},
      {"", ""},
  };
  for (const auto& [secret, want] : cases) EXPECT_EQ(sharedKeyPrefix(secret), want) << secret;
}

TEST(WithholdingSafeText, Flatten) {
  EXPECT_EQ(flatten("Sk-Live_42 \xc3\xa9!"), "sklive42");
  EXPECT_EQ(flatten("\xe2\x84\xaa"), "k");
  EXPECT_EQ(flatten("--- \xff\xfe"), "");
}

TEST(WithholdingSubmitted, ReplacesLongValuesWherePresent) {
  const std::string msg = "provider refused key sk-long-secret (sk-long-secret) for short1";
  EXPECT_EQ(withholdSubmitted(msg, {"sk-long-secret", "short1"}),
            "provider refused key [withheld] ([withheld]) for short1");
  // Seven characters or fewer stay; a longer value is compared trimmed.
  EXPECT_EQ(withholdSubmitted("a 1234567 b 12345678 c", {"1234567", "  12345678 \t"}), "a 1234567 b [withheld] c");
  EXPECT_EQ(withholdSubmitted("nothing here", {"absent-value"}), "nothing here");
  EXPECT_EQ(withholdSubmitted("", {"absent-value"}), "");
}

TEST(WithholdingSubmitted, OverlapsLeaveNoFragmentAndTheMarkerStays) {
  // A shorter value inside a longer one must not leave the longer one's tail.
  EXPECT_EQ(withholdSubmitted("x abcdefghij y", {"abcdefgh", "abcdefghij"}), "x [withheld] y");
  EXPECT_EQ(withholdSubmitted("x abcdefghij y", {"cdefghij", "abcdefgh"}), "x [withheld] y");
  // Overlapping occurrences of one value.
  EXPECT_EQ(withholdSubmitted("aaaaaaaaaaa!", {"aaaaaaaa"}), "[withheld]!");
  // A value that would match inside the marker after a first replacement.
  EXPECT_EQ(withholdSubmitted("key secret-one-1", {"secret-one-1", "withheld]"}), "key [withheld]");
}

TEST(WithholdingConsoleSecrets, OrderTrimmingAndEmpties) {
  TempDir dir;
  const std::string home = dir.Join("home");
  std::filesystem::create_directories(home);
  ASSERT_FALSE(base::WriteFileAtomic(home + "/operator.key", "  vln_op_filekey \n", 0600));

  Config cfg;
  cfg.ConsoleHome = home;
  cfg.acceptanceKey = " accept-key ";
  cfg.Keys = {{"A_KEY", " value-a "}, {"B_KEY", ""}, {"C_KEY", "value-c"}};
  cfg.RemoteKeys = {{"p1", {"remote-1", " \t"}}, {"p2", {"remote-2"}}};
  const net::Request r = requestWithHeaders(
      {{"X-Vastolin-Operator", " vln_op_header "}, {"Authorization", "  Bearer   client-token  "}});

  EXPECT_THAT(consoleSecrets(cfg, " local-client-key ", r),
              ElementsAre("local-client-key", "vln_op_filekey", "vln_op_header", "accept-key", "value-a", "value-c",
                          "remote-1", "remote-2", "client-token"));

  // The operator key is read at every call: a rotated key shows at once and
  // a removed file leaves it out.
  ASSERT_FALSE(base::WriteFileAtomic(home + "/operator.key", "vln_op_rotated\n", 0600));
  EXPECT_EQ(consoleSecrets(cfg, "", r).at(0), "vln_op_rotated");
  std::filesystem::remove(home + "/operator.key");
  EXPECT_THAT(consoleSecrets(cfg, "", r),
              ElementsAre("vln_op_header", "accept-key", "value-a", "value-c", "remote-1", "remote-2", "client-token"));
}

TEST(WithholdingConsoleSecrets, NothingWithoutHomeOrHeaders) {
  Config cfg;
  EXPECT_THAT(consoleSecrets(cfg, "   ", requestWithHeaders({})), IsEmpty());
}

TEST(WithholdingConsoleSecrets, AuthorizationBeyondTheSchemeWord) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Bearer", {}},
      {"Bearer ", {}},
      {"   Bearer      ", {}},
      {"Basic x", {}},
      {"Bearer x", {"x"}},
      {"  Bearer abc  ", {"abc"}},
      {"Bearer       z", {"z"}},
  };
  Config cfg;
  for (const auto& [header, want] : cases) {
    const net::Request r = requestWithHeaders({{"Authorization", header}});
    EXPECT_EQ(consoleSecrets(cfg, "", r), want) << '"' << header << '"';
  }
}

// A routed request's texts are withheld of every key its providers send,
// a key read from the environment as well as one of keys.env.
TEST(WithholdingRequestSecrets, TheConsoleSecretsThenEveryKeyOfTheRingOnce) {
  Config cfg;
  cfg.Keys = {{"A_KEY", "value-a"}};
  const net::Request r = requestWithHeaders({{"Authorization", "Bearer client-token"}});
  EXPECT_THAT(requestSecrets(cfg, "", r), ElementsAre("value-a", "client-token"));

  cfg.keyRing = std::make_shared<const keyRingSlots>(keyRingSlots{
      {"alpha", {{"", " env-key-1 "}, {"2", "value-a"}}},
      {"beta", {{"", ""}, {"", "client-token"}, {"", "env-key-2"}}},
  });
  EXPECT_THAT(requestSecrets(cfg, "local-key", r),
              ElementsAre("local-key", "value-a", "client-token", "env-key-1", "env-key-2"));
}

TEST(WithholdingConsoleSecrets, ListWithholdsAnErrorTextNamingTheOperatorKey) {
  TempDir dir;
  ASSERT_FALSE(base::WriteFileAtomic(dir.Join("operator.key"), "vln_op_Q3rT-zz_Yx\n", 0600));
  Config cfg;
  cfg.ConsoleHome = dir.path();
  const std::vector<std::string> secrets = consoleSecrets(cfg, "", requestWithHeaders({}));
  // Re-cased and re-punctuated, the key is still found.
  EXPECT_EQ(safeText("upstream echoed VLN OP q3rt zz yx back", secrets), kWithheld);
  EXPECT_EQ(safeText("upstream said no", secrets), "upstream said no");
}

}  // namespace withholding_test
}  // namespace vastolin::gateway
