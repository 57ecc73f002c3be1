// One table of upstream answers, each with what every client is shown of it,
// for the tests that compare an answer's readings and views buffered and
// streamed: the answer as a buffered completion, and as the bytes of event
// streams cut several ways (answer_row_forms.h). The reader's tests
// (tests/ai) and the dialects' tests through the real server
// (tests/gateway/frontend) read the same rows, so each row's expected view
// is written once.
//
// Thread safety: the table is built once, on first use, and never changed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/answer_row_forms.h"

namespace vastolin::ai::testing {

// Text and its forms.
inline std::vector<AnswerRow> RowsOfText() {
  return {
      RowOf("plain text", R"({"role":"assistant","content":"Grüße, Welt!"})", R"("stop")",
            {R"({"role":"assistant","content":""})", R"({"content":"Grü"})", R"({"content":"ße, Welt!"})"},
            {.text = "Grüße, Welt!"}),
      RowOf("white space kept", R"({"content":"  def f():\n    return 1\n\n"})", R"("stop")",
            {R"({"content":"  def f():\n"})", R"({"content":"    return 1\n"})", R"({"content":"\n"})"},
            {.text = "  def f():\n    return 1\n\n"}),
      RowOf("content as parts, one of another type",
            R"({"content":[{"type":"text","text":"Al"},{"type":"text","text":"pha"},)"
            R"({"type":"image_url","image_url":{"url":"u"},"text":"NOT TEXT"},{"text":"!"}]})",
            R"("stop")",
            {R"({"content":[{"type":"text","text":"Al"}]})",
             R"({"content":[{"type":"text","text":"pha"},{"type":"image_url","image_url":{"url":"u"},)"
             R"("text":"NOT TEXT"}]})",
             R"({"content":[{"text":"!"}]})"},
            {.text = "Alpha!"}),
      RowOf("NULs inside text", R"({"content":"Hel\u0000lo\\u0000 wörld"})", R"("stop")",
            {R"({"content":"Hel\u0000"})", R"({"content":"lo\\u0000 wö"})", R"({"content":"rld"})"},
            {.text = R"(Hello\u0000 wörld)"}),
      RowOf("text of NULs only", R"({"content":"\u0000\u0000"})", R"("stop")", {R"({"content":"\u0000\u0000"})"},
            {.blank = true}),
      RowOf("a chunk with a byte that is not UTF-8 beside an id-less call",
            R"({"content":[{"type":"text","text":"caf<0xFF> au lait"}],"tool_calls":[{"type":"function",)"
            R"("function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}}]})",
            R"("tool_calls")",
            {R"({"content":[{"type":"text","text":"caf<0xFF> au lait"}],"tool_calls":[{"index":0,"type":"function",)"
             R"("function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}}]})"},
            {.text = "caf" + std::string(kRowReplacement) + " au lait",
             .calls = {{"lookup", R"({"q":"a"})", std::string(kRowMinted)}},
             .ending = kRowCalled})
  };
}

// Refusals, as a member and as content parts.
inline std::vector<AnswerRow> RowsOfRefusals() {
  // The upstream finish is "stop" in each of these rows, so the refusal itself has to bring about
  // the expected ending: still "stop" for chat and "completed" for Responses, but "refusal" for
  // Anthropic. A refusal is wanted in its own field whether it came as the message's member or as
  // a content part, and is never joined to the text. Text before it is kept exactly, down to the
  // trailing space of "Here is part. ", and the pieces of a streamed refusal join as text does.
  return {
      RowOf("a refusal with content null", R"({"role":"assistant","content":null,)"
                                           R"("refusal":"I can't help with that."})",
            R"("stop")",
            {R"({"role":"assistant","content":null,"refusal":"I can't "})", R"({"refusal":"help with that."})"},
            {.refusal = "I can't help with that.", .ending = kRowRefused}),
      RowOf("a refusal part alone", R"({"content":[{"type":"refusal","refusal":"I will not."}]})", R"("stop")",
            {R"({"content":[{"type":"refusal",)"
             R"("refusal":"I will"}]})", R"({"content":[{"type":"refusal","refusal":" not."}]})"},
            {.refusal = "I will not.", .ending = kRowRefused}),
      RowOf("a refusal part after text",
            R"({"content":[{"type":"text","text":"Here is part. "},{"type":"refusal",)"
            R"("refusal":"I can't do the rest."}]})",
            R"("stop")",
            {R"({"content":[{"type":"text","text":"Here is part. "}]})",
             R"({"content":[{"type":"refusal","refusal":"I can't do the rest."}]})"},
            {.text = "Here is part. ", .refusal = "I can't do the rest.", .ending = kRowRefused}),
      RowOf("text and a refusal", R"({"content":"Here is part.","refusal":"I can't do the rest."})", R"("stop")",
            {R"({"content":"Here is "})", R"({"content":"part."})", R"({"refusal":"I can't "})",
             R"({"refusal":"do the rest."})"},
            {.text = "Here is part.", .refusal = "I can't do the rest.", .ending = kRowRefused})
  };
}

// How an answer ends: its finish in other words, a cut, the content filter, calls said to end otherwise.
inline std::vector<AnswerRow> RowsOfEndings() {
  // The call expected by the rows whose arguments arrive whole as {"q":"a"}. The cut call below
  // cannot share it: its pieces {"q": and "ab join to {"q":"ab, which no longer parses, and a chat
  // client is shown just that text.
  const RowCall lookupQ{"lookup", R"({"q":"a"})", "c1"};
  // An empty list is not the same as leaving anthropicCalls unset. Unset means the Anthropic
  // client is shown the calls of chat; this empty list means it is shown no call at all, as for
  // the call whose arguments were cut off.
  const std::vector<RowCall> none;
  // The wanted ending depends on the finish and on what was answered. "length", "max_tokens" and "
  // MODEL_LENGTH " all want kRowCut, so a finish is read without regard to case or surrounding
  // spaces. With whole calls, "stop", "function_call" and "eos" all want kRowCalled, because the
  // calls outweigh the word, yet the content filter outweighs the calls. The first row has
  // reasoning and no text, and is still an answer rather than blank because the limit cut it; the
  // same shape ended by "stop" is blank in RowsOfAnswersThatComeToNothing.
  return {
      RowOf("a thinking answer cut by its budget",
            R"({"role":"assistant","content":"","reasoning_content":"Erst überlegen…"})", R"("length")",
            {R"({"role":"assistant","content":""})", R"({"reasoning_content":"Erst über"})",
             R"({"reasoning_content":"legen…"})"},
            {.reasoning = "Erst überlegen…", .ending = kRowCut}),
      RowOf("a finish of max_tokens", R"({"content":"Grüße, so weit"})", R"("max_tokens")",
            {R"({"content":"Grüße, "})", R"({"content":"so weit"})"},
            {.text = "Grüße, so weit", .ending = kRowCut}),
      RowOf("a finish of model_length in capitals", R"({"content":"Grüße, so weit"})", R"(" MODEL_LENGTH ")",
            {R"({"content":"Grüße, "})", R"({"content":"so weit"})"},
            {.text = "Grüße, so weit", .ending = kRowCut}),
      RowOf("a call cut by the length limit",
            R"({"content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
            R"("arguments":"{\"q\":\"ab"}}]})",
            R"("length")",
            {R"({"content":""})",
             R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":"{\"q\":"}}]})",
             R"({"tool_calls":[{"index":0,"function":{"arguments":"\"ab"}}]})"},
            {.calls = {{"lookup", R"({"q":"ab)", "c1"}}, .ending = kRowCut, .anthropicCalls = none}),
      RowOf("a filtered call beside text",
            R"({"content":"Le","tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
            R"("arguments":"{}"}}]})",
            R"(" content_filter ")",
            {R"({"content":"Le"})",
             R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":"{}"}}]})"},
            {.text = "Le", .calls = {{"lookup", "{}", "c1"}}, .ending = kRowFiltered}),
      RowOf("a whole call under the content filter",
            R"({"content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
            R"("arguments":"{\"q\":\"a\"}"}}]})",
            R"("content_filter")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":"{\"q\":\"a\"}"}}]})"},
            {.calls = {lookupQ}, .ending = kRowFiltered}),
      RowOf("calls said to stop",
            R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
            R"("arguments":"{\"q\":\"a\"}"}}]})",
            R"("stop")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":"{\"q\":\"a\"}"}}]})"},
            {.calls = {lookupQ}, .ending = kRowCalled}),
      RowOf("calls said function_call",
            R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
            R"("arguments":"{\"q\":\"a\"}"}}]})",
            R"("function_call")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":"{\"q\":\"a\"}"}}]})"},
            {.calls = {lookupQ}, .ending = kRowCalled}),
      RowOf("calls said eos",
            R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
            R"("arguments":"{\"q\":\"a\"}"}}]})",
            R"("eos")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":"{\"q\":\"a\"}"}}]})"},
            {.calls = {lookupQ}, .ending = kRowCalled})
  };
}

