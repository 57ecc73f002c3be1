// The chat stream on its own: upstream chunks in, as the relay hands them
// on with what its reader read in each, the exact bytes a chat client gets
// out. A chunk goes on byte for byte where the client reads in it what the
// step says; else it is written again from the chunk the reader read, with
// the step's text, refusal, finish and usage in it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/answer_reader.h"
#include "ai/fake_upstream.h"
#include "ai/types.h"
#include "gateway/capabilities/step_feed.h"
#include "gateway/dialects/chat.h"

namespace vastolin::gateway {
namespace {

using ai::testing::RecordingWriter;
using testing::stepFeed;

// Hands each line on with its step as edit changes it: what the reader
// reads in a chunk, where the stream's rules go beyond this reader's.
class editedSteps final : public ai::Writer {
 public:
  editedSteps(ai::Writer& dst, std::function<void(ai::StreamStep&)> edit) : dst_(dst), edit_(std::move(edit)) {}
  base::Error Write(std::string_view data) override { return dst_.Write(data); }
  base::Error WriteLine(std::string_view line, const std::shared_ptr<const ai::StreamStep>& step) override {
    if (step == nullptr || !edit_) return dst_.WriteLine(line, step);
    auto edited = std::make_shared<ai::StreamStep>(*step);
    edit_(*edited);
    return dst_.WriteLine(line, edited);
  }

 private:
  ai::Writer& dst_;
  std::function<void(ai::StreamStep&)> edit_;
};

struct chatStreamCase {
  std::string name;
  std::string upstream;  // the upstream's events
  bool includeUsage = false;
  std::function<void(ai::StreamStep&)> edit{};  // none: the steps as read
  std::string want{};  // empty: the upstream's bytes
};

std::string ev(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

TEST(ChatStreamTest, AChunkIsWrittenAgainOnlyWhereTheClientWouldReadOtherwise) {
  const auto text = [](std::string t) { return [t](ai::StreamStep& s) { s.Text = t; }; };
  const auto refusal = [](std::string r) { return [r](ai::StreamStep& s) { s.Refusal = r; }; };
  const std::vector<chatStreamCase> cases = {
      {"text as the step reads it", ev(R"({"choices":[{"index":0,"delta":{"content":"hi <b>"}}]})")},
      {"a refusal as the step reads it", ev(R"({"choices":[{"index":0,"delta":{"content":null,"refusal":"No."}}]})")},
      {"a finish in the buffered reply's words", ev(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})")},
      {"a repeated id on a fragment that goes on its call",
       ev(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{"}}]}}]})") +
           ev(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"arguments":"}"}}]}}]})")},
      {"usage as the buffered reply writes it",
       ev(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})"), true},
      {"usage in another member order",
       ev(R"({"choices":[],"usage":{"total_tokens":8,"completion_tokens":3,"prompt_tokens":5}})"), true},

      // The reader leaves NULs out of the text and reads a refusal part
      // into the refusal.
      {"NULs the reader left out",
       ev(R"({"choices":[{"index":0,"delta":{"content":"a\u0000b"}}]})"), false, text("ab"),
       ev(R"({"choices":[{"index":0,"delta":{"content":"ab"}}]})")},
      {"a refusal part",
       ev(R"({"id":"x","choices":[{"index":0,"delta":{"content":[{"type":"refusal","refusal":"I will not."}]}}]})"),
       false, refusal("I will not."),
       ev(R"({"id":"x","choices":[{"index":0,"delta":{"content":"","refusal":"I will not."}}]})")},
      {"a refusal part after a text part",
       ev(R"({"choices":[{"index":0,"delta":{"content":[{"type":"text","text":"Part."},)"
          R"({"type":"refusal","refusal":" No."}],"refusal":null}}]})"),
       false, refusal(" No."),
       ev(R"({"choices":[{"index":0,"delta":{"content":"Part.","refusal":" No."}}]})")},
      {"a refusal of another kind than a text",
       ev(R"({"choices":[{"index":0,"delta":{"refusal":7}}]})"), false, nullptr,
       ev(R"({"choices":[{"index":0,"delta":{"refusal":null}}]})")},
      {"content in another letter case",
       ev(R"({"choices":[{"index":0,"delta":{"Content":"hi"}}]})"), false, nullptr,
       ev(R"({"choices":[{"index":0,"delta":{"content":"hi"}}]})")},
      {"a finish in other words",
       ev(R"({"choices":[{"index":0,"delta":{},"finish_reason":"eos","logprobs":null}]})"), false, nullptr,
       ev(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop","logprobs":null}]})")},
      {"a total the counts do not make, and members the buffered reply leaves out",
       ev(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":9,"queue_time":0.5}})"),
       true, nullptr,
       ev(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})")},
      {"a numeric id on a fragment that goes on a call of another",
       ev(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{"}}]}}]})") +
           ev(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":5,"function":{"arguments":"}"}}]}}]})"),
       false, nullptr,
       ev(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{"}}]}}]})") +
           ev(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"}"}}]}}]})")},
      // The markup guard puts the served model in the step, as in the line.
      {"the served model in a chunk written again",
       ev(R"({"model":"up-7","choices":[{"index":0,"delta":{"content":[{"type":"text","text":"hi"}]}}]})"), false,
       [](ai::StreamStep& s) { s.Model = "vastolin/m"; },
       ev(R"({"model":"vastolin/m","choices":[{"index":0,"delta":{"content":"hi"}}]})")},
  };
  for (const chatStreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter sink;
    std::unique_ptr<turnStream> stream = newChatStream(sink, c.includeUsage);
    editedSteps edited(*stream, c.edit);
    stepFeed feed(edited);
    ASSERT_FALSE(feed(c.upstream));
    EXPECT_EQ(sink.All(), c.want.empty() ? c.upstream : c.want);
  }
}

}  // namespace
}  // namespace vastolin::gateway
