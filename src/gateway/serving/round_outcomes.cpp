/*
 * Turns a posted report into one stored record per request id, or into a 400 with the text of the
 * first rule it breaks. The handler reads a bounded body, decodeRoundOutcome settles its shape and
 * roundOutcomeProblem its values, and only then does the store change, so a refused report leaves
 * nothing behind. The store's two maps, records by id and ids by sequence number, must change
 * together under the mutex: each record's seq names its own entry in bySeq_.
 */
#include "gateway/serving/round_outcomes.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_scan.h"
#include "gateway/serving/reply.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace vastolin::gateway {

namespace {

constexpr std::string_view kRoundInvalidRequestType = "invalid_request_error";

bool roundJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Compared by range, so that the locale plays no part and a byte of a multi-byte UTF-8 character
// fails.
bool roundASCIIAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// 1 to maxRoundFieldLen bytes, each an ASCII letter or digit or one of extra.
bool roundFieldValid(std::string_view s, std::string_view extra) {
  if (s.empty() || s.size() > maxRoundFieldLen) return false;
  for (char c : s)
    if (!roundASCIIAlnum(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

// The next JSON value of a stream of values, starting at pos after white
// space. An object or an array ends at its closing bracket; any other value
// only where white space or the end of the text follows it, as a stream
// reader that cannot see past a number or a word would decide.
base::Result<base::JSONSpan> nextStreamValue(std::string_view text, size_t pos) {
  base::Result<base::JSONSpan> span = base::ScanValue(text, pos);
  if (!span) return span;
  const char first = text[span->begin];
  if (first == '{' || first == '[') return span;
  // Without this, "12x" would pass as the number 12 with the x unnoticed. An object or array needs
  // no such check, as its closing bracket ends it whatever follows.
  if (span->end < text.size() && !roundJSONSpace(text[span->end]))
    return base::Fail(base::Error::New("invalid character after top-level value"));
  return span;
}

}  // namespace

base::Result<roundOutcomeBody> decodeRoundOutcome(std::string_view body) {
  auto invalid = [] { return base::Fail(base::Error::New(std::string(kRoundOutcomeInvalidBody))); };

  base::Result<base::JSONSpan> first = nextStreamValue(body, 0);
  if (!first) return invalid();
  base::Result<nlohmann::json> doc = base::ParseJSON(first->Of(body));
  if (!doc) return invalid();
  base::Result<base::ObjectReader> reader = base::ObjectReader::Of(*doc, "round outcome");
  if (!reader) return invalid();
  // Starts from defaults that roundOutcomeProblem refuses one by one (version 0, empty texts, no
  // ids), so a field left untouched cannot pass as a valid report.
  roundOutcomeBody out;
  reader->Field("version", out.version);
  reader->Field("round_id", out.roundID);
  reader->Field("client", out.client);
  reader->Field("request_ids", out.requestIDs);
  reader->Field("outcome", out.outcome);
  if (reader->Err() || reader->Strict()) return invalid();

  // A second value of any kind refuses the body; text after the object that
  // forms no value (or nothing at all) does not.
  size_t rest = first->end;
  while (rest < body.size() && roundJSONSpace(body[rest])) ++rest;
  // After the object, " 12" is a second value and is refused, while " 12x" is no value to
  // nextStreamValue and is let through.
  if (rest < body.size() && nextStreamValue(body, rest))
    return base::Fail(base::Error::New(std::string(kRoundOutcomeOneObject)));
  return out;
}

std::string roundOutcomeProblem(const roundOutcomeBody& body) {
  if (body.version != roundOutcomeVersion) return std::string(kRoundOutcomeVersion);
  if (body.outcome != "delivered" && body.outcome != "not_delivered") return std::string(kRoundOutcomeOutcome);
  if (!roundFieldValid(body.roundID, "_.:-")) return std::string(kRoundOutcomeRoundID);
  if (!roundFieldValid(body.client, "_.:-")) return std::string(kRoundOutcomeClient);
  if (body.requestIDs.empty() || body.requestIDs.size() > maxRoundRequestIDs) return std::string(kRoundOutcomeCount);
  for (const std::string& id : body.requestIDs)
    if (!roundFieldValid(id, "_-")) return std::string(kRoundOutcomeRequestID);
  return {};
}

// A cap of 0 becomes 1, as with 0 record would drop each report it had just stored.
roundOutcomeStore::roundOutcomeStore(size_t cap) : cap_(cap == 0 ? 1 : cap) {}

void roundOutcomeStore::record(std::string_view outcome, std::string_view client,
                               const std::vector<std::string>& requestIDs, base::Time now) {
  std::lock_guard lock(mu_);
  for (const std::string& id : requestIDs) {
    const uint64_t seq = nextSeq_++;
    auto [it, fresh] = records_.try_emplace(id);
    // A repeated id, even within one call, gives up its old place and counts as newest. With cap
    // 2, ids a, b, a take seq 0, 1, 2 and leave b at 1 and a at 2, so a following c drops b. Were
    // 0 left in place, eviction would remove a's newer record instead.
    if (!fresh) bySeq_.erase(it->second.seq);
    it->second.record = roundOutcomeRecord{std::string(outcome), std::string(client), now};
    it->second.seq = seq;
    bySeq_.emplace(seq, id);
  }
  // Runs once the whole list is in, still under the lock, so neither find nor size sees the
  // excess.
  while (records_.size() > cap_) {
    auto oldest = bySeq_.begin();
    // The id is read from the bySeq_ node, so that node has to go last.
    records_.erase(oldest->second);
    bySeq_.erase(oldest);
  }
}

std::optional<roundOutcomeRecord> roundOutcomeStore::find(std::string_view requestID) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(std::string(requestID));
  if (it == records_.end()) return std::nullopt;
  // A copy, since record may replace or drop the entry once the lock is released.
  return it->second.record;
}

size_t roundOutcomeStore::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

roundOutcomeStore& roundOutcomes() {
  static roundOutcomeStore store;
  return store;
}

net::Handler roundOutcomeHandler() { return roundOutcomeHandler(roundOutcomes()); }

net::Handler roundOutcomeHandler(roundOutcomeStore& store, base::NowFunc now) {
  if (!now) now = base::Now;
  return [&store, now = std::move(now)](net::ResponseWriter& w, net::Request& r) {
    auto refuse = [&w](std::string_view message) {
      writeResponseError(w, 400, kRoundInvalidRequestType, message);
    };
    base::Result<std::string> raw = r.ReadBody(maxRoundOutcomeBytes);
    if (!raw) {
      refuse(kRoundOutcomeInvalidBody);
      return;
    }
    base::Result<roundOutcomeBody> body = decodeRoundOutcome(*raw);
    if (!body) {
      refuse(body.error().Message());
      return;
    }
    if (std::string problem = roundOutcomeProblem(*body); !problem.empty()) {
      refuse(problem);
      return;
    }
    // The clock is read once per report, so its ids share one receivedAt.
    store.record(body->outcome, body->client, body->requestIDs, now());
    nlohmann::ordered_json accepted = nlohmann::ordered_json::object();
    accepted["status"] = "accepted";
    writeJSON(w, 202, accepted);
  };
}

}  // namespace vastolin::gateway
