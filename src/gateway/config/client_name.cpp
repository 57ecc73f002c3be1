#include "gateway/config/client_name.h"

#include "base/text.h"
#include "gateway/config/coding_client.h"
#include "net/request.h"

namespace vastolin::gateway {

std::string clientNameFrom(std::string_view clientHeader, std::string_view userAgent) {
  std::string_view raw = base::TrimSpace(clientHeader);
  if (raw.empty()) {
    raw = base::TrimSpace(userAgent);
    const size_t cut = raw.find_first_of("/ ");
    if (cut != std::string_view::npos && cut > 0) raw = raw.substr(0, cut);
  }
  std::string name = cleanClient(raw);
  // Any spelling of the reserved name is kept away from it, so nothing that
  // compares names without regard to case mistakes a client for the gateway.
  if (base::ASCIIEqualFold(name, kInternalClient)) name = "x-" + name;
  return name;
}

std::string clientName(const net::Request& r) {
  return clientNameFrom(r.Header().Get("X-Vastolin-Client"), r.Header().Get("User-Agent"));
}

std::string cleanClient(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c < '!' || c > '~') continue;
    out.push_back(c);
    if (out.size() == kMaxClientNameBytes) break;
  }
  return out;
}

}  // namespace vastolin::gateway