// Calls: their arguments, ids, names and kinds, as upstreams cut them.
inline std::vector<AnswerRow> RowsOfCalls() {
  // Shared by rows that differ only in how the upstream delivers this one call: the name after the
  // arguments, the name repeated in a later fragment, a second call under the same index, or NUL
  // text beside it. Each must come out as this same value, so a change here changes what all of
  // those rows expect. Rows whose upstream gives no id cannot use it, since they expect kRowMinted
  // in place of "c1".
  const RowCall lookupQ{"lookup", R"({"q":"a"})", "c1"};
  // For arguments that are no JSON object (7, a list, or plain words) and for the call of type
  // "custom", where the Anthropic client is shown no call. With nothing else in the answer, such a
  // row also sets anthropicBlank. The row with the text "Checking." does not: its text remains,
  // and its Anthropic ending becomes "end_turn" instead of "tool_use", since no call is left to
  // announce.
  const std::vector<RowCall> none;
  // Fragments join by index, with exceptions these rows pin down. "a" and "pply_patch" join to one
  // name, but "lookup" sent twice stays "lookup". Two ids under index 0 make two calls. A null
  // entry is skipped, and RowOneChunk does not number it either. Null or absent arguments become
  // {}, and the id 7 becomes "7". The late id is not used, because the same row's completion has
  // none and both must give kRowMinted. The last row has no deltas, so RowStreams gives it no
  // streams, and its empty finish leaves finish_reason out.
  return {
      RowOf("arguments as a JSON object",
            R"({"content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
            R"("arguments":{"q":"alpha","n":2}}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":{"q":"alpha","n":2}}}]})"},
            {.calls = {{"lookup", R"({"q":"alpha","n":2})", "c1"}}, .ending = kRowCalled}),
      RowOf("arguments as a number",
            R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup","arguments":7}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function",)"
             R"("function":{"name":"lookup","arguments":7}}]})"},
            {.calls = {{"lookup", "7", "c1"}}, .ending = kRowCalled, .anthropicCalls = none, .anthropicBlank = true}),
      RowOf("arguments as a list",
            R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup","arguments":["a","b"]}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup","arguments":["a",)"
             R"("b"]}}]})"},
            {.calls = {{"lookup", R"(["a","b"])", "c1"}},
             .ending = kRowCalled,
             .anthropicCalls = none,
             .anthropicBlank = true}),
      RowOf("arguments that are not JSON",
            R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup","arguments":"q=a,)"
            R"( not json"}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup","arguments":"q=a,)"
             R"( "}}]})",
             R"({"tool_calls":[{"index":0,"function":{"arguments":"not json"}}]})"},
            {.calls = {{"lookup", "q=a, not json", "c1"}},
             .ending = kRowCalled,
             .anthropicCalls = none,
             .anthropicBlank = true}),
      RowOf("text beside arguments that are not JSON",
            R"({"content":"Checking.","tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
            R"("arguments":"q=a, not json"}}]})",
            R"("tool_calls")",
            {R"({"content":"Checking."})",
             R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup","arguments":"q=a,)"
             R"( not json"}}]})"},
            {.text = "Checking.",
             .calls = {{"lookup", "q=a, not json", "c1"}},
             .ending = {"tool_calls", "end_turn", "completed"},
             .anthropicCalls = none}),
      // A chat client is shown it as given; a Responses client as a call
      // without a name or arguments.
      RowOf("a call of a type other than function",
            R"({"tool_calls":[{"id":"c1","type":"custom","custom":{"name":"lookup",)"
            R"("input":"x"}}]})", R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"custom","custom":{"name":"lookup","input":"x"}}]})"},
            {.calls = {{"", "", "c1"}},
             .ending = kRowCalled,
             .anthropicCalls = none,
             .responsesCalls = std::vector<RowCall>{{"", "{}", "c1"}},
             .anthropicBlank = true}),
      RowOf("a call with arguments null",
            R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup","arguments":null}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":null}}]})"},
            {.calls = {{"lookup", "{}", "c1"}}, .ending = kRowCalled}),
      RowOf("a call without arguments", R"({"tool_calls":[{"id":"c1","type":"function",)"
                                        R"("function":{"name":"lookup"}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup"}}]})"},
            {.calls = {{"lookup", "{}", "c1"}}, .ending = kRowCalled}),
      RowOf("a numeric id",
            R"({"tool_calls":[{"id":7,"type":"function","function":{"name":"fetch","arguments":"{\"q\":\"a\"}"}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":7,"type":"function","function":{"name":"fetch","arguments":""}}]})",
             R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]})",
             R"({"tool_calls":[{"index":0,"function":{"arguments":"\"a\"}"}}]})"},
            {.calls = {{"fetch", R"({"q":"a"})", "7"}}, .ending = kRowCalled}),
      RowOf("calls without ids",
            R"({"tool_calls":[{"type":"function","function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}},)"
            R"({"type":"function","function":{"name":"fetch","arguments":"{}"}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"type":"function","function":{"name":"lookup","arguments":""}}]})",
             R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":\"a\"}"}}]})",
             R"({"tool_calls":[{"index":1,"type":"function","function":{"name":"fetch","arguments":"{}"}}]})"},
            {.calls = {{"lookup", R"({"q":"a"})", std::string(kRowMinted)}, {"fetch", "{}", std::string(kRowMinted)}},
             .ending = kRowCalled}),
      RowOf("a late upstream id on a continuing fragment",
            R"({"tool_calls":[{"type":"function","function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"type":"function","function":{"name":"lookup","arguments":"{\"q\":"}}]})",
             R"({"tool_calls":[{"index":0,"id":"call_late","function":{"arguments":"\"a\"}"}}]})"},
            {.calls = {{"lookup", R"({"q":"a"})", std::string(kRowMinted)}}, .ending = kRowCalled}),
      RowOf("an entry that is no call",
            R"({"tool_calls":[null,{"id":"c1","type":"function","function":{"name":"lookup","arguments":"{}"}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[null,{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":"{}"}}]})"},
            {.calls = {{"lookup", "{}", "c1"}}, .ending = kRowCalled}),
      RowOf("a name sent after the arguments",
            R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
            R"("arguments":"{\"q\":\"a\"}"}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"arguments":"{\"q\":\"a\"}"}}]})",
             R"({"tool_calls":[{"index":0,"function":{"name":"lookup"}}]})"},
            {.calls = {lookupQ}, .ending = kRowCalled}),
      RowOf("a name repeated whole in every fragment",
            R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
            R"("arguments":"{\"q\":\"a\"}"}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":"{\"q\":"}}]})",
             R"({"tool_calls":[{"index":0,"function":{"name":"lookup","arguments":"\"a\"}"}}]})"},
            {.calls = {lookupQ}, .ending = kRowCalled}),
      RowOf("two calls under one index told apart by their ids",
            R"({"tool_calls":[{"id":"c1","type":"function",)"
            R"("function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"fetch","arguments":"{}"}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":"{\"q\":\"a\"}"}}]})",
             R"({"tool_calls":[{"index":0,"id":"c2","type":"function","function":{"name":"fetch",)"
             R"("arguments":"{}"}}]})"},
            {.calls = {lookupQ, {"fetch", "{}", "c2"}}, .ending = kRowCalled}),
      RowOf("a split custom tool name beside a second call",
            R"({"tool_calls":[{"type":"function","function":{"name":"apply_patch",)"
            R"("arguments":"{\"input\":\"*** Begin Patch über\"}"}},)"
            R"({"type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"type":"function","function":{"name":"a"}}]})",
             R"({"tool_calls":[{"index":1,"type":"function","function":{"name":"get_weather","arguments":"{"}}]})",
             R"({"tool_calls":[{"index":0,"function":{"name":"pply_patch"}}]})",
             R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"input\":\"*** Begin Patch über\"}"}}]})",
             R"({"tool_calls":[{"index":1,"function":{"arguments":"\"city\":\"Oslo\"}"}}]})"},
            {.calls = {{"apply_patch", R"({"input":"*** Begin Patch über"})", std::string(kRowMinted)},
                       {"get_weather", R"({"city":"Oslo"})", std::string(kRowMinted)}},
             .ending = kRowCalled,
             .responsesCalls = std::vector<RowCall>{{"apply_patch", "*** Begin Patch über", std::string(kRowMinted)},
                                                    {"get_weather", R"({"city":"Oslo"})", std::string(kRowMinted)}}}),
      RowOf("NULs beside a call",
            R"({"content":"\u0000\u0000","tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
            R"("arguments":"{\"q\":\"a\"}"}}]})",
            R"("tool_calls")",
            {R"({"content":"\u0000\u0000"})",
             R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":"{\"q\":\"a\"}"}}]})"},
            {.calls = {lookupQ}, .ending = kRowCalled}),
      RowOf("a call without a name only",
            R"({"tool_calls":[{"id":"c1","type":"function","function":{"arguments":"{}"}}]})", R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"arguments":"{}"}}]})"},
            {.blank = true}),
      RowOf("a completion with a null call and no finish reason",
            R"({"content":null,"tool_calls":[null,{"type":"function","function":{"name":"lookup",)"
            R"("arguments":"{\"q\":\"a\"}"}}]})",
            "", {}, {.calls = {{"lookup", R"({"q":"a"})", std::string(kRowMinted)}}, .ending = kRowCalled})
  };
}

