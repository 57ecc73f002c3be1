/*
 * Keeps header fields in one vector in the order they were added, so a lookup is a linear scan
 * that compares keys through EqualFold. Add only appends, while Set and Del also take out
 * duplicates. The two Valid functions stand apart from the map: Set and Add store what they are
 * given, so a caller that needs the check runs it first.
 */
#include "net/headers.h"

#include <algorithm>

#include "base/text.h"

namespace vastolin::net {

bool EqualFold(std::string_view a, std::string_view b) { return base::ASCIIEqualFold(a, b); }

bool ValidHeaderValue(std::string_view value) {
  // Field values may hold visible characters, blanks, tabs and bytes from
  // 0x80 up; every other control character is refused, not only the line
  // breaks, since peers and proxies disagree about what the rest mean.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  // tchar from the HTTP grammar: visible ASCII except separators.
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  // Unsigned, so that bytes from 0x80 up compare as large values and fail the range test instead
  // of turning negative.
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (kSeparators.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

Headers::Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [k, v] : fields) Add(k, v);
}

const std::string& Headers::Get(std::string_view key) const {
  // Static, so the reference returned for a missing key outlives the call. A field stored with an
  // empty value looks the same here; Has tells them apart.
  static const std::string kNone;
  for (const auto& f : fields_)
    if (EqualFold(f.key, key)) return f.value;
  return kNone;
}

std::vector<std::string> Headers::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (EqualFold(f.key, key)) out.push_back(f.value);
  return out;
}

std::size_t Headers::Count(std::string_view key) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.key, key); }));
}

bool Headers::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.key, key); });
}

void Headers::Set(std::string_view key, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return EqualFold(f.key, key); });
  if (first == fields_.end()) {
    fields_.push_back(Field{std::string(key), std::string(value)});
    return;
  }
  first->key = std::string(key);
  first->value = std::string(value);
  // Starts after first, so the field just rewritten, which matches key too, survives. With a:1,
  // B:2, A:3, Set("A", "9") leaves A:9, B:2.
  auto rest = std::remove_if(std::next(first), fields_.end(),
                             [&](const Field& f) { return EqualFold(f.key, key); });
  fields_.erase(rest, fields_.end());
}

void Headers::Add(std::string_view key, std::string_view value) {
  fields_.push_back(Field{std::string(key), std::string(value)});
}

void Headers::Del(std::string_view key) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.key, key); });
}

}  // namespace vastolin::net
