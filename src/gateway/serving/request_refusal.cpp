#include "gateway/serving/request_refusal.h"

#include <string>
#include <string_view>

#include "ai/types.h"
#include "base/text.h"
#include "gateway/secrets/withholding.h"

namespace vastolin::gateway {

namespace {

std::string shownRefusalText(std::string_view text, size_t max, const std::vector<std::string>& secrets) {
  // Withheld before the cut: a secret cut in two would pass unseen. Only
  // the credential-shaped words go: upstreams often end a reason with a
  // request id, and the reason is what the client needs.
  const std::string withheld = safeWords(text, secrets);
  std::string_view shown = base::CutUTF8(withheld, max);
  // A marker cut in two would read as the upstream's own word: it goes.
  for (size_t kept = 1; shown.size() < withheld.size() && kept < kWithheld.size() && kept <= shown.size(); ++kept) {
    if (std::string_view(withheld).substr(shown.size() - kept).starts_with(kWithheld)) {
      shown.remove_suffix(kept);
      break;
    }
  }
  return std::string(shown);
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
