/*
 * Tests the chain that carries a streamed reply to its client, and the route headers put on
 * buffered and streamed replies. Bytes enter a flush writer, which counts them and chooses when to
 * flush, pass a deadline writer that renews the write deadline, and reach a served writer that
 * stamps the headers at the first output. The served route is the shared state: the side that
 * tries routes begins and clears it, and the served writer reads it once, so it has to be set
 * before the first byte. Recorders take the place of a connection until the last group of tests,
 * which runs the whole chain over loopback and orders server and client with promises and gates.
 */
#include "gateway/serving/served_writer.h"

#include <poll.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ai/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/gate.h"
#include "gateway/accounting/request_accounting.h"
#include "gateway/accounting/served.h"
#include "net/raw_client.h"
#include "net/recorder.h"
#include "net/server.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using net::servertest::RawClient;
using vastolin::testing::Gate;

// Sets only the fields that the route headers name; token counts stay unset unless a test fills
// them in.
ai::Response routed(std::string provider, std::string model, std::string tier) {
  ai::Response r;
  r.Provider = std::move(provider);
  r.Model = std::move(model);
  r.Tier = std::move(tier);
  return r;
}

// ---------------------------------------------------------------------------
// Headers of a buffered reply

TEST(RouteHeadersTest, NameTheServingRouteWithItsShownTier) {
  struct Case {
    std::string name;
    ai::Response response;
    std::string requested;
    std::string tier;
    std::string requestedHeader;  // empty: absent
  };
  // A model marked ":free" or "free/" is shown as "free" whatever its provider's tier, while a
  // local provider stays "local" even for "m-free". The requested name is trimmed, and its header
  // is left out when nothing remains.
  const std::vector<Case> cases = {
      {"free model of a premium provider", routed("Router", "vendor/m:free", "premium"), "vastolin/m-free", "free",
       "vastolin/m-free"},
      {"free model of a cheap provider", routed("Router", "free/m", "cheap"), "auto", "free", "auto"},
      {"free model of a local provider", routed("lan", "m-free", "local"), "m", "local", "m"},
      {"paid model", routed("Router", "vendor/m", "premium"), "  vastolin/m \t", "premium", "vastolin/m"},
      {"blank request", routed("Router", "vendor/m", "cheap"), " \n ", "cheap", ""},
      {"nothing requested", routed("Router", "vendor/m", "cheap"), "", "cheap", ""},
  };
  for (const Case& c : cases) {
    net::ResponseRecorder w;
    setRouteHeaders(w, c.requested, {}, 5ms, c.response);
    const net::Headers& h = w.Header();
    EXPECT_EQ(h.Get("X-Vastolin-Provider"), c.response.Provider) << c.name;
    EXPECT_EQ(h.Get("X-Vastolin-Model"), c.response.Model) << c.name;
    EXPECT_EQ(h.Get("X-Vastolin-Tier"), c.tier) << c.name;
    // Presence is checked apart from the value, because Get returns an empty string for an absent
    // header as well.
    EXPECT_EQ(h.Has("X-Vastolin-Requested-Model"), !c.requestedHeader.empty()) << c.name;
    EXPECT_EQ(h.Get("X-Vastolin-Requested-Model"), c.requestedHeader) << c.name;
  }
}

// Unlike the requested model, which is left out when blank, an empty provider or model still gets
// its header. The check is made on the headers as sent, which is what a client would receive.
TEST(RouteHeadersTest, ProviderAndModelAreSetEvenWhenEmpty) {
  net::ResponseRecorder w;
  setRouteHeaders(w, "m", {}, 0ns, routed("", "", ""));
  w.WriteHeader(200);
  EXPECT_TRUE(w.SentHeader().Has("X-Vastolin-Provider"));
  EXPECT_TRUE(w.SentHeader().Has("X-Vastolin-Model"));
  EXPECT_EQ(w.SentHeader().Get("X-Vastolin-Model"), "");
}

