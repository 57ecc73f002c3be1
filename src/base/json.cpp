/*
 * Turns JSON text into nlohmann values and back, and decodes struct fields out of parsed objects.
 * A read tries a quick reader first; when that gives no value, the text passes the scanner, then
 * the library, and once more the library after its strings are repaired. Writing uses one
 * iterative walker for both value types, and its strict and lenient entry points differ in what
 * they do with values JSON cannot express. The object reader remembers the names it was asked for
 * and its first error, so all fields must be read before Strict and Err give a full answer.
 */
#include "base/json.h"

#include "base/json_fast.h"
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vastolin::base {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Counted in bytes, without the "..." that marks a cut, so the result has at most 203.
constexpr size_t kMaxLibraryMessage = 200;

// The library's message without its "[json.exception.x.n] " prefix, cut so
// that a huge token in it cannot blow up an error text.
std::string LibraryMessage(const char* what) {
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    // Skips the bracket and the blank: "[json.exception.parse_error.101] parse error" becomes
    // "parse error". A prefix that is never closed is left in place.
    if (size_t close = s.find("] "); close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  std::string out(s.substr(0, kMaxLibraryMessage));
  if (s.size() > kMaxLibraryMessage) out += "...";
  return out;
}

// The code unit of the \uXXXX escape at text[i] (which holds the backslash),
// or -1 when there is none.
long EscapeAt(std::string_view text, size_t i) {
  // The length test comes first, so an i at or past the end gives -1 instead of a read out of
  // bounds. RepairStrings relies on this when it looks for a low half behind a high one.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  // Four hex digits give at most 0xFFFF, so a real unit never collides with -1. D83D becomes
  // 0xD83D, the high half of a pair.
  long v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = HexValue(text[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Rewrites the strings of a text that the scanner accepted so that the
// library takes them: bytes outside valid UTF-8 become U+FFFD, and so does
// every surrogate escape that is not half of a pair. Returns false when
// nothing needed to change.
bool RepairStrings(std::string_view text, std::string& out) {
  bool changed = false;
  bool in_string = false;
  out.clear();
  // Escapes are replaced at equal length, but a bad byte grows to three; the spare room covers a
  // few of these and the string grows by itself beyond that.
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      // Outside strings bytes are copied untouched; only a quote changes the state. This works
      // because the text is grammatical, so a quote here always opens a string.
      in_string = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
    } else if (c == '\\') {
      const long unit = EscapeAt(text, i);
      if (unit < 0) {  // a two-byte escape
        out.append(text.substr(i, 2));
        i += 2;
      } else if (unit >= 0xD800 && unit < 0xDC00) {
        const long low = EscapeAt(text, i + 6);
        if (low >= 0xDC00 && low < 0xE000) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          changed = true;
          // Steps over the lone high half only; what follows it gets its own turn in the loop and
          // may itself start a valid pair.
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit < 0xE000) {
        out += "\\ufffd";
        changed = true;
        i += 6;
      } else {
        out.append(text.substr(i, 6));
        i += 6;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
    } else if (size_t len = internal::UTF8SequenceLength(text, i); len == 0) {
      out += "\xEF\xBF\xBD";
      changed = true;
      // Advances by one byte, not by the length the lead byte promised, so a closing quote behind
      // a cut-off sequence is still seen and each bad byte yields its own U+FFFD.
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return changed;
}

// Builds an ordered document from the library's reading events, each
// object's members placed through orderedMembers: the library's own builder
// searches an object's members for every name it reads. Errors are thrown
// as that builder throws them.
class orderedBuilder {
 public:
  // Keeps a reference, so root must outlive the builder. The first value of the document replaces
  // whatever root held.
  explicit orderedBuilder(ordered_json& root) : root_(root) {}

  // The events return true to let the reader go on; a failure leaves through the throw in
  // parse_error instead.
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(ordered_json::number_integer_t v) { return put(v); }
  bool number_unsigned(ordered_json::number_unsigned_t v) { return put(v); }
  bool number_float(ordered_json::number_float_t v, const ordered_json::string_t&) { return put(v); }
  bool string(ordered_json::string_t& v) { return put(std::move(v)); }
  bool binary(ordered_json::binary_t& v) { return put(ordered_json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    ordered_json& node = place(ordered_json::object());
    // The empty object is put into its final place before its members are handed out, since both
    // the node pointer and orderedMembers refer to that object and not to a copy. open_ may
    // reallocate its frames, but the nodes they point to stay put.
    open_.push_back({&node, internal::orderedMembers(node.get_ref<ordered_json::object_t&>()), nullptr});
    return true;
  }
  bool key(ordered_json::string_t& name) {
    bool repeated = false;
    // The value that follows is written through this pointer. Whether the name was repeated does
    // not matter here: a later value simply overwrites the slot, so the last one wins.
    open_.back().pending = &open_.back().members->slot(std::move(name), repeated);
    return true;
  }
  bool end_object() {
    // The parent's pending still points at the finished object; the next name replaces it before
    // another value is placed.
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    ordered_json& node = place(ordered_json::array());
    // The missing members are what tells place that this frame is an array.
    open_.push_back({&node, std::nullopt, nullptr});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    // Being a template, this throws the exact exception type it was given, so LibraryParse can
    // tell a parse error from others and read its byte.
    throw e;
  }

 private:
  // An open container: an array, or an object with its members and the
  // slot of the member whose name was read last.
  struct frame {
    ordered_json* node;
    std::optional<internal::orderedMembers> members;
    ordered_json* pending;
  };

  bool put(ordered_json v) {
    place(std::move(v));
    return true;
  }
  // The place of the next value. A container stays where it is while it is
  // open: nothing is added to its parent until it closes.
  ordered_json& place(ordered_json v) {
    // No open container means this is the document's top value.
    if (open_.empty()) {
      root_ = std::move(v);
      return root_;
    }
    frame& top = open_.back();
    // Objects write into the slot that key prepared, so a name must have been read before each
    // value.
    if (top.members) return *top.pending = std::move(v);
    auto& items = top.node->get_ref<ordered_json::array_t&>();
    // Growth may move earlier elements, but those are closed and no frame points at them. The
    // reference returned is good until the next element is added.
    items.push_back(std::move(v));
    return items.back();
  }

  ordered_json& root_;
  std::vector<frame> open_;
};

template <class J>
Result<J> LibraryParse(std::string_view text) {
  try {
    if constexpr (std::is_same_v<J, ordered_json>) {
      ordered_json doc;
      orderedBuilder builder(doc);
      if (!ordered_json::sax_parse(text.begin(), text.end(), &builder))
        return Fail(Error::New("json: unreadable document"));
      return doc;
    } else {
      return json::parse(text.begin(), text.end());
    }
  } catch (const json::parse_error& e) {
    // Parse errors carry a byte position, which goes both into the text and into a detail that
    // callers can read without parsing the message. Other failures, such as 1e999 being out of
    // range, reach the general handler below and have no offset.
    return Fail(Error::WithDetail(fmt::format("json: {} at offset {}", LibraryMessage(e.what()), e.byte),
                                  std::make_shared<JSONSyntaxError>(e.byte)));
  } catch (const std::exception& e) {
    return Fail(Error::New(fmt::format("json: {}", LibraryMessage(e.what()))));
  }
}

// Our scanner first: it gives the syntax errors their offsets, caps the
// depth before the library builds anything, and lets the library see only
// grammatical text.
template <class J>
Result<J> CheckedParse(std::string_view text) {
  if (auto span = ScanDocument(text); !span) return Fail(span.error());
  auto doc = LibraryParse<J>(text);
  if (doc) return doc;
  std::string repaired;
  // False means the strings were not the cause, for instance with a number out of range, so the
  // first error stands. A second parse of identical text would only repeat it.
  if (!RepairStrings(text, repaired)) return doc;
  return LibraryParse<J>(repaired);
}

void AppendInteger(std::string& out, auto v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room. It writes no terminator; r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest round-trip digits of a finite double, written in fixed notation
// for 1e-6 <= |f| < 1e21 and in exponent notation ("1e+21", "1e-7")
// otherwise.
void AppendFloat(std::string& out, double f) {
  char buf[64];
  // Without a precision argument to_chars picks the fewest digits that read back to the same
  // double, at most 24 characters here. 1234.5 gives "1.2345e+03", split below into digits "12345"
  // and exp10 3.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  // The sign is taken off first so that the layout below deals with bare digits. Negative zero
  // keeps its sign and comes out as "-0".
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus is skipped by hand. The leading
  // zero of "03" does no harm.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp10);

  const double a = std::fabs(f);
  // Zero is below 1e-6 too and must be kept out, or it would be written as "0e+0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Digits "15" with exponent -7 become "1.5e-7"; a single digit gets no point, as in "1e+21".
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    // No zero padding: from 1e21 up the exponent has two digits anyway.
    out += exp10 < 0 ? '-' : '+';
    AppendInteger(out, std::abs(exp10));
    return;
  }
  // digits stand for 0.d1d2... x 10^point
  const long point = exp10 + 1;
  const long k = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= k) {
    out += digits;
    out.append(static_cast<size_t>(point - k), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

Error UnsupportedFloat(double f) {
  // NaN must be tested first: f > 0 is false for it, and it would be reported as -Inf.
  return Error::New(
      fmt::format("json: unsupported value: {}", std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf")));
}

// Iterative, so that a deeply nested value built in code cannot exhaust the
// stack. `lenient` writes null for what cannot be written.
template <class J>
Error WriteValue(std::string& out, const J& root, const JSONWriteOptions& opt, bool lenient) {
  // One container being written: `it` is the next member to write, and `first` holds back the
  // comma before the first one. The number of open frames is the nesting depth.
  struct Frame {
    const J* node;
    typename J::const_iterator it;
    bool first;
  };
  std::vector<Frame> open;
  // A negative indent counts as 0, which means compact.
  const size_t indent = opt.indent > 0 ? static_cast<size_t>(opt.indent) : 0;

  // Writes a scalar whole, but of a non-empty container only the opening bracket, pushing a frame
  // for the loop below to finish.
  auto scalar_or_open = [&](const J& v) -> Error {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
      case nlohmann::json::value_t::array: {
        const bool obj = v.is_object();
        // Empty containers get no frame, so the closing branch of the loop runs only after at
        // least one member and may put the bracket on its own line.
        if (v.empty()) {
          out += obj ? "{}" : "[]";
        } else {
          out += obj ? '{' : '[';
          open.push_back({&v, v.cbegin(), true});
        }
        return Error();
      }
      case nlohmann::json::value_t::null:
        out += "null";
        return Error();
      case nlohmann::json::value_t::boolean:
        out += v.template get<bool>() ? "true" : "false";
        return Error();
      case nlohmann::json::value_t::string:
        AppendJSONString(out, v.template get_ref<const typename J::string_t&>(), opt.escape_html);
        return Error();
      case nlohmann::json::value_t::number_integer:
        AppendInteger(out, v.template get<typename J::number_integer_t>());
        return Error();
      case nlohmann::json::value_t::number_unsigned:
        AppendInteger(out, v.template get<typename J::number_unsigned_t>());
        return Error();
      case nlohmann::json::value_t::number_float: {
        const double f = v.template get<double>();
        if (std::isfinite(f)) {
          AppendFloat(out, f);
          return Error();
        }
        if (lenient) {
          out += "null";
          return Error();
        }
        return UnsupportedFloat(f);
      }
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::discarded:
        break;
    }
    if (lenient) {
      out += "null";
      return Error();
    }
    return Error::New(fmt::format("json: unsupported type: {}", v.type_name()));
  };

  if (Error err = scalar_or_open(root)) return err;
  while (!open.empty()) {
    Frame& top = open.back();
    const bool obj = top.node->is_object();
    if (top.it == top.node->cend()) {
      if (indent) {
        out += '\n';
        // The bracket lines up with the line that opened the container, one level less than its
        // members. With indent 2, the 1 in {"a":[1]} sits at four spaces, its "]" at two and the
        // final "}" at none.
        out.append((open.size() - 1) * indent, ' ');
      }
      out += obj ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    if (indent) {
      out += '\n';
      out.append(open.size() * indent, ' ');
    }
    if (obj) {
      AppendJSONString(out, top.it.key(), opt.escape_html);
      out += indent ? ": " : ":";
    }
    // Points at the element itself, so it stays valid when the iterator moves on.
    const J* child = &*top.it;
    ++top.it;  // before the child may push a frame and move `top`
    if (Error err = scalar_or_open(*child)) return err;
  }
  return Error();
}

template <class J>
Result<std::string> Write(const J& v, const JSONWriteOptions& options) {
  std::string out;
  // On failure the text written so far is dropped with `out`; callers see only the error.
  if (Error err = WriteValue(out, v, options, false)) return Fail(err);
  return out;
}

template <class J>
std::string MustWrite(const J& v, const JSONWriteOptions& options) {
  // The result of WriteValue can be ignored because every branch that would fail writes null in
  // lenient mode.
  std::string out;
  (void)WriteValue(out, v, options, true);
  return out;
}

template <class J>
Error NumberError(const J& v, std::string_view name, std::string_view type) {
  // The number is shown in its canonical form, not as the text spelled it: 1.50 is reported as
  // 1.5.
  return Error::New(fmt::format("json: cannot unmarshal number {} into field \"{}\" of type {}", MustWrite(v, {}),
                                name, type));
}

// An integral number within [lo, hi]; a double counts when it has no
// fraction.
template <class J>
Result<int64_t> IntegerOf(const J& v, std::string_view name, std::string_view type, int64_t lo, int64_t hi) {
  switch (v.type()) {
    case json::value_t::number_integer: {
      const int64_t x = v.template get<int64_t>();
      if (x < lo || x > hi) return Fail(NumberError(v, name, type));
      return x;
    }
    case json::value_t::number_unsigned: {
      const uint64_t x = v.template get<uint64_t>();
      // Compared as unsigned, since a value above the int64 range would turn negative if cast
      // first. This needs hi >= 0. The lower bound is not tested, so lo must not be above 0; both
      // hold for the int and int64 ranges passed in.
      if (x > static_cast<uint64_t>(hi)) return Fail(NumberError(v, name, type));
      return static_cast<int64_t>(x);
    }
    case json::value_t::number_float: {
      const double f = v.template get<double>();
      // hi + 1 is a power of two for both int and int64, so exact as a double.
      const double upper = static_cast<double>(hi / 2 + 1) * 2.0;
      // All tests come before the cast, because converting a double outside the target range is
      // undefined. 1e3 passes as 1000, 1.5 does not.
      if (!std::isfinite(f) || std::trunc(f) != f || f < static_cast<double>(lo) || f >= upper) {
        return Fail(NumberError(v, name, type));
      }
      return static_cast<int64_t>(f);
    }
    default:
      return Fail(FieldTypeError(v, name, type));
  }
}

std::string_view KindName(json::value_t type) {
  switch (type) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      // Reached by binary and discarded values, which have no JSON name.
      return "value";
  }
}

Error TypeError(json::value_t kind, std::string_view name, std::string_view type) {
  return Error::New(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", KindName(kind), name, type));
}

}  // namespace

// The JSON kind of a value as decoding errors name it.
std::string_view JSONKindName(const json& v) { return KindName(v.type()); }
std::string_view JSONKindName(const ordered_json& v) { return KindName(v.type()); }

Error FieldTypeError(const json& v, std::string_view name, std::string_view type) {
  return TypeError(v.type(), name, type);
}
Error FieldTypeError(const ordered_json& v, std::string_view name, std::string_view type) {
  return TypeError(v.type(), name, type);
}

Result<json> ParseJSON(std::string_view text) {
  // An empty optional is not an error yet: it sends the text to the exact path, which either reads
  // it or produces the error message.
  if (std::optional<json> quick = internal::FastParseJSON(text)) return std::move(*quick);
  return internal::CheckedParseJSON(text);
}

Result<json> ParseJSON(std::string_view text, JSONReadNotes& notes) {
  // Cleared first, so a reused notes object cannot carry an old answer and Faithful stays false
  // when the exact path does the reading.
  notes = {};
  bool repeated = false;
  if (std::optional<json> quick = internal::FastParseJSON(text, &repeated)) {
    notes.Faithful = !repeated;
    return std::move(*quick);
  }
  return internal::CheckedParseJSON(text);
}

Result<ordered_json> ParseOrderedJSON(std::string_view text) {
  if (std::optional<ordered_json> quick = internal::FastParseOrderedJSON(text)) return std::move(*quick);
  return internal::CheckedParseOrderedJSON(text);
}

Result<ordered_json> ParseOrderedJSON(std::string_view text, JSONReadNotes& notes) {
  notes = {};
  bool repeated = false;
  if (std::optional<ordered_json> quick = internal::FastParseOrderedJSON(text, &repeated)) {
    notes.Faithful = !repeated;
    return std::move(*quick);
  }
  return internal::CheckedParseOrderedJSON(text);
}

// Enters the exact path directly, without trying the quick reader.
Result<json> internal::CheckedParseJSON(std::string_view text) { return CheckedParse<json>(text); }
Result<ordered_json> internal::CheckedParseOrderedJSON(std::string_view text) {
  return CheckedParse<ordered_json>(text);
}

Result<std::string> WriteJSON(const json& v, JSONWriteOptions options) { return Write(v, options); }
Result<std::string> WriteJSON(const ordered_json& v, JSONWriteOptions options) { return Write(v, options); }
std::string MustWriteJSON(const json& v, JSONWriteOptions options) { return MustWrite(v, options); }
std::string MustWriteJSON(const ordered_json& v, JSONWriteOptions options) { return MustWrite(v, options); }

std::string WriteJSONString(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s, escape_html);
  return out;
}

namespace {

// Bytes that AppendJSONString must look at: control characters, the quote,
// the backslash and every byte of a multi-byte sequence (checked for
// validity and for U+2028/2029); with HTML escaping also <, > and &. All
// others are copied in runs.
struct stringStops {
  bool plain[256] = {};
  bool html[256] = {};
  // Filled at compile time, so the writer needs one lookup per byte. Bytes from 0x20 up that are
  // not listed, 0x7F among them, pass unescaped.
  constexpr stringStops() {
    for (int c = 0; c < 256; ++c) {
      plain[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
      html[c] = plain[c] || c == '<' || c == '>' || c == '&';
    }
  }
};
constexpr stringStops kStringStops;

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool* stops = escape_html ? kStringStops.html : kStringStops.plain;
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // The bytes from start up to i are accepted but not yet copied. A branch that writes its own
  // text must flush before it and move start past the input it replaced, or bytes would be lost or
  // written twice.
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    while (i < s.size() && !stops[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    const size_t len = internal::UTF8SequenceLength(s, i);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      // Skips a single byte, so the rest of a broken sequence is judged anew and plain text behind
      // it survives.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some script readers; keep them escaped.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      flush();
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    // A valid sequence just joins the current run and is copied with it later.
    i += len;
  }
  flush();
  out += '"';
}

// ---- ObjectReader

template <class J>
Result<BasicObjectReader<J>> BasicObjectReader<J>::Of(const J& v, std::string_view what) {
  // With a null object every lookup finds nothing, so all fields keep their values and Strict has
  // nothing to object to.
  if (v.is_null()) return BasicObjectReader(nullptr);
  if (!v.is_object()) {
    return Fail(Error::New(fmt::format("json: cannot unmarshal {} into {} of type object", JSONKindName(v), what)));
  }
  return BasicObjectReader(&v);
}

template <class J>
bool BasicObjectReader<J>::Keep(Error err) {
  // Later errors are dropped. The constant false lets a Field overload end with `return
  // Keep(...)`.
  if (err && !err_) err_ = std::move(err);
  return false;
}

template <class J>
const J* BasicObjectReader<J>::Find(std::string_view name) const {
  // The name is recorded before the null test and whether or not a member exists, so Strict knows
  // it either way. The check for duplicates matters because an optional field looks its name up
  // twice.
  if (std::find(known_.begin(), known_.end(), name) == known_.end()) known_.emplace_back(name);
  if (object_ == nullptr) return nullptr;
  const auto& members = object_->template get_ref<const typename J::object_t&>();
  if constexpr (std::is_same_v<J, json>) {
    if (auto it = members.find(name); it != members.end()) return &it->second;
  } else {
    for (const auto& [key, value] : members)
      if (key == name) return &value;
  }
  // Runs only after the exact search has gone through all members, so {"Model":1,"model":2} asked
  // for "model" gives 2. Among inexact matches the object's order decides: sorted for json, text
  // order for ordered_json.
  for (const auto& [key, value] : members)
    if (ASCIIEqualFold(key, name)) return &value;
  return nullptr;
}

template <class J>
Error BasicObjectReader<J>::Strict() const {
  if (object_ == nullptr) return Error();
  for (const auto& [key, value] : object_->template get_ref<const typename J::object_t&>()) {
    // Any spelling of a known name passes, even one that Find did not choose. Names asked for
    // after this call are not counted, so it belongs after the last Field.
    const bool known = std::any_of(known_.begin(), known_.end(),
                                   [&](const std::string& n) { return ASCIIEqualFold(key, n); });
    if (!known) return Error::New(fmt::format("json: unknown field {}", WriteJSONString(key, false)));
  }
  return Error();
}

template <class J>
bool BasicObjectReader<J>::Field(std::string_view name, std::string& out) {
  const J* v = Find(name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return Keep(FieldTypeError(*v, name, "string"));
  out = v->template get_ref<const std::string&>();
  return true;
}

template <class J>
bool BasicObjectReader<J>::Field(std::string_view name, bool& out) {
  const J* v = Find(name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return Keep(FieldTypeError(*v, name, "bool"));
  out = v->template get<bool>();
  return true;
}

template <class J>
bool BasicObjectReader<J>::Field(std::string_view name, int& out) {
  const J* v = Find(name);
  if (v == nullptr || v->is_null()) return true;
  // The check runs in 64 bits with the bounds of int, which makes the narrowing cast below
  // lossless.
  auto x = IntegerOf(*v, name, "int", std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  if (!x) return Keep(x.error());
  out = static_cast<int>(*x);
  return true;
}

template <class J>
bool BasicObjectReader<J>::Field(std::string_view name, int64_t& out) {
  const J* v = Find(name);
  if (v == nullptr || v->is_null()) return true;
  auto x = IntegerOf(*v, name, "int64", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  if (!x) return Keep(x.error());
  out = *x;
  return true;
}

template <class J>
bool BasicObjectReader<J>::Field(std::string_view name, double& out) {
  const J* v = Find(name);
  if (v == nullptr || v->is_null()) return true;
  // Integers are accepted too, so 2 reads as 2.0.
  if (!v->is_number()) return Keep(FieldTypeError(*v, name, "float64"));
  out = v->template get<double>();
  return true;
}

template <class J>
bool BasicObjectReader<J>::Field(std::string_view name, std::vector<std::string>& out) {
  const J* v = Find(name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return Keep(FieldTypeError(*v, name, "[]string"));
  // Collected aside, so a bad element halfway leaves out untouched; on success the old contents
  // are replaced, not extended.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.template get<std::string>());
    } else {
      // Names the element's own kind and the type "string", under the name of the whole field: [1]
      // gives "cannot unmarshal number", not "array".
      return Keep(FieldTypeError(item, name, "string"));
    }
  }
  out = std::move(items);
  return true;
}

template <class J>
bool BasicObjectReader<J>::Field(std::string_view name, J& out) {
  // A deep copy, so out does not depend on the document afterwards.
  if (const J* v = Find(name)) out = *v;
  return true;
}

// The header declares these two instantiations extern, so the member code for them is produced
// here. They must stay below all member definitions, and a reader over another value type would
// need its own line.
template class BasicObjectReader<json>;
template class BasicObjectReader<ordered_json>;

}  // namespace vastolin::base