// Counts of every form.
inline std::vector<AnswerRow> RowsOfCounts() {
  // A count that is absent, null or a text is read as 0, and a missing total is the sum: the text
  // "11" with 3 completion tokens gives 0, 3 and 3. Details that are no object are dropped whole,
  // while an object keeps its numeric members, so {"reasoning_tokens":"7"} leaves an empty object.
  // In the last row the Anthropic input is 3, the 5 prompt tokens less the 2 cached. RowOfUsage
  // sets the text "ok" itself, which is why those wants name none.
  return {
      RowOf("no completion tokens", R"({"content":"Grüße aus Köln"})", R"("stop")",
            {R"({"content":"Grüße "})", R"({"content":"aus Köln"})"},
            {.text = "Grüße aus Köln",
             .usage = {{"prompt_tokens", 5}, {"completion_tokens", 0}, {"total_tokens", 5}},
             .anthropicOutput = 4},
            RowJSON(R"({"prompt_tokens":5,"completion_tokens":0,"total_tokens":5})")),
      RowOf("completion tokens absent", R"({"content":"Grüße aus Köln"})", R"("stop")",
            {R"({"content":"Grüße "})", R"({"content":"aus Köln"})"},
            {.text = "Grüße aus Köln",
             .usage = {{"prompt_tokens", 5}, {"completion_tokens", 0}, {"total_tokens", 5}},
             .anthropicOutput = 4},
            RowJSON(R"({"prompt_tokens":5})")),
      RowOfUsage("prompt tokens null", R"({"prompt_tokens":null,"completion_tokens":3,"total_tokens":3})",
                 {.usage = {{"prompt_tokens", 0}, {"completion_tokens", 3}, {"total_tokens", 3}},
                  .anthropicInputEstimated = true}),
      RowOfUsage("prompt tokens as a text", R"({"prompt_tokens":"11","completion_tokens":3})",
                 {.usage = {{"prompt_tokens", 0}, {"completion_tokens", 3}, {"total_tokens", 3}},
                  .anthropicInputEstimated = true}),
      RowOfUsage("completion token details as a text",
                 R"({"prompt_tokens":5,"completion_tokens":3,"total_tokens":8,)"
                 R"("completion_tokens_details":"n/a"})", {}),
      RowOfUsage("completion token details as a list",
                 R"({"prompt_tokens":5,"completion_tokens":3,"total_tokens":8,"completion_tokens_details":[]})", {}),
      RowOfUsage("completion token details as a fraction",
                 R"({"prompt_tokens":5,"completion_tokens":3,"total_tokens":8,"completion_tokens_details":7.5})", {}),
      RowOfUsage("reasoning tokens as a text",
                 R"({"prompt_tokens":5,"completion_tokens":3,"total_tokens":8,)"
                 R"("completion_tokens_details":{"reasoning_tokens":"7"}})",
                 {.usage = {{"prompt_tokens", 5},
                            {"completion_tokens", 3},
                            {"total_tokens", 8},
                            {"completion_tokens_details", nlohmann::json::object()}}}),
      RowOfUsage("cached tokens as a text",
                 R"({"prompt_tokens":5,"completion_tokens":3,"total_tokens":8,)"
                 R"("prompt_tokens_details":{"cached_tokens":"4"}})",
                 {.usage = {{"prompt_tokens", 5},
                            {"completion_tokens", 3},
                            {"total_tokens", 8},
                            {"prompt_tokens_details", nlohmann::json::object()}}}),
      RowOfUsage("details with counts beside a wrong one",
                 R"({"prompt_tokens":5,"completion_tokens":3,"total_tokens":8,)"
                 R"("completion_tokens_details":{"reasoning_tokens":1,"audio_tokens":"x"},)"
                 R"("prompt_tokens_details":{"cached_tokens":2}})",
                 {.usage = {{"prompt_tokens", 5},
                            {"completion_tokens", 3},
                            {"total_tokens", 8},
                            {"prompt_tokens_details", {{"cached_tokens", 2}}},
                            {"completion_tokens_details", {{"reasoning_tokens", 1}}}},
                  .anthropicInput = 3})
  };
}

