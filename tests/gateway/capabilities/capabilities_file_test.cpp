/*
 * Checks how the capability store and its JSON file stay in step: the exact text written, what a
 * load accepts or drops, when a query re-reads the file, and what is left when a write fails. A
 * test usually puts a file in place or marks verdicts and probe state on a store, then compares
 * the file's text, the store's answers or the captured log lines. Marks write the whole store to
 * the file at once, and a query may first take in a changed file, so the order of marks, file
 * edits and questions matters in these tests. Dates in the store come from the fixture's clock,
 * which stands at 2031-11-07T13:33:22Z unless a test moves it, while updated_at follows the system
 * clock.
 */
#include "gateway/capabilities/capabilities_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_age.h"
#include "base/files.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "base/time_format.h"
#include "gateway/capabilities/store_fixture.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::At;
using vastolin::testing::TempDir;

// The file as the writer leaves it, its updated_at replaced by UPDATED.
const char kFullFile[] = R"({
  "models_without_tools": {
    "openrouter": {
      "vendor/model-x": "model rejected a tool call"
    }
  },
  "rejected_at": {
    "openrouter": {
      "vendor/model-x": "2031-11-07T13:33:22Z"
    }
  },
  "models_with_tools": {
    "openrouter": {
      "a\u003cb\u0026c\u003e": "2031-11-07T13:33:22Z"
    }
  },
  "probe_inconclusive": {
    "groq": {
      "llama": {
        "http_status": 429,
        "error_code": "rate_limit_exceeded",
        "cause": "rate_limited",
        "at": "2031-11-07T13:33:22Z"
      },
      "mixtral": {
        "cause": "no_answer",
        "at": "2031-11-07T13:33:22Z"
      }
    }
  },
  "probe_stops": {
    "cerebras": {
      "reason": "stopped_auth_rejected",
      "at": "2031-11-07T13:33:22Z"
    }
  },
  "provider_models": {
    "empty": null,
    "groq": [
      "llama",
      "Mixtral"
    ]
  },
  "probe_spend": {
    "groq": {
      "day": "2031-11-07",
      "count": 1
    }
  },
  "probe_samples": {
    "groq": {
      "qwen": "c1-1"
    }
  },
  "sweep": {
    "last": "2031-11-07T05:00:00Z",
    "next": "2031-11-08T05:00:00Z"
  },
  "updated_at": "UPDATED"
}
)";

class CapabilitiesFileTest : public testing::StoreTest {
 protected:
  std::string File() const { return dir_.Join(std::string(kCapabilitiesFileName)); }

  std::string Read(const std::string& path) {
    auto body = base::ReadFile(path, 1 << 20);
    // A non-fatal check, because GoogleTest's ASSERT macros can only be used in functions that
    // return void. After a failure the caller goes on with an empty string.
    EXPECT_TRUE(body.has_value()) << path;
    return body.value_or("");
  }
  // The file's text with its updated_at replaced by UPDATED, after checking
  // that it holds the system clock's time (not the store clock's).
  std::string Written() {
    std::string text = Read(File());
    // The pattern demands that updated_at is the last member, followed by the closing brace and
    // one newline. Its character class has no dot or plus sign, so a time with a fraction or a
    // numeric offset does not match either.
    static const std::regex updated(R"re("updated_at": "([0-9T:Z-]+)"\n\}\n$)re");
    std::smatch m;
    if (!std::regex_search(text, m, updated)) {
      ADD_FAILURE() << "no updated_at at the end:\n" << text;
      return text;
    }
    auto t = base::ParseRFC3339(m[1].str());
    EXPECT_TRUE(t.has_value());
    // EXPECT_TRUE does not stop the function, so the optional is tested again before it is read.
    // An hour's tolerance allows for slow runs and still tells the system clock from a store clock
    // set to a fixed date.
    if (t) {
      EXPECT_LT(std::chrono::abs(*t - base::Now()), std::chrono::hours(1));
    }
    // Group 1 begins just after the opening quote of the time, so the kept part ends in that quote
    // and the appended text supplies the closing quote, the brace and the newline.
    return text.substr(0, static_cast<size_t>(m.position(1))) + "UPDATED\"\n}\n";
  }
  // A fatal failure here leaves only Put, not the test that called it. The file is replaced as a
  // whole by a new one, so its inode changes even when the text is the same length.
  void Put(std::string_view text) { ASSERT_FALSE(base::WriteFileAtomic(File(), text)); }
  std::vector<std::string> Temps() {
    auto names = base::ListFiles(dir_.path(), std::string(kCapabilitiesTempPrefix) + "*");
    // A failed listing gives one made-up name instead of none, so a check that no temporary files
    // remain cannot pass by mistake. Only the top of the test directory is listed, not directories
    // below it.
    return names.value_or(std::vector<std::string>{"listing failed"});
  }

