#include "gateway/serving/request_refusal.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ai/types.h"
#include "base/text.h"
#include "gateway/secrets/withholding.h"

namespace vastolin::gateway {

namespace {

std::string shownRefusalText(std::string_view text, size_t max, const std::vector<std::string>& secrets) {
  // Withheld before the cut: a secret cut in two would pass unseen. Only
  // the words that look like a credential or reveal a secret go: upstreams
  // often end a reason with a request id, and the reason is what the client
  // needs.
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

// Whether a secret stands across the members, half in the message and half
// in the code: held by the three read as one text, in some order of them
// (the body's order is not kept, and the type may stand between the halves),
// but by none of them alone. No member alone then shows what it holds of it.
bool secretAcross(const ai::UpstreamRefusal& said, const std::vector<std::string>& secrets) {
  const std::array<const std::string*, 3> members = {&said.Message, &said.Type, &said.Code};
  std::vector<std::string> joinings;
  std::array<size_t, 3> order = {0, 1, 2};
  do {
    joinings.push_back(*members[order[0]] + "\n" + *members[order[1]] + "\n" + *members[order[2]]);
  } while (std::next_permutation(order.begin(), order.end()));
  auto heldIn = [&](const std::vector<std::string>& these) {
    return std::any_of(joinings.begin(), joinings.end(), [&](const std::string& j) { return holdsSecret(j, these); });
  };
  // Most refusals hold no secret: the secrets are looked at one by one only
  // when the joined members hold one.
  if (!heldIn(secrets)) return false;
  for (const std::string& secret : secrets) {
    const std::vector<std::string> one = {secret};
    if (!heldIn(one)) continue;
    if (std::none_of(members.begin(), members.end(), [&](const std::string* m) { return holdsSecret(*m, one); }))
      return true;
  }
  return false;
}

}  // namespace

std::optional<shownRefusal> refusalShown(const base::Error& err, const std::vector<std::string>& secrets) {
  const ai::RequestRefused* refused = err.As<ai::RequestRefused>();
  if (refused == nullptr) return std::nullopt;
  const ai::UpstreamRefusal& said = refused->Refusal;
  shownRefusal out;
  if (secretAcross(said, secrets)) {
    out.message = std::string(said.Message.empty() ? kRefusedWithoutReasonMessage : kWithheld);
    if (!said.Type.empty()) out.type = std::string(kWithheld);
    if (!said.Code.empty()) out.code = std::string(kWithheld);
    return out;
  }
  out.message = said.Message.empty() ? std::string(kRefusedWithoutReasonMessage)
                                     : shownRefusalText(said.Message, kMaxShownRefusalMessage, secrets);
  if (!said.Type.empty()) out.type = shownRefusalText(said.Type, kMaxShownRefusalWord, secrets);
  if (!said.Code.empty()) out.code = shownRefusalText(said.Code, kMaxShownRefusalWord, secrets);
  return out;
}

}  // namespace vastolin::gateway