// More choices than one.
inline std::vector<AnswerRow> RowsOfChoices() {
  // RowOfTwoChoices already wants "Alpha" with the default ending, so only what choice 1 says is
  // given here. A reader that took the first listed choice instead of the one with index 0 would
  // show "Other" or a call, and would end the stream with "length". In the second row choice 1
  // carries tool markup as text; were it read as part of the served answer, a call would appear
  // where the row expects an empty list.
  return {
      RowOfTwoChoices("a second choice with text and a call",
                      R"({"content":"Other","tool_calls":[{"id":"x1","type":"function","function":{"name":"fetch",)"
                      R"("arguments":"{}"}}]})",
                      R"({"content":"Oth","tool_calls":[{"index":0,"id":"x1","type":"function",)"
                      R"("function":{"name":"fetch","arguments":"{}"}}]})"),
      RowOfTwoChoices("raw tool markup in the second choice only",
                      R"({"content":"<tool_call>{\"name\":\"x\"}</tool_call>"})",
                      R"({"content":"<tool_call>{\"name\":\"x\"}</tool_call>"})")
  };
}

// What upstreams add beside the answer, which a chat client sends back or
// reads the answer by: OpenRouter's reasoning details, a list sent back on
// the next turn, a search model's citations and search results, which its
// [1] markers point at and which its stream carries in every chunk, and
// the url citations of OpenAI's search models in the message.
inline std::vector<AnswerRow> RowsOfAddedMembers() {
  // One value feeds the message, the deltas and the wanted list, so the three cannot drift apart.
  // The second entry holds only encrypted data and no text, which makes it the one a reader would
  // lose if it kept just the readable reasoning. The entries carry their own "index" members, 0
  // and 1, and these are expected back unchanged.
  const nlohmann::json details = nlohmann::json::parse(
      R"([{"type":"reasoning.text","text":"Erst nachsehen…","signature":"c2lnLTE=","format":"anthropic-claude-v1",)"
      R"("index":0},{"type":"reasoning.encrypted","data":"ZW5jLTI=","format":"anthropic-claude-v1","index":1}])");
  // The message carries the list whole, while the stream sends details[0] and details[1] as two
  // lists of one entry, which must be joined in order to equal the wanted list. The deltas are
  // strings put together in place and passed as string views; they live until the end of this
  // statement, and RowOf parses each of them before it returns, so no view outlives its text.
  AnswerRow reasoned = RowOf(
      "reasoning details beside a call",
      R"({"role":"assistant","content":"","reasoning_details":)" + details.dump() +
          R"(,"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
          R"("arguments":"{\"q\":\"a\"}"}}]})",
      R"("tool_calls")",
      {R"({"role":"assistant","content":"","reasoning_details":[)" + details[0].dump() + "]}",
       R"({"reasoning_details":[)" + details[1].dump() + "]}",
       R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
       R"("arguments":"{\"q\":\"a\"}"}}]})"},
      {.calls = {{"lookup", R"({"q":"a"})", "c1"}},
       .ending = kRowCalled,
       .added = {{"reasoning_details", details}}});

  // The keys are the member names as they stand at the top of the reply, which lets this object
  // serve both as the wanted "added" value and as the list of members that the loop below writes.
  // The null date is there on purpose as part of the data: the results are shown as given, so the
  // member must neither vanish nor turn into a text.
  const nlohmann::json sources = nlohmann::json::parse(
      R"({"citations":["https://a.example/koeln","https://b.example/rhein"],)"
      R"("search_results":[{"title":"Köln","url":"https://a.example/koeln","date":"2024-05-01"},)"
      R"({"title":"Rhein","url":"https://b.example/rhein","date":null}]})");
  AnswerRow cited =
      RowOf("search sources beside text", R"({"role":"assistant","content":"Köln liegt am Rhein [1][2]."})",
            R"("stop")", {R"({"role":"assistant","content":"Köln liegt "})", R"({"content":"am Rhein [1][2]."})"},
            {.text = "Köln liegt am Rhein [1][2].", .added = sources});
  // RowOf knows only the message, the finish and the usage, so the sources are added afterwards,
  // at the top of the completion and of each of the three chunks, the finish included. The stream
  // therefore repeats the lists whole, and the last one stands: joining them as message lists are
  // joined would show six citations instead of two. The values pass through text because the row
  // keeps its JSON in the ordered type and sources does not.
  for (const auto& [name, value] : sources.items()) {
    cited.completion[name] = RowJSON(value.dump());
    for (nlohmann::ordered_json& chunk : cited.chunks) chunk[name] = RowJSON(value.dump());
  }

  // A search model's url citations, each over a span of the text, in the
  // message; its stream sends them in a delta of their own.
  const std::string notes =
      R"([{"type":"url_citation","url_citation":{"end_index":36,"start_index":4,"title":"Example",)"
      R"("url":"https://example.org/a"}}])";
  // The citation's span is counted over the joined text: "See " takes 4 characters, "[example]" 9
  // and the bracketed address 23, so the link runs from 4 up to 36 and leaves out the final
  // period. Changing the text means counting again. The annotations come in the last delta, after
  // the text they point into, and the null refusal in the message must not be taken for a refusal.
  AnswerRow annotated = RowOf(
      "url citations beside text",
      R"({"role":"assistant","content":"See [example](https://example.org/a).","refusal":null,"annotations":)" +
          notes + "}",
      R"("stop")",
      {R"({"role":"assistant","content":""})", R"({"content":"See [example]"})",
       R"({"content":"(https://example.org/a)."})", R"({"annotations":)" + notes + "}"},
      {.text = "See [example](https://example.org/a).", .added = {{"annotations", nlohmann::json::parse(notes)}}});
  return {std::move(reasoned), std::move(cited), std::move(annotated)};
}

// Escape texts a model wrote, which are its text: only NUL bytes leave it,
// whether a stream splits the six characters over two chunks or not.
inline std::vector<AnswerRow> RowsOfEscapeTexts() {
  return {
      RowOf("a C literal of a NUL split over two chunks", R"({"content":"char c = '\\u0000';"})", R"("stop")",
            {R"({"content":"char c = '\\u00"})", R"({"content":"00';"})"}, {.text = R"(char c = '\u0000';)"}),
      RowOf("a regex of control characters", R"({"content":"[\\u0000-\\u001f]"})", R"("stop")",
            {R"({"content":"[\\u0000-"})", R"({"content":"\\u001f]"})"}, {.text = R"([\u0000-\u001f])"}),
      RowOf("NUL bytes beside the escape text of one", R"({"content":"a\u0000\\u0000b\u0000"})", R"("stop")",
            {R"({"content":"a\u0000\\u"})", R"({"content":"0000b"})", R"({"content":"\u0000"})"},
            {.text = R"(a\u0000b)"}),
      // Six characters the model wrote are an answer, as any text is.
      RowOf("escape texts of NULs only", R"({"content":"\\u0000\\u0000"})", R"("stop")",
            {R"({"content":"\\u0000"})", R"({"content":"\\u0000"})"}, {.text = R"(\u0000\u0000)"})
  };
}

// Finishes that say the generation failed, which no client is shown as an
// answer, and finishes in other upstreams' words for a cut and the content
// filter.
inline std::vector<AnswerRow> RowsOfFailedFinishes() {
  // vLLM and SGLang end a generation their engine aborted (a shutdown, a
  // scale-down, an abort request) with a 200, the finish "abort" in a
  // chunk of an empty text, and the end marker.
  auto aborted = [] {
    // The want holds nothing but the failure, although text is sent before the finish, because no
    // client may be shown any of it. The completion built here ends with the same "abort", so the
    // buffered form fails as the streams do; only the form of the last chunk is changed below.
    AnswerRow r = RowOf("text ended by a finish of abort", R"({"content":"Grüße, so weit"})", R"("abort")",
                        {R"({"role":"assistant","content":""})", R"({"content":"Grüße, "})", R"({"content":"so weit"})"},
                        {.failed = true});
    // A reference into the row's last chunk, the finish that RowOf added after the deltas.
    // Assigning through it replaces the one choice and leaves the rest of the chunk, its usage
    // included, as it was. The empty delta becomes one with an empty content, so a reader has to
    // notice the finish even in a chunk that also seems to carry text.
    nlohmann::ordered_json& end = r.chunks.back()["choices"][0];
    end = {{"index", 0}, {"delta", {{"content", ""}}}, {"logprobs", nullptr}, {"finish_reason", "abort"}};
    return r;
  };
  // The counts in a chunk of no choice after the failed finish, as a chat
  // stream that asked for its usage ends.
  auto countedAfter = [] {
    // RowOf puts the finish and the counts in one chunk; the next steps split them in two. The
    // completion is left alone and keeps its usage at the top beside the finish "error", so only
    // the streams written a chunk at a time show the later counts.
    AnswerRow r = RowOf("a finish of error, its counts in a chunk after it", R"({"content":"Grüße, so weit"})",
                        R"("error")", {R"({"content":"Grüße, "})", R"({"content":"so weit"})"}, {.failed = true});
    // The counts must leave the finish chunk before they are sent again, or the stream would carry
    // them twice and no longer test the late place. The chunk that follows has an empty list of
    // choices, so a reader may not reach for its first choice, and a chunk arriving after the
    // failed finish must not turn the failure into an answer.
    r.chunks.back().erase("usage");
    nlohmann::ordered_json counts = RowChunk(nlohmann::ordered_json::array());
    counts["usage"] = kRowUsage;
    r.chunks.push_back(std::move(counts));
    return r;
  };
  // A failed row wants no text even where its upstream sent some, and " NETWORK_ERROR " shows that
  // these finishes too are read without regard to case or surrounding spaces. The last three rows
  // are no failures: an exceeded context window ends as a cut and "sensitive" as the content
  // filter. In the very last one there is no text at all, yet it is not marked blank, so the
  // client is shown an empty answer with the filter's ending rather than a failover.
  return {
      RowOf("text ended by a finish of error", R"({"content":"Grüße, so weit"})", R"("error")",
            {R"({"content":"Grüße, "})", R"({"content":"so weit"})"}, {.failed = true}),
      RowOf("text ended by a finish of insufficient_system_resource", R"({"content":"Grüße"})",
            R"("insufficient_system_resource")", {R"({"content":"Grüße"})"}, {.failed = true}),
      RowOf("a call ended by a finish of network_error in capitals",
            R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
            R"("arguments":"{\"q\":\"a\"}"}}]})",
            R"(" NETWORK_ERROR ")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":"{\"q\":\"a\"}"}}]})"},
            {.failed = true}),
      aborted(),
      countedAfter(),
      RowOf("a finish of model_context_window_exceeded", R"({"content":"Grüße, so weit"})",
            R"("model_context_window_exceeded")", {R"({"content":"Grüße, "})", R"({"content":"so weit"})"},
            {.text = "Grüße, so weit", .ending = kRowCut}),
      RowOf("a finish of sensitive", R"({"content":"Le"})", R"("sensitive")", {R"({"content":"Le"})"},
            {.text = "Le", .ending = kRowFiltered}),
      RowOf("a finish of sensitive before any text", R"({"content":""})", R"("sensitive")", {R"({"content":""})"},
            {.ending = kRowFiltered})
  };
}

