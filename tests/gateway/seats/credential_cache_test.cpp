/*
 * Covers the offline credential cache from its JSON document up to the sealed file on disk. A save
 * reads the current document, drops seats whose window has passed, puts in the new entry, seals
 * the result behind a four-byte header and renames a temporary file into place. A load goes the
 * other way and gives an entry only while its window is open. Most tests use a seal that leaves
 * the JSON readable, so they can write damaged files by hand; the last two use the key file.
 * Errors convert to true, so ASSERT_FALSE around a save or a write means that it succeeded.
 */
#include "gateway/seats/credential_cache.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log_capture.h"
#include "base/temp_dir.h"
#include "base/test_time.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using vastolin::testing::At;
using vastolin::testing::LogCapture;
using vastolin::testing::ModeOf;
using vastolin::testing::TempDir;

// A readable stand-in seal, so a test can see the document inside the file.
class plainProtector final : public credentialProtector {
 public:
  std::string Name() const override { return "plain-test"; }
  base::Result<std::string> Protect(std::string_view plain) override { return "seal:" + std::string(plain); }
  base::Result<std::string> Unprotect(std::string_view sealed) override {
    // This message comes back in the log line that the broken seal case counts.
    if (!sealed.starts_with("seal:")) return base::Fail(base::Error::New("not a test seal"));
    return std::string(sealed.substr(5));
  }
};

std::string seatKey(std::string_view subject) { return "https://issuer.test" + std::string(1, '\0') + std::string(subject); }

cachedTenant entryUntil(base::Time saved, base::Time until) {
  cachedTenant e;
  e.keys = {{"openai", {"sk-one", "sk-two"}}};
  e.savedAt = saved;
  e.offlineUntil = until;
  return e;
}

// A failed read gives an empty string, so callers that compare contents should also check
// something that an empty file would fail.
std::string fileBytes(const std::string& path) { return base::ReadFile(path, 1 << 20).value_or(""); }

// The fallback name makes a failed listing differ from an empty directory, so neither can pass for
// the other.
std::vector<std::string> filesIn(const TempDir& dir) {
  return base::ListFiles(dir.path(), "*").value_or(std::vector<std::string>{"(unlisted)"});
}

TEST(CacheDocument, EncodesCompactlyInMemberOrderWithSortedSeats) {
  cacheDocument doc;
  cachedTenant b = entryUntil(At("2026-01-02T03:04:05.5Z"), At("2026-01-02T03:19:05.5Z"));
  // Given in reverse order, as the two seats below are, so the expected text shows that sorting
  // and not insertion decides the order.
  b.keys = {{"zeta", {"k2"}}, {"alpha", {"k1"}}};
  providerDefinition def;
  def.Name = "alpha";
  def.BaseURL = "https://alpha.test/v1";
  b.definitions = {def};
  doc.tenants[seatKey("b")] = b;
  // Whole seconds here and half a second for seat b: the first must be written without a fraction,
  // the second as 05.5Z. This seat also has no definitions, and the expected text leaves that
  // member out instead of writing an empty list.
  doc.tenants[seatKey("a")] = entryUntil(At("2026-01-02T03:04:05Z"), At("2026-01-02T03:09:05Z"));
  const std::string want =
      R"({"version":1,"tenants":{)"
      R"("https://issuer.test\u0000a":{"keys":{"openai":["sk-one","sk-two"]},)"
      R"("saved_at":"2026-01-02T03:04:05Z","offline_until":"2026-01-02T03:09:05Z"},)"
      R"("https://issuer.test\u0000b":{"keys":{"alpha":["k1"],"zeta":["k2"]},)"
      R"("definitions":[{"name":"alpha","base_url":"https://alpha.test/v1"}],)"
      R"("saved_at":"2026-01-02T03:04:05.5Z","offline_until":"2026-01-02T03:19:05.5Z"}}})";
  EXPECT_EQ(encodeCacheDocument(doc), want);

  // Decodes the literal text, not the encoder's output, so a mistake made alike in both directions
  // cannot hide.
  base::Result<cacheDocument> back = decodeCacheDocument(want);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_EQ(back->tenants.size(), 2u);
  const cachedTenant& got = back->tenants.at(seatKey("b"));
  EXPECT_EQ(got.keys, b.keys);
  EXPECT_EQ(got.definitions, b.definitions);
  EXPECT_EQ(got.savedAt, b.savedAt);
  EXPECT_EQ(got.offlineUntil, b.offlineUntil);
}

