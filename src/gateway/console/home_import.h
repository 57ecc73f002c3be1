// Copying a catalog and its keys file from one machine home into another
// (`vastolin import`): ai.yaml first, then the keys file, each written in
// place under the destination's catalog lock and left readable by its owner
// only (mode 0600), whatever mode a file it replaces had.
//
// Thread safety: keeps no state; serialises with every other writer of the
// destination's ai.yaml on its catalog lock.
#pragma once

#include <string>

#include "base/error.h"

namespace vastolin::gateway {

inline constexpr std::string_view kKeysFile = "keys.env";

// Copies <from>/ai.yaml to <to>/ai.yaml, then keysFrom (trimmed; when empty
// or missing, <from>/keys.env) to <to>/keys.env. Without force an existing
// target is refused ("%s already exists; use --force to replace it"); a
// refusal on the keys file comes after ai.yaml was copied. Logs the import
// without any key value.
base::Error Import(const std::string& from, const std::string& to, const std::string& keysFrom, bool force);

}  // namespace vastolin::gateway