// A stream's counts where its upstream put them: in the choice of the last
// chunk, under "x_groq", or in a whole completion after chunks whose usage
// counts nothing; the completion carries them at the top, as those
// upstreams answer it.
inline std::vector<AnswerRow> RowsOfUsagePlaces() {
  // These counts (19 + 13 = 32) differ from the 5, 3 and 8 that a want holds by default, so a row
  // whose want lacked its usage could not pass by chance.
  const nlohmann::ordered_json usage = RowJSON(R"({"prompt_tokens":19,"completion_tokens":13,"total_tokens":32})");
  const RowWant want{.text = "Grüße aus Köln",
                     .usage = {{"prompt_tokens", 19}, {"completion_tokens", 13}, {"total_tokens", 32}}};
  // Builds the common base of the first two rows, with the usage at the top of both the completion
  // and the last chunk. Each caller then moves the stream's counts elsewhere. The completion keeps
  // them at the top, and since RowOneChunk copies them from there, it is the stream of a fragment
  // per chunk, and its cut form, that tests the unusual place.
  auto row = [&](std::string name) {
    return RowOf(std::move(name), R"({"role":"assistant","content":"Grüße aus Köln"})", R"("stop")",
                 {R"({"role":"assistant","content":""})", R"({"content":"Grüße "})", R"({"content":"aus Köln"})"},
                 want, usage);
  };
  AnswerRow inChoice = row("usage in the choice of the last chunk");
  nlohmann::ordered_json& last = inChoice.chunks.back();
  // The counts are taken from the top of the chunk before they are put into its choice. If they
  // stayed in both places, a reader that knows only the usual place would pass the row.
  last.erase("usage");
  last["choices"][0]["usage"] = usage;
  AnswerRow underGroq = row("usage under x_groq");
  nlohmann::ordered_json& end = underGroq.chunks.back();
  end.erase("usage");
  // The usage sits one level down, beside an "id" of its own. That id belongs to this member and
  // not to the reply, whose id remains the one RowChunk wrote at the top.
  end["x_groq"] = {{"id", "req_01"}, {"usage", usage}};

  // MiniMax: a usage of zeros in every chunk, the finish among them, then
  // the whole completion with the counts, its text not to be read again.
  const nlohmann::ordered_json zeros = RowJSON(R"({"total_tokens":0,"total_characters":0})");
  // Used as the completion's message and, through the copy below, in the closing chunk. Its
  // content must equal the two deltas joined, "你好！" and "有什么我可以帮你的吗？", or the buffered and the
  // streamed forms would want different texts.
  const std::string whole =
      R"({"content":"你好！有什么我可以帮你的吗？","role":"assistant","name":"MiniMax AI","audio_content":""})";
  // The prompt and completion counts add up to the total, 26 + 223 = 249, and 214 of the
  // completion's tokens are reasoning. "total_characters" is not among the counts a chat client is
  // expected to see, so the want below leaves it out.
  const nlohmann::ordered_json counts =
      RowJSON(R"({"total_tokens":249,"total_characters":0,"prompt_tokens":26,"completion_tokens":223,)"
              R"("completion_tokens_details":{"reasoning_tokens":214}})");
  AnswerRow minimax = RowOf("usage of zeros in every chunk, then a whole completion with the counts", whole,
                            R"("stop")",
                            {R"({"content":"你好！","role":"assistant","name":"MiniMax AI","audio_content":""})",
                             R"({"content":"有什么我可以帮你的吗？","role":"assistant","name":"MiniMax AI","audio_content":""})"},
                            {.text = "你好！有什么我可以帮你的吗？",
                             .usage = {{"prompt_tokens", 26},
                                       {"completion_tokens", 223},
                                       {"total_tokens", 249},
                                       {"completion_tokens_details", {{"reasoning_tokens", 214}}}}},
                            counts);
  // Overwrites the usage of all three chunks, including the real counts RowOf gave the finish.
  // This has to come before the closing completion is added: done afterwards, it would set that
  // one's counts to zeros as well, and the stream would hold no real counts anywhere. A reader
  // must not settle on the zeros, which name neither prompt nor completion tokens.
  for (nlohmann::ordered_json& chunk : minimax.chunks) chunk["usage"] = zeros;
  // A copy, so that the members added below appear in the stream alone and the buffered completion
  // stays as RowOf built it. It comes after the finish, with a "message" where chunks have a
  // "delta" and an id unlike theirs. Only its usage is wanted from it: reading its message too
  // would show the text twice.
  nlohmann::ordered_json closing = minimax.completion;
  closing["id"] = "04ecb6e75e57edd157dee0642353bd0f";
  closing["input_sensitive"] = false;
  closing["base_resp"] = {{"status_code", 0}, {"status_msg", ""}};
  minimax.chunks.push_back(std::move(closing));
  return {std::move(inChoice), std::move(underGroq), std::move(minimax)};
}