  // Being a fixture member, it outlives the stores, which are locals of the test bodies.
  TempDir dir_;
};

// The names passed in differ on purpose from those in the file: provider and model keys are
// normalised, so Vendor/Model_X is written as vendor/model-x. Model names given to setListed keep
// their case, as Mixtral shows.
TEST_F(CapabilitiesFileTest, WriterGivesTheExactBytes) {
  auto caps = Store(File());
  caps->verdicts().markUnsupported("OpenRouter", "Vendor/Model_X");
  caps->verdicts().markSupported("OpenRouter", "A<b&c>");
  caps->verdicts().markInconclusive("groq", "llama", ai::FailureClass::RateLimited, 429, "rate_limit_exceeded");
  // No status or error code is given here, and the expected entry leaves both members out instead
  // of writing 0 and an empty string.
  caps->verdicts().markCause("groq", "mixtral", "no_answer");
  caps->probes().markProbeStop("Cerebras", "stopped_auth_rejected");
  caps->probes().setListed("groq", {"llama", "Mixtral"});
  // An empty list is written as null, not as [], and the provider's key is kept.
  caps->probes().setListed("empty", {});
  EXPECT_TRUE(caps->probes().reserveSpend("Groq", 10));
  caps->probes().setSweepTimes(At("2031-11-07T05:00:00Z"), At("2031-11-08T05:00:00Z"));

  std::string want = kFullFile;
  // No sample fails in this test, so the store leaves out the whole probe_samples member. Cutting
  // that block from the shared text lets the rest be compared byte for byte.
  const std::string samples = R"(  "probe_samples": {
    "groq": {
      "qwen": "c1-1"
    }
  },
)";
  want.erase(want.find(samples), samples.size());
  EXPECT_EQ(Written(), want);
}

// Loading must lose nothing that the writer can express, including the sample id and the null
// model list, which no query below looks at. The comparison of the rewritten text covers those.
TEST_F(CapabilitiesFileTest, RoundTripKeepsEveryByte) {
  Put(kFullFile);
  auto caps = Store(File());
  ASSERT_FALSE(caps->load());

  EXPECT_TRUE(caps->verdicts().isUnsupported("openrouter", "vendor/model-x"));
  EXPECT_TRUE(caps->verdicts().isKnownSupported("openrouter", "a<b&c>"));
  EXPECT_EQ(caps->verdicts().inconclusiveReason("groq", "llama"),
            (probeInconclusive{429, "rate_limit_exceeded", "rate_limited", At("2031-11-07T13:33:22Z")}));
  EXPECT_EQ(caps->probes().probeStop("cerebras")->Reason, "stopped_auth_rejected");
  EXPECT_THAT(caps->probes().listedModels("groq"), ElementsAre("llama", "Mixtral"));
  EXPECT_EQ(caps->probes().spendToday("groq"), 1);
  EXPECT_EQ(caps->probes().lastSweep(), At("2031-11-07T05:00:00Z"));

  // Any write brings back the same text.
  caps->probes().setSweepTimes(At("2031-11-07T05:00:00Z"), At("2031-11-08T05:00:00Z"));
  EXPECT_EQ(Written(), kFullFile);
}

