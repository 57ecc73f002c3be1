// The files of a machine home that are replaced through a temporary file
// beside them, each named by the naming its writer uses, and the start-up
// sweep of the temporary files that interrupted replaces left there. Each
// replace already sweeps its own target's stale ones (base::ReplaceFile);
// this sweep is for the files that may not be written again for long (a
// client key, a catalog that nobody edits), whose leftover copies would
// otherwise stay for good.
//
// Thread safety: the function keeps no state. A temporary file younger than
// base::kStaleTempAge may be another process's write under way and stays.
#pragma once

#include <string>

namespace vastolin::cmd {

// Removes, in home, the stale temporary files of replaces of every file the
// gateway and its commands write there. The tool-capability store and the
// credential cache's key outside the home are swept by their owners as they
// open them. Errors are ignored.
void removeStaleHomeTemps(const std::string& home);

}  // namespace vastolin::cmd
