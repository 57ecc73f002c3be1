// The forms of the table of upstream answers (answer_rows.h): a row (the
// upstream's answer as a completion and as the chunks of its stream) and
// what each client is shown of it, the builders its rows are written with,
// the event streams of a row cut several ways (a fragment per chunk,
// everything in one chunk, writes cut inside multi-byte characters), and
// rows drawn from a seed.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vastolin::ai::testing {

// A byte that is not UTF-8, as a row writes it inside its JSON: the bytes an
// upstream sends hold the byte itself (byte-level tokenizers emit such
// pieces), and every reader reads it as U+FFFD.
inline constexpr std::string_view kRowRawByte = "<0xFF>";
inline constexpr std::string_view kRowReplacement = "\xEF\xBF\xBD";

// The id a wanted call is shown under when the gateway names it.
inline constexpr std::string_view kRowMinted = "minted";

// The text of an upstream's JSON as it sends it: the raw-byte marks as the
// byte.
inline std::string RowWire(const nlohmann::ordered_json& v) {
  std::string out = v.dump();
  for (size_t at = out.find(kRowRawByte); at != std::string::npos; at = out.find(kRowRawByte, at + 1))
    out.replace(at, kRowRawByte.size(), "\xFF");
  return out;
}

inline nlohmann::ordered_json RowJSON(std::string_view text) { return nlohmann::ordered_json::parse(text); }

// One call as a client is shown it: its name, its arguments (compact JSON
// when they are JSON, else the text as given; a Responses custom tool
// call's input as given) and its id (kRowMinted for one the gateway names).
struct RowCall {
  std::string name{}, arguments{}, id{};
  friend bool operator==(const RowCall&, const RowCall&) = default;
};

// How the answer ended, in each dialect's words (Responses: the status, and
// ":" and the reason when it is incomplete).
struct RowEnding {
  std::string chat{}, anthropic{}, responses{};
};
inline const RowEnding kRowWhole{"stop", "end_turn", "completed"};
inline const RowEnding kRowCalled{"tool_calls", "tool_use", "completed"};
inline const RowEnding kRowRefused{"stop", "refusal", "completed"};
inline const RowEnding kRowCut{"length", "max_tokens", "incomplete:max_output_tokens"};
inline const RowEnding kRowFiltered{"content_filter", "refusal", "incomplete:content_filter"};

// A yes or no for each dialect.
struct RowDialects {
  bool chat = false, anthropic = false, responses = false;
};

// What a client is shown of a row's answer.
struct RowWant {
  std::string text{};
  std::string refusal{};
  std::string reasoning{};       // the reasoning text a chat client is shown
  std::vector<RowCall> calls{};  // as a chat client is shown them
  RowEnding ending = kRowWhole;
  // The counts a chat client is shown: its "usage" object.
  nlohmann::json usage = {{"prompt_tokens", 5}, {"completion_tokens", 3}, {"total_tokens", 8}};
  // The calls an Anthropic client and a Responses client are shown, where
  // they are not those of chat.
  std::optional<std::vector<RowCall>> anthropicCalls{};
  std::optional<std::vector<RowCall>> responsesCalls{};
  // An Anthropic client's input and output tokens where they are not the
  // prompt and completion counts (an estimate of the output when the
  // upstream gave none); an estimated input is not looked at.
  std::optional<int64_t> anthropicInput{}, anthropicOutput{};
  bool anthropicInputEstimated = false;
  // No client is shown anything of it: it fails over.
  bool blank = false;
  // An Anthropic client is shown nothing of it.
  bool anthropicBlank = false;
  // What the upstream added beside the answer that a chat client is shown
  // as given, by name: the message's "reasoning_details" and "annotations"
  // (a stream's lists of each joined) and the reply's "citations" and
  // "search_results" (a stream's last); no other dialect shows them.
  nlohmann::json added = nlohmann::json::object();
  // The upstream said its generation failed: every way it came, the
  // attempt fails as a server error, and no client is shown anything of
  // it: it fails over.
  bool failed = false;
  // A blank answer that streams more than the head hold keeps (2048 bytes)
  // before its finish: the dialects whose clients its stream, a fragment
  // per chunk, to a request without tools and without another route,
  // shows something before the answer comes to nothing.
  std::optional<RowDialects> shownBeforeBlank{};
};

