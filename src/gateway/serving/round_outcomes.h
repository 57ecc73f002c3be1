// The round-outcomes endpoint: "POST /v1/round-outcomes" takes a client's
// report of whether the answers of a round of its requests reached their
// destination. The body is decoded strictly (one JSON object, no member the
// report does not have), checked in a fixed order with fixed texts, and
// each request id's latest report is kept in memory. Nothing in the gateway
// reads the reports back; the store is capped so that a client cannot grow
// the process without bound, dropping the oldest-recorded reports first.
//
// Thread safety: roundOutcomeStore has one mutex over its records; the
// handler holds only a reference to its store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "net/handler.h"

namespace vastolin::gateway {

inline constexpr int64_t roundOutcomeVersion = 1;
inline constexpr size_t maxRoundRequestIDs = 500;
inline constexpr size_t maxRoundFieldLen = 128;
inline constexpr size_t maxRoundOutcomeBytes = 65536;
// Reports kept by default, one per request id.
inline constexpr size_t defaultRoundOutcomeCap = 10000;

inline constexpr std::string_view kRoundOutcomeInvalidBody = "body is not a valid round outcome";
inline constexpr std::string_view kRoundOutcomeOneObject = "body must contain exactly one json object";
inline constexpr std::string_view kRoundOutcomeVersion = "version must be 1";
inline constexpr std::string_view kRoundOutcomeOutcome = "outcome must be delivered or not_delivered";
inline constexpr std::string_view kRoundOutcomeRoundID = "round_id must be 1 to 128 characters of [A-Za-z0-9_.:-]";
inline constexpr std::string_view kRoundOutcomeClient = "client must be 1 to 128 characters of [A-Za-z0-9_.:-]";
inline constexpr std::string_view kRoundOutcomeCount = "request_ids must carry 1 to 500 entries";
inline constexpr std::string_view kRoundOutcomeRequestID =
    "each request id must be 1 to 128 characters of [A-Za-z0-9_-]";

// The request body; no other members are allowed.
struct roundOutcomeBody {
  int64_t version = 0;
  std::string roundID{};
  std::string client{};
  std::vector<std::string> requestIDs{};
  std::string outcome{};
};

// One JSON object decoded strictly, with nothing but white space or text
// that is not a JSON value after it. The error's message is the answer's.
base::Result<roundOutcomeBody> decodeRoundOutcome(std::string_view body);
// The first rule the body breaks, as its answer's text; empty when none.
std::string roundOutcomeProblem(const roundOutcomeBody& body);

struct roundOutcomeRecord {
  std::string outcome{};
  std::string client{};
  base::Time receivedAt{};
  friend bool operator==(const roundOutcomeRecord&, const roundOutcomeRecord&) = default;
};

// The latest report per request id, at most cap of them.
class roundOutcomeStore {
 public:
  explicit roundOutcomeStore(size_t cap = defaultRoundOutcomeCap);

  // Keeps the report for each id, replacing an earlier one of the same id;
  // beyond the cap the oldest-recorded ids are dropped.
  void record(std::string_view outcome, std::string_view client, const std::vector<std::string>& requestIDs,
              base::Time now);
  std::optional<roundOutcomeRecord> find(std::string_view requestID) const;
  size_t size() const;

 private:
  struct entry {
    roundOutcomeRecord record;
    uint64_t seq = 0;
  };
  const size_t cap_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> records_;  // guarded by mu_
  std::map<uint64_t, std::string> bySeq_;           // guarded by mu_: request ids, oldest first
  uint64_t nextSeq_ = 0;                            // guarded by mu_
};

// The process-wide store.
roundOutcomeStore& roundOutcomes();

// The handler over the process-wide store, or over store (which must
// outlive it) with its clock (the system clock when empty).
net::Handler roundOutcomeHandler();
net::Handler roundOutcomeHandler(roundOutcomeStore& store, base::NowFunc now = {});

}  // namespace vastolin::gateway
