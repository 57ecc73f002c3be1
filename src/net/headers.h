// A case-insensitive, multi-valued map of HTTP header fields. Keys compare
// without regard to ASCII case; each entry keeps the spelling it was first
// given so it can be written back as such. Iteration is in insertion order.
//
// Thread safety: a plain value type; concurrent reads are safe, any write
// needs exclusive access.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vastolin::net {

class Headers {
 public:
  // One field line: the key as first given and its value.
  struct Field {
    std::string key;
    std::string value;
  };
  using const_iterator = std::vector<Field>::const_iterator;

  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

  // The first value for key, or an empty string when there is none. The
  // reference is into the map: valid until the map next changes.
  const std::string& Get(std::string_view key) const;
  // All values for key in insertion order (each field line is one value;
  // comma-joined values are not split).
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // How many field lines key has.
  std::size_t Count(std::string_view key) const;

  // Replaces every value of key with this one. The new field takes the
  // position of the first old one (or goes last) and the given spelling.
  void Set(std::string_view key, std::string_view value);
  // Appends one more value for key.
  void Add(std::string_view key, std::string_view value);
  // Removes every value of key.
  void Del(std::string_view key);
  void Clear() { fields_.clear(); }

  // Field lines in insertion order.
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality of two header names (or tokens).
bool EqualFold(std::string_view a, std::string_view b);

// True when value holds no control character other than a horizontal tab
// (none of 0x00-0x1F but 0x09, and no 0x7F), so writing it can neither
// split nor inject a header line nor carry a byte that peers read apart.
bool ValidHeaderValue(std::string_view value);
// True when name is a non-empty HTTP token (no spaces, colons or controls).
bool ValidHeaderName(std::string_view name);

}  // namespace vastolin::net