// The time is cut, not rounded: 1,999,999 ns is still 1 and 999,999 ns is 0. A negative time is
// shown as 0 and not as a negative number.
TEST(RouteHeadersTest, LatencyInWholeMillisecondsWithTheFractionDropped) {
  const std::vector<std::pair<base::Duration, std::string>> cases = {
      {1'999'999ns, "1"}, {999'999ns, "0"}, {2ms, "2"}, {90s, "90000"}, {-5ms, "0"}};
  for (const auto& [elapsed, want] : cases) {
    net::ResponseRecorder w;
    setRouteHeaders(w, "m", {}, elapsed, routed("p", "m", "cheap"));
    EXPECT_EQ(w.Header().Get("X-Vastolin-Latency-Ms"), want) << elapsed.count();
  }
}

TEST(RouteHeadersTest, UsageFromPreparationAndTheResponseCacheCounts) {
  struct Case {
    PrepareResult prepare;
    std::optional<int64_t> cached, created;
    std::string want;
  };
  // The saving is the first size minus the second, held at zero: 1000 and 700 give 300, while 700
  // and 1000 give 0 because the text grew. Created tokens are reported as cache writes and cached
  // tokens as cache reads, and a count that is absent reads as 0.
  const std::vector<Case> cases = {
      {{1000, 700}, 40, 12, "compression_bytes_saved=300;cache_write_tokens=12;cache_read_tokens=40"},
      {{0, 0}, std::nullopt, std::nullopt, "compression_bytes_saved=0;cache_write_tokens=0;cache_read_tokens=0"},
      {{700, 1000}, 0, std::nullopt, "compression_bytes_saved=0;cache_write_tokens=0;cache_read_tokens=0"},
      {{10, 9}, std::nullopt, 3, "compression_bytes_saved=1;cache_write_tokens=3;cache_read_tokens=0"},
  };
  for (const Case& c : cases) {
    ai::Response r = routed("p", "m", "cheap");
    r.Answer.Usage.CachedPromptTokens = c.cached;
    r.Answer.Usage.CacheCreationTokens = c.created;
    net::ResponseRecorder w;
    setRouteHeaders(w, "m", c.prepare, 1ms, r);
    EXPECT_EQ(w.Header().Get("X-Vastolin-Usage"), c.want);
  }
}

// Each control character becomes one space, so "\r\n" leaves two spaces and "\x01\x7f" two more. A
// line break left in place would end the header and turn the rest of the value into a header of
// its own. The tab is the exception and is kept.
TEST(RouteHeadersTest, ValuesTakenFromARequestCannotBreakTheHeader) {
  net::ResponseRecorder w;
  setRouteHeaders(w, "evil\r\nSet-Cookie: a=b\x01\x7f", {}, 1ms, routed("p\nq", "m\r", "cheap"));
  w.WriteHeader(200);
  // Every value stays on its own line and reaches the client.
  EXPECT_EQ(w.SentHeader().Get("X-Vastolin-Requested-Model"), "evil  Set-Cookie: a=b  ");
  EXPECT_EQ(w.SentHeader().Get("X-Vastolin-Provider"), "p q");
  EXPECT_EQ(w.SentHeader().Get("X-Vastolin-Model"), "m ");
  EXPECT_FALSE(w.SentHeader().Has("Set-Cookie"));
  EXPECT_EQ(headerText("a\tb"), "a\tb");
}

TEST(DegradedHeaderTest, ReportsTheServingAttempt) {
  ai::ProviderResult ok;
  ai::ProviderResult failed;
  failed.Err = base::Error::New("boom");
  ai::ProviderResult noTools;
  // Upper case and surrounding words are deliberate: the capability is free text, and "tools" is
  // looked for anywhere in it without regard to case.
  noTools.UnsupportedCapability = "Structured TOOLS calls";

  struct Case {
    std::string name;
    std::function<void(servedRoute&)> script;
    std::string want;  // empty: no header
  };
  // A bypass mark belongs to the next attempt recorded. A failed attempt uses it up, so a route
  // that serves afterwards is not called degraded; while no attempt has been recorded, the pending
  // mark itself counts.
  const std::vector<Case> cases = {
      {"plain success", [&](servedRoute& sr) { sr.recordAttempt(ok); }, ""},
      {"tools unsupported in any case", [&](servedRoute& sr) { sr.recordAttempt(noTools); }, "tools"},
      {"bypassed success", [&](servedRoute& sr) { sr.markBypass(); sr.recordAttempt(ok); }, "cooling"},
      {"bypass failed then another route served",
       [&](servedRoute& sr) {
         sr.markBypass();
         sr.recordAttempt(failed);
         sr.recordAttempt(ok);
       },
       ""},
      {"bypass pending at the first write", [&](servedRoute& sr) { sr.markBypass(); }, "cooling"},
  };
  for (const Case& c : cases) {
    servedRoute sr;
    c.script(sr);
    net::Headers h;
    setDegradedHeader(h, &sr);
    EXPECT_EQ(h.Has("X-Vastolin-Degraded"), !c.want.empty()) << c.name;
    EXPECT_EQ(h.Get("X-Vastolin-Degraded"), c.want) << c.name;
  }
  net::Headers none;
  // A null route is accepted and adds nothing.
  setDegradedHeader(none, nullptr);
  EXPECT_TRUE(none.empty());
}

// ---------------------------------------------------------------------------
// The served writer

class ServedWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<servedRoute> sr = std::make_shared<servedRoute>();
  net::ResponseRecorder rec;
};

// Headers cannot change once they are sent, so whichever call causes the first output has to stamp
// them. Each case takes a new route, recorder and writer, because a writer stamps once.
TEST_F(ServedWriterTest, StampsAtTheFirstStatusWriteOrFlush) {
  const std::vector<std::pair<std::string, std::function<void(servedWriter&)>>> firsts = {
      {"write", [](servedWriter& w) { (void)w.Write("data: x\n\n"); }},
      {"flush", [](servedWriter& w) { (void)w.Flush(); }},
      {"status", [](servedWriter& w) { w.WriteHeader(200); }},
  };
  for (const auto& [name, first] : firsts) {
    auto route = std::make_shared<servedRoute>();
    route->begin("Router", "vendor/m:free", "premium");
    net::ResponseRecorder w;
    servedWriter sw(w, route, " vastolin/m-free ", {1000, 700});
    first(sw);
    ASSERT_TRUE(sw.applied()) << name;
    const net::Headers& h = w.SentHeader();
    EXPECT_EQ(h.Get("X-Vastolin-Provider"), "Router") << name;
    EXPECT_EQ(h.Get("X-Vastolin-Model"), "vendor/m:free") << name;
    EXPECT_EQ(h.Get("X-Vastolin-Tier"), "free") << name;
    EXPECT_EQ(h.Get("X-Vastolin-Requested-Model"), "vastolin/m-free") << name;
    // The saving of 1000 - 700 is known from preparation; token counts belong to an answer that
    // does not exist yet at the first byte, so they are 0.
    EXPECT_EQ(h.Get("X-Vastolin-Usage"), "compression_bytes_saved=300;cache_write_tokens=0;cache_read_tokens=0")
        << name;
    // The headers leave before the stream has ended, so a total latency cannot be among them;
    // setRouteHeaders gives it for buffered replies.
    EXPECT_FALSE(h.Has("X-Vastolin-Latency-Ms")) << name;
  }
}

// The route is read when the first byte is written, not when the writer is made. That lets a
// failed attempt be replaced without leaving its name in the reply: "first" is cleared, so
// "second" is stamped.
TEST_F(ServedWriterTest, TheRouteTriedAtTheFirstByteIsTheOneNamed) {
  servedWriter sw(rec, sr, "auto", {});
  sr->begin("first", "m1", "cheap");
  sr->clear();  // that attempt failed before writing
  sr->begin("second", "m2", "cheap");
  ASSERT_FALSE(sw.Write("data: a\n\n"));
  // Later changes of the route do not restamp.
  sr->begin("third", "m3", "premium");
  ASSERT_FALSE(sw.Write("data: b\n\n"));
  ASSERT_FALSE(sw.Flush());
  EXPECT_EQ(rec.SentHeader().Get("X-Vastolin-Provider"), "second");
  EXPECT_EQ(rec.SentHeader().Get("X-Vastolin-Model"), "m2");
  // The live headers are compared as well as the sent copy, so a later begin is shown to have
  // touched neither.
  EXPECT_EQ(rec.Header().Get("X-Vastolin-Provider"), "second");
  EXPECT_EQ(rec.Body(), "data: a\n\ndata: b\n\n");
  EXPECT_TRUE(rec.Flushed());
}

TEST_F(ServedWriterTest, ARefusalBeforeAnyOutputHasNoUsageHeader) {
  // The only attempt failed and cleared its route.
  sr->begin("Router", "m", "cheap");
  sr->clear();
  servedWriter sw(rec, sr, "m", {1000, 700});
  sw.Header().Set("Content-Type", "application/json");
  sw.WriteHeader(503);
  ASSERT_FALSE(sw.Write("{}\n"));
  EXPECT_EQ(rec.Code(), 503);
  // Preparation did save 300 bytes here, but a reply with an error status carries no usage header.
  EXPECT_FALSE(rec.SentHeader().Has("X-Vastolin-Usage"));
  EXPECT_FALSE(rec.SentHeader().Has("X-Vastolin-Provider"));
  EXPECT_FALSE(rec.SentHeader().Has("X-Vastolin-Requested-Model"));
}

// The two kinds of header follow different rules: provider and model depend on whether a route is
// set, usage on the status. A 502 with its route not cleared therefore names Router and still
// reports no usage.
TEST_F(ServedWriterTest, AnErrorWhileARouteIsStillSetNamesIt) {
  sr->begin("Router", "m", "cheap");
  servedWriter sw(rec, sr, "m", {});
  sw.WriteHeader(502);
  EXPECT_EQ(rec.SentHeader().Get("X-Vastolin-Provider"), "Router");
  EXPECT_FALSE(rec.SentHeader().Has("X-Vastolin-Usage"));
}

// The headers go out before the attempt's result is known, so the pending mark has to be enough;
// waiting for the attempt to be recorded would be too late to add the header.
TEST_F(ServedWriterTest, DegradedAtTheFirstWrite) {
  sr->begin("Router", "m", "cheap");
  sr->markBypass();  // a cooling route dispatched, its attempt not recorded yet
  servedWriter sw(rec, sr, "m", {});
  ASSERT_FALSE(sw.Write("x"));
  EXPECT_EQ(rec.SentHeader().Get("X-Vastolin-Degraded"), "cooling");
}

// A null route is allowed here as well and leaves out everything that describes a route.
TEST_F(ServedWriterTest, WithoutARouteOnlyTheUsageHeaderIsStamped) {
  servedWriter sw(rec, nullptr, "m", {});
  ASSERT_FALSE(sw.Write("x"));
  EXPECT_FALSE(rec.SentHeader().Has("X-Vastolin-Provider"));
  EXPECT_FALSE(rec.SentHeader().Has("X-Vastolin-Degraded"));
  EXPECT_TRUE(rec.SentHeader().Has("X-Vastolin-Usage"));
  // Compared by address: the wrapper hands out the reply's own header object, not a copy, so what
  // a caller sets through it lands in the reply.
  EXPECT_EQ(&sw.Unwrap(), &rec);
  EXPECT_EQ(&sw.Header(), &rec.Header());
}

TEST(BeginServedStreamTest, EventStreamHeadersPreparationAndTheRouteInTheContext) {
  // The preparation sizes travel in the context's trace; beginServedStream finds them there, which
  // is how the 300 saved bytes reach the usage header at the end.
  auto rec = std::make_shared<attemptTrace>();
  rec->prepare = {1000, 700};
  const base::Context ctx = withAttemptTrace(base::Context::Background(), rec);
  auto sr = std::make_shared<servedRoute>();
  net::ResponseRecorder w;
  // Set beforehand to show that the stream's own content type replaces it.
  w.Header().Set("Content-Type", "application/json");
  servedStream s = beginServedStream(ctx, w, sr, "vastolin/m");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.Header().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.Header().Get("Connection"), "keep-alive");
  EXPECT_EQ(servedRouteIn(s.ctx), sr.get());
  // A named model gets the cooldown bypass, reporting to the served route.
  const ai::cooldownBypass* bypass = ai::cooldownBypassOf(s.ctx);
  ASSERT_NE(bypass, nullptr);
  // Called here by hand to report a cooling route. It marks the served route at once, although no
  // attempt has been recorded.
  bypass->on("Router", "m");
  EXPECT_EQ(sr->degraded(), "cooling");
  // The sink reaches the reply through a deadline and a flush.
  const base::Time before = base::Now();
  ASSERT_FALSE(s.sink->Write("x"));
  // The time was taken before the write, so adding the default of 30 seconds gives the earliest
  // deadline that the write can have set.
  EXPECT_GE(w.WriteDeadline(), before + 30s);
  EXPECT_TRUE(w.Flushed());
  EXPECT_TRUE(s.sink->wrote());
  EXPECT_EQ(w.SentHeader().Get("X-Vastolin-Degraded"), "cooling");
  EXPECT_EQ(w.SentHeader().Get("X-Vastolin-Usage"),
            "compression_bytes_saved=300;cache_write_tokens=0;cache_read_tokens=0");
}