// The second rejection takes back the proof, which is why models_with_tools ends up empty. Five
// maps are written even when empty, while the model lists, spend, samples and sweep times vanish
// when there is nothing in them. A provider whose last model is removed goes too: the result is {}
// and not {"p": {}}.
TEST_F(CapabilitiesFileTest, EmptyStoreAndClearedVerdictsWriteTheAlwaysMembers) {
  auto caps = Store(File());
  caps->verdicts().markUnsupported("p", "m");
  caps->verdicts().markSupported("p", "m");  // removes the rejection; the proof stays
  caps->verdicts().markUnsupported("p", "m");
  caps->verdicts().clearUnsupported("p", "m");  // the rejection time stays
  EXPECT_EQ(Written(), R"({
  "models_without_tools": {},
  "rejected_at": {
    "p": {
      "m": "2031-11-07T13:33:22Z"
    }
  },
  "models_with_tools": {},
  "probe_inconclusive": {},
  "probe_stops": {},
  "updated_at": "UPDATED"
}
)");
}

// Each cycle has its own id, and a failed sample is stored under the model with the id of the
// cycle it failed in. Two models failing in different cycles must therefore carry different ids.
TEST_F(CapabilitiesFileTest, CycleIdsInSamples) {
  auto caps = Store(File());
  caps->probes().beginCycle();
  // The first failed sample of a model returns false.
  EXPECT_FALSE(caps->verdicts().failSample("p", "a"));
  caps->probes().endCycle();
  caps->probes().beginCycle();
  EXPECT_FALSE(caps->verdicts().failSample("p", "b"));
  caps->probes().endCycle();
  auto doc = base::ParseJSON(Read(File()));
  ASSERT_TRUE(doc.has_value());
  const auto a = (*doc)["probe_samples"]["p"]["a"].get<std::string>();
  const auto b = (*doc)["probe_samples"]["p"]["b"].get<std::string>();
  const std::regex form("c[0-9]+-[0-9]+");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

// The reader's cleaning, member by member.
TEST_F(CapabilitiesFileTest, ReaderCleansWhatItReads) {
  // The input mixes good entries with ones that clash, lack a usable time or have the wrong type.
  // Member names match regardless of case, as PROBE_STOPS shows, and neither the unknown member
  // nor the numeric updated_at makes the load fail.
  Put(R"({
  "models_without_tools": {
    "OpenAI": {"M1": "x"},
    "openai": {"m2": "y"},
    " ": {"m": "dropped"},
    "keep": {"~": "dropped", "Good_One": "kept"}
  },
  "rejected_at": {
    "OpenAI": {"m1": "2031-11-07T13:00:00Z"},
    "openai": {"m2": "2031-11-07T14:00:00.5+01:00", "bad": "yesterday"},
    "keep": {"good-one": "2031-11-07T13:00:00Z"}
  },
  "PROBE_STOPS": {
    "X": {"reason": "no_models_known", "at": "2031-11-07T13:00:00Z"},
    "y": {"reason": "stopped_auth_rejected", "at": "never"}
  },
  "probe_inconclusive": {
    "p": {
      "derived": {"http_status": 404, "error_code": "model_not_found", "at": "2031-11-07T13:00:00Z"},
      "undated": {"http_status": 429, "at": ""}
    }
  },
  "provider_models": {"P": ["derived"], "": ["kept under the empty key"]},
  "probe_spend": {"Q": {"day": "2031-11-06", "count": 4}},
  "probe_samples": {"Raw Key": {"Raw_Model": "c9-9"}},
  "sweep": {"last": "not a time", "next": "2031-11-08T05:00:00Z"},
  "unknown_member": [1, 2, 3],
  "updated_at": 12
})");
  auto caps = Store(File());
  ASSERT_FALSE(caps->load());

  // Provider entries that normalise alike: one survives for the
  // rejections, all are merged for the times.
  const bool m1 = caps->verdicts().isUnsupported("openai", "m1");
  // Which of the two entries survives is left open, so the test asks only that exactly one does.
  // Code must not rely on either winning.
  const bool m2 = caps->verdicts().isUnsupported("openai", "m2");
  EXPECT_NE(m1, m2);
  EXPECT_TRUE(caps->verdicts().isUnsupported("keep", "good-one"));
  // Both models have fresh evidence although one of the rejections was lost, because freshness is
  // taken from the merged rejection times.
  EXPECT_TRUE(caps->verdicts().evidenceFresh("openai", "m1"));
  EXPECT_TRUE(caps->verdicts().evidenceFresh("openai", "m2"));
  EXPECT_FALSE(caps->verdicts().evidenceFresh("openai", "bad"));

  EXPECT_EQ(caps->probes().probeStop("x"), (probeStopRecord{"no_models_known", At("2031-11-07T13:00:00Z")}));
  EXPECT_FALSE(caps->probes().probeStop("y").has_value());

  // The cause is derived without the listed-model refinement.
  auto derived = caps->verdicts().inconclusiveReason("p", "derived");
  ASSERT_TRUE(derived.has_value());
  // Status 404 with model_not_found gives model_not_offered even though the file lists this very
  // model for the provider.
  EXPECT_EQ(derived->Cause, "model_not_offered");
  EXPECT_THAT(caps->probes().listedModels("p"), ElementsAre("derived"));
  // An inconclusive record without a usable time is dropped at load.
  EXPECT_EQ(caps->views().inconclusiveRecords()["p"].count("undated"), 0u);

  EXPECT_EQ(caps->probes().spendToday("q"), 0);  // a past day's count reads as 0
  EXPECT_FALSE(caps->probes().lastSweep().has_value());
  EXPECT_EQ(caps->probes().nextSweep(), At("2031-11-08T05:00:00Z"));

  // Written back: the cleaned keys, samples untouched, the empty provider
  // key of the listed models kept.
  caps->probes().setListed("p", {"derived"});
  auto doc = base::ParseJSON(Read(File()));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["models_without_tools"]["openai"].size(), 1u);
  // The time of m2 was 14:00:00.5+01:00. It is written back in UTC without its fraction: 14:00
  // less one hour gives 13:00:00Z. The unreadable time of "bad" is gone.
  EXPECT_EQ((*doc)["rejected_at"]["openai"],
            nlohmann::json::parse(R"({"m1": "2031-11-07T13:00:00Z", "m2": "2031-11-07T13:00:00Z"})"));
  EXPECT_EQ((*doc)["probe_samples"], nlohmann::json::parse(R"({"Raw Key": {"Raw_Model": "c9-9"}})"));
  EXPECT_TRUE((*doc)["provider_models"].contains(""));
  // The count reads as 0 today, but the stored day is not moved forward by loading or by an
  // unrelated write.
  EXPECT_EQ((*doc)["probe_spend"]["q"]["day"], "2031-11-06");
  EXPECT_EQ((*doc)["sweep"], nlohmann::json::parse(R"({"next": "2031-11-08T05:00:00Z"})"));
}

