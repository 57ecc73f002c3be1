// The release public key embedded in the executable, as the text of a key
// file: comment lines and one line with the standard base64 of a 32-byte
// Ed25519 public key. Its private half signs the coding rankings and the
// release artifacts of this build and is never kept in the source tree.
//
// Thread safety: an immutable constant.
#pragma once

#include <string_view>

namespace vastolin::gateway {

std::string_view releasePublicKeyFile();

}  // namespace vastolin::gateway