// The name is compared after trimming and without regard to case, with or without its prefix, and
// an empty name counts as automatic too. For these the context carries no bypass at all.
TEST(BeginServedStreamTest, AutomaticRequestsNeverGetTheBypass) {
  for (const std::string requested : {"", "auto", "Vastolin/Auto", " auto "}) {
    net::ResponseRecorder w;
    servedStream s = beginServedStream(base::Context::Background(), w, std::make_shared<servedRoute>(), requested);
    EXPECT_EQ(ai::cooldownBypassOf(s.ctx), nullptr) << requested;
    ASSERT_FALSE(s.writer->Write("x"));
    // No accounting record: nothing saved.
    EXPECT_EQ(w.SentHeader().Get("X-Vastolin-Usage"),
              "compression_bytes_saved=0;cache_write_tokens=0;cache_read_tokens=0");
  }
}

// ---------------------------------------------------------------------------
// Deadline and flush writers

TEST(DeadlineWriterTest, EveryWriteRenewsTheDeadlineFromItsOwnStart) {
  base::FakeClock clock;
  net::ResponseRecorder w;
  deadlineWriter dw(w, kStreamWriteTimeout, clock.Func());
  ASSERT_FALSE(dw.Write("a"));
  EXPECT_EQ(w.WriteDeadline(), clock.Now() + 30s);
  // A long stream keeps going as long as each write gets through.
  clock.Advance(45s);
  ASSERT_FALSE(dw.Write("b"));
  // The second write starts at 45 seconds, after the first deadline of 30 has passed, and gets a
  // new one at 75. A deadline fixed once for the whole stream would have ended it.
  EXPECT_EQ(w.WriteDeadline(), clock.Now() + 30s);
  EXPECT_EQ(w.Body(), "ab");
}

