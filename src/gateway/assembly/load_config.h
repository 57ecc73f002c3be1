// Loading a machine home's configuration: the catalog decoded, then the
// parts that loading adds (keys, acceptance key, the credentials endpoint
// table and seat credential verifier of the seat issuers, capability store,
// prepare hook) and the router built over them.
//
// Thread safety: LoadConfig may run on any thread; it returns a Config that
// follows the Config contract.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "gateway/assembly/gateway_assembly.h"
#include "gateway/config/config.h"
#include "gateway/config/seams.h"

namespace vastolin::gateway {

// Reads ai.yaml at configPath (acceptance.key and the capability store lie in
// the same directory) and the keys file at keysPath, and builds the
// configuration with seams (the real ones by default) and, when it is to
// serve the home, the command line's identity. The first failure ends the
// load; nothing is returned then.
base::Result<std::shared_ptr<Config>> LoadConfig(const std::string& configPath, const std::string& keysPath,
                                                 Seams seams = {}, serveIdentity identity = {});

}  // namespace vastolin::gateway