// A date without a time of day is not valid RFC 3339, so the rejection has no known age and does
// not count. The model is then neither unsupported nor known to be supported.
TEST_F(CapabilitiesFileTest, RejectionWithABadTimeIsNeverLive) {
  Put(R"({"models_without_tools": {"p": {"m": "model rejected a tool call"}},
          "rejected_at": {"p": {"m": "2031-11-07"}},
          "sweep": {"last": "x", "next": ""}})");
  auto caps = Store(File());
  ASSERT_FALSE(caps->load());
  EXPECT_FALSE(caps->verdicts().isUnsupported("p", "m"));
  EXPECT_FALSE(caps->verdicts().isKnownSupported("p", "m"));
  EXPECT_FALSE(caps->verdicts().evidenceFresh("p", "m"));
  // Forces a write. With both sweep times unreadable, the member is left out altogether.
  caps->probes().setListed("p", {});
  EXPECT_THAT(Read(File()), Not(HasSubstr("\"sweep\"")));
}

// At first the rejection is about an hour and a half old and outweighs the older proof. The clock
// then moves to exactly 24 hours after the rejection, where it has already lapsed, so the proof
// answers again.
TEST_F(CapabilitiesFileTest, ProofAgainstALiveRejection) {
  Put(R"({"models_without_tools": {"p": {"m": "model rejected a tool call"}},
          "rejected_at": {"p": {"m": "2031-11-07T12:00:00Z"}},
          "models_with_tools": {"p": {"m": "2031-10-01T00:00:00Z"}}})");
  auto caps = Store(File());
  ASSERT_FALSE(caps->load());
  EXPECT_TRUE(caps->verdicts().isUnsupported("p", "m"));
  EXPECT_FALSE(caps->verdicts().isKnownSupported("p", "m"));
  clock_.Set(At("2031-11-08T12:00:00Z"));
  EXPECT_FALSE(caps->verdicts().isUnsupported("p", "m"));
  EXPECT_TRUE(caps->verdicts().isKnownSupported("p", "m"));  // a proof of any age
  // The proof is more than five weeks old by now: it still says the model is supported, but it is
  // too old to count as fresh evidence.
  EXPECT_FALSE(caps->verdicts().evidenceFresh("p", "m"));
}

