// A stream through the real server to an upstream that refuses the
// "stream_options" member the gateway adds to every stream, as Azure OpenAI
// does on API versions older than the member: the stream is sent once more
// without it and served, and from then on the provider's streams go without
// it at once, said once in the log. Buffered requests never carry it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_upstream.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/frontend/refusing_upstream.h"

namespace vastolin::gateway {
namespace {

using ai::testing::FakeUpstream;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::dialectName;
using gateway::testing::kDialects;
using gateway::testing::reply;
using gateway::testing::upstreamBody;
using nlohmann::json;

constexpr char kStreamOptionsClientKey[] = "stream-options-refusal-test-key";
// Azure OpenAI's refusal, word for word.
constexpr char kStreamOptionsRefusal[] =
    R"({"error":{"message":"Unrecognized request argument supplied: stream_options. Please contact us through an )"
    R"(Azure support request at: https://go.microsoft.com/fwlink/?linkid=2213926 for further questions.",)"
    R"("type":"invalid_request_error","param":null,"code":null}})";
constexpr char kStreamOptionsLogLine[] =
    R"(providers: solo refused "stream_options"; streams are sent without it for this provider)";

// Refuses a request that carries stream_options; serves any other, a
// stream as events without a usage chunk.
FakeUpstream::Reply olderAPIUpstream() {
  return [](net::ResponseWriter& w, const SeenRequest& seen) {
    const json body = upstreamBody(seen);
    if (body.contains("stream_options")) return WriteReply(w, 400, "application/json", kStreamOptionsRefusal);
    gateway::testing::writeServed(w, seen, "served");
  };
}

// Of each chat completion the upstream was asked, in order: whether it
// carried stream_options.
std::vector<bool> streamOptionsSeen(const FakeUpstream& up) {
  std::vector<bool> out;
  for (const SeenRequest& seen : up.Requests())
    if (seen.method == "POST") out.push_back(upstreamBody(seen).contains("stream_options"));
  return out;
}

class StreamOptionsRefusalTest : public gateway::testing::dialectGatewayTest {
 protected:
  StreamOptionsRefusalTest() : dialectGatewayTest(kStreamOptionsClientKey) {}
};

TEST_F(StreamOptionsRefusalTest, AStreamIsSentAgainWithoutTheMemberAndLaterStreamsWithoutItAtOnce) {
  for (const auto d : kDialects) {
    SCOPED_TRACE(dialectName(d));
    FakeUpstream up(olderAPIUpstream());
    gateway.reset();
    const size_t mark = log.Lines().size();
    start(solo(up.URL("/v1"), false));

    const reply first = askAsClient(d, true, "hello", "vastolin/model-s");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_THAT(first.body, ::testing::HasSubstr("served"));
    EXPECT_EQ(streamOptionsSeen(up), (std::vector<bool>{true, false}));

    const reply second = askAsClient(d, true, "hello again", "vastolin/model-s");
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_THAT(second.body, ::testing::HasSubstr("served"));
    const reply buffered = askAsClient(d, false, "and buffered", "vastolin/model-s");
    ASSERT_EQ(buffered.status, 200) << buffered.body;
    EXPECT_EQ(streamOptionsSeen(up), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(linesSaying(mark, kStreamOptionsLogLine), 1u);
  }
}

}  // namespace
}  // namespace vastolin::gateway
