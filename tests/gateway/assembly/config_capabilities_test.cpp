/*
 * Loads a gateway configuration from a temporary directory and checks what becomes of the
 * capabilities file beside the catalog. Each test puts its files in place first and then calls
 * load(), because the outcome is read from the Config or the error that load() returns. Covered
 * are a good file, two kinds of bad file, and the two switches that keep later verdicts from being
 * written to disk.
 */
#include <cerrno>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/capabilities/capabilities_file.h"
#include "gateway/assembly/load_config.h"
#include "gateway/config/config.h"

namespace vastolin::gateway {
namespace {

using ::testing::StartsWith;
using vastolin::testing::TempDir;

class ConfigCapabilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The call hands back the former setting, which TearDown puts back so that other tests in the
    // process log as before.
    oldStderr_ = base::SetLogToStderr(false);
    // One routable provider: a load without one fails at router assembly.
    write("ai.yaml", "providers:\n  - name: local\n    base_url: http://127.0.0.1:1/v1\n    enabled: true\n");
  }
  void TearDown() override { base::SetLogToStderr(oldStderr_); }

  void write(const std::string& name, const std::string& text) {
    // WriteFileAtomic yields an error that tests true on failure. A fatal assertion in a helper
    // returns from the helper only, so the test body would still go on.
    ASSERT_FALSE(base::WriteFileAtomic(home_.Join(name), text));
  }
  base::Result<std::shared_ptr<Config>> load() { return LoadConfig(home_.Join("ai.yaml"), home_.Join("keys.env")); }
  std::string capsFile() const { return home_.Join(std::string(kCapabilitiesFileName)); }

  TempDir home_;
  bool oldStderr_ = true;
};

TEST_F(ConfigCapabilitiesTest, LoadMakesTheStoreBesideTheCatalog) {
  write(std::string(kCapabilitiesFileName),
        R"({"models_with_tools": {"groq": {"llama": "2031-11-07T13:00:00Z"}}})");
  auto cfg = load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_NE((*cfg)->toolCaps, nullptr);
  EXPECT_EQ((*cfg)->toolCaps->path(), capsFile());
  // The file spells the provider "groq", so this also checks that the lookup ignores the case of
  // the provider name.
  EXPECT_TRUE((*cfg)->toolCaps->verdicts().isKnownSupported("Groq", "llama"));
  // The embedded registry is in place.
  EXPECT_TRUE((*cfg)->toolCaps->verdicts().isKnownSupported("any", "free/glm-5.3-flash"));
}

TEST_F(ConfigCapabilitiesTest, StoreErrorsFailTheLoadUnchanged) {
  write(std::string(kCapabilitiesFileName), "{");
  auto invalid = load();
  ASSERT_FALSE(invalid.has_value());
  EXPECT_THAT(invalid.error().Message(), StartsWith("parse provider capabilities " + capsFile() + ": "));
  // A parse failure comes from no system call, hence errno 0, unlike the read failure below.
  EXPECT_EQ(base::ErrnoOf(invalid.error()), 0);

  // The file has to go before a directory can take its name; reading that directory then fails
  // with EISDIR.
  ASSERT_FALSE(base::RemoveFile(capsFile()));
  ASSERT_FALSE(base::MkdirAll(capsFile()));
  auto unreadable = load();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().Message(), StartsWith("read provider capabilities: "));
  EXPECT_EQ(base::ErrnoOf(unreadable.error()), EISDIR);
}

TEST_F(ConfigCapabilitiesTest, RecordNothingAndRecordUnless) {
  auto cfg = load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  (*cfg)->toolCaps->recordNothing();
  (*cfg)->toolCaps->verdicts().markUnsupported("p", "m");
  EXPECT_FALSE(base::Exists(capsFile()));

  // A fresh load gives a Config of its own, so the recordNothing call on the first cannot
  // influence this half.
  auto second = load();
  ASSERT_TRUE(second.has_value());
  (*second)->toolCaps->recordUnless([] { return true; });
  (*second)->toolCaps->verdicts().markUnsupported("p", "m");
  EXPECT_FALSE(base::Exists(capsFile()));
  EXPECT_TRUE((*second)->toolCaps->readOnly());
}

}  // namespace
}  // namespace vastolin::gateway
