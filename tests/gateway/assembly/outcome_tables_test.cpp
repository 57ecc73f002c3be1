// Every way an attempt can end, read by every table the gateway keeps over
// it: the ledger word, the route trace reason, the tool probe's status and
// what the walk notes as the provider's refusal. One row per outcome, so a
// table that reads an outcome apart from the others shows here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/attempt_outcome.h"
#include "ai/failover.h"
#include "ai/upstream_failure.h"
#include "gateway/accounting/request_accounting.h"
#include "gateway/accounting/route_trace.h"
#include "gateway/assembly/tool_probe.h"
#include "gateway/capabilities/markup.h"
#include "gateway/capabilities/scripted_upstream.h"
#include "gateway/planning/walk_refusals.h"
#include "net/client.h"

namespace vastolin::gateway {
namespace {

using ai::FailureClass;
using testing::content;
using testing::failure;
using testing::seenFailure;

// A failure whose body the connection's reset cut after the status came.
ai::ProviderResult cutBody(int status) {
  const base::Error reset = base::Errorf("read body: {}", net::ErrConnectionReset);
  return ai::ProviderResult{.HTTPStatus = status,
                            .Err = base::Errorf("{}: {}", ai::ErrProviderUnavailable, reset),
                            .Failure = ai::internal::bodyReadClass(reset)};
}

TEST(OutcomeTables, EveryOutcomeInEveryTable) {
  struct row {
    const char* name;
    ai::ProviderResult res;
    FailureClass cls;
    std::string ledger, trace, probe, refusal;
  };
  ai::ProviderResult capability = failure(400, "this model does not support tools");
  capability.UnsupportedCapability = "tools";
  capability.Failure = FailureClass::CapabilityMiss;
  const std::vector<row> rows = {
      {"answer", content("hi"), FailureClass::None, "ok", "", "ok", ""},
      {"blank answer", content(" "), FailureClass::Inconclusive, "inconclusive", "inconclusive", "inconclusive", ""},
      {"402", failure(402, "payment required"), FailureClass::Quota, "quota", "quota", "quota", "out_of_quota"},
      {"quota phrase in a 403", failure(403, "insufficient_quota"), FailureClass::Quota, "quota", "quota", "quota",
       "out_of_quota"},
      {"key cap", failure(402, "key limit reached"), FailureClass::KeyCap, "quota", "quota", "quota", "out_of_quota"},
      {"429", failure(429, "slow down"), FailureClass::RateLimited, "rate_limited", "rate_limited", "rate-limited",
       "cooling"},
      {"504", failure(504, ""), FailureClass::Timeout, "upstream_error", "timeout", "timeout", ""},
      {"408", failure(408, "slow"), FailureClass::Timeout, "timeout", "timeout", "timeout", ""},
      {"stream gone silent", seenFailure(ai::ErrStreamIdleTimeout, FailureClass::Timeout), FailureClass::Timeout, "timeout",
       "timeout", "timeout", ""},
      // A 401 is the key's refusal, whatever its body says of time.
      {"401", failure(401, "upstream auth timeout while validating key"), FailureClass::KeyRefused, "auth_rejected",
       "invalid_configuration", "unusable", "no_key"},
      {"404", failure(404, "no such model"), FailureClass::Unusable, "missing_model", "model_unavailable", "unusable",
       ""},
      {"422 naming a model not loaded", failure(422, R"({"error":{"message":"model 'm' is not loaded"}})"),
       FailureClass::Unusable, "missing_model", "model_unavailable", "unusable", ""},
      {"refused connection",
       seenFailure(base::Errorf("dial: {}", net::ErrConnectionRefused),
                  ai::internal::transportClass(net::ErrConnectionRefused)),
       FailureClass::Unusable, "provider_unavailable", "provider_error", "unusable", ""},
      {"400 blaming the request", failure(400, "messages must not be empty"), FailureClass::RequestFault,
       "request_failed", "provider_error", "request_rejected", ""},
      {"422 validation entry", failure(422, R"({"detail":[{"loc":["body","messages"],"msg":"Field required"}]})"),
       FailureClass::RequestFault, "request_failed", "provider_error", "request_rejected", ""},
      // Beyond the route's own context: the request's, as far as any record
      // of the route goes.
      {"400 beyond the context",
       failure(400, R"({"error":{"message":"maximum context length is 8192 tokens","code":"context_length_exceeded"}})"),
       FailureClass::RouteLimit, "request_failed", "provider_error", "request_rejected", ""},
      {"400 blaming the upstream", failure(400, "tool_use_failed"), FailureClass::ProviderFault, "provider_error",
       "provider_error", "inconclusive", ""},
      {"500", failure(500, ""), FailureClass::ServerError, "upstream_error", "provider_error", "inconclusive", ""},
      // A body cut short is the upstream's failure, not the request's, and
      // a stream that broke is the same whether or not its status was 200.
      {"400 whose body a reset cut", cutBody(400), FailureClass::ServerError, "upstream_error", "provider_error",
       "inconclusive", ""},
      {"stream reset mid-body", cutBody(200), FailureClass::ServerError, "upstream_error", "provider_error",
       "inconclusive", ""},
      {"no HTTP answer, not refused",
       seenFailure(base::Errorf("{}: handshake failed", ai::ErrProviderUnavailable), FailureClass::ServerError),
       FailureClass::ServerError, "provider_unavailable", "provider_error", "inconclusive", ""},
      {"stream ended early", seenFailure(ai::ErrStreamIncomplete, FailureClass::StreamIncomplete),
       FailureClass::StreamIncomplete, "stream_incomplete", "stream_incomplete", "inconclusive", ""},
      {"raw tool markup", seenFailure(errRawToolMarkup, FailureClass::RawMarkup), FailureClass::RawMarkup, "raw_tool_markup",
       "unsupported_tools", "inconclusive", ""},
      {"tools refused", capability, FailureClass::CapabilityMiss, "unsupported_capability", "unsupported_tools",
       "inconclusive", ""},
      {"409", failure(409, "conflict"), FailureClass::Inconclusive, "request_failed", "provider_error",
       "inconclusive", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ai::OutcomeOf(r.res), r.cls) << ai::FailureClassName(ai::OutcomeOf(r.res));
    EXPECT_EQ(attemptOutcome(r.res), r.ledger);
    if (!r.trace.empty()) {
      EXPECT_EQ(traceReason(r.res), r.trace);
    }
    EXPECT_EQ(probeStatusOf(r.res), r.probe);
    walkRefusals refusals;
    refusals.note("p", ai::OutcomeOf(r.res), r.res.HTTPStatus);
    EXPECT_EQ(refusals.reason("p"), r.refusal);
  }
}

}  // namespace
}  // namespace vastolin::gateway
