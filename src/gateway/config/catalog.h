// The model catalog's records: one advertised model as "GET /v1/models"
// lists it, and one provider's state of model discovery. Router assembly
// seeds them (the automatic entry, the configured models known to call
// tools, each provider's first state); refreshes from the providers' own
// model lists replace them. A catalog snapshot holds them
// (catalog_snapshot.h).
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace vastolin::gateway {

inline constexpr std::string_view kAutoModelName = "Auto (Vastolin smart routing; Alt+P to choose a model)";
inline constexpr std::string_view kCatalogObject = "model";
inline constexpr std::string_view kCatalogOwner = "vastolin";

// Catalog states of a provider as assembly sets them; refreshes set others.
inline constexpr std::string_view kCatalogPending = "pending";
inline constexpr std::string_view kCatalogDisabled = "disabled";
inline constexpr std::string_view kCatalogInvalidConfig = "invalid_config";
inline constexpr std::string_view kCatalogMissingCredentials = "missing_credentials";

struct catalogModel {
  std::string ID{};                     // "id"
  std::string Name{};                   // "name"
  std::string Object{};                 // "object"
  std::string OwnedBy{};                // "owned_by"
  std::optional<bool> SupportsTools{};  // "supports_tools", left out when absent
  friend bool operator==(const catalogModel&, const catalogModel&) = default;
};

struct catalogProviderStatus {
  std::string State{};
  std::string ErrorCode{};
  int64_t ModelCount = 0;
  base::Time CheckedAt{};
  base::Time LastSuccessAt{};
  friend bool operator==(const catalogProviderStatus&, const catalogProviderStatus&) = default;
};

}  // namespace vastolin::gateway
