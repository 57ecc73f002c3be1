// Responses custom tools in the chat form, which knows only functions: a
// custom tool goes upstream as a function of the same name that takes its
// free-form input as one string parameter "input" (the tool's input format
// written into the description, so the model sees it), and a call of that
// function comes back as the custom tool call's input, whole or as its
// arguments stream in.
//
// Thread safety: pure functions; a customInputStream belongs to one stream.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vastolin::gateway {

// The names of the chat functions that stand for custom tools.
using customToolNames = std::set<std::string, std::less<>>;

// The chat function of a custom tool named name: {"type":"function",
// "function":{"name", "description": the tool's own followed by its input
// format (a grammar's syntax and definition) when it has either,
// "parameters": one required string "input"}}.
nlohmann::ordered_json customToolFunction(const nlohmann::ordered_json& tool, const std::string& name);

// The arguments text of a call whose input is input: {"input": input}.
std::string customToolArguments(std::string_view input);

// The input of a call from its arguments text: the string "input" of an
// arguments object, read as the model meant it (ai::ArgumentsJSON); the
// text as it is when the model wrote anything else.
std::string customToolInput(std::string_view arguments);

// The input of a custom tool call as the pieces of its arguments stream in:
// the string "input" of the arguments object as far as every reading of
// it agrees, up to its end or its first backslash, whose reading may hang
// on what is still to come (a backslash that begins no escape anywhere in
// the input makes each of them the backslash). Arguments that begin
// otherwise give nothing; the call's close shows the rest of the input, as
// customToolInput reads it whole.
class customInputStream {
 public:
  // Takes the next piece of the arguments; answers the input it adds (empty
  // when it adds none).
  std::string feed(std::string_view piece);
  // Everything feed answered so far.
  const std::string& shown() const { return shown_; }

 private:
  enum class phase { opening, inside, held, closed, other };
  bool open();
  std::string showInside();

  std::string arguments_{};
  size_t at_ = 0;  // where the input goes on inside the string
  phase phase_ = phase::opening;
  std::string shown_{};
};

}  // namespace vastolin::gateway
