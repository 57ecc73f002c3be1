/*
 * Parses a ranking text and finds the family a model id belongs to. ParseRanking decodes,
 * validates and stores the tokens of each family's pattern; Match runs the model id through the
 * same rankTokens and compares token by token, so both sides share one normal form. The built-in
 * ranking takes the same path at first use, and a text that does not parse there ends the process.
 */
#include "gateway/config/coding_ranking.h"

#include <re2/re2.h>

#include <array>
#include <cstdlib>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace vastolin::gateway {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using nlohmann::json;

namespace {

// Words after a family's tokens that make a model a smaller tier of it.
constexpr std::array<std::string_view, 7> smallerTiers = {"flash", "mini", "lite", "small", "turbo", "fast", "nano"};
// Words after a family's tokens that leave a model in the family.
constexpr std::array<std::string_view, 7> plainSuffix = {"latest",   "preview", "instruct", "chat",
                                                         "thinking", "exp",     "beta"};

bool isOneOf(std::string_view word, const std::array<std::string_view, 7>& words) {
  for (std::string_view w : words)
    if (w == word) return true;
  return false;
}

// The patterns are fixed and valid; RE2 objects are safe to share between
// threads.
const RE2& dateSuffix() {
  // Anchored at the end and checks digits only, so -20250102 and -2025-01-02 go while a number
  // inside the id stays.
  static const RE2 re(R"(-(\d{8}|\d{4}-\d{2}-\d{2})$)");
  return re;
}
const RE2& letterDigit() {
  // Splits a letter before a digit but not the reverse: abc4o becomes abc-4o, and 4o stays whole.
  static const RE2 re(R"(([a-z])(\d))");
  return re;
}
const RE2& digitDash() {
  static const RE2 re(R"((\d)-(\d))");
  return re;
}

std::string_view jsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    default: return v.is_number() ? "number" : "value";
  }
}

Error typeError(const json& v, std::string_view field, std::string_view type) {
  return Error::New(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", jsonKind(v), field, type));
}

// One price point; absent or null leaves out empty.
Error decodePoint(base::ObjectReader& r, std::string_view name, std::optional<RankingPricePoint>& out) {
  const json* v = r.Find(name);
  if (v == nullptr || v->is_null()) return Error();
  auto pr = base::ObjectReader::Of(*v, "ranking price point");
  if (!pr) return pr.error();
  RankingPricePoint p;
  pr->Field("input", p.Input);
  pr->Field("output", p.Output);
  if (Error err = pr->Err()) return err;
  out = p;
  return Error();
}

Error decodeFamily(const json& v, RankingFamily& f) {
  auto r = base::ObjectReader::Of(v, "ranking family");
  if (!r) return r.error();
  r->Field("name", f.Name);
  r->Field("match", f.Match);
  if (Error err = r->Err()) return err;
  const json* price = r->Find("price");
  if (price == nullptr || price->is_null()) return Error();
  auto pr = base::ObjectReader::Of(*price, "ranking price");
  if (!pr) return pr.error();
  // An empty price object still sets Price, with both points absent; a null or missing one leaves
  // Price unset.
  RankingPrice p;
  if (Error err = decodePoint(*pr, "low", p.Low)) return err;
  if (Error err = decodePoint(*pr, "peak", p.Peak)) return err;
  f.Price = p;
  return Error();
}

struct decodedRanking {
  CodingRanking ranking;
  // Kept apart from the ranking so that a written 0 can be told from a missing key: ParseRanking
  // refuses the 0 and takes a missing key as no cap.
  std::optional<int64_t> priceCap;
};

Result<decodedRanking> decodeRanking(std::string_view raw) {
  auto doc = base::ParseJSON(raw);
  if (!doc) return Fail(doc.error());
  auto r = base::ObjectReader::Of(*doc, "coding ranking");
  if (!r) return Fail(r.error());
  decodedRanking d;
  r->Field("version", d.ranking.Version);
  r->Field("effective_date", d.ranking.EffectiveDate);
  r->Field("price_cap_multiple", d.priceCap);
  if (Error err = r->Err()) return Fail(err);
  if (const json* families = r->Find("families"); families != nullptr && !families->is_null()) {
    if (!families->is_array()) return Fail(typeError(*families, "families", "array"));
    d.ranking.Families.resize(families->size());
    for (size_t i = 0; i < families->size(); ++i)
      if (Error err = decodeFamily((*families)[i], d.ranking.Families[i])) return Fail(err);
  }
  return d;
}

// An absent point is not negative, and a price of 0 passes.
bool negative(const std::optional<RankingPricePoint>& p) { return p && (p->Input < 0 || p->Output < 0); }

}  // namespace

Error checkPrice(const RankingPrice& price, std::string_view family) {
  if (negative(price.Low) || negative(price.Peak))
    return Error::New(fmt::format("negative maker price in family {}", family));
  return Error();
}

