// Cryptographic helpers over libsodium: random identifiers and bytes,
// constant-time comparison, base64 in its standard and URL-safe alphabets,
// SHA-256, Ed25519 signature checks and XChaCha20-Poly1305 sealing.
//
// Thread safety: every function is safe to call from any thread; the library
// is initialised once, on first use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vastolin::base {

// 12 characters drawn uniformly from a-z and 0-9.
std::string RandomID();

// n bytes from the system's cryptographic random source.
std::string RandomBytes(size_t n);

// True when a and b hold the same bytes. Different lengths answer false at
// once; for equal lengths the time does not depend on the contents.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Base64 with the standard alphabet and "=" padding.
std::string Base64Encode(std::string_view data);
// URL-safe alphabet ("-" and "_"), with padding.
std::string Base64URLEncode(std::string_view data);
// URL-safe alphabet without padding.
std::string Base64RawURLEncode(std::string_view data);

// Strict decoders: any character outside the alphabet (white space
// included), missing or extra padding, and unused bits that are not zero
// are errors.
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64URLDecode(std::string_view text);
Result<std::string> Base64RawURLDecode(std::string_view text);

std::array<uint8_t, 32> SHA256(std::string_view data);
// Lower-case hexadecimal SHA-256 of data.
std::string SHA256Hex(std::string_view data);

// Whether signature is a valid Ed25519 signature of message under
// public_key; a key that is not 32 bytes or a signature that is not 64 bytes
// answers false.
bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature);

// XChaCha20-Poly1305 with a 32-byte key and a 24-byte nonce: the
// ciphertext followed by its 16-byte tag, ad bound in unencrypted.
inline constexpr size_t kAEADKeyBytes = 32;
inline constexpr size_t kAEADNonceBytes = 24;
Result<std::string> SealAEAD(std::string_view key, std::string_view nonce, std::string_view plain,
                             std::string_view ad);
// Fails with "message forged or damaged" when the tag does not match.
Result<std::string> OpenAEAD(std::string_view key, std::string_view nonce, std::string_view sealed,
                             std::string_view ad);

}  // namespace vastolin::base
