// Every answer of the table (answer_rows.h) read through the provider's own
// sends from an upstream on 127.0.0.1: buffered, streamed as a plain
// completion, and streamed as event streams cut several ways. Each reading
// is what the row says a chat client is shown (text, refusal, reasoning
// and what the upstream added beside the answer where the reading keeps
// them, the calls shown with their ids, the finish in chat words, the
// counts, whether it is blank for a chat client and for an Anthropic one);
// the steps the relay hands on with the lines add up to the reading, and
// the lines it wrote read again as the same answer and carry what the
// upstream added.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/answer.h"
#include "ai/answer_reader.h"
#include "ai/answer_row_forms.h"
#include "ai/answer_rows.h"
#include "ai/failover.h"
#include "ai/fake_upstream.h"
#include "ai/providers.h"
#include "ai/types.h"
#include "base/context.h"
#include "base/text.h"

namespace vastolin::ai {
namespace {

using testing::AnswerRow;
using testing::FakeUpstream;
using testing::RecordingWriter;
using testing::RowCall;
using testing::RowStream;
using testing::SeenRequest;

// Arguments as one form, so that pieces and whole texts compare alike:
// compact JSON when they are JSON, else as given.
std::string readingArguments(std::string_view text) {
  const nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  return v.is_discarded() ? std::string(text) : v.dump();
}

// What a chat client is shown of a reading.
struct readingView {
  std::string text{}, refusal{};
  std::optional<std::string> reasoning{};  // none: the reading keeps none
  std::optional<nlohmann::json> added{};   // none: the reading keeps none
  std::vector<RowCall> calls{};
  std::string finish{};
  int64_t prompt = 0, completion = 0;
  bool blank = false;
  // Blank for an Anthropic client, who is shown fewer calls.
  bool anthropicBlank = false;
};

nlohmann::json readingJSON(const readingView& v) {
  nlohmann::json calls = nlohmann::json::array();
  for (const RowCall& c : v.calls) calls.push_back({{"name", c.name}, {"arguments", c.arguments}, {"id", c.id}});
  return {{"text", v.text},         {"refusal", v.refusal},       {"reasoning", v.reasoning ? *v.reasoning : "(none)"},
          {"added", v.added ? *v.added : nlohmann::json("(none)")},
          {"calls", calls},         {"finish", v.finish},         {"prompt_tokens", v.prompt},
          {"completion_tokens", v.completion}, {"blank", v.blank},  {"anthropic_blank", v.anthropicBlank}};
}

// The reading of an answer; withReasoning when the mode keeps its
// reasoning and what the upstream added beside it.
readingView readingOf(const Answer& a, bool withReasoning) {
  readingView v{.text = a.Text, .refusal = a.Refusal};
  if (withReasoning) {
    v.reasoning.emplace();
    v.added = nlohmann::json::object();
    for (const auto& [name, value] : a.Reasoning) {
      if (value.is_string()) *v.reasoning += value.get<std::string>();
      if (name == "reasoning_details") (*v.added)[name] = nlohmann::json::parse(value.dump());
    }
    for (const auto& [name, value] : a.Sources) (*v.added)[name] = nlohmann::json::parse(value.dump());
    if (a.Annotations) (*v.added)["annotations"] = nlohmann::json::parse(a.Annotations->dump());
  }
  for (const AnswerCall* c : ShownCalls(a)) {
    const nlohmann::ordered_json shown = ChatCallJSON(*c);
    RowCall rc;
    if (auto fn = shown.find("function"); fn != shown.end() && fn->is_object()) {
      rc.name = fn->value("name", "");
      rc.arguments = readingArguments(fn->value("arguments", ""));
    }
    rc.id = shown.value("id", "");
    // A call that came without an id is shown under one of its own.
    if (c->ID.empty() && !c->Minted.empty() && rc.id == "call_" + c->Minted) rc.id = testing::kRowMinted;
    v.calls.push_back(std::move(rc));
  }
  v.finish = std::string(ChatFinishReason(a));
  v.prompt = a.Usage.PromptTokens;
  v.completion = a.Usage.CompletionTokens;
  v.blank = BlankAnswer(a, CallView::Chat);
  v.anthropicBlank = BlankAnswer(a, CallView::Anthropic);
  return v;
}

readingView wantedReading(const testing::RowWant& w, bool withReasoning) {
  readingView v{.text = w.text, .refusal = w.refusal, .calls = w.calls, .finish = w.ending.chat};
  if (withReasoning) {
    v.reasoning = w.reasoning;
    v.added = w.added;
  }
  for (RowCall& c : v.calls) c.arguments = readingArguments(c.arguments);
  v.prompt = w.usage.value("prompt_tokens", int64_t{0});
  v.completion = w.usage.value("completion_tokens", int64_t{0});
  v.blank = w.blank;
  v.anthropicBlank = w.blank || w.anthropicBlank;
  return v;
}

// Each member that differs, named, with both values.
void expectSameReading(const readingView& got, const readingView& want, const std::string& where) {
  const nlohmann::json g = readingJSON(got), w = readingJSON(want);
  for (const auto& [field, value] : w.items()) {
    EXPECT_EQ(g[field], value) << where << "\n  field: " << field << "\n  got:  " << g[field].dump()
                               << "\n  want: " << value.dump();
  }
}

// What the relay's steps add up to: the answer every dialect's stream is
// shown, which must be the attempt's.
void expectStepsAddUp(const RecordingWriter& sink, const Answer& a, const std::string& where) {
  std::string text, refusal, finish;
  std::vector<AnswerCall> calls;
  for (const std::shared_ptr<const StreamStep>& step : sink.steps) {
    if (step == nullptr) continue;
    text += step->Text;
    refusal += step->Refusal;
    if (!step->FinishReason.empty()) finish = step->FinishReason;
    for (const CallStep& s : step->Calls) {
      if (s.Call >= calls.size()) calls.resize(s.Call + 1);
      const std::string arguments = calls[s.Call].Arguments + s.Arguments;
      calls[s.Call] = StepCall(s);
      calls[s.Call].Arguments = arguments;
    }
  }
  EXPECT_EQ(text, a.Text) << where << ": the steps' text";
  EXPECT_EQ(refusal, a.Refusal) << where << ": the steps' refusal";
  EXPECT_EQ(finish, a.FinishReason) << where << ": the steps' finish";
  ASSERT_EQ(calls.size(), a.Calls.size()) << where << ": the steps' calls";
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].Name, a.Calls[i].Name) << where << ": the steps' call " << i;
    EXPECT_EQ(calls[i].Arguments, a.Calls[i].Arguments) << where << ": the steps' call " << i;
    EXPECT_EQ(calls[i].ID, a.Calls[i].ID) << where << ": the steps' call " << i;
    EXPECT_EQ(calls[i].Minted, a.Calls[i].Minted) << where << ": the steps' call " << i;
    EXPECT_EQ(CallShown(calls[i]), CallShown(a.Calls[i])) << where << ": the steps' call " << i;
  }
}