TEST_F(CapabilitiesFileTest, LoadErrorsTellUnreadableFromInvalid) {
  {
    // Well-formed JSON of the wrong shape: an array where a map of models belongs. Like the broken
    // syntax in the next block, it gives a parse error with errno 0, so callers can tell bad
    // content from a failed system call.
    Put("{\"models_with_tools\": {\"p\": [1]}}");
    auto caps = Store(File());
    base::Error err = caps->load();
    EXPECT_THAT(err.Message(), StartsWith("parse provider capabilities " + File() + ": json: cannot unmarshal"));
    EXPECT_EQ(base::ErrnoOf(err), 0);
  }
  {
    Put("{\"models_without_tools\": {");
    auto caps = Store(File());
    base::Error err = caps->load();
    EXPECT_THAT(err.Message(), StartsWith("parse provider capabilities " + File() + ": "));
    EXPECT_EQ(base::ErrnoOf(err), 0);
  }
  {
    ASSERT_FALSE(base::MkdirAll(dir_.Join("adir")));
    // A directory passes the stat and fails only at the read, hence the "read" prefix and EISDIR.
    auto caps = Store(dir_.Join("adir"));  // a directory where the file should be
    base::Error err = caps->load();
    EXPECT_THAT(err.Message(), StartsWith("read provider capabilities: "));
    EXPECT_EQ(base::ErrnoOf(err), EISDIR);
  }
  {
    Put("{}");
    // A regular file used as a path component makes stat fail with ENOTDIR. That is reported as an
    // error, unlike a path that simply does not exist, which the last block shows to be an empty
    // store.
    auto caps = Store(File() + "/below-a-file.json");
    base::Error err = caps->load();
    EXPECT_THAT(err.Message(), StartsWith("stat provider capabilities: "));
    EXPECT_EQ(base::ErrnoOf(err), ENOTDIR);
  }
  {
    auto caps = Store(dir_.Join("missing/" + std::string(kCapabilitiesFileName)));
    EXPECT_FALSE(caps->load());  // no file: an empty store
  }
}

TEST_F(CapabilitiesFileTest, ACorruptFileWhileServingIsLoggedAndReplaced) {
  auto caps = Store(File());
  ASSERT_FALSE(caps->load());
  caps->verdicts().markUnsupported("p", "m");
  Put("not json at all");
  // This question triggers the re-read that fails and is logged, so it has to come before the
  // check of the log.
  EXPECT_TRUE(caps->verdicts().isUnsupported("p", "m"));  // answered from memory
  EXPECT_THAT(LinesWith("provider capability refresh failed: "),
              ElementsAre(HasSubstr("provider capability refresh failed: parse provider capabilities " + File())));
  // The write carries the whole store, so the rejection held in memory replaces the corrupt text
  // along with the new mark.
  caps->verdicts().markSupported("p", "other");
  auto doc = base::ParseJSON(Read(File()));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["models_without_tools"]["p"]["m"], "model rejected a tool call");
}

TEST_F(CapabilitiesFileTest, AFileChangedByAnotherProcessIsPickedUp) {
  auto service = Store(File());
  ASSERT_FALSE(service->load());
  service->verdicts().markUnsupported("p", "one");

  // Another process (its own store over the same file) judges another model.
  auto other = Store(File());
  // Loading gives the second store the verdict on "one", so its write of the whole file holds both
  // models.
  ASSERT_FALSE(other->load());
  other->verdicts().markUnsupported("p", "two");
  EXPECT_TRUE(service->verdicts().isUnsupported("p", "two"));
  EXPECT_TRUE(service->verdicts().isUnsupported("p", "one"));
}

