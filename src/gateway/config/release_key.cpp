/*
 * Holds the text of a key file, two "#" lines and one base64 line, in static storage, so the
 * returned view never dangles.
 */
#include "gateway/config/release_key.h"

namespace vastolin::gateway {

namespace {

constexpr std::string_view kReleasePublicKeyFile =
    "# Ed25519 public verification key of vastolin releases: standard base64 of 32 bytes.\n"
    "# Public key only: a private key must never appear in this file.\n"
    "kl0IXDUMspi3MDGiRiYeQz5ffdSDZCkBaQD/XG6tR8Q=\n";

}  // namespace

std::string_view releasePublicKeyFile() { return kReleasePublicKeyFile; }

}  // namespace vastolin::gateway