// An upstream's answer: the completion body a buffered request gets (and a
// stream request of the "completion" form), and the chunks of its stream a
// fragment per chunk, the finish and the usage included; none: the upstream
// always answers with the completion.
struct AnswerRow {
  std::string name{};
  nlohmann::ordered_json completion{};
  std::vector<nlohmann::ordered_json> chunks{};
  RowWant want{};
};

// The functions every request of the table offers; a Responses request
// offers the last as a custom tool.
inline const std::vector<std::string> kRowTools = {"lookup", "fetch", "get_weather", "apply_patch"};
inline constexpr std::string_view kRowCustomTool = "apply_patch";

inline const nlohmann::ordered_json kRowUsage =
    RowJSON(R"({"prompt_tokens":5,"completion_tokens":3,"total_tokens":8})");

inline nlohmann::ordered_json RowCompletion(nlohmann::ordered_json choices,
                                            const nlohmann::ordered_json& usage = kRowUsage) {
  nlohmann::ordered_json c = {{"id", "chatcmpl-up1"},  {"object", "chat.completion"}, {"created", 1700000000},
                              {"model", "up-model"},   {"choices", std::move(choices)}};
  if (!usage.is_null()) c["usage"] = usage;
  return c;
}
// A choice holding body ("message" or "delta"); an empty finish is left
// out, "null" is null.
inline nlohmann::ordered_json RowChoice(int index, std::string_view body, nlohmann::ordered_json value,
                                        std::string_view finish = "") {
  nlohmann::ordered_json c = {{"index", index}, {std::string(body), std::move(value)}};
  if (!finish.empty()) c["finish_reason"] = RowJSON(finish);
  return c;
}
inline nlohmann::ordered_json RowChunk(nlohmann::ordered_json choices) {
  return {{"id", "chatcmpl-up1"}, {"object", "chat.completion.chunk"}, {"created", 1700000000},
          {"model", "up-model"}, {"choices", std::move(choices)}};
}
inline nlohmann::ordered_json RowDelta(std::string_view delta) {
  return RowChunk(nlohmann::ordered_json::array({RowChoice(0, "delta", RowJSON(delta))}));
}
// The last chunk: the finish (JSON) with the usage (none when null).
inline nlohmann::ordered_json RowEnd(std::string_view finish, const nlohmann::ordered_json& usage = kRowUsage) {
  nlohmann::ordered_json c =
      RowChunk(nlohmann::ordered_json::array({RowChoice(0, "delta", nlohmann::ordered_json::object(), finish)}));
  if (!usage.is_null()) c["usage"] = usage;
  return c;
}

// A row of one choice: its message and finish (JSON), and its stream's
// deltas, followed by the finish with the usage.
inline AnswerRow RowOf(std::string name, std::string_view message, std::string_view finish,
                       const std::vector<std::string_view>& deltas, RowWant want,
                       const nlohmann::ordered_json& usage = kRowUsage) {
  AnswerRow r{.name = std::move(name),
              .completion = RowCompletion(
                  nlohmann::ordered_json::array({RowChoice(0, "message", RowJSON(message), finish)}), usage),
              .want = std::move(want)};
  for (std::string_view d : deltas) r.chunks.push_back(RowDelta(d));
  if (!deltas.empty()) r.chunks.push_back(RowEnd(finish.empty() ? "null" : finish, usage));
  return r;
}

// Text answered whole, with counts of the given usage.
inline AnswerRow RowOfUsage(std::string name, std::string_view usage, RowWant want) {
  const nlohmann::ordered_json u = RowJSON(usage);
  want.text = "ok";
  return RowOf(std::move(name), R"({"role":"assistant","content":"ok"})", R"("stop")",
               {R"({"role":"assistant","content":""})", R"({"content":"ok"})"}, std::move(want), u);
}

