/*
 * Turns an upstream's JSON into an Answer, either from a whole body or one stream chunk at a time.
 * Both ways decode with members kept in order and pass a decoding or structure error straight back
 * to the caller. A whole body is read in one pass, each tool call arriving complete. A stream
 * reader keeps text, counts and finish reason in one running answer and the calls in a separate
 * gatherer, and Sofar joins the two; its chunks must be fed in the order they came.
 */
#include "ai/answer_reader.h"

#include <optional>
#include <utility>

#include "ai/stream_chunk.h"
#include "ai/usage_reading.h"
#include "base/json.h"
#include "base/text.h"

namespace vastolin::ai {

namespace {

using nlohmann::ordered_json;

AnswerCall callOfFragment(ToolCallFragment&& f) {
  AnswerCall c;
  c.ID = std::move(f.ID);
  c.Type = std::move(f.Type);
  c.Name = std::move(f.Name);
  c.Arguments = std::move(f.Arguments);
  // The test reads only Function and Other, so the moves above do not disturb it.
  c.Function = CameAsFunction(f);
  c.Given = std::move(f.Given);
  if (c.ID.empty()) c.Minted = MintCallTail();
  return c;
}

// The members beside the choices that a chat client is shown as given.
constexpr std::string_view kSourceMembers[] = {"citations", "search_results"};

// A top-level member that some upstreams answer with in place of choices;
// only a text counts.
std::string alternativeText(const base::OrderedObjectReader& top, std::string_view name) {
  // A member of another type, such as an "output" that is a list, yields an empty text, and the
  // caller's loop then tries the next name.
  const ordered_json* v = top.Find(name);
  return v != nullptr && v->is_string() ? CleanAnswerText(v->get_ref<const std::string&>()) : std::string();
}

}  // namespace

// Given stays an empty object, as a step carries the call's identity and not its members.
AnswerCall StepCall(const CallStep& s) {
  AnswerCall c;
  c.ID = s.ID;
  c.Type = s.Type;
  c.Name = s.Name;
  c.Minted = s.Minted;
  c.Function = s.Function;
  return c;
}

base::Result<Answer> ReadCompletion(std::string_view body) {
  // Read in order: the tool calls go on to the client as they came.
  auto doc = base::ParseOrderedJSON(body);
  if (!doc) return base::Fail(doc.error());
  return ReadDecodedCompletion(*doc);
}

base::Result<Answer> ReadDecodedCompletion(const ordered_json& doc) {
  auto top = base::OrderedObjectReader::Of(doc, "completion");
  if (!top) return base::Fail(top.error());

  Answer out;
  auto choice = ServedChoice(top->Find("choices"));
  if (!choice) return base::Fail(choice.error());
  // A null choice is no error: the answer may still come from a top-level member below, and
  // sources and usage are read either way.
  if (*choice != nullptr) {
    auto read = ReadChoice(**choice, "message");
    if (!read) return base::Fail(read.error());
    out.Text = std::move(read->Text);
    out.Refusal = std::move(read->Refusal);
    out.Reasoning = std::move(read->Reasoning);
    out.Logprobs = std::move(read->Logprobs);
    out.Annotations = std::move(read->Annotations);
    out.FinishReason = std::move(read->FinishReason);
    // Each entry becomes a call of its own here; nothing is gathered by index as in a stream.
    for (ToolCallFragment& f : read->ToolCalls) out.Calls.push_back(callOfFragment(std::move(f)));
  }
  for (std::string_view name : kSourceMembers)
    if (const ordered_json* v = top->Find(name); v != nullptr && !v->is_null()) out.Sources.emplace(name, *v);
  if (std::optional<TokenUsage> usage = ReadUsageOf(*top, *choice)) out.Usage = std::move(*usage);

  // White space only tells which member holds the answer: the text itself
  // goes on as the upstream wrote it, so a code answer keeps its indent and
  // a file its last line feed.
  for (std::string_view name : {"response", "text", "output", "result"}) {
    // With "response" as " \n" and "text" as "  x = 1\n", the first trims to nothing and is passed
    // over, and the second replaces the message's text with its indent and line feed intact.
    std::string alt = alternativeText(*top, name);
    if (!base::TrimSpace(alt).empty()) {
      out.Text = std::move(alt);
      break;
    }
  }
  return out;
}

base::Result<StreamStep> StreamAnswerReader::Read(std::string_view payload) {
  auto doc = base::ParseOrderedJSON(payload);
  if (!doc) return base::Fail(doc.error());
  return ReadChunk(std::make_shared<const ordered_json>(std::move(*doc)));
}

base::Result<StreamStep> StreamAnswerReader::ReadChunk(const ordered_json& doc) {
  // Copies the document, because the step shares ownership of its chunk and may outlive the
  // caller's.
  return ReadChunk(std::make_shared<const ordered_json>(doc));
}

base::Result<StreamStep> StreamAnswerReader::ReadChunk(std::shared_ptr<const ordered_json> chunkRead) {
  // This reference points into the object that chunkRead owns, so the pointer is handed to the
  // step only at the end.
  const ordered_json& doc = *chunkRead;
  // Everything is decoded before anything is applied, so a bad chunk
  // leaves the answer as it was.
  auto chunk = ReadStreamChunk(doc);
  if (!chunk) return base::Fail(chunk.error());
  StreamStep step;
  step.Model = std::move(chunk->Model);
  ChoiceReading& choice = chunk->Choice;
  step.Text = std::move(choice.Text);
  step.TextAsParts = choice.TextAsParts;
  step.Refusal = std::move(choice.Refusal);
  step.FinishReason = std::move(choice.FinishReason);
  step.UsageMember = chunk->UsageMember;
  // The pieces were moved into the step above, so the running answer must append from the step and
  // no longer from the choice.
  answer_.Text += step.Text;
  answer_.Refusal += step.Refusal;
  for (const ToolCallFragment& f : choice.ToolCalls) {
    const ToolCallFragments::Added added = calls_.Add(f);
    // Looked up afresh after each Add, so the step shows the call as this fragment left it, even
    // when a later fragment of the same chunk changes it.
    const GatheredToolCall& c = calls_.Gathered()[added.at];
    step.Calls.push_back(CallStep{.Call = added.at,
                                  .Began = added.began,
                                  .Index = f.Index,
                                  .Arguments = f.Arguments,
                                  .ID = c.ID,
                                  .Type = c.Type,
                                  .Name = c.Name,
                                  .Minted = c.Minted,
                                  .Function = CameAsFunction(c),
                                  .FragmentID = f.ID,
                                  .Retyped = f.Retyped ? std::optional<ordered_json>(f.Given) : std::nullopt});
  }
  // Must follow the loop over the calls: a chunk that brings both a call and its finish would
  // otherwise be told as "stop" where "tool_calls" is due.
  if (!step.FinishReason.empty()) {
    answer_.FinishReason = step.FinishReason;
    step.ChatFinish = std::string(ChatFinishReason(Sofar()));
  }
  if (chunk->Usage) {
    ++usageChunks_;
    TokenUsage& have = answer_.Usage;
    TokenUsage& u = *chunk->Usage;
    // Counts replace and are not summed: chunks giving 12 and 0, then 0 and 30, leave 12 prompt
    // and 30 completion tokens.
    if (u.PromptTokens > 0) have.PromptTokens = u.PromptTokens;
    if (u.CompletionTokens > 0) have.CompletionTokens = u.CompletionTokens;
    // From here on presence decides, not value, so a count that is present as 0 replaces an
    // earlier one.
    if (u.CachedPromptTokens) have.CachedPromptTokens = u.CachedPromptTokens;
    if (u.CacheCreationTokens) have.CacheCreationTokens = u.CacheCreationTokens;
    if (u.ReasoningTokens) have.ReasoningTokens = u.ReasoningTokens;
    if (u.PromptDetails) have.PromptDetails = u.PromptDetails;
    if (u.CompletionDetails) have.CompletionDetails = u.CompletionDetails;
    // The step gets this chunk's own counts, not the merged ones, and takes them last because the
    // lines above still read them.
    step.Usage = std::move(u);
  }
  step.Chunk = std::move(chunkRead);
  return step;
}

Answer StreamAnswerReader::Sofar() const {
  Answer out = answer_;
  // The running answer never holds calls itself; they are filled in from the gatherer on this
  // copy.
  out.Calls = calls_.Calls();
  return out;
}

std::vector<std::string> OfferedToolNames(const std::vector<ordered_json>& tools) {
  std::vector<std::string> out;
  for (const ordered_json& t : tools) {
    if (!t.is_object()) continue;
    auto fn = t.find("function");
    // A tool without a "function" object is read as the flat form, with "name" beside "type".
    // Names keep the request's order, duplicates included.
    const ordered_json* named = fn != t.end() && fn->is_object() ? &*fn : &t;
    auto name = named->find("name");
    if (name != named->end() && name->is_string() && !name->get_ref<const std::string&>().empty())
      out.push_back(name->get<std::string>());
  }
  return out;
}

}  // namespace vastolin::ai