// Size and modification time are made equal, so the change can be noticed only by the file's
// identity. The old and the new file exist side by side until the rename, so their inode numbers
// differ.
TEST_F(CapabilitiesFileTest, AReplacementWithTheSameSizeAndTimeIsPickedUp) {
  const std::string a =
      R"({"models_without_tools": {"p": {"aaa": "x"}}, "rejected_at": {"p": {"aaa": "2031-11-07T13:00:00Z"}}})";
  std::string b = a;
  // Replaces both occurrences, in the rejections and in the times. The loop ends because the new
  // text never contains "aaa", and equal lengths keep the file size the same.
  for (size_t pos; (pos = b.find("aaa")) != std::string::npos;) b.replace(pos, 3, "bbb");
  Put(a);
  auto caps = Store(File());
  ASSERT_FALSE(caps->load());
  EXPECT_TRUE(caps->verdicts().isUnsupported("p", "aaa"));

  auto before = base::Stat(File());
  ASSERT_TRUE(before.has_value());
  Put(b);  // a new file renamed over the old one
  const auto ns = before->mtime.time_since_epoch().count();
  // Splits the nanosecond count into whole seconds and the rest. The first entry is the access
  // time and the second the modification time; only the second matters here.
  const struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, File().c_str(), times, 0), 0);
  auto after = base::Stat(File());
  ASSERT_TRUE(after.has_value());
  // Guards the premise: if the times or sizes differed, the test would pass without exercising the
  // identity check.
  ASSERT_EQ(after->mtime, before->mtime);
  ASSERT_EQ(after->size, before->size);

  EXPECT_TRUE(caps->verdicts().isUnsupported("p", "bbb"));
  EXPECT_FALSE(caps->verdicts().isUnsupported("p", "aaa"));
}

// A missing file wipes rejections, proofs, inconclusive records and probe stops at the next
// question. The model lists, today's spend, samples and sweep times survive in memory.
TEST_F(CapabilitiesFileTest, DeletingTheFileKeepsOnlyTheProbesOwnState) {
  auto caps = Store(File());
  caps->verdicts().markUnsupported("p", "rejected");
  caps->verdicts().markSupported("p", "proven");
  caps->verdicts().markCause("p", "unsure", "auth_rejected");
  caps->probes().markProbeStop("p", "no_models_known");
  caps->probes().setListed("p", {"a"});
  EXPECT_TRUE(caps->probes().reserveSpend("p", 10));
  caps->probes().beginCycle();
  EXPECT_FALSE(caps->verdicts().failSample("p", "sampled"));
  caps->probes().endCycle();
  caps->probes().setSweepTimes(At("2031-11-07T05:00:00Z"), std::nullopt);

  ASSERT_FALSE(base::RemoveFile(File()));
  EXPECT_FALSE(caps->verdicts().isUnsupported("p", "rejected"));
  EXPECT_FALSE(caps->verdicts().isKnownSupported("p", "proven"));
  EXPECT_FALSE(caps->verdicts().inconclusiveReason("p", "unsure").has_value());
  EXPECT_FALSE(caps->probes().probeStop("p").has_value());
  EXPECT_THAT(caps->probes().listedModels("p"), ElementsAre("a"));
  EXPECT_EQ(caps->probes().spendToday("p"), 1);
  EXPECT_EQ(caps->probes().lastSweep(), At("2031-11-07T05:00:00Z"));

  // A new mark recreates the file, which shows what memory still held: the old rejection does not
  // return, while the samples and the sweep time do.
  caps->verdicts().markSupported("q", "new");
  auto doc = base::ParseJSON(Read(File()));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["models_without_tools"], nlohmann::json::object());
  EXPECT_TRUE((*doc)["probe_samples"]["p"].contains("sampled"));
  EXPECT_EQ((*doc)["sweep"], nlohmann::json::parse(R"({"last": "2031-11-07T05:00:00Z"})"));
}

