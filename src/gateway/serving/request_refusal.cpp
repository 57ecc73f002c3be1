#include "gateway/serving/request_refusal.h"

#include "ai/types.h"
#include "base/text.h"
#include "gateway/secrets/withholding.h"

namespace vastolin::gateway {

namespace {

std::string shownRefusalText(std::string_view text, size_t max, const std::vector<std::string>& secrets) {
  // Withheld before the cut: a secret cut in two would pass unseen.
  return std::string(base::CutUTF8(safeText(text, secrets), max));
}

}  // namespace

std::optional<shownRefusal> refusalShown(const base::Error& err, const std::vector<std::string>& secrets) {
  const ai::RequestRefused* refused = err.As<ai::RequestRefused>();
  if (refused == nullptr) return std::nullopt;
  const ai::UpstreamRefusal& said = refused->Refusal;
  shownRefusal out;
  out.message = said.Message.empty() ? std::string(kRefusedWithoutReasonMessage)
                                     : shownRefusalText(said.Message, kMaxShownRefusalMessage, secrets);
  if (!said.Type.empty()) out.type = shownRefusalText(said.Type, kMaxShownRefusalWord, secrets);
  if (!said.Code.empty()) out.code = shownRefusalText(said.Code, kMaxShownRefusalWord, secrets);
  return out;
}

}  // namespace vastolin::gateway
