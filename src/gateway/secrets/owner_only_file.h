// Replacing a file that holds secrets: the new contents go into a new file
// beside the target (base::ReplaceFile), which is restricted to its owner
// before it holds anything and renamed over the target only once it is
// complete and on stable storage. Writers of ai.yaml, keys.env,
// gateway.agent.key, operator.key and the credential cache use it. Creating
// one goes the same way, except that the complete file is linked to its
// name and never replaces what another writer made meanwhile (the
// credential cache's key). A writer that dies
// before the rename leaves its temporary file behind; the next replace of
// the same target sweeps those once they are stale, and the owner of a
// target that may not be written again for long sweeps them at start
// (removeStaleOwnerOnlyTemps).
//
// Thread safety: the functions keep no state. Concurrent replaces of one
// target never share a temporary file; readers see the old or the new
// contents, never a mix.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vastolin::gateway {

// The owner-only restriction of a new secret file; empty skips it.
using restrictFunc = std::function<base::Error(const std::string& path)>;

namespace internal {

struct replaceSeams {
  // Called with the temporary file's path once it is closed, whether or
  // not filling it succeeded, just before it would take the target's name
  // (tests end the process or make the target here).
  std::function<void(const std::string& tmp)> beforeRename{};
};

}  // namespace internal

// Replaces path with data through base::ReplaceFile: a temporary file beside
// it, named by the pattern of the target's base name and ".*.tmp"
// ("ai.yaml.<random>.tmp"), created exclusively without following a link,
// exactly 0600; restrict called on it when given; written, synced, closed
// and renamed over path through RetrySharing; the folder synced. On a
// failure the temporary file is removed and path is left as it was; each
// step's error (the restriction's too) is returned unchanged. Once the
// rename is done the replace succeeds, even when the folder could not be
// synced after it.
base::Error replaceOwnerOnly(const std::string& path, std::string_view data, const restrictFunc& restrict,
                             const internal::replaceSeams& seams = {});

// Creates path with data unless something already has that name, which
// fails with EEXIST (base::ErrnoOf) and leaves it alone: the data is written
// into a temporary file as by replaceOwnerOnly, which then gets the name
// path without replacing anything. Whether or not it succeeds, path never
// holds part of the data and the temporary file is gone.
base::Error createOwnerOnly(const std::string& path, std::string_view data, const restrictFunc& restrict,
                            const internal::replaceSeams& seams = {});

// Removes the temporary files of replaceOwnerOnly and createOwnerOnly of
// path ("<base name>.*.tmp" beside it) last modified more than
// base::kStaleTempAge ago: each holds a whole or partial copy of a secret
// whose writer died before the rename. Younger ones may be another
// process's write in progress and stay; path itself never matches. Errors
// are ignored.
void removeStaleOwnerOnlyTemps(const std::string& path);

}  // namespace vastolin::gateway