// The deadline writer sees only the served writer, yet the deadline has to land on the reply
// beneath it; otherwise a streamed write would have no time limit.
TEST(DeadlineWriterTest, ThroughTheServedWriterTheDeadlineReachesTheReply) {
  base::FakeClock clock;
  net::ResponseRecorder w;
  servedWriter sw(w, nullptr, "", {});
  deadlineWriter dw(sw, kStreamWriteTimeout, clock.Func());
  ASSERT_FALSE(dw.Write("a"));
  EXPECT_EQ(w.WriteDeadline(), clock.Now() + 30s);
}

TEST(FlushWriterTest, CountsAcceptedBytesAndFlushesEveryWrite) {
  net::ResponseRecorder w;
  servedWriter sw(w, nullptr, "", {});
  deadlineWriter dw(sw);
  flushWriter fw(dw, &sw);
  EXPECT_FALSE(fw.wrote());
  ASSERT_FALSE(fw.Write("data: x\n\n"));
  EXPECT_TRUE(w.Flushed());
  EXPECT_TRUE(fw.wrote());
  // Seven characters of "data: x" and two line feeds. The empty write that follows succeeds and
  // adds nothing.
  EXPECT_EQ(fw.written(), 9);
  ASSERT_FALSE(fw.Write(""));
  EXPECT_EQ(fw.written(), 9);
}