TEST_F(CapabilitiesFileTest, StaleTemporaryFilesAreRemovedAtLoad) {
  // The assertion inside leaves only this lambda, not the test.
  auto makeAged = [&](const std::string& name, base::Duration age) {
    ASSERT_FALSE(base::WriteFileAtomic(dir_.Join(name), "partial"));
    vastolin::testing::AgeFile(dir_.Join(name), age);
  };
  // Ages of 11 and 9 minutes enclose the cut-off. The third file is far older but lacks the
  // prefix, so it must be left alone.
  makeAged(".provider-capabilities-old", 11min);
  makeAged(".provider-capabilities-young", 9min);
  makeAged("unrelated-old", 60min);
  auto caps = Store(File());
  ASSERT_FALSE(caps->load());
  EXPECT_FALSE(base::Exists(dir_.Join(".provider-capabilities-old")));
  EXPECT_TRUE(base::Exists(dir_.Join(".provider-capabilities-young")));
  EXPECT_TRUE(base::Exists(dir_.Join("unrelated-old")));
}

// The store creates the missing directories itself, with mode 0700. The temporary file lies beside
// its target, has mode 0600 before it is renamed, and is gone afterwards.
TEST_F(CapabilitiesFileTest, WritesGoThroughAnOwnerOnlyTemporaryFile) {
  const std::string nested = dir_.Join("home/state/" + std::string(kCapabilitiesFileName));
  std::vector<std::string> seen;
  auto caps = Store(nested);
  caps->onTempWritten([&](const std::string& name) {
    seen.push_back(name);
    auto st = base::Stat(name);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->mode, 0600u);
    // Holds only for the first write; at later ones the target would already exist.
    if (seen.size() == 1) {
      EXPECT_FALSE(base::Exists(nested));  // not yet renamed
    }
  });
  caps->verdicts().markUnsupported("p", "m");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0], StartsWith(dir_.Join("home/state/.provider-capabilities-")));
  EXPECT_FALSE(base::Exists(seen[0]));
  auto st = base::Stat(nested);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->mode, 0600u);
  auto dirInfo = base::Stat(dir_.Join("home/state"));
  ASSERT_TRUE(dirInfo.has_value());
  EXPECT_EQ(dirInfo->mode, 0700u);
}

// Each case makes a different step of the write fail and expects one log line naming that step,
// with no temporary file left behind.
TEST_F(CapabilitiesFileTest, FailedWritesKeepTheChangeInMemory) {
  struct Case {
    std::string name;
    std::function<std::string()> setup;  // gives the store's path
    std::function<void(const std::string&)> hook;
    std::string op;
    // In the first two cases looking at the path gives an error other than a missing file, so
    // memory keeps answering. In the last the path does not exist, which counts as a deleted file.
    bool memoryKept;  // false where the file is missing afterwards, which clears the verdicts
  };
  const std::vector<Case> cases = {
      {"directory is a file",
       [&] {
         EXPECT_FALSE(base::WriteFileAtomic(dir_.Join("plain"), "x"));
         return dir_.Join("plain/" + std::string(kCapabilitiesFileName));
       },
       nullptr, "create_temp", true},
      {"target is a directory",
       [&] {
         // A file cannot be renamed over a directory, so the temporary file is created and then
         // has to be cleaned up.
         EXPECT_FALSE(base::MkdirAll(dir_.Join("target.json")));
         EXPECT_FALSE(base::WriteFileAtomic(dir_.Join("target.json/inside"), "x"));
         return dir_.Join("target.json");
       },
       nullptr, "rename", true},
      {"temporary file vanished",
       [&] { return dir_.Join("vanish.json"); },
       [](const std::string& name) { (void)base::RemoveFile(name); }, "rename+remove_temp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.setup();
    // Log lines gather over all the cases, so each one is measured against the count before it.
    const size_t before = LinesWith("persist failed").size();
    auto caps = Store(path);
    caps->onTempWritten(c.hook);
    caps->verdicts().markUnsupported("p", "m");
    auto lines = LinesWith("persist failed");
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_THAT(lines.back(),
                HasSubstr("provider capabilities persist failed op=" + c.op + "; the change stays in memory only"));
    EXPECT_THAT(Temps(), IsEmpty());
    if (c.memoryKept) {
      EXPECT_TRUE(caps->verdicts().isUnsupported("p", "m"));
    }
  }
}

// Marks and spending still change the store and can be queried. The file stays as it was loaded,
// so no later re-read replaces the marks that exist only in memory.
TEST_F(CapabilitiesFileTest, ReadOnlyStoreWritesNothing) {
  Put(kFullFile);
  const std::string original = Read(File());
  auto caps = Store(File());
  ASSERT_FALSE(caps->load());
  caps->recordNothing();
  caps->verdicts().markUnsupported("p", "m");
  caps->probes().setListed("p", {"m"});
  EXPECT_TRUE(caps->probes().reserveSpend("p", 10));
  EXPECT_EQ(Read(File()), original);
  EXPECT_EQ(Writes(), 0);
  EXPECT_THAT(Temps(), IsEmpty());
  EXPECT_THAT(LinesWith("persist failed"), IsEmpty());
  // The store itself still changed.
  EXPECT_TRUE(caps->verdicts().isUnsupported("p", "m"));
  EXPECT_EQ(caps->probes().spendToday("p"), 1);
  EXPECT_TRUE(caps->readOnly());
}

// The callback is asked before a write. The first mark gets false and is written; the second gets
// true and turns the store read-only; the third is not even asked about, which gives two questions
// and one write.
TEST_F(CapabilitiesFileTest, ALiveServiceStopsWritingForGood) {
  auto caps = Store(File());
  int asked = 0;
  bool live = false;
  caps->recordUnless([&] {
    ++asked;
    return live;
  });
  caps->verdicts().markUnsupported("p", "a");
  EXPECT_EQ(Writes(), 1);
  live = true;
  caps->verdicts().markUnsupported("p", "b");
  live = false;  // the service went away again: the store stays read-only
  caps->verdicts().markUnsupported("p", "c");
  EXPECT_EQ(Writes(), 1);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(caps->readOnly());
  auto doc = base::ParseJSON(Read(File()));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["models_without_tools"]["p"].size(), 1u);
}

