/*
 * Turns the parsed steps of a chat stream into Responses server-sent events, and remembers what
 * was sent so that the ending agrees with it. WriteLine hands each step to consume, which sends
 * text and refusals through emitPartDelta and calls through emitCall; a call waits in calls_ until
 * turnOf finds it ready. outputIndex_ and outputOrder_ fix an item's place when it is announced.
 * The stream ends through finish, which arranges the final result in that order and closes its
 * items, or through fail, which shows what was streamed so far. restart clears the state for a new
 * run.
 */
#include "gateway/dialects/responses_stream.h"

#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "gateway/accounting/random_id.h"
#include "gateway/dialects/responses_custom_tools.h"
#include "gateway/dialects/responses_result.h"

namespace vastolin::gateway {

namespace {

using nlohmann::json;

// The content list starts empty because parts are announced by their own events; fail fills it in
// afterwards.
json messageInProgress(std::string_view id) {
  return json{{"id", std::string(id)},
              {"type", "message"},
              {"status", "in_progress"},
              {"role", "assistant"},
              {"content", json::array()}};
}

json functionCallInProgress(std::string_view id, std::string_view callID, std::string_view name,
                            std::string_view arguments) {
  return json{{"id", std::string(id)},
              {"type", "function_call"},
              {"status", "in_progress"},
              {"call_id", std::string(callID)},
              {"name", std::string(name)},
              {"arguments", std::string(arguments)}};
}

json customToolCallInProgress(std::string_view id, std::string_view callID, std::string_view name,
                              std::string_view input) {
  return json{{"id", std::string(id)},
              {"type", "custom_tool_call"},
              {"status", "in_progress"},
              {"call_id", std::string(callID)},
              {"name", std::string(name)},
              {"input", std::string(input)}};
}

// The announcement of a call the result holds shows it under the result's
// name and namespace.
void withItemNamespace(json& announced, const json& item) {
  if (auto space = item.find("namespace"); space != item.end()) announced["namespace"] = *space;
}

bool isCallItem(std::string_view type) { return type == "function_call" || type == "custom_tool_call"; }

// A value that is no object, a missing member and a member that is not a string all read as empty,
// so callers can compare the result without checking first.
std::string stringOf(const json& object, std::string_view name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// requested_ copies the name and model_ then moves it. Members are initialized in the order the
// class declares them, so requested_ has to be declared before model_, or it would copy a
// moved-from string.
responsesStreamWriter::responsesStreamWriter(ai::Writer& out, std::string model, std::string responseID,
                                             base::NowFunc now, customToolNames custom, toolNamespaces namespaces)
    : out_(out),
      requested_(model),
      model_(std::move(model)),
      responseID_(std::move(responseID)),
      custom_(std::move(custom)),
      namespaces_(std::move(namespaces)),
      now_(std::move(now)) {}

int64_t responsesStreamWriter::timeNowUnix() const {
  const base::Time t = now_ ? now_() : base::Now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Raw bytes are accepted and dropped; events are made from the parsed steps that WriteLine
// receives.
base::Error responsesStreamWriter::Write(std::string_view) { return {}; }

// The line's text is ignored too, and a line without a step succeeds without sending anything.
base::Error responsesStreamWriter::WriteLine(std::string_view, const std::shared_ptr<const ai::StreamStep>& step) {
  return step != nullptr ? consume(*step) : base::Error();
}

// Numbering goes back to 0, the model to the requested name and the part indexes to -1, which
// means "not opened". The response id, custom names, namespaces and clock stay. Frames already
// written are not taken back, and the next event announces the response again. State added for one
// run of the stream needs its reset here, or it leaks into the next run.
void responsesStreamWriter::restart() {
  model_ = requested_;
  sequence_ = 0;
  started_.store(false);
  textItemID_.clear();
  textOutput_ = 0;
  messageStarted_ = false;
  textPart_ = -1;
  refusalPart_ = -1;
  text_.clear();
  refusal_.clear();
  calls_.clear();
  nextCall_ = 0;
  tools_.clear();
  toolOrder_.clear();
  outputOrder_.clear();
  outputIndex_ = 0;
}

base::Error responsesStreamWriter::consume(const ai::StreamStep& step) {
  // Taken before any event of this step, so that "response.created" shows the serving model if
  // this step is the one that triggers it. A step with a model alone sends nothing.
  if (!step.Model.empty()) model_ = step.Model;
  if (!step.Text.empty())
    if (base::Error err = emitPartDelta(false, step.Text)) return err;
  if (!step.Refusal.empty())
    if (base::Error err = emitPartDelta(true, step.Refusal)) return err;
  for (const ai::CallStep& c : step.Calls)
    if (base::Error err = emitCall(c)) return err;
  return {};
}

base::Error responsesStreamWriter::start() {
  bool expected = false;
  // The flag is set before the first emit below. emit calls start while the flag is unset, so
  // setting it later would make "response.in_progress" start the stream again.
  if (!started_.compare_exchange_strong(expected, true)) return {};
  // The stored flag is known only at the end: "response.completed" carries
  // the real one.
  const json response = {{"id", responseID_},
                         {"object", "response"},
                         {"status", "in_progress"},
                         {"model", model_},
                         {"created_at", timeNowUnix()},
                         {"output", json::array()},
                         {"store", false}};
  if (base::Error err = emit("response.created", {{"response", response}})) return err;
  return emit("response.in_progress", {{"response", response}});
}

base::Error responsesStreamWriter::emit(std::string_view type, json object) {
  // Starting has to come before the number is taken: when this event opens the stream, the two
  // opening events use 0 and 1 and this one gets 2.
  if (!started_.load() && type != "response.created")
    if (base::Error err = start()) return err;
  object["type"] = std::string(type);
  object["sequence_number"] = sequence_;
  base::Result<std::string> data = base::WriteJSON(object);
  if (!data) return data.error();
  std::string frame;
  // The 16 is the fixed text of a frame: 7 bytes of "event: ", 7 of the line break with "data: ",
  // and 2 closing line breaks.
  frame.reserve(type.size() + data->size() + 16);
  frame.append("event: ").append(type).append("\ndata: ").append(*data).append("\n\n");
  if (base::Error err = out_.Write(frame)) return err;
  // Counted only after a successful write, so a frame that failed leaves no gap in the numbers.
  ++sequence_;
  return {};
}

// Opens the one message item on its first text or refusal and does nothing on later calls. The
// output index is claimed here, so a message that begins after two announced calls gets index 2.
base::Error responsesStreamWriter::openMessage() {
  if (base::Error err = start()) return err;
  if (messageStarted_) return {};
  messageStarted_ = true;
  textItemID_ = "msg_" + randomID();
  textOutput_ = outputIndex_++;
  outputOrder_.push_back(textItemID_);
  return emit("response.output_item.added", {{"output_index", textOutput_}, {"item", messageInProgress(textItemID_)}});
}

base::Error responsesStreamWriter::emitPartDelta(bool refusal, std::string_view delta) {
  if (base::Error err = openMessage()) return err;
  // The text and the refusal are parts of one message, each opened when its
  // first piece comes, after the other when that came first.
  int64_t& part = refusal ? refusalPart_ : textPart_;
  // Both indexes are -1 until opened. If the refusal came first it holds 0, and the text then gets
  // 0 + 1 = 1; with neither open the new part gets 0. As part is a reference, the assignment below
  // also records the part as open.
  const int64_t other = refusal ? textPart_ : refusalPart_;
  if (part < 0) {
    part = other < 0 ? 0 : other + 1;
    if (base::Error err = emit("response.content_part.added",
                               {{"item_id", textItemID_},
                                {"output_index", textOutput_},
                                {"content_index", part},
                                {"part", refusal ? responseRefusalPart("") : responseTextPart()}}))
      return err;
  }
  (refusal ? refusal_ : text_).append(delta);
  return emit(refusal ? "response.refusal.delta" : "response.output_text.delta", {{"item_id", textItemID_},
                                                                                  {"output_index", textOutput_},
                                                                                  {"content_index", part},
                                                                                  {"delta", std::string(delta)}});
}

// Tells whether a custom tool's name is strictly longer than name and begins with it. With the
// custom tool "apply_patch", "apply" may still grow, while "apply_patch" itself may not unless a
// longer custom name begins with it.
bool responsesStreamWriter::nameMayGrow(std::string_view name) const {
  for (const std::string& c : custom_)
    if (c.size() > name.size() && std::string_view(c).starts_with(name)) return true;
  return false;
}

// Merges one fragment into its call, then either sends the new arguments at once, if the call is
// already announced, or checks which waiting calls can be announced now.
base::Error responsesStreamWriter::emitCall(const ai::CallStep& s) {
  if (base::Error err = start()) return err;
  // Growing comes before the reference is taken, since a resize may move the elements and leave an
  // earlier reference dangling.
  if (s.Call >= calls_.size()) calls_.resize(s.Call + 1);
  streamCall& sc = calls_[s.Call];
  // The call is rebuilt from the step, whose arguments are only the newest fragment, so the
  // earlier ones are saved and put in front: {"a" held and :1} arriving give {"a":1}. The closed
  // mark lies outside the call and survives.
  const std::string arguments = std::move(sc.call.Arguments);
  sc.call = ai::StepCall(s);
  sc.call.Arguments = arguments + s.Arguments;
  sc.index = s.Index;
  // A call that begins at an index takes it over: the call the index held
  // before gets no more fragments, so its name is whole.
  if (s.Began)
    for (size_t k = 0; k < s.Call; ++k)
      if (calls_[k].index == s.Index) calls_[k].closed = true;
  // An announced call needs only the new fragment. For a waiting one the fragment is already in
  // calls_, and announceTool sends everything gathered so far in one delta.
  if (auto it = tools_.find(s.Call); it != tools_.end()) return emitArguments(it->second, s.Arguments);
  return announceReady(false);
}

// Decides whether a call can be announced, must wait or is passed over. Announcing fixes the
// item's name and kind for the client, so a call waits while either might still change; end or a
// closed index rules further changes out.
responsesStreamWriter::callTurn responsesStreamWriter::turnOf(size_t at, bool end) const {
  const streamCall& sc = calls_[at];
  const bool closed = end || sc.closed;
  // A call of another type shows once its fragments end, as the result has
  // it; one without a name may still get one while its index is open.
  if (!sc.call.Function) return closed ? callTurn::announce : callTurn::wait;
  // A call that ends without a name is passed over and not announced, so it does not hold back the
  // calls after it.
  if (sc.call.Name.empty()) return closed ? callTurn::pass : callTurn::wait;
  // While the name is only the start of a custom tool's name, the kind of
  // the call is not known: only the end of its fragments settles it.
  if (nameMayGrow(sc.call.Name)) return closed ? callTurn::announce : callTurn::wait;
  // The arguments come after the name, and so does a later call.
  const bool settled = closed || !sc.call.Arguments.empty() || at + 1 < calls_.size();
  // Example: "search" with no arguments waits as the last call, and is announced once its first
  // argument bytes or another call arrive.
  return settled ? callTurn::announce : callTurn::wait;
}

base::Error responsesStreamWriter::announceReady(bool end) {
  // Calls are announced in the order they began, as the result lists them:
  // one that waits holds back those after it.
  for (; nextCall_ < calls_.size(); ++nextCall_) {
    // nextCall_ stays on a call that waits, so the next fragment resumes there. A call that is
    // passed or announced is not looked at again.
    switch (turnOf(nextCall_, end)) {
      case callTurn::wait: return {};
      case callTurn::pass: break;
      case callTurn::announce:
        if (base::Error err = announceTool(nextCall_)) return err;
        break;
    }
  }
  return {};
}

// Gives the call its item id, output index and kind, announces it with empty arguments, and then
// sends the arguments gathered while it waited as its first delta.
base::Error responsesStreamWriter::announceTool(size_t at) {
  const ai::AnswerCall& call = calls_[at].call;
  if (tools_.contains(at)) return {};
  responseStreamTool& tool = tools_[at];
  tool.OutputIndex = outputIndex_++;
  // The kind is looked up under the upstream name, which tool.Name also keeps; only the item sent
  // to the client gets the namespace form. The later lookups in withStreamedItems and fail rely on
  // that.
  tool.Custom = custom_.contains(call.Name);
  tool.ItemID = (tool.Custom ? "ctc_" : "fc_") + randomID();
  tool.CallID = ai::ShownCallID(call, "call_");
  tool.Name = call.Name;
  toolOrder_.push_back(at);
  // Recorded together with the output index, so an id's position in outputOrder_ equals its index.
  // placedResult and fail depend on this.
  outputOrder_.push_back(tool.ItemID);
  json item = tool.Custom ? customToolCallInProgress(tool.ItemID, tool.CallID, tool.Name, "")
                          : functionCallInProgress(tool.ItemID, tool.CallID, tool.Name, "");
  showCallNamespace(item, namespaces_);
  if (base::Error err = emit("response.output_item.added", {{"output_index", tool.OutputIndex}, {"item", item}}))
    return err;
  return emitArguments(tool, call.Arguments);
}

base::Error responsesStreamWriter::emitArguments(responseStreamTool& tool, std::string_view arguments) {
  if (arguments.empty()) return {};
  // The raw arguments are kept for custom tools as well, because withStreamedItems derives the
  // whole input from them.
  tool.Arguments.append(arguments);
  if (tool.Custom) {
    // The client reads the input, not the arguments object that carries it.
    const std::string input = tool.Input.feed(arguments);
    // A fragment can add nothing to the visible input, for instance when it holds only the start
    // of the surrounding object; no empty delta is sent for it.
    if (input.empty()) return {};
    return emit("response.custom_tool_call_input.delta",
                {{"item_id", tool.ItemID}, {"output_index", tool.OutputIndex}, {"delta", input}});
  }
  return emit("response.function_call_arguments.delta",
              {{"item_id", tool.ItemID}, {"output_index", tool.OutputIndex}, {"delta", std::string(arguments)}});
}

base::Error responsesStreamWriter::announcePending() { return announceReady(true); }

// Adds to output what the client has already seen but the result lacks: the message when output
// has none, and announced calls whose call id does not appear. Without this, an item announced
// earlier would never be closed.
void responsesStreamWriter::withStreamedItems(json& output) const {
  bool hasMessage = false;
  std::set<std::string> callIDs;
  for (const json& item : output) {
    const std::string type = stringOf(item, "type");
    if (type == "message") hasMessage = true;
    if (isCallItem(type)) callIDs.insert(stringOf(item, "call_id"));
  }
  if (messageStarted_ && !hasMessage && (!text_.empty() || !refusal_.empty()))
    output.push_back(responseMessageItem(textItemID_, text_, refusal_));
  for (size_t at : toolOrder_) {
    const responseStreamTool& tool = tools_.at(at);
    if (callIDs.contains(tool.CallID)) continue;
    json item = tool.Custom
                    ? responseCustomToolCallItem(tool.ItemID, tool.CallID, tool.Name, customToolInput(tool.Arguments))
                    : responseFunctionCallItem(tool.ItemID, tool.CallID, tool.Name, tool.Arguments);
    showCallNamespace(item, namespaces_);
    output.push_back(std::move(item));
  }
}

// Returns null for an id that was not announced during the stream; the closing methods take that
// as the sign to announce the item first.
const responsesStreamWriter::responseStreamTool* responsesStreamWriter::toolByItemID(std::string_view id) const {
  for (const auto& [index, tool] : tools_)
    if (tool.ItemID == id) return &tool;
  return nullptr;
}

base::Error responsesStreamWriter::closeMessage(json& item, int64_t i) {
  json& content = item["content"];
  // A message without parts gets one empty text part. It is written into the item itself, so the
  // "response.output_item.done" that follows shows it as well.
  if (!content.is_array() || content.empty()) content = json::array({responseTextPart()});
  const std::string id = stringOf(item, "id");
  // The message did not stream, so it is announced now, at its place in the final list. Both part
  // indexes are still -1, so closePart opens each part too.
  if (!messageStarted_) {
    messageStarted_ = true;
    textItemID_ = id;
    textOutput_ = i;
    if (base::Error err = emit("response.output_item.added", {{"output_index", i}, {"item", messageInProgress(id)}}))
      return err;
  }
  for (size_t k = 0; k < content.size(); ++k) {
    const json& part = content[k];
    const auto ci = static_cast<int64_t>(k);
    if (base::Error err = closePart(part, id, i, ci)) return err;
  }
  return {};
}

base::Error responsesStreamWriter::closePart(const json& part, const std::string& id, int64_t i, int64_t ci) {
  // A text part and a refusal part close alike, under their own names.
  const bool refusal = stringOf(part, "type") == "refusal";
  const std::string_view member = refusal ? "refusal" : "text";
  const std::string_view events = refusal ? "response.refusal" : "response.output_text";
  const std::string said = stringOf(part, member);
  // A part counts as streamed only if its kind was opened at this same content index; otherwise it
  // is announced first and its whole text goes out as one delta.
  const bool streamed = (refusal ? refusalPart_ : textPart_) == ci;
  if (!streamed)
    if (base::Error err = emit("response.content_part.added",
                               {{"item_id", id},
                                {"output_index", i},
                                {"content_index", ci},
                                {"part", refusal ? responseRefusalPart("") : responseTextPart()}}))
      return err;
  // The conditional yields a temporary string, which the const reference keeps alive to the end of
  // the method.
  const std::string& shown = !streamed ? std::string() : refusal ? refusal_ : text_;
  // Sends only the missing tail: with "Hel" streamed and "Hello" in the result, the delta is "lo".
  // If the result does not begin with what was streamed, no delta is sent and the done event
  // carries the result's text.
  if (said.size() > shown.size() && said.starts_with(shown)) {
    if (base::Error err = emit(std::string(events) + ".delta", {{"item_id", id},
                                                               {"output_index", i},
                                                               {"content_index", ci},
                                                               {"delta", said.substr(shown.size())}}))
      return err;
  }
  if (base::Error err = emit(std::string(events) + ".done",
                             {{"item_id", id}, {"output_index", i}, {"content_index", ci}, {std::string(member), said}}))
    return err;
  return emit("response.content_part.done",
              {{"item_id", id}, {"output_index", i}, {"content_index", ci}, {"part", part}});
}

// Closes a function call: one that was not streamed is announced first, a streamed one gets the
// rest of its arguments as a delta, and the done event repeats them whole. A streamed call without
// arguments gets "{}" as that rest, since the result shows empty arguments that way.
base::Error responsesStreamWriter::closeFunctionCall(const json& item, int64_t i) {
  const std::string id = stringOf(item, "id");
  const std::string arguments = stringOf(item, "arguments");
  const responseStreamTool* tool = toolByItemID(id);
  if (tool == nullptr) {
    json announced = functionCallInProgress(id, stringOf(item, "call_id"), stringOf(item, "name"), "");
    withItemNamespace(announced, item);
    if (base::Error err = emit("response.output_item.added", {{"output_index", i}, {"item", announced}})) return err;
  } else if (arguments.size() > tool->Arguments.size() && arguments.starts_with(tool->Arguments)) {
    const std::string rest = arguments.substr(tool->Arguments.size());
    if (base::Error err =
            emit("response.function_call_arguments.delta", {{"item_id", id}, {"output_index", i}, {"delta", rest}}))
      return err;
  }
  return emit("response.function_call_arguments.done",
              {{"item_id", id}, {"output_index", i}, {"arguments", arguments}});
}

// Follows closeFunctionCall, but compares the decoded input with what tool->Input has shown,
// because the raw arguments were not what the client saw.
base::Error responsesStreamWriter::closeCustomToolCall(const json& item, int64_t i) {
  const std::string id = stringOf(item, "id");
  const std::string input = stringOf(item, "input");
  const responseStreamTool* tool = toolByItemID(id);
  if (tool == nullptr) {
    json announced = customToolCallInProgress(id, stringOf(item, "call_id"), stringOf(item, "name"), "");
    withItemNamespace(announced, item);
    if (base::Error err = emit("response.output_item.added", {{"output_index", i}, {"item", announced}})) return err;
  } else if (const std::string& shown = tool->Input.shown(); input.size() > shown.size() && input.starts_with(shown)) {
    // What the arguments did not show as they came (all of it, when they
    // did not begin as the one input member).
    if (base::Error err = emit("response.custom_tool_call_input.delta",
                               {{"item_id", id}, {"output_index", i}, {"delta", input.substr(shown.size())}}))
      return err;
  }
  return emit("response.custom_tool_call_input.done", {{"item_id", id}, {"output_index", i}, {"input", input}});
}

// Reorders the result's items to match the output indexes already announced. If a call streamed
// before the text, outputOrder_ is call, message while the result lists message, call; the call is
// placed at 0 and the message at 1, each under its streamed id.
json responsesStreamWriter::placedResult(json result) const {
  json items = json::array();
  if (auto it = result.find("output"); it != result.end() && it->is_array()) items = *it;
  withStreamedItems(items);

  // Streamed items keep the ids and the order their events showed; each
  // item is placed once, also when two streamed calls carry the same call id.
  std::vector<bool> placed(items.size(), false);
  json ordered = json::array();
  auto place = [&](size_t k, const std::string& id) {
    items[k]["id"] = id;
    ordered.push_back(std::move(items[k]));
    placed[k] = true;
  };
  for (const std::string& id : outputOrder_) {
    const responseStreamTool* tool = id == textItemID_ ? nullptr : toolByItemID(id);
    for (size_t k = 0; k < items.size(); ++k) {
      // Placed items have been moved from, so they must not be read again. Skipping them also lets
      // a second call with the same call id match the next item.
      if (placed[k]) continue;
      const std::string type = stringOf(items[k], "type");
      const std::string_view callType = tool != nullptr && tool->Custom ? "custom_tool_call" : "function_call";
      const bool matches = tool == nullptr ? type == "message"
                                           : type == callType && stringOf(items[k], "call_id") == tool->CallID;
      if (matches) {
        place(k, id);
        break;
      }
    }
  }
  // Items that did not stream follow in the result's order and keep their own ids.
  for (size_t k = 0; k < items.size(); ++k)
    if (!placed[k]) place(k, stringOf(items[k], "id"));
  // The message's parts in the order their events showed them.
  if (textPart_ >= 0 && refusalPart_ >= 0 && refusalPart_ < textPart_)
    for (json& item : ordered)
      if (stringOf(item, "type") == "message" && item["content"].is_array() && item["content"].size() == 2 &&
          stringOf(item["content"][0], "type") == "output_text")
        std::swap(item["content"][0], item["content"][1]);
  // The client knows the response by the id in "response.created", so that id replaces the one the
  // result was built with.
  result["id"] = responseID_;
  result["output"] = std::move(ordered);
  return result;
}

// Ends the stream with the result. An empty answer still gets its opening events through start,
// and the first failed write stops the rest.
base::Error responsesStreamWriter::finish(json result) {
  if (base::Error err = start()) return err;
  // Has to run before placedResult: it announces the calls still waiting, and so adds them to the
  // order that placedResult follows.
  if (base::Error err = announcePending()) return err;
  result = placedResult(std::move(result));
  json& ordered = result["output"];
  for (size_t k = 0; k < ordered.size(); ++k) {
    json& item = ordered[k];
    const auto i = static_cast<int64_t>(k);
    const std::string type = stringOf(item, "type");
    base::Error err = type == "message"            ? closeMessage(item, i)
                      : type == "custom_tool_call" ? closeCustomToolCall(item, i)
                                                   : closeFunctionCall(item, i);
    if (err) return err;
    if (base::Error doneErr = emit("response.output_item.done", {{"output_index", i}, {"item", item}})) return doneErr;
  }
  // A cut answer ends the stream as incomplete, with the same object.
  const std::string_view last =
      stringOf(result, "status") == "incomplete" ? "response.incomplete" : "response.completed";
  return emit(last, {{"response", std::move(result)}});
}

// Ends a broken stream. Waiting calls are not announced here, so they are missing from the output;
// emit sends the opening events first if nothing had gone out yet.
base::Error responsesStreamWriter::fail(std::string_view message, std::string_view previousResponseID) {
  // The client's library takes this object as the answer in place of what
  // the events built, so it shows the items the events announced, at their
  // output indexes, as far as they came.
  json output = json::array();
  for (const std::string& id : outputOrder_) {
    json item;
    if (messageStarted_ && id == textItemID_) {
      item = messageInProgress(id);
      json content = json::array();
      if (textPart_ >= 0) content.push_back(responseTextPart(text_));
      if (refusalPart_ >= 0) content.insert(refusalPart_ < textPart_ ? content.begin() : content.end(),
                                            responseRefusalPart(refusal_));
      item["content"] = std::move(content);
    } else if (const responseStreamTool* tool = toolByItemID(id)) {
      item = tool->Custom ? customToolCallInProgress(id, tool->CallID, tool->Name, tool->Input.shown())
                          : functionCallInProgress(id, tool->CallID, tool->Name, tool->Arguments);
      showCallNamespace(item, namespaces_);
    } else {
      continue;
    }
    // Replaces the "in_progress" set by the builders, since no further events will finish these
    // items.
    item["status"] = "incomplete";
    output.push_back(std::move(item));
  }
  return emit("response.failed",
              {{"response", makeResponsesFailedResult(responseID_, model_, timeNowUnix(), std::move(output),
                                                      previousResponseID, message)}});
}

}  // namespace vastolin::gateway
