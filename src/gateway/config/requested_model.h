// What a client's requested model asks for: a named model, or automatic
// routing ("auto", "vastolin/auto" or nothing); and the form in which the
// front end records it, judged over a catalog snapshot.
//
// Thread safety: pure functions over an immutable snapshot; they may run on
// any request task.
#pragma once

#include <string>
#include <string_view>

namespace vastolin::gateway {

struct catalogSnapshot;

// What loggedModel writes for a requested model that no provider holds.
inline constexpr std::string_view kUnheldModel = "(unheld)";

// A requested model as recorded: model is empty, an automatic or acceptance
// name, or "vastolin/<slug>"; unheld is set when a model was named that no
// provider holds (model is empty then), so that a client's arbitrary text
// never reaches a log line.
struct cleanedModel {
  std::string model{};
  bool unheld = false;
  friend bool operator==(const cleanedModel&, const cleanedModel&) = default;
};

// True when the trimmed requested model is not empty and is neither "auto"
// nor "vastolin/auto" in any case. The acceptance names count as models.
bool namesAModel(std::string_view requested);

// The requested model as the front end records it: empty, an automatic or
// acceptance name lower-cased, "vastolin/<slug>" when a provider of the
// snapshot (the configuration's in use, catalogStore::inUse) holds the
// slug, else unheld.
cleanedModel cleanRequestedModel(const catalogSnapshot& catalog, std::string_view requested);
// cleanRequestedModel's model, or "(unheld)".
std::string loggedModel(const catalogSnapshot& catalog, std::string_view requested);

}  // namespace vastolin::gateway