// Marks and questions from many tasks at once: every write carries the whole
// store, so the file ends with every mark and no temporary file is left.
TEST_F(CapabilitiesFileTest, ConcurrentMarksAllReachTheFile) {
  auto caps = Store(File());
  constexpr int kThreads = 4;
  constexpr int kMarks = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMarks; ++i) {
        const std::string model = "m" + std::to_string(t) + "-" + std::to_string(i);
        caps->verdicts().markUnsupported("p", model);
        // Asked at once, while other threads are replacing the file: a re-read must not lose a
        // mark that its own thread has just made.
        EXPECT_TRUE(caps->verdicts().isUnsupported("p", model));
        // Each thread spends under its own provider with a limit equal to its number of calls, so
        // all 25 reservations must succeed, the last one included.
        EXPECT_TRUE(caps->probes().reserveSpend("q" + std::to_string(t), kMarks));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto doc = base::ParseJSON(Read(File()));
  ASSERT_TRUE(doc.has_value());
  // Four threads with 25 distinct models each give 100 entries; a write from an outdated copy of
  // the store would leave fewer.
  EXPECT_EQ((*doc)["models_without_tools"]["p"].size(), static_cast<size_t>(kThreads * kMarks));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ((*doc)["probe_spend"]["q" + std::to_string(t)]["count"], kMarks);
  EXPECT_THAT(Temps(), IsEmpty());
}

// Starts again from a before each change, so one field differs at a time. A single nanosecond is
// enough, so times must not be rounded to seconds before they are compared.
TEST(CapabilitiesCodecTest, SameFileNeedsTheSameIdentity) {
  base::FileInfo a{.dev = 1, .ino = 2, .size = 3, .mtime = At("2031-11-07T13:00:00Z")};
  base::FileInfo b = a;
  EXPECT_TRUE(sameCapabilityFile(a, b));
  b.ino = 9;
  EXPECT_FALSE(sameCapabilityFile(a, b));
  b = a;
  b.size = 4;
  EXPECT_FALSE(sameCapabilityFile(a, b));
  b = a;
  b.mtime += 1ns;
  EXPECT_FALSE(sameCapabilityFile(a, b));
}

}  // namespace
}  // namespace vastolin::gateway
