/*
 * Puts libsodium's random source, base64, SHA-256, Ed25519 verification and XChaCha20-Poly1305
 * behind string views and owned strings. The public functions run EnsureSodium before they call
 * the library, and FillRandom relies on its caller having done so. The base64 functions differ
 * only in the variant they hand to Encode or Decode. Unusable input comes back as a failed Result
 * or as false, while a library that cannot start ends the process.
 */
#include "base/crypto.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vastolin::base {

namespace {

void EnsureSodium() {
  static const bool ready = [] {
    // A positive result means the library was already initialised, so only a negative one is a
    // failure.
    if (sodium_init() < 0) {
      // Without a random source no identifier or key can be made safely.
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

// Never a null pointer, even for an empty view: some sodium functions are
// declared to take non-null arguments.
const unsigned char* Bytes(std::string_view s) {
  // Only an address to point at: a view with null data has size 0, so the byte is not read.
  static const unsigned char kNone = 0;
  return s.data() ? reinterpret_cast<const unsigned char*>(s.data()) : &kNone;
}

// Four bytes of data need 9 characters of room when padded, 7 when not; the resize then drops the
// NUL and leaves 8 or 6.
std::string Encode(std::string_view data, int variant) {
  EnsureSodium();
  // The length includes the terminating NUL that sodium writes.
  const size_t len = sodium_base64_ENCODED_LEN(data.size(), variant);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, Bytes(data), data.size(), variant);
  out.resize(len - 1);
  return out;
}

Result<std::string> Decode(std::string_view text, int variant) {
  EnsureSodium();
  // An upper bound: three bytes for each full group of four characters, and three more for an
  // unpadded tail. Seven characters get 3 + 3 = 6 bytes of room and decode to 5.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t out_len = 0;
  // No characters to ignore and no end pointer: the whole text must be one
  // canonical encoding.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                        reinterpret_cast<const char*>(Bytes(text)), text.size(),
                        nullptr, &out_len, nullptr, variant) != 0) {
    return Fail(Error::New("illegal base64 data"));
  }
  out.resize(out_len);
  return out;
}

// Small draws come from a per-thread block of the system's random bytes, so
// one system call serves many identifiers. No byte is handed out twice, and
// each is wiped from the block as it is handed out.
void FillRandom(unsigned char* dst, size_t n) {
  constexpr size_t kBlock = 512;
  if (n > kBlock / 8) {
    randombytes_buf(dst, n);
    return;
  }
  thread_local unsigned char block[kBlock];
  thread_local size_t left = 0;
  // A remainder too short for the draw is overwritten unused. With draws of 24 bytes, 21 of them
  // take 504 of the 512, and the next one finds 8 left and refills the block.
  if (left < n) {
    randombytes_buf(block, kBlock);
    left = kBlock;
  }
  unsigned char* from = block + (kBlock - left);
  std::memcpy(dst, from, n);
  sodium_memzero(from, n);
  left -= n;
}

}  // namespace

// Twelve characters out of 36 give about 62 bits of randomness.
std::string RandomID() {
  EnsureSodium();
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static_assert(sizeof kAlphabet - 1 == 36);
  std::string id(12, '\0');
  // randombytes_uniform rejects the values that would bias the remainder.
  for (char& c : id) c = kAlphabet[randombytes_uniform(36)];
  return id;
}

std::string RandomBytes(size_t n) {
  EnsureSodium();
  std::string out(n, '\0');
  if (n > 0) FillRandom(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

// The time taken depends on the lengths, but not on where the contents differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  EnsureSodium();
  return sodium_memcmp(Bytes(a), Bytes(b), a.size()) == 0;
}

std::string Base64Encode(std::string_view data) { return Encode(data, sodium_base64_VARIANT_ORIGINAL); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, sodium_base64_VARIANT_URLSAFE); }
std::string Base64RawURLEncode(std::string_view data) {
  return Encode(data, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

Result<std::string> Base64Decode(std::string_view text) { return Decode(text, sodium_base64_VARIANT_ORIGINAL); }
Result<std::string> Base64URLDecode(std::string_view text) {
  return Decode(text, sodium_base64_VARIANT_URLSAFE);
}
Result<std::string> Base64RawURLDecode(std::string_view text) {
  return Decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::array<uint8_t, 32> SHA256(std::string_view data) {
  EnsureSodium();
  static_assert(crypto_hash_sha256_BYTES == 32);
  std::array<uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), Bytes(data), data.size());
  return digest;
}

std::string SHA256Hex(std::string_view data) {
  const auto digest = SHA256(data);
  // The extra byte is for the NUL that sodium writes; popping it leaves 64 characters.
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  // The library takes both as bare pointers and reads fixed sizes, so a shorter view would be read
  // past its end.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  EnsureSodium();
  return crypto_sign_verify_detached(Bytes(signature), Bytes(message), message.size(), Bytes(public_key)) == 0;
}

// The result is the ciphertext with a 16-byte tag, so 100 bytes become 116. It holds neither nonce
// nor ad: the caller must present the same ones to OpenAEAD, and must not use a nonce twice under
// one key.
Result<std::string> SealAEAD(std::string_view key, std::string_view nonce, std::string_view plain,
                             std::string_view ad) {
  EnsureSodium();
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return Fail(Error::New("seal key is not 32 bytes"));
  if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) return Fail(Error::New("seal nonce is not 24 bytes"));
  std::string out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &len, Bytes(plain),
                                             plain.size(), Bytes(ad), ad.size(), nullptr, Bytes(nonce),
                                             Bytes(key));
  out.resize(len);
  return out;
}

Result<std::string> OpenAEAD(std::string_view key, std::string_view nonce, std::string_view sealed,
                             std::string_view ad) {
  EnsureSodium();
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return Fail(Error::New("seal key is not 32 bytes"));
  if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) return Fail(Error::New("seal nonce is not 24 bytes"));
  // Keeps the subtraction below from wrapping around. Exactly 16 bytes is a sealed empty message.
  // Short input gives the same error as a failed tag check, which a wrong key, nonce or ad also
  // causes.
  if (sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return Fail(Error::New("message forged or damaged"));
  std::string out(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &len, nullptr,
                                                 Bytes(sealed), sealed.size(), Bytes(ad), ad.size(), Bytes(nonce),
                                                 Bytes(key)) != 0) {
    return Fail(Error::New("message forged or damaged"));
  }
  out.resize(len);
  return out;
}

}  // namespace vastolin::base
