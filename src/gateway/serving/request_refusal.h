// The upstream's refusal of a client's request, as the client is shown it.
// When a walk ended because a route answered 400 blaming the request itself
// (the router's 400 rule: another route would refuse it too), the client is
// answered 400 with what the upstream said, so that it learns what to fix
// (trim the history, choose another model) instead of retrying what it takes
// for the gateway's failure. Of the reason, the words that look like a
// credential or reveal a known secret are withheld, the others stay (a
// request id the upstream ends with, what to fix); a secret that only
// several words or members reveal together withholds all of them. Each is
// bounded.
//
// Thread safety: the functions keep no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vastolin::gateway {

// The status of every answer to a refused request.
inline constexpr int kRequestRefusedStatus = 400;
// The most of the upstream's message a client is shown, and of its type and
// code.
inline constexpr size_t kMaxShownRefusalMessage = size_t{4} << 10;
inline constexpr size_t kMaxShownRefusalWord = 256;
// The message shown when the upstream gave no reason at all.
inline constexpr std::string_view kRefusedWithoutReasonMessage = "provider rejected the request";

struct shownRefusal {
  std::string message{};
  std::string type{};  // empty when the upstream sent none
  std::string code{};  // likewise
};

// What the client is shown of the refusal that ended err's walk: each of
// message, type and code withheld whole when a secret stands across them
// (held by the three read as one text, by none alone); else each text
// through safeWords over secrets (the words that look like a credential or
// reveal a secret withheld, the whole text when a secret stands across its
// words), then cut to its bound (UTF-8 kept whole, a marker the cut would
// split left out), so that no part of a secret can stand at the cut. None when the
// walk did not end on a route's refusal of the request (RequestRefused is
// found through err's wrapping): every other failure keeps its own answer.
std::optional<shownRefusal> refusalShown(const base::Error& err, const std::vector<std::string>& secrets);

}  // namespace vastolin::gateway
