/*
 * Builds error values and searches their cause trees. Each factory fills a fresh Rep and hands it
 * over as shared and const, so copying an Error copies a pointer, and pointer equality serves as
 * identity. OSError and TimeoutError attach typed details that ErrnoOf and IsTimeout find again
 * through As, even beneath wrapping errors.
 */
#include "base/error.h"

#include <cstring>

#include "base/text.h"

namespace vastolin::base {

namespace {
// Message and Causes return references, so success, which has no Rep, needs objects that outlive
// the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                        std::vector<Error> causes) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->detail = std::move(detail);
  rep->causes = std::move(causes);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->causes = std::move(causes);
  return Error(std::move(rep));
}

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }

const std::vector<Error>& Error::Causes() const { return rep_ ? rep_->causes : kNoCauses; }

bool Error::Is(const Error& target) const {
  // Two successes match; a success and a failure do not, since only one pointer is null.
  if (!rep_ || !target.rep_) return rep_ == target.rep_;
  if (rep_ == target.rep_) return true;
  for (const auto& c : rep_->causes)
    if (c.Is(target)) return true;
  return false;
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return Error();
  // The copy shares the Rep, so a sentinel joined alone keeps its identity and detail.
  if (kept.size() == 1) return kept.front();
  std::string message;
  // Reads the messages before kept is moved into the causes below.
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) message += '\n';
    message += kept[i].Message();
  }
  return Error::Wrap(std::move(message), std::move(kept));
}

Error OSError(std::string_view op, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text (maybe not in buf).
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string msg(text);
  // Lower-case the first letter: "No such file" -> "no such file".
  if (!msg.empty()) msg[0] = ASCIILower(msg[0]);
  std::string full = op.empty() ? msg : fmt::format("{}: {}", op, msg);
  return Error::WithDetail(std::move(full), std::make_shared<OSErrorDetail>(errnum));
}

int ErrnoOf(const Error& err) {
  // The first detail found wins: joining errnum 2 and then 13 gives 2.
  auto* d = err.As<OSErrorDetail>();
  return d ? d->errnum : 0;
}

Error TimeoutError(std::string message) {
  return Error::WithDetail(std::move(message), std::make_shared<TimeoutDetail>());
}

bool IsTimeout(const Error& err) { return err.As<TimeoutDetail>() != nullptr; }

}  // namespace vastolin::base