// A reply that records what had been written by each flush.
class flushLog : public net::ResponseRecorder {
 public:
  base::Error Flush() override {
    // Keeps the whole body so far and not just what is new, so each entry in the cases below
    // repeats the text of the one before it.
    flushed.push_back(Body());
    return net::ResponseRecorder::Flush();
  }
  std::vector<std::string> flushed;
};

// The lines of one event go out in one flush at the blank line that ends
// it; no complete event waits for the next one; an empty line between
// events (the model rewrite ends a data line with two line feeds, and the
// upstream's blank line follows) waits for the next event; a write that
// stops inside a line is flushed at once as before. What waits at the end
// goes with flushHeld.
TEST(FlushWriterTest, FlushesOncePerEventAtItsBlankLine) {
  using Strings = std::vector<std::string>;
  struct Case {
    std::string name;
    Strings writes;
    Strings flushed;  // the body at each flush
    bool heldAtEnd;   // flushHeld has something to flush
  };
  // Take the rewritten data lines: "data: a\n\n" ends an event and is flushed, the lone "\n"
  // waits, "data: b\n\n" is flushed together with it, and the last "\n" is left for flushHeld. In
  // the blank line in pieces, "\r" stops inside a line and is flushed at once, then "\n" completes
  // the blank line and is flushed again.
  const std::vector<Case> cases = {
      {"an event line by line", {"data: a\n", "\n", "data: b\n", "\n"}, {"data: a\n\n", "data: a\n\ndata: b\n\n"}, false},
      {"a longer event", {"event: e\n", "id: 1\n", "data: x\n", "\n"}, {"event: e\nid: 1\ndata: x\n\n"}, false},
      {"carriage returns", {"data: a\r\n", "\r\n"}, {"data: a\r\n\r\n"}, false},
      {"whole events", {"data: a\n\n", "event: e\ndata: b\n\n"}, {"data: a\n\n", "data: a\n\nevent: e\ndata: b\n\n"},
       false},
      {"rewritten data lines and the blank lines after them", {"data: a\n\n", "\n", "data: b\n\n", "\n"},
       {"data: a\n\n", "data: a\n\n\ndata: b\n\n"}, true},
      // A write that completes one event and opens the next (a released
      // head): the complete one leaves now.
      {"an event and the start of the next", {"data: a\n\ndata: b\n", "\n"},
       {"data: a\n\ndata: b\n", "data: a\n\ndata: b\n\n"}, false},
      {"a blank line alone", {"\n"}, {}, true},
      {"comments", {": keep-alive\n", "\n"}, {": keep-alive\n\n"}, false},
      {"a line in pieces", {"data: ", "a\n", "\n"}, {"data: ", "data: a\n\n"}, false},
      {"a blank line in pieces", {"data: a\n", "\r", "\n"}, {"data: a\n\r", "data: a\n\r\n"}, false},
      {"the last line without its blank line", {"data: a\n", "\n", "data: [DONE]\n"}, {"data: a\n\n"}, true},
      {"bytes that are no lines", {"x", "yz"}, {"x", "xyz"}, false},
      {"an empty write", {""}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flushLog w;
    deadlineWriter dw(w);
    flushWriter fw(dw, &w);
    for (const std::string& write : c.writes) ASSERT_FALSE(fw.Write(write));
    // Compared before flushHeld is called, so bytes that wait are seen to be waiting.
    EXPECT_EQ(w.flushed, c.flushed);
    ASSERT_FALSE(fw.flushHeld());
    // When something waits, flushHeld adds exactly one flush holding the full body; when nothing
    // does, it must not flush at all.
    Strings atEnd = c.flushed;
    if (c.heldAtEnd) atEnd.push_back(w.Body());
    EXPECT_EQ(w.flushed, atEnd);
    // Once, and nothing is left waiting.
    ASSERT_FALSE(fw.flushHeld());
    EXPECT_EQ(w.flushed, atEnd);
  }
}

// Bytes count as output when they are written, whether or not their event
// has been flushed: the walk's test of output sees them at once.
TEST(FlushWriterTest, HeldBytesCountAsWritten) {
  flushLog w;
  deadlineWriter dw(w);
  flushWriter fw(dw, &w);
  ASSERT_FALSE(fw.Write("data: a\n"));
  // No flush has happened, so the two checks below rest on the write alone. The count of 8 is
  // "data: a" and its line feed.
  EXPECT_TRUE(w.flushed.empty());
  EXPECT_TRUE(fw.wrote());
  EXPECT_EQ(fw.written(), 8);
}

// A flush that fails at the end of the stream reports its error.
TEST(FlushWriterTest, AFailedFlushOfTheLastLineIsReported) {
  class stuck : public net::ResponseRecorder {
   public:
    base::Error Flush() override { return base::TimeoutError("write tcp: i/o timeout"); }
  } w;
  deadlineWriter dw(w);
  flushWriter fw(dw, &w);
  // This write succeeds although every flush fails, because a line without its blank line is held
  // and no flush is tried. The error can only surface in flushHeld.
  ASSERT_FALSE(fw.Write("data: [DONE]\n"));
  EXPECT_TRUE(base::IsTimeout(fw.flushHeld()));
}

// A sink that refuses every write and records the flushes after it.
class refusingSink : public ai::Writer {
 public:
  base::Error Write(std::string_view) override { return base::Error::New("client went away"); }
};

TEST(FlushWriterTest, AFailedWriteCountsNothingAndIsStillFlushed) {
  refusingSink sink;
  // Kept apart from the sink, so the flush can be seen even though the sink takes no bytes.
  net::ResponseRecorder w;
  flushWriter fw(sink, &w);
  base::Error err = fw.Write("data: x\n\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "client went away");
  // Nothing was accepted, so output has not begun, and the write's own error comes back unchanged.
  EXPECT_FALSE(fw.wrote());
  EXPECT_TRUE(w.Flushed());
}

// A reply whose bytes can no longer reach the client when they are flushed.
class stuckReply : public net::ResponseRecorder {
 public:
  // The write before it still lands in the recorder; only handing the bytes on times out.
  base::Error Flush() override { return base::TimeoutError("write tcp: i/o timeout"); }
};

TEST(FlushWriterTest, AFlushThatMissesItsDeadlineFailsTheWrite) {
  stuckReply w;
  deadlineWriter dw(w);
  flushWriter fw(dw, &w);
  // The event is complete, so the flush happens inside Write and its timeout is returned from
  // there, not later from flushHeld.
  base::Error err = fw.Write("data: x\n\n");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsTimeout(err));
  // The bytes were handed on: output has begun, no other route may follow.
  EXPECT_TRUE(fw.wrote());
}

// A null flusher is allowed: bytes are passed on and counted, and the reply is never flushed by
// this writer.
TEST(FlushWriterTest, WithoutAFlusherItOnlyWritesAndCounts) {
  net::ResponseRecorder w;
  deadlineWriter dw(w);
  flushWriter fw(dw, nullptr);
  ASSERT_FALSE(fw.Write("abc"));
  EXPECT_EQ(fw.written(), 3);
  EXPECT_FALSE(w.Flushed());
}

TEST(FlushWriterTest, TheBeganTestOutlivesTheWriter) {
  std::function<bool()> began;
  {
    net::ResponseRecorder w;
    deadlineWriter dw(w);
    flushWriter fw(dw, &w);
    // The function has to share the count itself and not refer to the writer, since it is asked
    // again after the block has destroyed the whole chain. It also has to follow the count: it
    // answers false before the write and true after it.
    began = fw.began();
    EXPECT_FALSE(began());
    ASSERT_FALSE(fw.Write("x"));
  }
  EXPECT_TRUE(began());
}

// One thread asks while another writes, so the count must be readable without a lock held by the
// caller. A data race here would show under a thread sanitizer sooner than as a wrong value.
TEST(FlushWriterTest, WroteIsSafeToAskWhileWriting) {
  net::ResponseRecorder w;
  deadlineWriter dw(w);
  flushWriter fw(dw, nullptr);
  std::atomic<bool> seen{false};
  std::thread asker([&] {
    // Bounded so that the thread ends even if it never sees output. What it saw is not checked,
    // because it may finish before the first write.
    for (int i = 0; i < 200000 && !seen.load(); ++i) seen = fw.wrote();
  });
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(fw.Write("x"));
  asker.join();
  EXPECT_EQ(fw.written(), 100);
}

// ---------------------------------------------------------------------------
// The whole stream chain over a real connection

class StreamChainTest : public ::testing::Test {
 protected:
  void Start(net::Handler h) {
    server_ = std::make_unique<net::Server>(std::move(h));
    // Port 0 lets the system choose a free port, which Addr() then reports.
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    // Serve blocks while the server runs, so it gets a thread of its own, which TearDown joins
    // after Shutdown has made Serve return.
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // A test that stopped before Start has no server and no thread to join.
    if (!server_) return;
    (void)server_->Shutdown(5s);
    serve_.join();
  }
  std::string Addr() const { return server_->Addr(); }

  // Reads from c until marker has arrived (or 20 s have passed).
  static std::string ReadUntil(RawClient& c, std::string_view marker) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < end) got += c.ReadRaw(1, 1s);
    // After a timeout this is whatever has arrived, so callers still have to look for the marker.
    return got;
  }

  std::unique_ptr<net::Server> server_;
  std::thread serve_;
};