// Two choices, choice 1 listed first in the body and in every chunk, and
// sent in chunks of its own too, saying other (and a call): never the
// served answer.
inline AnswerRow RowOfTwoChoices(std::string name, std::string_view otherMessage, std::string_view otherDeltas) {
  using nlohmann::ordered_json;
  const ordered_json served = RowJSON(R"({"role":"assistant","content":"Alpha"})");
  AnswerRow r{.name = std::move(name),
              .completion = RowCompletion(
                  ordered_json::array({RowChoice(1, "message", RowJSON(otherMessage), R"("stop")"),
                                       RowChoice(0, "message", served, R"("stop")")})),
              .want = {.text = "Alpha"}};
  r.chunks.push_back(RowChunk(ordered_json::array({RowChoice(1, "delta", RowJSON(otherDeltas)),
                                                   RowChoice(0, "delta", RowJSON(R"({"content":"Al"})"))})));
  r.chunks.push_back(RowChunk(ordered_json::array({RowChoice(1, "delta", RowJSON(otherDeltas))})));
  r.chunks.push_back(RowChunk(ordered_json::array({RowChoice(1, "delta", ordered_json::object()),
                                                   RowChoice(0, "delta", RowJSON(R"({"content":"pha"})"))})));
  ordered_json end = RowChunk(ordered_json::array({RowChoice(1, "delta", ordered_json::object(), R"("length")"),
                                                   RowChoice(0, "delta", ordered_json::object(), R"("stop")")}));
  end["usage"] = kRowUsage;
  r.chunks.push_back(std::move(end));
  return r;
}

// The seed of the generated rows: fixed, so that a failure replays.
inline constexpr uint32_t kRowSeed = 20240611;

// text cut into at most pieces pieces at character boundaries, by the
// generator's draws.
inline std::vector<std::string> RowPieces(std::mt19937& draw, const std::string& text, size_t pieces) {
  std::vector<size_t> bounds;  // where a character begins
  for (size_t i = 1; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) bounds.push_back(i);
  std::vector<size_t> cuts;
  for (size_t k = 1; k < pieces && !bounds.empty(); ++k) cuts.push_back(bounds[draw() % bounds.size()]);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t cut : cuts) {
    out.push_back(text.substr(from, cut - from));
    from = cut;
  }
  out.push_back(text.substr(from));
  return out;
}

// Answers drawn from a seed: text of words (some of several bytes a
// character), sometimes a refusal after it, up to two calls with or
// without ids, ended by a stop, the calls' finish or the output limit (not
// a refusal), each streamed in pieces cut at random characters; never
// blank.
inline std::vector<AnswerRow> RowsGenerated(uint32_t seed, size_t count) {
  using nlohmann::ordered_json;
  static const std::vector<std::string> words = {"Grüße", "naïve", "日本語", "😀", "a", "b c", "\n", "  ", "x=1;"};
  static const std::vector<std::string> names = {"lookup", "fetch", "get_weather"};
  std::mt19937 draw(seed);
  std::vector<AnswerRow> out;
  for (size_t n = 0; n < count; ++n) {
    RowWant want;
    for (uint32_t k = draw() % 4; k > 0; --k) want.text += words[draw() % words.size()];
    const size_t calls = draw() % 3;
    // A refusal goes with text alone, which ends as the model stopped.
    if (calls == 0 && draw() % 4 == 0) want.refusal = "I can't do " + words[draw() % words.size()];
    if (want.text.find_first_not_of(" \n") == std::string::npos && want.refusal.empty() && calls == 0)
      want.text += "ok";
    ordered_json message = {{"role", "assistant"}, {"content", want.text}};
    if (!want.refusal.empty()) message["refusal"] = want.refusal;
    std::vector<ordered_json> deltas;
    for (const std::string& piece : RowPieces(draw, want.text, 1 + draw() % 3)) deltas.push_back({{"content", piece}});
    for (const std::string& piece : RowPieces(draw, want.refusal, 1 + draw() % 3))
      if (!piece.empty()) deltas.push_back({{"refusal", piece}});
    ordered_json wholeCalls = ordered_json::array();
    for (size_t c = 0; c < calls; ++c) {
      const std::string name = names[draw() % names.size()];
      const std::string arguments = ordered_json{{"q", words[draw() % words.size()]}}.dump();
      const std::string id = draw() % 2 == 0 ? "c" + std::to_string(c + 1) : "";
      ordered_json call = ordered_json::object();
      if (!id.empty()) call["id"] = id;
      call["type"] = "function";
      call["function"] = {{"name", name}, {"arguments", arguments}};
      wholeCalls.push_back(call);
      want.calls.push_back({name, arguments, id.empty() ? std::string(kRowMinted) : id});
      bool first = true;
      for (const std::string& piece : RowPieces(draw, arguments, 1 + draw() % 4)) {
        ordered_json fragment = {{"index", static_cast<int64_t>(c)}};
        if (first) {
          for (const auto& [key, value] : call.items()) fragment[key] = value;
          fragment["function"]["arguments"] = piece;
        } else {
          fragment["function"] = {{"arguments", piece}};
        }
        first = false;
        deltas.push_back({{"tool_calls", ordered_json::array({std::move(fragment)})}});
      }
    }
    if (calls > 0) message["tool_calls"] = std::move(wholeCalls);
    // A refusal cut by the output limit is no answer any table here says
    // how to end.
    const bool cut = draw() % 6 == 0 && want.refusal.empty();
    const std::string finish = cut ? "\"length\"" : calls > 0 && draw() % 4 != 0 ? "\"tool_calls\"" : "\"stop\"";
    want.ending = cut ? kRowCut : calls > 0 ? kRowCalled : want.refusal.empty() ? kRowWhole : kRowRefused;
    AnswerRow row{.name = "generated " + std::to_string(n) + " of seed " + std::to_string(seed),
                  .completion = RowCompletion(ordered_json::array({RowChoice(0, "message", message, finish)})),
                  .want = std::move(want)};
    for (ordered_json& d : deltas) row.chunks.push_back(RowChunk(ordered_json::array({RowChoice(0, "delta", d)})));
    row.chunks.push_back(RowEnd(finish));
    out.push_back(std::move(row));
  }
  return out;
}