Result<CodingRanking> ParseRanking(std::string_view raw) {
  auto decoded = decodeRanking(raw);
  if (!decoded) return Fail(Errorf("coding ranking: {}", decoded.error()));
  CodingRanking& ranking = decoded->ranking;
  if (ranking.Version < 1 || ranking.Families.empty())
    return Fail(Error::New("coding ranking: needs a version of at least 1 and at least one family"));
  if (decoded->priceCap) {
    if (*decoded->priceCap < 1)
      return Fail(Error::New(fmt::format("coding ranking: price_cap_multiple is {}, want at least 1 (first family {})",
                                         *decoded->priceCap, base::Quote(ranking.Families[0].Name))));
    ranking.PriceCapMultiple = *decoded->priceCap;
  }
  for (size_t i = 0; i < ranking.Families.size(); ++i) {
    RankingFamily& f = ranking.Families[i];
    f.tokens = rankTokens(f.Match).tokens;
    // The message counts from 1 by position, since the name may be the part that is missing. A
    // pattern such as "-" has text but no tokens and is refused too.
    if (f.tokens.empty() || base::TrimSpace(f.Name).empty())
      return Fail(Error::New(fmt::format("coding ranking: family {} has no name or no match", i + 1)));
    if (f.Price)
      if (Error err = checkPrice(*f.Price, f.Name))
        return Fail(Errorf("coding ranking: family {} {}", base::Quote(f.Name), err));
  }
  // ranking refers into decoded, so without the move the return would copy the whole ranking.
  return std::move(ranking);
}

RankTokens rankTokens(std::string_view id) {
  RankTokens out;
  std::string lowered = base::ToLower([&] {
    std::string_view s = base::TrimSpace(id);
    if (s.starts_with('~')) s.remove_prefix(1);
    return s;
  }());
  std::string_view s = lowered;
  if (const size_t slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  if (const size_t at = s.find('@'); at != std::string_view::npos) s = s.substr(0, at);
  if (const size_t colon = s.find(':'); colon != std::string_view::npos) {
    // Only exactly ":free" marks the id as free; other suffixes, such as ":beta", are dropped
    // without a trace.
    out.free = s.substr(colon) == ":free";
    s = s.substr(0, colon);
  }
  if (s.ends_with("-free")) {
    s.remove_suffix(5);
    out.free = true;
  }
  std::string text(s);
  for (char& c : text)
    if (c == '_' || c == ' ') c = '-';
  // The date must go before digits are joined, or abc-4-20250102 would become abc-4.20250102 and
  // keep it. In order, abc4-5-20250102 turns into abc4-5, then abc-4-5, then abc-4.5, which gives
  // the tokens abc and 4.5.
  RE2::Replace(&text, dateSuffix(), "");
  RE2::GlobalReplace(&text, letterDigit(), R"(\1-\2)");
  RE2::GlobalReplace(&text, digitDash(), R"(\1.\2)");
  for (std::string& piece : base::Split(text, "-"))
    if (!piece.empty()) out.tokens.push_back(std::move(piece));
  return out;
}

std::optional<RankMatch> CodingRanking::Match(std::string_view model) const {
  const RankTokens id = rankTokens(model);
  std::optional<RankMatch> best;
  for (size_t i = 0; i < Families.size(); ++i) {
    const std::vector<std::string>& family = Families[i].tokens;
    // A family whose tokens were not computed is skipped; with no tokens it would claim an id made
    // of plain suffix words.
    if (family.empty() || family.size() > id.tokens.size()) continue;
    bool qualifies = true;
    bool smaller = false;
    for (size_t k = 0; k < id.tokens.size() && qualifies; ++k) {
      if (k < family.size()) {
        qualifies = id.tokens[k] == family[k];
      } else if (isOneOf(id.tokens[k], smallerTiers)) {
        smaller = true;
      } else {
        // Any other word puts the id outside the family: abc-4.5-preview belongs to abc-4.5,
        // abc-4.5-vision does not.
        qualifies = isOneOf(id.tokens[k], plainSuffix);
      }
    }
    if (!qualifies) continue;
    // Two places per family put a smaller tier after its own family and before the next: index 0
    // gives 2 or 3, index 1 gives 4 or 5. So the first family that qualifies wins, and an abc
    // family listed ahead of abc-mini also takes the id abc-mini, as a smaller tier.
    const int64_t position = 2 * static_cast<int64_t>(i) + 2 + (smaller ? 1 : 0);
    if (!best || position < best->Position) best = RankMatch{position, Families[i].Name, id.free, smaller};
  }
  return best;
}

const CodingRanking& embeddedRanking() {
  static const CodingRanking ranking = [] {
    auto parsed = ParseRanking(embeddedCodingRanking());
    if (!parsed) {
      // The text is part of the program; a failure here is a broken build.
      base::Logf("fatal: built-in coding ranking does not parse: {}", parsed.error());
      // abort runs no cleanup, so the logged line has to be flushed first.
      base::FlushLog();
      std::abort();
    }
    parsed->Source = kRankingSourceEmbedded;
    return std::move(*parsed);
  }();
  return ranking;
}

}  // namespace vastolin::gateway