// Unknown members are skipped at the top level, in an entry and in a definition, so a file with
// additions still reads. The version must be the number 1, not the string, tenants must be an
// object, and nothing may follow the document.
TEST(CacheDocument, DecodesOnlyVersionOneWithTenants) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"version":1,"tenants":{}})", true},
      {R"({"version":1,"tenants":{},"later":true})", true},
      {R"({"version":1,"tenants":{"s":{"keys":{},"saved_at":"2026-01-01T00:00:00Z","offline_until":"2026-01-01T00:15:00Z","x":1}}})", true},
      // A definition member of a later version is skipped, not a reason to
      // drop the whole cache.
      {R"({"version":1,"tenants":{"s":{"keys":{},"definitions":[{"name":"a","base_url":"https://a.test","region":"eu"}],"saved_at":"2026-01-01T00:00:00Z","offline_until":"2026-01-01T00:15:00Z"}}})", true},
      {R"({"version":2,"tenants":{}})", false},
      {R"({"version":"1","tenants":{}})", false},
      {R"({"tenants":{}})", false},
      {R"({"version":1})", false},
      {R"({"version":1,"tenants":null})", false},
      {R"({"version":1,"tenants":[]})", false},
      {R"({"version":1,"tenants":{}} trailing)", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeCacheDocument(c.text).has_value(), c.ok) << c.text;
}

// One seat's damaged entry costs that seat its offline window, not every
// other seat theirs.
TEST(CredentialCache, AnEntryThatDoesNotDecodeIsDroppedAloneAndLogged) {
  // Equal to the good entry's saved_at and 15 minutes before its offline_until, so that entry is
  // inside its window throughout.
  const base::Time now = At("2026-03-01T10:00:00Z");
  const std::string good =
      R"("good":{"keys":{"a":["k"]},"saved_at":"2026-03-01T10:00:00Z","offline_until":"2026-03-01T10:15:00Z"})";
  struct Case {
    const char* name;
    const char* entry;
    // Compared as a prefix: where it stops after "dropped: ", the rest of the wording is left
    // open.
    const char* logged;
  } cases[] = {
      {"no saved_at", R"({"keys":{"a":["k"]},"offline_until":"2026-03-01T10:15:00Z"})",
       "credential cache entry dropped: credential cache document: saved_at missing"},
      {"no offline_until", R"({"keys":{"a":["k"]},"saved_at":"2026-03-01T10:00:00Z"})",
       "credential cache entry dropped: credential cache document: offline_until missing"},
      {"a time of the wrong kind", R"({"keys":{"a":["k"]},"saved_at":7,"offline_until":"2026-03-01T10:15:00Z"})",
       "credential cache entry dropped: credential cache document: saved_at missing"},
      {"not a time", R"({"keys":{"a":["k"]},"saved_at":"soon","offline_until":"2026-03-01T10:15:00Z"})",
       "credential cache entry dropped: "},
      {"keys not lists",
       R"({"keys":{"a":"sk-secret-1"},"saved_at":"2026-03-01T10:00:00Z","offline_until":"2026-03-01T10:15:00Z"})",
       "credential cache entry dropped: credential cache document: keys of a provider are not a list"},
      {"a definition of the wrong kind",
       R"({"keys":{"a":["sk-secret-1"]},"definitions":[{"name":"a","base_url":7}],"saved_at":"2026-03-01T10:00:00Z","offline_until":"2026-03-01T10:15:00Z"})",
       "credential cache entry dropped: "},
      {"not an object", R"("sk-secret-1")", "credential cache entry dropped: credential cache document: entry is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    credentialCache cache(dir.Join("credential-cache.bin"), std::make_shared<plainProtector>());
    // The damaged entry comes first, so the decoder has to carry on past it to reach the good one.
    const std::string doc = R"({"version":1,"tenants":{"bad":)" + std::string(c.entry) + "," + good + "}}";
    // Written directly, header and seal included, because a save would never produce such an
    // entry.
    ASSERT_FALSE(base::WriteFileAtomic(cache.path, "VRC1seal:" + doc, 0600));
    LogCapture logs;
    std::optional<cachedTenant> got = cache.load("good", now);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->keys.at("a"), std::vector<std::string>{"k"});
    EXPECT_FALSE(cache.load("bad", now).has_value());
    std::vector<std::string> lines = logs.take();
    // Both loads decode the file afresh, whichever seat they ask for, so the damaged entry is
    // reported twice.
    ASSERT_EQ(lines.size(), 2u) << "one line for each of the two reads";
    EXPECT_TRUE(lines[0].starts_with(c.logged)) << lines[0];
    // Several of the damaged entries hold a key where it does not belong; the log may say what is
    // wrong but must not quote the value.
    EXPECT_EQ(lines[0].find("sk-secret"), std::string::npos) << lines[0];
    // The next save writes the good entry back without the damaged one.
    ASSERT_FALSE(cache.save(seatKey("a"), now, entryUntil(now, now + 15min)));
    // Discards what the save logged while reading the old file, so the last check sees only lines
    // from the read below.
    logs.take();
    // read() is called directly here, so the test takes mu itself, and only after the loads and
    // the save have returned.
    std::lock_guard lock(cache.mu);
    cacheDocument back = cache.read();
    EXPECT_TRUE(back.tenants.contains("good"));
    EXPECT_TRUE(back.tenants.contains(seatKey("a")));
    EXPECT_FALSE(back.tenants.contains("bad"));
    EXPECT_TRUE(logs.take().empty());
  }
}

