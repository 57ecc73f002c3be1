/*
 * Checks how a request built from plain parts gives out its path, query, host, cookies, body and
 * form values, and which address strings count as loopback. Each request test goes through one
 * helper that fills a RequestInit and passes it to the factory, so no server is started and bad
 * input shows up as an error result. The body limit test plugs in a source that reports through
 * pointers to the test's own variables, which lets it check how much was read after the call.
 */
#include "net/request.h"

#include "net/address.h"

#include <gtest/gtest.h>

namespace vastolin::net {
namespace {

// A body source that counts what was taken from it.
class CountingBody : public BodySource {
 public:
  // Both pointers are borrowed, so the variables behind them must outlive the request that owns
  // this source.
  CountingBody(std::size_t size, std::size_t* taken, bool* abandoned)
      : left_(size), taken_(taken), abandoned_(abandoned) {}
  // Gives at most n bytes and then 0 once the size is used up: a size of 100 read with n = 64
  // yields 64, 36, 0.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, left_);
    std::fill(buf, buf + k, 'b');
    left_ -= k;
    *taken_ += k;
    return k;
  }
  void AbandonRest() override { *abandoned_ = true; }

 private:
  std::size_t left_;
  std::size_t* taken_;
  bool* abandoned_;
};

// The default length of -1 stands for a body of undeclared length. Input that is refused comes
// back as an error, so callers check the result before using it.
base::Result<Request> Make(std::string method, std::string target, Headers h = {},
                           std::unique_ptr<BodySource> body = nullptr, std::int64_t length = -1) {
  RequestInit init;
  init.method = std::move(method);
  init.target = std::move(target);
  init.headers = std::move(h);
  init.body = std::move(body);
  init.content_length = length;
  return Request::Make(std::move(init));
}

TEST(Request, ParsesTargets) {
  // Rows with ok false leave the last three fields empty, since the loop stops before comparing
  // them.
  struct Case {
    std::string method;
    std::string target;
    bool ok;
    std::string path;
    std::string raw_query;
    std::string q;
  } cases[] = {
      {"GET", "/a%20b/c?q=x+y%26z&q=second", true, "/a b/c", "q=x+y%26z&q=second", "x y&z"},
      {"GET", "/search?q=a|b{c}", true, "/search", "q=a%7Cb%7Bc%7D", "a|b{c}"},
      {"GET", "/caf\xc3\xa9", true, "/caf\xc3\xa9", "", ""},
      {"GET", "http://example.com:8080/p?q=1", true, "/p", "q=1", "1"},
      {"GET", "http://example.com", true, "/", "", ""},
      {"OPTIONS", "*", true, "*", "", ""},
      {"GET", "*", false, "", "", ""},
      {"GET", "relative/path", false, "", "", ""},
      {"GET", "/bad%zz", false, "", "", ""},
      {"GET", "/sp ace", false, "", "", ""},
      {"GET", "ftp://example.com/x", false, "", "", ""},
      {"", "/", false, "", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = Make(tc.method, tc.target);
    ASSERT_EQ(r.has_value(), tc.ok) << (r ? "" : r.error().Message());
    if (!tc.ok) continue;
    EXPECT_EQ(r->Path(), tc.path);
    // The raw query keeps existing escapes but escapes bytes that may not stand there: a|b{c}
    // becomes a%7Cb%7Bc%7D.
    EXPECT_EQ(r->RawQuery(), tc.raw_query);
    // Decoding follows the split into pairs, so %26 in x+y%26z yields a literal & and the plus a
    // space. The first of two q values wins, and an absent q gives an empty string.
    EXPECT_EQ(r->Query("q"), tc.q);
  }
  // The authority in an absolute target wins over the Host field.
  auto abs = Make("GET", "http://example.com:8080/p", Headers{{"Host", "other"}});
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->Host(), "example.com:8080");
  auto plain = Make("GET", "/", Headers{{"host", "h:1"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Host(), "h:1");
  // Unlike Query, this tells a missing name from an empty value.
  EXPECT_FALSE(plain->QueryOpt("missing"));
}

TEST(Request, Cookies) {
  // Two fields whose names differ in case are both searched; quotes and surrounding spaces are
  // stripped from values.
  auto r = Make("GET", "/", Headers{{"Cookie", "a=1; sid=\"quoted\";  spaced = v ;empty="}, {"cookie", "late=2"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Cookie("a"), "1");
  EXPECT_EQ(r->Cookie("sid"), "quoted");
  EXPECT_EQ(r->Cookie("spaced"), "v");
  EXPECT_EQ(r->Cookie("empty"), "");
  EXPECT_EQ(r->Cookie("late"), "2");
  EXPECT_EQ(r->Cookie("A"), std::nullopt);  // names are case-sensitive
  EXPECT_EQ(r->Cookie("missing"), std::nullopt);
  EXPECT_EQ(r->Cookie(""), std::nullopt);
}

TEST(Request, BodyLimitNeverTakesMoreThanOnePastIt) {
  struct Case {
    std::size_t size;
    std::int64_t declared;
    std::size_t limit;
    bool ok;
    std::size_t max_taken;
  } cases[] = {
      {100, -1, 100, true, 100},
      {100, 100, 100, true, 100},
      {1 << 24, -1, 1000, false, 1001},  // unknown length: stops one past the limit
      {1 << 24, 1 << 24, 1000, false, 0},  // declared too long: nothing read
      {0, 0, 0, true, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    // Declared before the request so that they outlive the source pointing at them.
    std::size_t taken = 0;
    bool abandoned = false;
    auto r = Make("POST", "/", {}, std::make_unique<CountingBody>(tc.size, &taken, &abandoned), tc.declared);
    ASSERT_TRUE(r);
    auto body = r->ReadBody(tc.limit);
    EXPECT_EQ(body.has_value(), tc.ok);
    EXPECT_LE(taken, tc.max_taken);
    // The source is told to give up the rest exactly when the body is refused.
    EXPECT_EQ(abandoned, !tc.ok);
    if (tc.ok) {
      EXPECT_EQ(body->size(), tc.size);
      auto again = r->ReadBody(tc.limit);  // drained: nothing more
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, "");
    } else {
      EXPECT_TRUE(body.error().Is(ErrBodyTooLarge));
      EXPECT_EQ(body.error().Message(), "http: request body too large");
      // Doubling the limit to 2000 still refuses the 16 MiB body.
      EXPECT_TRUE(r->ReadBody(tc.limit * 2).error().Is(ErrBodyTooLarge));
    }
  }
}

TEST(Request, FormValuesFromBodyThenQuery) {
  const Headers form{{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  // The name a occurs twice in the body and once in the query, so the lookups below show the
  // precedence: first body value, then query.
  auto r = Make("POST", "/?a=query&only=q", form, std::make_unique<StringBody>("a=body+one&b=%41%42&a=two"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FormValue("a"), "body one");
  EXPECT_EQ(r->FormValue("b"), "AB");
  EXPECT_EQ(r->FormValue("only"), "q");
  EXPECT_EQ(r->FormValue("none"), "");

  // Bodies of other types or methods are not forms; the query still is.
  auto json = Make("POST", "/?a=q", Headers{{"Content-Type", "application/json"}},
                   std::make_unique<StringBody>("a=body"));
  ASSERT_TRUE(json);
  // A body that is no form is not an error: the result is empty, and the body stays unread.
  EXPECT_FALSE(json->ParseForm(1024));
  EXPECT_EQ(json->FormValue("a"), "q");
  EXPECT_EQ(*json->ReadBody(100), "a=body");  // left for the handler
  auto get = Make("GET", "/?a=q", form, std::make_unique<StringBody>("a=body"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->FormValue("a"), "q");

  auto big = Make("POST", "/", form, std::make_unique<StringBody>(std::string(64, 'x')));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->ParseForm(10).Is(ErrBodyTooLarge));
  auto bad = Make("POST", "/", form, std::make_unique<StringBody>("a=%zz"));
  ASSERT_TRUE(bad);
  // A broken escape in the body is reported as an error.
  EXPECT_TRUE(bad->ParseForm(100));
}

TEST(Request, LoopbackAddresses) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:80", true},       {"127.10.20.30:1", true},  {"[::1]:8080", true},
      {"::1", true},                {"127.0.0.1", true},       {"[::ffff:127.0.0.1]:9", true},
      {"[::ffff:10.0.0.1]:9", false}, {"10.0.0.1:80", false},  {"128.0.0.1:80", false},
      {"[fe80::1%eth0]:1", false},  {"[::2]:1", false},        {"0.0.0.0:1", false},
      {"localhost:80", false},      {"", false},               {"[::1", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    EXPECT_EQ(IsLoopbackAddr(tc.addr), tc.loopback);
  }
}

}  // namespace
}  // namespace vastolin::net
