// JSON documents: reading text into nlohmann values without exceptions, the
// canonical writer whose bytes the program's files and replies rely on, and
// decoding of struct fields from an object by the program's lenient rules.
//
// Thread safety: the free functions are pure. An ObjectReader belongs to one
// thread at a time and must not outlive the value it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_scan.h"

namespace vastolin::base {

// Reads one JSON document: one value with only white space around it, nested
// at most kMaxJSONDepth deep. Syntax errors name the byte offset (see
// json_scan.h). Invalid UTF-8 in strings and unpaired surrogate escapes read
// as U+FFFD, so every string of the result is valid UTF-8. A number beyond
// the range of a double is an error.
Result<nlohmann::json> ParseJSON(std::string_view text);

// What a read found out about the text besides its document.
struct JSONReadNotes {
  // The text says exactly what the document holds: no string was repaired
  // and no object named a member twice, so its bytes may stand for the
  // document's values. False too when the quick reader left the text to the
  // exact one, which costs only that chance.
  bool Faithful = false;
};

// ParseJSON, telling what it found out about the text.
Result<nlohmann::json> ParseJSON(std::string_view text, JSONReadNotes& notes);

// ParseJSON for a document the program passes on: every object keeps its
// members in the order of the text (a name given twice keeps its first
// place and its last value), so what is written from it says them in the
// order they came. Structured output, for one, is generated in the order
// of its schema's members. The program's own files and records are read
// with ParseJSON.
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text, JSONReadNotes& notes);

struct JSONWriteOptions {
  int indent = 0;            // 0: compact; else spaces per level, each member on its own line
  bool escape_html = true;   // write < > & as \u003c \u003e \u0026
};

// The canonical text of a value: object members sorted bytewise by name
// (ordered_json keeps its insertion order), no spaces in the compact form,
// "{}" and "[]" for empty containers also when indented, integers exact,
// doubles in their shortest round-trip form (exponent form below 1e-6 and
// from 1e21 up), and strings as WriteJSONString writes them. No newline is
// added. NaN and infinities cannot be written ("json: unsupported value:
// NaN"), nor binary values.
Result<std::string> WriteJSON(const nlohmann::json& v, JSONWriteOptions options = {});
Result<std::string> WriteJSON(const nlohmann::ordered_json& v, JSONWriteOptions options = {});

// WriteJSON for values known to be writable: a NaN, an infinity or a binary
// value is written as null instead of failing.
std::string MustWriteJSON(const nlohmann::json& v, JSONWriteOptions options = {});
std::string MustWriteJSON(const nlohmann::ordered_json& v, JSONWriteOptions options = {});

// One JSON string token: quotes around; \" \\ \n \r \t \b \f escaped, other
// control characters as \u00xx; U+2028 and U+2029 always as \u2028 and
// \u2029; < > & escaped when escape_html; each byte that is not part of
// valid UTF-8 as \ufffd; all other text as it is.
std::string WriteJSONString(std::string_view s, bool escape_html = true);
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);

// The JSON kind of a value as decoding errors name it ("null", "bool",
// "number", "string", "array", "object").
std::string_view JSONKindName(const nlohmann::json& v);
std::string_view JSONKindName(const nlohmann::ordered_json& v);
// "json: cannot unmarshal <kind> into field "<field>" of type <type>".
Error FieldTypeError(const nlohmann::json& v, std::string_view field, std::string_view type);
Error FieldTypeError(const nlohmann::ordered_json& v, std::string_view field, std::string_view type);

// Decodes fields of one JSON object. A member matches a field name exactly,
// else ignoring ASCII case (the first such member in the object's order).
// Absent members and JSON null leave the field as it was. A member of the
// wrong JSON type is an error, and so is a number for an integer field that
// is not integral or not in the field's range; the field then keeps its old
// value. Unknown members are ignored unless the caller asks Strict().
//
//   auto r = ObjectReader::Of(doc, "chat request");
//   if (!r) return Fail(r.error());
//   r->Field("model", req.model);
//   r->Field("max_tokens", req.max_tokens);  // std::optional<int64_t>
//   if (Error err = r->Err()) return Fail(err);
//
// ObjectReader reads documents of ParseJSON, OrderedObjectReader those of
// ParseOrderedJSON.
template <class J>
class BasicObjectReader {
 public:
  // A reader over v, which must be an object or null (null has no members).
  // `what` names the value in the error ("json: cannot unmarshal array into
  // chat request of type object").
  static Result<BasicObjectReader> Of(const J& v, std::string_view what);
  // The reader keeps a pointer to v: a temporary would dangle.
  static Result<BasicObjectReader> Of(const J&& v, std::string_view what) = delete;

  // Each is false when its member could not be read, and keeps the first
  // such error for Err(); a caller may ignore the answer and ask Err() once
  // all fields are read.
  bool Field(std::string_view name, std::string& out);
  bool Field(std::string_view name, bool& out);
  bool Field(std::string_view name, int& out);
  bool Field(std::string_view name, int64_t& out);
  bool Field(std::string_view name, double& out);
  bool Field(std::string_view name, std::vector<std::string>& out);  // null elements read as ""
  // Any value as it is; unlike the others a JSON null is stored too, so an
  // absent member (out untouched) and null stay apart.
  bool Field(std::string_view name, J& out);

  // Optional fields tell an absent or null member (left as it was) from any
  // given value, 0 and "" included.
  template <class T>
  bool Field(std::string_view name, std::optional<T>& out) {
    const J* v = Find(name);
    if (v == nullptr || v->is_null()) return true;
    T value{};
    if (!Field(name, value)) return false;
    out = std::move(value);
    return true;
  }

  // The member for a field name, exact match first; nullptr when absent.
  // Marks the name as known for Strict, as Field does.
  const J* Find(std::string_view name) const;

  // The error `json: unknown field "x"` for the first member that matches
  // none of the names asked for so far, exactly or ignoring case.
  Error Strict() const;

  // The first error of any Field call so far.
  Error Err() const { return err_; }

 private:
  explicit BasicObjectReader(const J* object) : object_(object) {}
  // Keeps err if it is the first; always false.
  bool Keep(Error err);

  const J* object_;                       // an object, or nullptr for null
  mutable std::vector<std::string> known_;  // names asked for
  Error err_;
};

extern template class BasicObjectReader<nlohmann::json>;
extern template class BasicObjectReader<nlohmann::ordered_json>;
using ObjectReader = BasicObjectReader<nlohmann::json>;
using OrderedObjectReader = BasicObjectReader<nlohmann::ordered_json>;

}  // namespace vastolin::base
