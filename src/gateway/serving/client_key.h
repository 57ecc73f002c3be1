// The local client key: the bearer token with which local clients are
// admitted, kept in gateway.agent.key in the machine home. The first call
// on a home makes a new key; later calls read it back, so a key written
// into the file by hand is used as it stands.
//
// Thread safety: EnsureClientKey may be called from any thread, but two
// first calls on the same home at once may each write a key of their own
// (the serve command calls it once, before serving).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/secrets/owner_only_file.h"

namespace vastolin::gateway {

inline constexpr std::string_view kClientKeyFile = "gateway.agent.key";
inline constexpr std::string_view kClientKeyPrefix = "vln_";

// The result of EnsureClientKey: the key, the key file's path and an error.
// On an error the key is empty; the path is set once it is known (every
// error but the failure to create the home).
struct clientKeyResult {
  std::string key{};
  std::string path{};
  base::Error err{};
};

// Creates the home (owner-only) when missing, reads <home>/gateway.agent.key
// and answers its trimmed content; when the file is missing or holds only
// white space, replaces it with a new key ("vln_" and the unpadded URL-safe
// base64 of 32 random bytes) and a line feed through replaceOwnerOnly, mode
// 0600, so that the file holds no key or a whole one, whenever the process
// ends.
clientKeyResult EnsureClientKey(const std::string& home);

// A source of n cryptographically random bytes.
using keyRandomSource = std::function<base::Result<std::string>(size_t n)>;
// EnsureClientKey drawing a new key's bytes from random; a failing source
// (or one that gives fewer bytes) fails with "generate client key: ...".
// seams reach into the replace of the key file (tests end the process
// there).
clientKeyResult ensureClientKeyWith(const std::string& home, const keyRandomSource& random,
                                    const internal::replaceSeams& seams = {});

}  // namespace vastolin::gateway