TEST_F(StreamChainTest, EachChunkReachesTheClientWithTheStampedHeadersBeforeTheNext) {
  // Set by the client once it has read the first chunk, and awaited by the handler before the
  // second. If one chunk needed the next to push it out, the client would see nothing until the
  // handler's wait ran out.
  std::promise<void> firstSeen;
  std::shared_future<void> firstSeenF = firstSeen.get_future().share();
  Start([&](net::ResponseWriter& w, net::Request& r) {
    auto sr = std::make_shared<servedRoute>();
    servedStream s = beginServedStream(r.Context(), w, sr, "vastolin/m");
    // Begun after the stream was made but before its first write, which is early enough because
    // the headers are stamped at the first output.
    sr->begin("Router", "vendor/m", "cheap");
    flushWriter& fw = *s.sink;
    (void)fw.Write("data: one\n\n");
    // Nothing more is written until the client has seen the first chunk,
    // so it arrived by the flush alone.
    (void)firstSeenF.wait_for(20s);
    (void)fw.Write("data: [DONE]\n\n");
  });
  RawClient c(Addr());
  ASSERT_TRUE(c.Send("GET /v1/chat/completions HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::string head = ReadUntil(c, "data: one\n\n");
  // Comes before the checks so that a failing one does not leave the handler waiting.
  firstSeen.set_value();
  ASSERT_NE(head.find("data: one\n\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Vastolin-Provider: Router\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Vastolin-Model: vendor/m\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Vastolin-Tier: cheap\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Vastolin-Requested-Model: vastolin/m\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Vastolin-Usage: compression_bytes_saved=0;"), std::string::npos) << head;
  EXPECT_NE(ReadUntil(c, "data: [DONE]\n\n").find("data: [DONE]"), std::string::npos);
}

// Over a real connection: nothing leaves while the first event is
// incomplete, then the head and that whole event leave in one send, each
// later event leaves as soon as it is complete (the handler waits for the
// client to see it before writing more), and the last line goes out with
// flushHeld, before the handler's end.
TEST_F(StreamChainTest, TheHeadLeavesWithTheFirstCompleteEventAndEachEventAtOnce) {
  // These fix the order between two threads: the handler opens lineWritten and doneWritten, the
  // client opens the other three. Each side waits for the other's step, so no sleep is needed to
  // tell that bytes did not leave.
  Gate lineWritten, clientLooked, secondSeen, doneWritten, doneSeen;
  Start([&](net::ResponseWriter& w, net::Request& r) {
    auto sr = std::make_shared<servedRoute>();
    servedStream s = beginServedStream(r.Context(), w, sr, "vastolin/m");
    sr->begin("Router", "vendor/m", "cheap");
    flushWriter& fw = *s.sink;
    (void)fw.Write("data: one\n");
    lineWritten.Open();
    (void)clientLooked.Wait();
    (void)fw.Write("\n");
    (void)fw.Write("data: two\n");
    (void)fw.Write("\n");
    (void)secondSeen.Wait();
    (void)fw.Write("data: [DONE]\n");
    (void)fw.flushHeld();
    // The handler then stays alive until the client has the last line. Returning would finish the
    // reply and send what was held, which would hide a flushHeld that did nothing.
    doneWritten.Open();
    (void)doneSeen.Wait();
  });
  RawClient c(Addr());
  ASSERT_TRUE(c.Send("GET /v1/chat/completions HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(lineWritten.Wait());
  // The server wrote before it returned from the write; nothing was sent.
  pollfd p{c.fd(), POLLIN, 0};
  // A timeout of 0 only looks and does not wait; the gate has already shown that the first write
  // returned.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "bytes left before their event was complete";
  clientLooked.Open();
  // One receive: what the server sent at once.
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  // Large enough for the head and the first event together, so the single receive below is not cut
  // short by the buffer.
  char buf[16 * 1024];
  const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  const std::string first(buf, static_cast<size_t>(n));
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("X-Vastolin-Provider: Router\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("data: one\n\n"), std::string::npos) << first;
  // The handler writes the second event without waiting after the first, so part of it may already
  // be in this receive and must be kept.
  std::string rest = first.substr(first.find("data: one\n\n"));
  while (rest.find("data: two\n\n") == std::string::npos) {
    const std::string more = c.ReadRaw(1, 20s);
    ASSERT_FALSE(more.empty()) << "second event never arrived; got: " << rest;
    rest += more;
  }
  secondSeen.Open();
  ASSERT_TRUE(doneWritten.Wait());
  while (rest.find("data: [DONE]\n") == std::string::npos) {
    const std::string more = c.ReadRaw(1, 20s);
    ASSERT_FALSE(more.empty()) << "the last line never arrived; got: " << rest;
    rest += more;
  }
  // A zero-length chunk ends a chunked body. Its absence while the handler still waits on doneSeen
  // shows that the last line was sent by the flush.
  EXPECT_EQ(rest.find("0\r\n\r\n"), std::string::npos) << "came with the end of the reply, not before it";
  doneSeen.Open();
}

TEST_F(StreamChainTest, AClientThatStopsReadingFailsTheWriteAtItsDeadline) {
  std::promise<base::Error> result;
  Start([&](net::ResponseWriter& w, net::Request& r) {
    // The 500 ms replace the default of 30 seconds so that the stalled write fails soon.
    servedStream s = beginServedStream(r.Context(), w, std::make_shared<servedRoute>(), "auto", 500ms);
    flushWriter& fw = *s.sink;
    // Holds no line feed, so each write stops inside a line and is flushed at once. The loop can
    // offer 4096 × 64 KiB, or 256 MiB, which is meant to be far more than the socket buffers take
    // in.
    const std::string chunk(64 << 10, 'z');
    base::Error err;
    // Bounded so a missing deadline fails the test instead of hanging it.
    for (int i = 0; i < 4096 && !err; ++i) err = fw.Write(chunk);
    result.set_value(err);
  });
  // The small receive buffer and the lack of any read after the request make the connection fill
  // up, until a write on the server side blocks and runs into its deadline.
  RawClient c(Addr(), /*rcvbuf=*/4096);
  ASSERT_TRUE(c.Send("GET /v1/chat/completions HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  base::Error err = fut.get();
  // If all the writes had gone through, the handler would have passed on an empty error, and this
  // check is the one that would fail.
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsTimeout(err)) << err.Message();
}

}  // namespace
}  // namespace vastolin::gateway
