// Errors as values. An empty Error means success; a non-empty one holds a
// lower-case message, an optional typed detail and zero or more causes.
// Sentinels are compared by identity through the whole cause tree (Is).
//
// Thread safety: Error is an immutable value; copies may be shared and read
// from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vastolin::base {

// A typed detail attached to an error, found again with Error::As<T>().
// Example: an operating-system error number, or the mark of a time-out.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with its own identity: two calls with the same text are
  // different errors for Is.
  static Error New(std::string message);
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                          std::vector<Error> causes = {});
  static Error Wrap(std::string message, std::vector<Error> causes);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The message; empty for success.
  const std::string& Message() const;
  const std::vector<Error>& Causes() const;

  // True when this error or any error in its cause tree is target (identity).
  bool Is(const Error& target) const;

  // The first detail of type T in the cause tree, depth first, or nullptr.
  template <class T>
  const T* As() const {
    if (!rep_) return nullptr;
    if (auto* d = dynamic_cast<const T*>(rep_->detail.get())) return d;
    for (const auto& c : rep_->causes)
      if (auto* d = c.template As<T>()) return d;
    return nullptr;
  }

  // Same identity (not the same text).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const ErrorDetail> detail;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or the error that kept it from being made. Like Error it must not
// be dropped unread.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// std::unexpected shorthand: `return Fail(err);`
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Joins the non-empty errors into one whose message is their messages, one
// per line, and whose causes are all of them. Empty when all are empty; the
// one error itself when only one is non-empty.
Error Join(std::vector<Error> errs);

namespace internal {
inline void CollectCauses(std::vector<Error>&) {}
template <class A, class... Rest>
void CollectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::remove_cvref_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  CollectCauses(out, rest...);
}
}  // namespace internal

// Formats the message with fmt; every Error argument is written as its
// message and kept as a cause, so Is and As still find it (the %w of a
// Go-style format). Pass err.Message() instead to write without wrapping.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  internal::CollectCauses(causes, args...);
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  return Error::Wrap(std::move(message), std::move(causes));
}

// The operating-system error number behind an error.
struct OSErrorDetail : ErrorDetail {
  explicit OSErrorDetail(int e) : errnum(e) {}
  int errnum;
};
// "open x: no such file or directory" style error from errno.
Error OSError(std::string_view op, int errnum);
// The errno behind err, or 0.
int ErrnoOf(const Error& err);

// Marks an error as a time-out of the caller's own limit.
struct TimeoutDetail : ErrorDetail {};
Error TimeoutError(std::string message);
bool IsTimeout(const Error& err);

}  // namespace vastolin::base

template <>
struct fmt::formatter<vastolin::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vastolin::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(e.Message()), ctx);
  }
};
