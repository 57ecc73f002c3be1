// The refusal bodies upstreams send (refusals/index.json), each answered by
// a fake upstream on 127.0.0.1 to the real upstream client and judged once
// as a buffered answer and once as a streamed one: both give the class the
// index names and keep the same refusal. An error object in a 200 goes to a
// stream request both as an error event and as a plain JSON answer; a body
// that breaks off by a reset keeps no refusal at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/failover.h"
#include "ai/fake_stream.h"
#include "ai/providers.h"
#include "ai/refusal_fixtures.h"
#include "ai/upstream_failure.h"
#include "base/text.h"
#include "net/fake_server.h"

namespace vastolin::ai {

using namespace internal;
namespace {

using net::testing::FakeConn;
using net::testing::FakeServer;
using testing::RefusalFixture;
using testing::RefusalFixtures;
using testing::StampedWriter;

constexpr std::string_view kTableModel = testing::kRefusalTableModel;

// How the fake upstream answers a stream request with a row's 200 body.
enum class streamedAs { events, json };

// Answers every request with the row: its status and body, a 200 body to a
// stream request as a data event or as JSON, a cut body as its first half
// before a reset.
FakeServer::Script Answering(const RefusalFixture& row, streamedAs as) {
  return [row, as](FakeConn& c) {
    while (auto req = c.ReadRequest()) {
      const bool streamed = req->body.find(R"("stream":true)") != std::string::npos;
      if (row.cut) {
        (void)c.Write(fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                  row.status, row.body.size(), row.body.substr(0, row.body.size() / 2)));
        c.Reset();
        return;
      }
      if (row.status == 200 && streamed && as == streamedAs::events) {
        const std::string event = "data: " + nlohmann::json::parse(row.body).dump() + "\n\n";
        if (!c.Write(net::testing::Response(200, event, {"Content-Type: text/event-stream"}))) return;
        continue;
      }
      if (!c.Write(net::testing::Response(row.status, row.body, {"Content-Type: application/json"}))) return;
    }
  };
}

struct Judged {
  std::string failure;
  std::optional<UpstreamRefusal> refusal;
  std::string error;
};

Judged Judge(const RefusalFixture& row, bool stream, streamedAs as = streamedAs::events) {
  FakeServer upstream(Answering(row, as));
  auto p = NewOpenAICompatProvider("P", upstream.URL("/v1"), std::string(kTableModel), {"k-one"}, "premium");
  Request req;
  req.Messages = {ChatMessage{.Role = "user", .Content = "hello"}};
  StampedWriter dst;
  const std::string model(kTableModel);
  const ProviderResult res = stream ? p->SendChatStream({}, model, req, dst) : p->SendChat({}, model, req);
  return Judged{std::string(FailureClassName(OutcomeOf(res))), res.Refusal, res.Err.Message()};
}

TEST(RefusalBodies, EachIsJudgedByItsOwnWordsAlikeBufferedAndStreamed) {
  const std::vector<RefusalFixture> rows = RefusalFixtures();
  ASSERT_FALSE(rows.empty());
  for (const RefusalFixture& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}{}", row.status, row.file, row.cut ? " cut by a reset" : ""));
    const Judged buffered = Judge(row, false);
    const Judged streamed = Judge(row, true);
    EXPECT_EQ(buffered.failure, row.failure) << buffered.error;
    EXPECT_EQ(streamed.failure, row.failure) << streamed.error;
    EXPECT_EQ(buffered.refusal, streamed.refusal);
    // A 429 or 5xx speaks by its status unless its words outrank it; then
    // it is a refusal like any other.
    const bool spokeAlone =
        statusSpeaksAlone(row.status) && row.failure == FailureClassName(statusClass(row.status));
    if (row.cut || spokeAlone) {
      // Nothing the client could be shown: the body was never judged.
      EXPECT_EQ(buffered.refusal, std::nullopt);
      if (row.cut) {
        const std::string half = row.body.substr(0, row.body.size() / 2);
        EXPECT_EQ(buffered.error.find(half), std::string::npos) << buffered.error;
        EXPECT_EQ(streamed.error.find(half), std::string::npos) << streamed.error;
      }
    } else {
      ASSERT_TRUE(buffered.refusal.has_value());
      EXPECT_FALSE(base::TrimSpace(buffered.refusal->Message).empty());
    }
    if (row.status == 200) {
      // An accepted answer that is an error object, read by the stream's
      // plain-answer path too.
      const Judged asJSON = Judge(row, true, streamedAs::json);
      EXPECT_EQ(asJSON.failure, row.failure) << asJSON.error;
      EXPECT_EQ(asJSON.refusal, buffered.refusal);
    }
  }
}

}  // namespace
}  // namespace vastolin::ai
