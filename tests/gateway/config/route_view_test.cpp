// Reads of the catalog through a route view while a refresh publishes: the
// snapshot a reader took must stay whole for as long as it reads, though
// the store drops it in between. The interleaving is made exact with the
// AddressSanitizer's allocation hook: the first allocation of the read on
// the test's thread (the copy of a listed model list) lets the refresh
// publish first, so a reader that kept no owner reads freed memory, which
// the sanitizer reports.
#include "gateway/config/route_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gateway/config/catalog_snapshot.h"
#include "gateway/config/pinned_models.h"
#include "gateway/config/settings.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A snapshot is read only through a holder that has a name: the operators
// of a temporary holder are deleted, so a reference into the snapshot
// cannot outlive the expression that owned it.
template <class H>
concept readThroughTemporary = requires { *std::declval<H>(); } || requires { std::declval<H>()->models; };
template <class H>
concept readThroughName = requires(const H& held) {
  *held;
  held->models;
};
static_assert(!readThroughTemporary<heldSnapshot>);
static_assert(readThroughName<heldSnapshot>);

#if defined(__SANITIZE_ADDRESS__)
// Runs at the next allocation of the arming thread, once.
thread_local std::function<void()>* armedAllocation = nullptr;

void runArmed(const volatile void*, size_t) {
  if (armedAllocation == nullptr) return;
  std::function<void()>* run = std::exchange(armedAllocation, nullptr);
  (*run)();
}
void ignoreFree(const volatile void*) {}

void atNextAllocation(std::function<void()>& fn) {
  static const int installed = __sanitizer_install_malloc_and_free_hooks(runArmed, ignoreFree);
  ASSERT_NE(installed, 0) << "the allocation hook could not be installed";
  armedAllocation = &fn;
}
#endif

// One provider, "p", whose catalog lists long model names (each one
// allocated on its own, so a copy reads every one of them).
class RouteViewReadTest : public ::testing::Test {
 protected:
  RouteViewReadTest() {
    auto s = std::make_shared<Settings>();
    s->Providers = {ProviderEntry{.Name = "p", .BaseURL = "http://127.0.0.1:9/v1", .Model = std::string(kOld), .Enabled = true}};
    s->PinnedModels = {PinnedModel{.Provider = "p", .Model = std::string(kNew)}};
    settings_ = std::move(s);
    publish(kOld);
  }

  void publish(std::string_view model) {
    store_.publish(settings_->Providers, {}, catalogLists{{"p", {std::string(model), std::string(kOther)}}}, {});
  }
  routeView view() const { return routeView{.settings = settings_, .catalog = &store_}; }

  static constexpr std::string_view kOld = "vendor/model-listed-before-the-refresh";
  static constexpr std::string_view kNew = "vendor/model-listed-by-the-refresh";
  static constexpr std::string_view kOther = "vendor/another-model-of-the-provider";

  std::shared_ptr<const Settings> settings_;
  catalogStore store_;
};

TEST_F(RouteViewReadTest, AReadKeepsTheSnapshotItTookWhileARefreshPublishesAnother) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the interleaving needs the AddressSanitizer's allocation hook";
#else
  std::function<void()> refresh = [this] { publish(kNew); };
  // Armed just before each read, and the result checked after it: nothing
  // else of the test's may allocate in between.
  atNextAllocation(refresh);
  const std::vector<std::string> listed = providerListed(view(), "p");
  EXPECT_EQ(armedAllocation, nullptr) << "the refresh did not run during the read";
  EXPECT_THAT(listed, ElementsAre(kOld, kOther));
  EXPECT_THAT(providerListed(view(), "p"), ElementsAre(kNew, kOther));

  // The pins are judged over the list read before the refresh published.
  publish(kOld);
  atNextAllocation(refresh);
  const std::map<std::string, std::vector<std::string>> stale = StalePinned(view());
  EXPECT_EQ(armedAllocation, nullptr) << "the refresh did not run during the read";
  EXPECT_THAT(stale, ElementsAre(Pair("p", ElementsAre(kNew))));
  EXPECT_TRUE(StalePinned(view()).empty());
#endif
}

}  // namespace
}  // namespace vastolin::gateway
