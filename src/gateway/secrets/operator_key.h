// The operator key: the secret that unlocks the console's provider
// administration, kept in operator.key in the machine home as one line
// ("vln_op_" and the unpadded URL-safe base64 of 32 random bytes, then a
// line feed: 51 bytes). A new key replaces the old one at once.
//
// Thread safety: the functions keep no state. The file is replaced
// atomically, so a concurrent reader sees the old key or the new one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/secrets/owner_only_file.h"

namespace vastolin::gateway {

inline constexpr std::string_view kOperatorKeyFile = "operator.key";
inline constexpr std::string_view kOperatorKeyPrefix = "vln_op_";

struct operatorKeyResult {
  std::string key{};
  std::string path{};
  base::Error err{};
};

// The trimmed content of <home>/operator.key; empty when home is empty or
// the file cannot be read.
std::string readOperatorKey(const std::string& home);

// The key already in the file, else a new one written by writeOperatorKey.
operatorKeyResult EnsureOperatorKey(const std::string& home, const restrictFunc& restrict = {});

// Creates home (0700, failing with "create Vastolin home: %w"), draws a new
// key and replaces operator.key with it through replaceOwnerOnly (failing
// with "write operator key: %w"). A failed write or restriction leaves the
// old file.
operatorKeyResult writeOperatorKey(const std::string& home, const restrictFunc& restrict);

}  // namespace vastolin::gateway