// Backslashes in a call's arguments that begin no JSON escape, as coding
// models write paths and namespaces, and raw control characters in their
// texts: a chat or Responses function call shows the arguments as written,
// a client that takes them as a value (an Anthropic input, a Responses
// custom tool's input) reads a text with such a backslash as written
// unescaped, each of its backslashes as itself, and a raw tab or line feed
// as that character. Streamed, the arguments are cut right after a
// backslash.
inline std::vector<AnswerRow> RowsOfLooseEscapes() {
  // Two layers of JSON are at work: App\\Http in a row is App\Http in the arguments, where \H
  // begins no escape. Chat is shown that text unchanged; the Anthropic want writes App\\Http,
  // valid JSON for the same single backslash. One such backslash makes the whole text literal, so
  // in C:\Users\me\new\table.txt the \n and \t stay two characters each. In {"path":"C:\dir\"} the
  // last quote still closes the text. With raw control characters, the chat wants are ordinary C++
  // literals, because they must hold a real tab and line feed.
  return {
      RowOf("a backslash that begins no escape in a call's arguments",
            R"({"content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
            R"("arguments":"{\"old\":\"use App\\Http\\Middleware;\"}"}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":"{\"old\":\"use App\\"}}]})",
             R"({"tool_calls":[{"index":0,"function":{"arguments":"Http\\Middleware;\"}"}}]})"},
            {.calls = {{"lookup", R"({"old":"use App\Http\Middleware;"})", "c1"}},
             .ending = kRowCalled,
             .anthropicCalls = std::vector<RowCall>{{"lookup", R"({"old":"use App\\Http\\Middleware;"})", "c1"}}}),
      // Beside a backslash that begins none, an escaped backslash is two,
      // and a "u" escape and a line feed's escape are what they say.
      RowOf("whole escapes beside backslashes that begin none",
            R"({"content":"Searching.","tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
            R"("arguments":"{\"q\":\"\\d+\\.\\\\s\\u00e9\\user\\n\"}"}}]})",
            R"("tool_calls")",
            {R"({"content":"Searching."})",
             R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":"{\"q\":\"\\d+\\"}}]})",
             R"({"tool_calls":[{"index":0,"function":{"arguments":".\\\\s\\u00e9\\"}}]})",
             R"({"tool_calls":[{"index":0,"function":{"arguments":"user\\n\"}"}}]})"},
            {.text = "Searching.",
             .calls = {{"lookup", R"({"q":"\d+\.\\s\u00e9\user\n"})", "c1"}},
             .ending = kRowCalled,
             .anthropicCalls =
                 std::vector<RowCall>{{"lookup", R"({"q":"\\d+\\.\\\\s\\u00e9\\user\\n"})", "c1"}}}),
      RowOf("a custom tool's input with backslashes that begin no escape",
            R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"apply_patch",)"
            R"("arguments":"{\"input\":\"*** Begin Patch\\n+use App\\Http\\Kernel;\\n*** End Patch\"}"}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"apply_patch",)"
             R"("arguments":"{\"input\":\"*** Begin Patch\\n+use App\\"}}]})",
             R"({"tool_calls":[{"index":0,"function":{"arguments":"Http\\"}}]})",
             R"({"tool_calls":[{"index":0,"function":{"arguments":"Kernel;\\n*** End Patch\"}"}}]})"},
            {.calls = {{"apply_patch", R"({"input":"*** Begin Patch\n+use App\Http\Kernel;\n*** End Patch"})", "c1"}},
             .ending = kRowCalled,
             .anthropicCalls = std::vector<RowCall>{{"apply_patch",
                                                     R"({"input":"*** Begin Patch\\n+use App\\Http\\Kernel;\\n*** End Patch"})",
                                                     "c1"}},
             .responsesCalls = std::vector<RowCall>{
                 {"apply_patch", R"(*** Begin Patch\n+use App\Http\Kernel;\n*** End Patch)", "c1"}}}),
      // The issue of a Windows path: its "\n" and "\t" are no line feed
      // and no tab.
      RowOf("an unescaped Windows path in a call's arguments",
            R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"fetch",)"
            R"("arguments":"{\"path\":\"C:\\Users\\me\\new\\table.txt\"}"}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"fetch",)"
             R"("arguments":"{\"path\":\"C:\\Users\\me\\"}}]})",
             R"({"tool_calls":[{"index":0,"function":{"arguments":"new\\table.txt\"}"}}]})"},
            {.calls = {{"fetch", R"({"path":"C:\Users\me\new\table.txt"})", "c1"}},
             .ending = kRowCalled,
             .anthropicCalls = std::vector<RowCall>{{"fetch", R"({"path":"C:\\Users\\me\\new\\table.txt"})", "c1"}}}),
      // A backslash before the quote that ends the text is the backslash:
      // a function's and a custom tool's.
      RowOf("a backslash before the closing quote of a call's arguments",
            R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"fetch",)"
            R"("arguments":"{\"path\":\"C:\\dir\\\"}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"apply_patch",)"
            R"("arguments":"{\"input\":\"C:\\dir\\\"}"}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"fetch",)"
             R"("arguments":"{\"path\":\"C:\\dir\\"}}]})",
             R"({"tool_calls":[{"index":0,"function":{"arguments":"\"}"}}]})",
             R"({"tool_calls":[{"index":1,"id":"c2","type":"function","function":{"name":"apply_patch",)"
             R"("arguments":"{\"input\":\"C:\\dir\\"}}]})",
             R"({"tool_calls":[{"index":1,"function":{"arguments":"\"}"}}]})"},
            {.calls = {{"fetch", R"({"path":"C:\dir\"})", "c1"}, {"apply_patch", R"({"input":"C:\dir\"})", "c2"}},
             .ending = kRowCalled,
             .anthropicCalls = std::vector<RowCall>{{"fetch", R"({"path":"C:\\dir\\"})", "c1"},
                                                    {"apply_patch", R"({"input":"C:\\dir\\"})", "c2"}},
             .responsesCalls = std::vector<RowCall>{{"fetch", R"({"path":"C:\dir\"})", "c1"},
                                                    {"apply_patch", R"(C:\dir\)", "c2"}}}),
      // A raw tab and a raw line feed in the texts: a function's and a
      // custom tool's.
      RowOf("raw control characters in a call's arguments",
            R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup",)"
            R"("arguments":"{\"q\":\"a\tb\nc\"}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"apply_patch",)"
            R"("arguments":"{\"input\":\"a\tb\nc\"}"}}]})",
            R"("tool_calls")",
            {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"lookup",)"
             R"("arguments":"{\"q\":\"a\tb"}}]})",
             R"({"tool_calls":[{"index":0,"function":{"arguments":"\nc\"}"}}]})",
             R"({"tool_calls":[{"index":1,"id":"c2","type":"function","function":{"name":"apply_patch",)"
             R"("arguments":"{\"input\":\"a\tb"}}]})",
             R"({"tool_calls":[{"index":1,"function":{"arguments":"\nc\"}"}}]})"},
            {.calls = {{"lookup", "{\"q\":\"a\tb\nc\"}", "c1"}, {"apply_patch", "{\"input\":\"a\tb\nc\"}", "c2"}},
             .ending = kRowCalled,
             .anthropicCalls = std::vector<RowCall>{{"lookup", R"({"q":"a\tb\nc"})", "c1"},
                                                    {"apply_patch", R"({"input":"a\tb\nc"})", "c2"}},
             .responsesCalls =
                 std::vector<RowCall>{{"lookup", "{\"q\":\"a\tb\nc\"}", "c1"}, {"apply_patch", "a\tb\nc", "c2"}}}),
  };
}

