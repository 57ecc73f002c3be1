/*
 * Classifies one finished attempt, with OutcomeOf as the single source for both the recorded word
 * and the choice of the error a walk ends with.
 */
#include "ai/failover.h"

#include <memory>
#include <utility>

#include "ai/upstream_failure.h"

namespace vastolin::ai {

FailureClass OutcomeOf(const ProviderResult& res) {
  if (!res.Err) return isBlankAnswer(res) ? FailureClass::Inconclusive : FailureClass::None;
  // An error without a class must not read as None, which would pass for success.
  return res.Failure == FailureClass::None ? FailureClass::Inconclusive : res.Failure;
}

std::string FailureReason(const ProviderResult& res) { return std::string(CoolReasonOf(OutcomeOf(res))); }

bool RefusesOneModel(const ProviderResult& res) {
  return res.Err && res.Refusal && internal::refusesOneModel(*res.Refusal);
}

namespace internal {
base::Error walkEndingError(const ProviderResult& res) {
  if (!res.Refusal || !ShowsRefusal(OutcomeOf(res))) return res.Err;
  auto detail = std::make_shared<RequestRefused>();
  detail->Status = res.HTTPStatus;
  detail->Refusal = *res.Refusal;
  // Stores the outcome rather than res.Failure, so the detail carries the class that ShowsRefusal
  // judged.
  detail->Failure = OutcomeOf(res);
  return base::Error::WithDetail(res.Err.Message(), std::move(detail), {res.Err});
}
}  // namespace internal

bool isBlankAnswer(const ProviderResult& res) { return !res.Err && BlankAnswer(res.Answer, res.ShownIn); }

}  // namespace vastolin::ai