TEST(CredentialCache, SavesLoadsAndForgetsThroughTheSealedFile) {
  TempDir dir;
  credentialCache cache(dir.Join("credential-cache.bin"), std::make_shared<plainProtector>());
  const base::Time now = At("2026-03-01T10:00:00Z");
  ASSERT_FALSE(cache.save(seatKey("a"), now, entryUntil(now, now + 15min)));
  ASSERT_FALSE(cache.save(seatKey("b"), now, entryUntil(now, now + 5min)));
  const std::string bytes = fileBytes(cache.path);
  EXPECT_TRUE(bytes.starts_with("VRC1seal:{\"version\":1,")) << bytes;
  EXPECT_EQ(ModeOf(cache.path), 0600u);
  // The listing covers every name in the directory, so a leftover under any temporary name would
  // show.
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"credential-cache.bin"}) << "no temporary file is left";

  std::optional<cachedTenant> a = cache.load(seatKey("a"), now + 14min);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->keys.at("openai"), (std::vector<std::string>{"sk-one", "sk-two"}));
  // The window is open before offline_until only.
  EXPECT_TRUE(cache.load(seatKey("b"), now + 5min - 1ns).has_value());
  // With saved_at at 10:00 and a 5 minute window, one nanosecond before 10:05 still loads and
  // 10:05 itself does not.
  EXPECT_FALSE(cache.load(seatKey("b"), now + 5min).has_value());
  EXPECT_FALSE(cache.load(seatKey("c"), now).has_value());

  cache.forget(seatKey("a"));
  EXPECT_FALSE(cache.load(seatKey("a"), now).has_value());
  EXPECT_TRUE(cache.load(seatKey("b"), now).has_value());
  // Forgetting an unknown seat leaves the file alone.
  const std::string before = fileBytes(cache.path);
  cache.forget(seatKey("nobody"));
  EXPECT_EQ(fileBytes(cache.path), before);
}

TEST(CredentialCache, AnEntryWithoutKeysIsNeverLoaded) {
  TempDir dir;
  credentialCache cache(dir.Join("credential-cache.bin"), std::make_shared<plainProtector>());
  const base::Time now = At("2026-03-01T10:00:00Z");
  cachedTenant empty = entryUntil(now, now + 15min);
  empty.keys.clear();
  // Saving an entry without keys succeeds; it is the load that turns it away, even though its
  // window is open.
  ASSERT_FALSE(cache.save(seatKey("a"), now, empty));
  EXPECT_FALSE(cache.load(seatKey("a"), now).has_value());
}

TEST(CredentialCache, HoldsAtMost64UnexpiredSeats) {
  TempDir dir;
  credentialCache cache(dir.Join("credential-cache.bin"), std::make_shared<plainProtector>());
  const base::Time now = At("2026-03-01T10:00:00Z");
  // Seat 0's window ends first.
  ASSERT_FALSE(cache.save(seatKey("s0"), now, entryUntil(now, now + 1min)));
  // Seats s1 to s63 join s0, which makes exactly 64.
  for (int i = 1; i < 64; ++i) ASSERT_FALSE(cache.save(seatKey(fmt::format("s{}", i)), now, entryUntil(now, now + 15min)));
  // No window has ended at this time, so nothing can be dropped to make room and the save reports
  // an error instead of pushing out another seat.
  base::Error full = cache.save(seatKey("new"), now, entryUntil(now, now + 15min));
  ASSERT_TRUE(full);
  EXPECT_EQ(full.Message(), "credential cache is full");
  // Replacing a seat that is already held adds none, so it works even when the cache is full.
  EXPECT_FALSE(cache.save(seatKey("s7"), now, entryUntil(now, now + 15min)));
  // Once seat 0's window has passed, the next save drops it and the new seat fits.
  EXPECT_FALSE(cache.save(seatKey("new"), now + 1min, entryUntil(now + 1min, now + 16min)));
  std::lock_guard lock(cache.mu);
  cacheDocument doc = cache.read();
  // 64 seats, less the expired s0, plus the new one gives 64 again.
  EXPECT_EQ(doc.tenants.size(), 64u);
  EXPECT_FALSE(doc.tenants.contains(seatKey("s0")));
  EXPECT_TRUE(doc.tenants.contains(seatKey("new")));
}

