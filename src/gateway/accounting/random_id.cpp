/*
 * Encodes bytes from a random source as an id, turning to the clock when the source is empty,
 * fails or returns the wrong number of bytes.
 */
#include "gateway/accounting/random_id.h"

#include "base/crypto.h"

namespace vastolin::gateway {

std::string randomIDFrom(const randomSource& source, const base::NowFunc& now) {
  if (source) {
    base::Result<std::string> bytes = source(kRandomIDBytes);
    // 9 bytes are 72 bits, which fill exactly 12 base64 characters of 6 bits.
    if (bytes && bytes->size() == kRandomIDBytes) return base::Base64RawURLEncode(*bytes);
  }
  const base::Time t = now ? now() : base::Now();
  return std::to_string(t.time_since_epoch().count());
}

std::string randomID() {
  return randomIDFrom([](size_t n) -> base::Result<std::string> { return base::RandomBytes(n); }, base::NowFunc{});
}

}  // namespace vastolin::gateway
