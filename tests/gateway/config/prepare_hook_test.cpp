#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "gateway/config/prepare_hook.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;

TEST(NewPrepareHook, EmptyURLGivesNoHook) {
  auto got = newPrepareHook("", 500);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
}

TEST(NewPrepareHook, URLRules) {
  struct Case {
    std::string url;
    const base::Error* want;  // null: accepted
  };
  const base::Error* kURL = &ErrPrepareHookURL;
  const base::Error* kLoop = &ErrPrepareHookNotLoopback;
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9000/prepare", nullptr},
      {"http://127.8.9.10/", nullptr},
      {"HTTP://127.0.0.1", nullptr},
      {"http://[::1]:9000/p?q=1", nullptr},
      {"http://[::ffff:127.0.0.1]:9000/", nullptr},
      {"http://localhost:9000/prepare", nullptr},
      {"http://LocalHost/", nullptr},
      {"http://user:pw@127.0.0.1:1/", nullptr},
      {"https://127.0.0.1/", kURL},
      {"ftp://127.0.0.1/", kURL},
      {"127.0.0.1:9000", kURL},
      {"/prepare", kURL},
      {"http:///prepare", kURL},
      {"http:prepare", kURL},
      {"http://", kURL},
      {" http://127.0.0.1/", kURL},
      {"http://127.0.0.1:99999/", kURL},
      {"http://127.0.0.1:0/", kURL},
      {"http://127.0.0.1:port/", kURL},
      {"http://[::1/", kURL},
      {"http://10.0.0.8:9000/", kLoop},
      {"http://0.0.0.0/", kLoop},
      {"http://[::]/", kLoop},
      {"http://[::ffff:10.0.0.1]/", kLoop},
      {"http://127.1/", kLoop},
      {"http://2130706433/", kLoop},
      {"http://localhost./", kLoop},
      {"http://sub.localhost/", kLoop},
      {"http://localhost.example.com/", kLoop},
      {"http://example.com/", kLoop},
      {"http://[v1.x]/", kLoop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = newPrepareHook(c.url, 0);
    if (c.want == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      ASSERT_NE(*got, nullptr);
      EXPECT_EQ((*got)->URL(), c.url);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
    }
  }
  EXPECT_EQ(ErrPrepareHookURL.Message(), "prepare_hook.url must be an http loopback URL");
  EXPECT_EQ(ErrPrepareHookNotLoopback.Message(),
            "prepare_hook.url must point at a loopback address (127.0.0.1, ::1 or localhost)");
}

TEST(NewPrepareHook, LocalhostIsDialledAsLoopbackLiterals) {
  // The name is never resolved: a resolver could point it anywhere.
  auto hook = newPrepareHook("http://LocalHost:9000/prepare?x=1", 0).value();
  EXPECT_EQ(hook->Targets(), (std::vector<PrepareTarget>{
                                 {"http://127.0.0.1:9000/prepare?x=1", "LocalHost:9000"},
                                 {"http://[::1]:9000/prepare?x=1", "LocalHost:9000"},
                             }));
  auto noPort = newPrepareHook("http://localhost/p", 0).value();
  EXPECT_EQ(noPort->Targets(), (std::vector<PrepareTarget>{{"http://127.0.0.1/p", "localhost"},
                                                          {"http://[::1]/p", "localhost"}}));

  auto literal = newPrepareHook("http://[::1]:9000/p", 0).value();
  EXPECT_EQ(literal->Targets(), (std::vector<PrepareTarget>{{"http://[::1]:9000/p", ""}}));
}

TEST(NewPrepareHook, TimeLimit) {
  EXPECT_EQ(newPrepareHook("http://127.0.0.1/", 0).value()->Timeout(), 300ms);
  EXPECT_EQ(newPrepareHook("http://127.0.0.1/", -5).value()->Timeout(), 300ms);
  EXPECT_EQ(newPrepareHook("http://127.0.0.1/", 1500).value()->Timeout(), 1500ms);
  // Far beyond any sensible limit, the limit saturates instead of wrapping.
  EXPECT_GT(newPrepareHook("http://127.0.0.1/", INT64_MAX).value()->Timeout(), 24h * 365 * 100);
}

}  // namespace
}  // namespace vastolin::gateway