// The payloads of the data lines written, in their order.
std::vector<std::string_view> dataPayloads(const std::string& written) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (size_t nl = written.find('\n'); nl != std::string::npos; nl = written.find('\n', from)) {
    const std::string_view line = std::string_view(written).substr(from, nl - from);
    from = nl + 1;
    if (line.starts_with("data:")) out.push_back(base::TrimSpace(line.substr(5)));
  }
  return out;
}

// The lines written, read again by a reader of their own.
Answer readAgain(const std::string& written) {
  StreamAnswerReader reader(testing::kRowTools);
  for (const std::string_view payload : dataPayloads(written)) {
    if (payload.empty() || payload == "[DONE]") continue;
    EXPECT_TRUE(reader.Read(payload)) << "a written line that does not read: data: " << payload;
  }
  return reader.Sofar();
}

// What a chat client reads beside the answer in the lines written: the
// served choice's reasoning details and annotations, each chunk's list
// joined, and the last sources a chunk carried.
nlohmann::json addedInLines(const std::string& written) {
  nlohmann::json out = nlohmann::json::object();
  for (const std::string_view payload : dataPayloads(written)) {
    const nlohmann::json chunk = nlohmann::json::parse(payload, nullptr, false);
    if (!chunk.is_object()) continue;
    for (const char* name : {"citations", "search_results"})
      if (chunk.contains(name)) out[name] = chunk[name];
    for (const nlohmann::json& choice : chunk.value("choices", nlohmann::json::array())) {
      if (!choice.is_object() || choice.value("index", 0) != 0 || !choice.contains("delta")) continue;
      const nlohmann::json& delta = choice["delta"];
      if (!delta.is_object()) continue;
      for (const char* name : {"reasoning_details", "annotations"})
        if (delta.contains(name))
          for (const nlohmann::json& d : delta[name]) out[name].push_back(d);
    }
  }
  return out;
}