// Blank answers whose streams run past the head hold (2048 bytes) before
// their finish, so that a client without another route to fail over to has
// been shown part of them: a thinking model's reasoning, white space.
inline std::vector<AnswerRow> RowsOfAnswersThatComeToNothing() {
  using nlohmann::ordered_json;
  // The sentence is 33 bytes in UTF-8, its ü taking two, so 70 of them make 2310 bytes and pass
  // the 2048 of the head hold. With fewer than 63 repeats the reasoning alone would stay within
  // the hold, and nothing of it would be shown before the answer came to nothing.
  std::string thought;
  for (int i = 0; i < 70; ++i) thought += "Erst überlegen, dann antworten. ";
  // Half of 2310 is 1155 bytes, exactly 35 sentences, so the cut falls between two of them. A cut
  // inside the two bytes of ü would leave text that is not UTF-8, and dump() throws on such text.
  // Keep this in mind when changing the sentence or the number of repeats.
  const std::string thoughtPart = thought.substr(0, thought.size() / 2);
  // 2100 line feeds, again more than the 2048 bytes of the hold. Three parts of 700 give exactly
  // the same 2100, so the stream that sends the part three times says what the completion says;
  // changing one number calls for changing the other.
  const std::string spaces(2100, '\n');
  const std::string spacesPart = spaces.substr(0, 700);
  // Writes a braced object as JSON text, with line feeds and quotes escaped, which would be
  // impractical by hand for texts of this length. The results are kept in named strings because
  // RowOf takes string views of them.
  auto json = [](const ordered_json& v) { return v.dump(); };
  const std::string thinking = json({{"role", "assistant"}, {"content", ""}, {"reasoning_content", thought}});
  const std::string thinkingFirst = json({{"role", "assistant"}, {"content", ""}});
  const std::string thinkingA = json({{"reasoning_content", thoughtPart}});
  // The remainder is taken by the length of the first part, so the two deltas always join to the
  // whole reasoning, wherever that was cut.
  const std::string thinkingB = json({{"reasoning_content", thought.substr(thoughtPart.size())}});
  const std::string thinkingEnd = json({{"content", ""}});
  const std::string blanks = json({{"role", "assistant"}, {"content", spaces}});
  const std::string blanksPart = json({{"content", spacesPart}});
  // Differs from the thinking answer in two ways: the reasoning comes under "reasoning" instead of
  // "reasoning_content", and the content is two line feeds instead of an empty text. The second
  // difference is what changes the clients that see something, as the last row's want shows.
  const std::string reasoned = json({{"role", "assistant"}, {"content", "\n\n"}, {"reasoning", thought}});
  const std::string reasonedA = json({{"reasoning", thoughtPart}});
  const std::string reasonedB = json({{"reasoning", thought.substr(thoughtPart.size())}});
  const std::string reasonedEnd = json({{"content", "\n\n"}});
  // The wants fill in text and reasoning although the rows are blank, since a stream may have
  // shown them before the end was known. In the first row the content is empty throughout, so only
  // chat, which shows reasoning, is marked. In the third the 2310 bytes of reasoning have already
  // passed the hold when the two line feeds arrive, so these reach the Anthropic and Responses
  // clients too, and all three are marked.
  return {
      // An Anthropic or Responses client is shown no reasoning: nothing
      // reached it before the answer came to nothing.
      RowOf("a thinking answer that ends with nothing", thinking, R"("stop")",
            {thinkingFirst, thinkingA, thinkingB, thinkingEnd},
            {.reasoning = thought, .blank = true, .shownBeforeBlank = RowDialects{.chat = true}}),
      RowOf("white space alone, past the head hold", blanks, R"("stop")", {blanksPart, blanksPart, blanksPart},
            {.text = spaces, .blank = true, .shownBeforeBlank = RowDialects{true, true, true}}),
      RowOf("reasoning under its other name, then white space", reasoned, R"("stop")",
            {reasonedA, reasonedB, reasonedEnd},
            {.text = "\n\n", .reasoning = thought, .blank = true, .shownBeforeBlank = RowDialects{true, true, true}}),
  };
}