TEST(CredentialCache, AFileItCannotReadIsEmptyAndReplacedAtTheNextSave) {
  const base::Time now = At("2026-03-01T10:00:00Z");
  const std::string good =
      R"({"version":1,"tenants":{"old":{"keys":{"a":["k"]},"saved_at":"2026-03-01T10:00:00Z","offline_until":"2026-03-01T10:15:00Z"}}})";
  struct Case {
    const char* name;
    std::string bytes;
    // Only a seal that does not open is logged; a wrong header or an undecodable document reads as
    // empty without this line.
    bool logged;
  } cases[] = {
      {"short", "VRC", false},
      {"other magic", "VRC2seal:" + good, false},
      {"broken seal", "VRC1junk:" + good, true},
      {"not JSON", "VRC1seal:{", false},
      {"version 2", "VRC1seal:{\"version\":2,\"tenants\":{}}", false},
      {"no tenants", "VRC1seal:{\"version\":1}", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    credentialCache cache(dir.Join("credential-cache.bin"), std::make_shared<plainProtector>());
    ASSERT_FALSE(base::WriteFileAtomic(cache.path, c.bytes, 0600));
    LogCapture logs;
    EXPECT_FALSE(cache.load("old", now).has_value()) << c.name;
    EXPECT_EQ(logs.Count("credential cache unreadable, ignored: not a test seal"), c.logged ? 1 : 0) << c.name;
    ASSERT_FALSE(cache.save(seatKey("a"), now, entryUntil(now, now + 15min))) << c.name;
    std::lock_guard lock(cache.mu);
    cacheDocument doc = cache.read();
    // Exactly one seat: the save started from an empty document and carried nothing over from the
    // unreadable file.
    ASSERT_EQ(doc.tenants.size(), 1u) << c.name;
    EXPECT_TRUE(doc.tenants.contains(seatKey("a"))) << c.name;
  }
  // The good document itself reads, so each case above fails for its own reason.
  TempDir dir;
  credentialCache cache(dir.Join("credential-cache.bin"), std::make_shared<plainProtector>());
  ASSERT_FALSE(base::WriteFileAtomic(cache.path, "VRC1seal:" + good, 0600));
  EXPECT_TRUE(cache.load("old", now).has_value());
}

TEST(CredentialCache, AFailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  // A directory in the cache's place cannot be renamed over.
  const std::string path = dir.Join("credential-cache.bin");
  ASSERT_FALSE(base::MkdirAll(path + "/inside", 0700));
  credentialCache cache(path, std::make_shared<plainProtector>());
  const base::Time now = At("2026-03-01T10:00:00Z");
  // The rename fails, and the save has to report that instead of swallowing it.
  EXPECT_TRUE(cache.save(seatKey("a"), now, entryUntil(now, now + 15min)));
  // The one name left is the blocking directory itself.
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"credential-cache.bin"});
}

// Two gateways (or a gateway and a second command) may write the cache at
// once; each rename must carry its own writer's whole file.
TEST(CredentialCache, TwoWritersNeverShareATemporaryFile) {
  TempDir dir;
  const std::string path = dir.Join("credential-cache.bin");
  const base::Time now = At("2026-03-01T10:00:00Z");
  auto prot = std::make_shared<plainProtector>();
  // A separate object with its own mutex, as another process would have, so only the file names
  // keep the two writers apart.
  credentialCache second(path, prot);
  // Starts as an error, so the check below also fails if the hook never ran.
  base::Error secondErr = base::Error::New("not run");
  // The second writer saves all the way through while the first one's file
  // waits for its rename.
  credentialCache first(path, prot, {.beforeRename = [&](const std::string&) {
                          // Runs inside first.save(), before its rename. With a shared temporary
                          // name, this save would overwrite the waiting file and then rename it
                          // away, leaving the first writer nothing of its own to rename.
                          secondErr = second.save(seatKey("second"), now, entryUntil(now, now + 15min));
                        }});
  EXPECT_FALSE(first.save(seatKey("first"), now, entryUntil(now, now + 15min)));
  EXPECT_FALSE(secondErr);
  std::lock_guard lock(first.mu);
  cacheDocument doc = first.read();
  // The first writer's document did not include the second seat, and the last rename replaces the
  // whole file without merging, so only one seat remains.
  EXPECT_EQ(doc.tenants.size(), 1u);
  EXPECT_TRUE(doc.tenants.contains(seatKey("first"))) << "the first writer's file, whole, renamed last";
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"credential-cache.bin"});
}

