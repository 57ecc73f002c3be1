// Replacing a file that holds secrets: the new contents go into a new file
// beside the target, which is restricted to its owner before it holds
// anything and renamed over the target only once it is complete and on
// stable storage. Writers of ai.yaml and operator.key use it. Creating one
// goes the same way, except that the complete file is linked to its name
// and never replaces what another writer made meanwhile (the credential
// cache's key).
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
  // Called with the temporary file's path once it is written, flushed and
  // closed, just before it takes the target's name (tests end the process
  // or make the target here).
  std::function<void(const std::string& tmp)> beforeRename{};
};

}  // namespace internal

// Replaces path with data: creates a temporary file beside it, named by the
// pattern of the target's base name and ".*.tmp" ("ai.yaml.<random>.tmp"),
// exclusively with mode 0600; calls restrict on it when given; writes,
// flushes and closes it and renames it over path through RetrySharing. On a
// failure the temporary file is removed and path is left as it was; the
// creation's own error is returned unchanged.
base::Error replaceOwnerOnly(const std::string& path, std::string_view data, const restrictFunc& restrict,
                             const internal::replaceSeams& seams = {});

// Creates path with data unless something already has that name, which
// fails with EEXIST (base::ErrnoOf) and leaves it alone: the data is written
// into a temporary file as by replaceOwnerOnly, which then gets the name
// path without replacing anything. Whether or not it succeeds, path never
// holds part of the data and the temporary file is gone.
base::Error createOwnerOnly(const std::string& path, std::string_view data, const restrictFunc& restrict,
                            const internal::replaceSeams& seams = {});

}  // namespace vastolin::gateway