// The bytes of one event of an upstream stream.
inline std::string RowEvent(const nlohmann::ordered_json& chunk) { return "data: " + RowWire(chunk) + "\n\n"; }
inline constexpr std::string_view kRowDone = "data: [DONE]\n\n";

// The completion's choices as one chunk: each message as its delta, its
// tool calls numbered by their place among the entries that are calls.
inline nlohmann::ordered_json RowOneChunk(const nlohmann::ordered_json& completion) {
  nlohmann::ordered_json choices = nlohmann::ordered_json::array();
  for (const nlohmann::ordered_json& choice : completion["choices"]) {
    nlohmann::ordered_json delta = choice["message"];
    if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
      int64_t index = 0;
      for (nlohmann::ordered_json& call : *calls) {
        if (!call.is_object()) continue;
        nlohmann::ordered_json numbered = {{"index", index++}};
        for (const auto& [key, value] : call.items()) numbered[key] = value;
        call = std::move(numbered);
      }
    }
    nlohmann::ordered_json c = {{"index", choice["index"]}, {"delta", std::move(delta)}};
    c["finish_reason"] = choice.contains("finish_reason") ? choice["finish_reason"] : nullptr;
    choices.push_back(std::move(c));
  }
  nlohmann::ordered_json chunk = RowChunk(std::move(choices));
  if (completion.contains("usage")) chunk["usage"] = completion["usage"];
  // What the completion adds beside its choices, such as its sources.
  for (const auto& [key, value] : completion.items())
    if (!chunk.contains(key)) chunk[key] = value;
  return chunk;
}

// An event stream as the upstream writes it: the pieces it sends one by
// one.
struct RowStream {
  std::string name{};
  std::vector<std::string> pieces{};
};

// The streams of a row: a fragment per chunk, everything in one chunk, and
// the first of those written in pieces cut inside every multi-byte
// character (when there is one). None for a row answered by its
// completion alone.
inline std::vector<RowStream> RowStreams(const AnswerRow& row) {
  if (row.chunks.empty()) return {};
  std::vector<RowStream> out;
  RowStream perChunk{"a fragment per chunk", {}};
  for (const nlohmann::ordered_json& c : row.chunks) perChunk.pieces.push_back(RowEvent(c));
  perChunk.pieces.emplace_back(kRowDone);
  out.push_back(perChunk);
  out.push_back({"everything in one chunk", {RowEvent(RowOneChunk(row.completion)) + std::string(kRowDone)}});
  std::string all;
  for (const std::string& p : perChunk.pieces) all += p;
  RowStream cut{"cut inside multi-byte characters", {}};
  size_t from = 0;
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    // After the lead byte of a sequence of two or more bytes.
    if ((static_cast<unsigned char>(all[i]) & 0xC0) != 0xC0) continue;
    cut.pieces.push_back(all.substr(from, i + 1 - from));
    from = i + 1;
  }
  if (!cut.pieces.empty()) {
    cut.pieces.push_back(all.substr(from));
    out.push_back(std::move(cut));
  }
  return out;
}

}  // namespace vastolin::ai::testing