// An attempt whose upstream said its generation failed: a server error
// that keeps the counts the upstream gave, which it may bill, and no line
// of the stream it wrote says the answer finished.
void expectFailedGeneration(const ProviderResult& got, const testing::RowWant& want, const RecordingWriter* sink,
                            const std::string& where) {
  EXPECT_TRUE(got.Err) << where << ": served as an answer";
  EXPECT_EQ(OutcomeOf(got), FailureClass::ServerError) << where << ": " << got.Err.Message();
  EXPECT_EQ(got.Answer.Usage.PromptTokens, want.usage.value("prompt_tokens", int64_t{0})) << where;
  EXPECT_EQ(got.Answer.Usage.CompletionTokens, want.usage.value("completion_tokens", int64_t{0})) << where;
  if (sink == nullptr) return;
  for (const std::shared_ptr<const StreamStep>& step : sink->steps) {
    if (step != nullptr) {
      EXPECT_EQ(step->FinishReason, "") << where << ": a line of the failed finish went on";
    }
  }
}

Request readingRequest() {
  Request req;
  req.Messages = {ChatMessage{.Role = "user", .Content = "find it"}};
  for (const std::string& name : testing::kRowTools)
    req.Tools.push_back(nlohmann::ordered_json{
        {"type", "function"}, {"function", {{"name", name}, {"parameters", {{"type", "object"}}}}}});
  return req;
}

// How the upstream answers the next request: the completion, or a stream
// written in its pieces, each sent before the next.
struct readingReply {
  std::string completion{};
  std::vector<std::string> pieces{};  // none: the completion
};

TEST(AnswerReadings, EveryRowReadsAsAChatClientIsShownItBufferedAndStreamedAlike) {
  std::mutex mu;
  readingReply next;  // guarded by mu
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) {
    readingReply r;
    {
      std::lock_guard lock(mu);
      r = next;
    }
    if (r.pieces.empty()) {
      testing::WriteReply(w, 200, "application/json", r.completion);
      return;
    }
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    for (const std::string& piece : r.pieces) {
      if (w.Write(piece) || w.Flush()) return;
    }
  });
  auto provider = NewOpenAICompatProvider("alpha", up.URL("/v1"), "m", {}, "cheap");
  const Request req = readingRequest();

  for (const AnswerRow& row : testing::AnswerRows()) {
    const std::string completion = testing::RowWire(row.completion);
    auto answerWith = [&](readingReply r) {
      std::lock_guard lock(mu);
      next = std::move(r);
    };
    const std::string named = "row \"" + row.name + "\", ";

    // Buffered.
    answerWith({completion, {}});
    const ProviderResult buffered = provider->SendChat(base::Context(), "m", req);
    if (row.want.failed) {
      expectFailedGeneration(buffered, row.want, nullptr, named + "mode: buffered");
    } else {
      ASSERT_FALSE(buffered.Err) << named << "buffered: " << buffered.Err.Message();
      expectSameReading(readingOf(buffered.Answer, true), wantedReading(row.want, true), named + "mode: buffered");
    }

    // Streamed: the completion, then each cut of the stream.
    std::vector<RowStream> streams = {{"a completion", {}}};
    for (RowStream& s : testing::RowStreams(row)) streams.push_back(std::move(s));
    for (const RowStream& s : streams) {
      const std::string mode = "mode: streamed, " + s.name;
      answerWith({completion, s.pieces});
      RecordingWriter sink;
      const ProviderResult got = provider->SendChatStream(base::Context(), "m", req, sink);
      if (row.want.failed) {
        expectFailedGeneration(got, row.want, &sink, named + mode);
        // A completion's failed finish writes nothing at all.
        if (s.pieces.empty()) {
          EXPECT_EQ(sink.All(), "") << named << mode;
        }
        continue;
      }
      ASSERT_FALSE(got.Err) << named << mode << ": " << got.Err.Message();
      // A stream's reader keeps no reasoning; a completion's is kept.
      const bool withReasoning = s.pieces.empty();
      expectSameReading(readingOf(got.Answer, withReasoning), wantedReading(row.want, withReasoning), named + mode);
      expectStepsAddUp(sink, got.Answer, named + mode);
      expectSameReading(readingOf(readAgain(sink.All()), false), wantedReading(row.want, false),
                        named + mode + ", its written lines read again");
      EXPECT_EQ(addedInLines(sink.All()), row.want.added) << named << mode << ", what its written lines add";
    }
  }
}

}  // namespace
}  // namespace vastolin::ai
