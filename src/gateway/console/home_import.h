// Copying a catalog and its keys file from one machine home into another
// (`vastolin import`): ai.yaml first, then the keys file, each replaced
// whole through replaceOwnerOnly under the destination's catalog lock, so
// that a crash leaves each target old or new and never short, and left
// readable by its owner only (mode 0600 and the restriction), whatever a
// file it replaces allowed.
//
// Thread safety: keeps no state; serialises with every other writer of the
// destination's ai.yaml on its catalog lock.
#pragma once

#include <string>

#include "base/error.h"
#include "gateway/secrets/owner_only_file.h"

namespace vastolin::gateway {

inline constexpr std::string_view kKeysFile = "keys.env";

// Copies <from>/ai.yaml to <to>/ai.yaml, then keysFrom (trimmed; when empty
// or missing, <from>/keys.env) to <to>/keys.env. Without force an existing
// target is refused ("%s already exists; use --force to replace it"); a
// refusal on the keys file comes after ai.yaml was copied. restrict is the
// owner-only restriction of each new file (empty skips it); seams reach into
// both replaces. Logs the import without any key value.
base::Error Import(const std::string& from, const std::string& to, const std::string& keysFrom, bool force,
                   const restrictFunc& restrict, const internal::replaceSeams& seams = {});

}  // namespace vastolin::gateway