TEST(CredentialCache, TheKeyfileSealHidesEveryCredentialAndRefusesATamperedFile) {
  TempDir dir;
  credentialCache cache(dir.Join("home/credential-cache.bin"),
                        std::make_shared<keyfileProtector>(dir.Join("config/vastolin/credential-cache.key")));
  // The test creates the cache's directory but not the key's; the first save must still end up
  // with a usable key file there.
  ASSERT_FALSE(base::MkdirAll(dir.Join("home"), 0700));
  const base::Time now = At("2026-03-01T10:00:00Z");
  cachedTenant e = entryUntil(now, now + 15min);
  e.keys = {{"openai", {"sk-live-secret-0123456789"}}};
  ASSERT_FALSE(cache.save(seatKey("a"), now, e));
  const std::string bytes = fileBytes(cache.path);
  EXPECT_TRUE(bytes.starts_with("VRC1"));
  // Provider names, member names and the issuer must be hidden as well as the key; only the header
  // stays readable.
  for (std::string_view clear : {"sk-live", "openai", "version", "issuer.test", "offline_until"})
    EXPECT_EQ(bytes.find(clear), std::string::npos) << clear;
  EXPECT_TRUE(cache.load(seatKey("a"), now).has_value());

  std::string tampered = bytes;
  // Flips a single bit in the middle of the file, well past the four-byte header, so the change
  // falls in the sealed part and unsealing must notice it.
  tampered[tampered.size() / 2] ^= 0x40;
  ASSERT_FALSE(base::WriteFileAtomic(cache.path, tampered, 0600));
  LogCapture logs;
  EXPECT_FALSE(cache.load(seatKey("a"), now).has_value());
  EXPECT_EQ(logs.Count("credential cache unreadable, ignored: "), 1);
}

// A key file cut short would otherwise block the cache until removed by
// hand: it is replaced, and what the old key sealed reads as empty.
TEST(CredentialCache, AKeyOfTheWrongLengthIsReplacedAndTheCacheReadsAsEmpty) {
  TempDir dir;
  const std::string keyPath = dir.Join("config/vastolin/credential-cache.key");
  credentialCache cache(dir.Join("credential-cache.bin"), std::make_shared<keyfileProtector>(keyPath));
  const base::Time now = At("2026-03-01T10:00:00Z");
  ASSERT_FALSE(cache.save(seatKey("a"), now, entryUntil(now, now + 15min)));
  // Cuts the key to 5 bytes after the cache was sealed with the full one.
  ASSERT_FALSE(base::WriteFileAtomic(keyPath, std::string(5, 'k'), 0600));

  LogCapture logs;
  EXPECT_FALSE(cache.load(seatKey("a"), now).has_value());
  const std::vector<std::string> lines = logs.take();
  // The order matters: the key is replaced first, and then the new key cannot open what the old
  // one sealed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "credential key " + keyPath + " holds 5 bytes, not 32: replaced by a new key");
  EXPECT_TRUE(lines[1].starts_with("credential cache unreadable, ignored: ")) << lines[1];
  // The limit of 100 is above 32, so a key file that is too long would not pass either.
  EXPECT_EQ(base::ReadFile(keyPath, 100).value_or("").size(), 32u);

  // The old contents can no longer be opened, so this save starts from empty: seat b loads
  // afterwards and seat a is gone for good.
  ASSERT_FALSE(cache.save(seatKey("b"), now, entryUntil(now, now + 15min)));
  EXPECT_TRUE(cache.load(seatKey("b"), now).has_value());
  EXPECT_FALSE(cache.load(seatKey("a"), now).has_value());
  // Clears earlier lines, so the next check shows that a load with a key of the right length
  // neither replaces it nor logs.
  logs.take();
  EXPECT_TRUE(cache.load(seatKey("b"), now).has_value());
  EXPECT_TRUE(logs.take().empty()) << "the new key stays";
}

}  // namespace
}  // namespace vastolin::gateway