// Every row: those written out, then those drawn from kRowSeed.
inline const std::vector<AnswerRow>& AnswerRows() {
  // A static inside an inline function is one object for the whole program, and its initialization
  // is guarded, so tests on several threads or in several source files share one table. Callers
  // get a reference that stays valid to the end of the run and can be kept.
  static const std::vector<AnswerRow> rows = [] {
    std::vector<AnswerRow> out;
    // The names turn into pointers of one function type, which is what lets the braced list be
    // looped over, so a new group must take no arguments and return the same vector. A group that
    // is not listed here is in no test that reads the table. The vector a group returns lives
    // until its inner loop ends, so its rows can be moved out instead of copied.
    for (auto group : {RowsOfText, RowsOfRefusals, RowsOfEndings, RowsOfCalls, RowsOfCounts, RowsOfChoices,
                       RowsOfAddedMembers, RowsOfEscapeTexts, RowsOfFailedFinishes, RowsOfUsagePlaces,
                       RowsOfLooseEscapes, RowsOfAnswersThatComeToNothing})
      for (AnswerRow& r : group()) out.push_back(std::move(r));
    // Added separately because RowsGenerated takes arguments. The C++ standard fixes the numbers
    // std::mt19937 gives for a seed, and the generator reduces them with % instead of a library
    // distribution, so the same 12 rows appear on each platform. A row's name holds its number and
    // the seed, which is enough to find it again after a failure.
    for (AnswerRow& r : RowsGenerated(kRowSeed, 12)) out.push_back(std::move(r));
    return out;
  }();
  return rows;
}

}  // namespace vastolin::ai::testing
