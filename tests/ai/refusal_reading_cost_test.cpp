// What reading an upstream's refusal costs, held by counting it, never by
// timing it: a refusal of several MiB is read no further than the texts a
// result keeps of it, and reading those is linear in their length however
// they are written (marks that open a passage and never close it, a short
// model name standing all through a message, many entries of a validation
// list, of an error's details or of an errors envelope). The scan of quoted
// passages is counted by each byte it reads, not by what it reports.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/upstream_failure.h"
#include "ai/upstream_failure_internal.h"

namespace vastolin::ai::internal {
namespace {

using FC = FailureClass;

// Several MiB, far past what a result keeps of any text.
constexpr size_t kLong = size_t{4} << 20;
// The words a refusal is judged by hold its message, type and code, or a
// validation entry's location, message and type, each cut to the refusal
// limit: a few times that limit, whatever the body's length.
constexpr size_t kMostWords = 4 * maxRefusalTextBytes + 64;
// Reading is linear: a handful of passes over each byte of the words. A
// reader that scans to the end again from each opening mark, or from each
// place of a one-letter name, takes thousands of steps a byte.
constexpr size_t kMostStepsPerWordByte = 32;

std::string repeated(std::string_view unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

std::string jsonText(const std::string& s) { return nlohmann::json(s).dump(); }

std::string errorMessage(const std::string& message) { return R"({"error":{"message":)" + jsonText(message) + "}}"; }

// An error whose "details" list of Google's ErrorInfo entries, each with a
// reason of 1 KiB, is about bytes long.
std::string detailsEntries(size_t bytes) {
  const std::string entry =
      R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":")" + std::string(1024, 'r') + R"("})";
  std::string out = R"({"error":{"code":400,"message":"bad request","status":"INVALID_ARGUMENT","details":[)";
  for (bool first = true; out.size() < bytes; first = false) out += (first ? "" : ",") + entry;
  return out + "]}}";
}

// Cloudflare's envelope of many errors, each of a long message.
std::string errorsEntries(size_t count, size_t messageBytes) {
  std::string out = R"({"success":false,"errors":[)";
  for (size_t i = 0; i < count; ++i)
    out += (i == 0 ? "" : ",") + std::string(R"({"code":7000,"message":)") + jsonText(repeated("e ", messageBytes)) + "}";
  return out + "]}";
}

std::string validationEntries(size_t count, const std::string& entry) {
  std::string out = R"({"detail":[)";
  for (size_t i = 0; i < count; ++i) out += (i == 0 ? "" : ",") + entry;
  return out + "]}";
}

struct costlyRefusal {
  const char* name;
  int status;
  std::string body;
  std::string model{};
};

TEST(RefusalReadingCost, ARefusalOfSeveralMiBIsReadNoFurtherThanItsTextsAndInLinearSteps) {
  const std::vector<costlyRefusal> cases = {
      {"a validation message of quotes that never close", 422,
       R"({"detail":[{"loc":["body"],"msg":)" + jsonText(repeated(" 'ab", kLong)) + R"(,"type":"x"}]})"},
      {"an error message of double quotes that never close", 400, errorMessage(repeated(" \"ab", kLong))},
      {"an error message of backquotes that never close", 400, errorMessage(repeated(" `ab", kLong))},
      {"a body that is not JSON, of quotes that never close", 400, repeated(" 'ab", kLong)},
      {"the route's one-letter model all through a message", 400, errorMessage(repeated(" a", kLong)), "a"},
      {"the route's one-letter model all through a validation message", 422,
       R"({"detail":[{"loc":["query"],"msg":)" + jsonText(repeated("a ", kLong)) + "}]}", "a"},
      {"a validation entry located by a long path", 422,
       R"({"detail":[{"loc":["body",)" + jsonText(repeated(" 'ab", kLong)) + R"(],"msg":"bad"}]})"},
      {"many validation entries with long types", 422,
       validationEntries(64, R"({"loc":["body"],"msg":"","type":)" + jsonText(repeated("x", kLong / 64)) + "}")},
      // Every list is read within the bound, not each of its entries alone.
      {"an error whose details list is as long as any answer may be", 400, detailsEntries(maxAnswerBodyBytes - 64)},
      {"an errors envelope of many long messages", 400, errorsEntries(64, kLong / 64)},
  };
  for (const costlyRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.body.size(), kLong / 2);
    RefusalReadingWork work;
    (void)judgeRefusalCounted(c.status, c.body, c.model, work);
    // Enough of it read that the steps a byte tell the cost of reading.
    EXPECT_GT(work.wordsBytes, maxRefusalTextBytes / 2);
    EXPECT_LE(work.wordsBytes, kMostWords);
    EXPECT_LE(work.steps, kMostStepsPerWordByte * work.wordsBytes);
  }
}

// The linear reading judges as the whole reading did: a passage quoted with
// white space is none of the upstream's words wherever marks that never
// close stand around it, and the route's model counts only where its own
// clause says it is missing.
TEST(RefusalReadingCost, TheBoundedReadingJudgesAsAWholeOneWould) {
  struct row {
    int status;
    std::string body;
    std::string model;
    FC want;
  };
  const std::vector<row> rows = {
      {409, "don't 'a 'b the prompt \"my rate limit is too low\" was refused", "", FC::Inconclusive},
      {409, "'a 'b c' rate limit reached", "", FC::RateLimited},
      {409, "a'b 'rate limit reached", "", FC::RateLimited},
      {409, "`a \"b 'c rate limit d' e\" f`", "", FC::Inconclusive},
      {400, "m is fine; m; m was not found", "m", FC::Unusable},
      {400, "m m m is fine; the tool was not found", "m", FC::RequestFault},
      {400, "m. m was not found", "m", FC::Unusable},
      {400, errorMessage(repeated(" 'ab", kLong) + " rate limit reached"), "", FC::RequestFault},
      {409, repeated(" 'a", maxRefusalTextBytes / 2) + " rate limit reached", "", FC::RateLimited},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.body.substr(0, 80));
    RefusalReadingWork work;
    EXPECT_EQ(judgeRefusalCounted(r.status, r.body, r.model, work), r.want);
    EXPECT_EQ(judgeRefusal(r.status, r.body, r.model), r.want);
  }
}

}  // namespace
}  // namespace vastolin::ai::internal
