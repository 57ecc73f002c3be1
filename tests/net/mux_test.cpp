#include "net/mux.h"

#include <gtest/gtest.h>

#include "net/recorder.h"

namespace vastolin::net {
namespace {

Request NewRequest(std::string method, std::string target) {
  RequestInit init;
  init.method = std::move(method);
  init.target = std::move(target);
  auto r = Request::Make(std::move(init));
  EXPECT_TRUE(r) << r.error().Message();
  return std::move(*r);
}

// A mux whose handlers answer with their own name and the path values.
class MuxTest : public ::testing::Test {
 protected:
  void Add(const std::string& pattern) {
    auto err = mux_.Handle(pattern, [pattern](ResponseWriter& w, Request& r) {
      (void)w.Write(pattern + " id=" + r.PathValue("id") + " rest=" + r.PathValue("rest"));
    });
    ASSERT_FALSE(err) << err.Message();
  }
  ResponseRecorder Serve(const std::string& method, const std::string& target) {
    ResponseRecorder rec;
    auto req = NewRequest(method, target);
    mux_.ServeHTTP(rec, req);
    return rec;
  }
  Mux mux_;
};

TEST_F(MuxTest, PicksTheMostSpecificPattern) {
  Add("GET /v1/models");
  Add("GET /v1/{id}");
  Add("/v1/{id}/x");
  Add("GET /files/{rest...}");
  Add("GET /files/special");
  Add("POST /v1/models");
  Add("GET /");
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"GET", "/v1/models", "GET /v1/models id= rest="},
      {"POST", "/v1/models", "POST /v1/models id= rest="},
      {"GET", "/v1/other", "GET /v1/{id} id=other rest="},
      {"GET", "/v1/a%2Fb", "GET /v1/{id} id=a/b rest="},  // an encoded slash stays in its segment
      {"DELETE", "/v1/abc/x", "/v1/{id}/x id=abc rest="},
      {"GET", "/files/special", "GET /files/special id= rest="},
      {"GET", "/files/a/b/c.txt", "GET /files/{rest...} id= rest=a/b/c.txt"},
      {"GET", "/files/", "GET /files/{rest...} id= rest="},
      {"HEAD", "/v1/models", "GET /v1/models id= rest="},
      {"GET", "/?q=1", "GET / id= rest="},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    auto rec = Serve(tc.method, tc.target);
    EXPECT_EQ(rec.Code(), 200);
    EXPECT_EQ(rec.Body(), tc.body);
  }
}

TEST_F(MuxTest, NotFoundAndMethodNotAllowed) {
  Add("GET /items/{id}");
  Add("PUT /items/{id}");
  Add("DELETE /items/special");
  struct Case {
    const char* method;
    const char* target;
    int code;
    const char* allow;
    const char* body;
  } cases[] = {
      {"GET", "/items", 404, "", "404 page not found\n"},
      {"GET", "/items/", 404, "", "404 page not found\n"},  // {id} needs a non-empty segment
      {"GET", "/other", 404, "", "404 page not found\n"},
      {"POST", "/items/7", 405, "GET, HEAD, PUT", "Method Not Allowed\n"},
      {"POST", "/items/special", 405, "DELETE, GET, HEAD, PUT", "Method Not Allowed\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    auto rec = Serve(tc.method, tc.target);
    EXPECT_EQ(rec.Code(), tc.code);
    EXPECT_EQ(rec.Body(), tc.body);
    EXPECT_EQ(rec.SentHeader().Get("Allow"), tc.allow);
    EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // A wildcard route with the asked method wins over a literal one without.
  auto rec = Serve("GET", "/items/special");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), "GET /items/{id} id=special rest=");
}

// A request is served by the registered handler itself: the mux copies
// none of it (nor what it holds) per request.
TEST(MuxServe, CallsTheRegisteredHandlerWithoutCopyingIt) {
  struct counted {
    int* copies;
    int* calls;
    counted(int* cp, int* cl) : copies(cp), calls(cl) {}
    counted(const counted& o) : copies(o.copies), calls(o.calls) { ++*copies; }
    void operator()(ResponseWriter& w, Request&) const {
      ++*calls;
      (void)w.Write("ok");
    }
  };
  int copies = 0;
  int calls = 0;
  Mux mux;
  ASSERT_FALSE(mux.Handle("GET /x", counted(&copies, &calls)));
  const int registered = copies;
  for (int i = 0; i < 3; ++i) {
    ResponseRecorder rec;
    auto req = NewRequest("GET", "/x");
    mux.ServeHTTP(rec, req);
    EXPECT_EQ(rec.Body(), "ok");
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(copies, registered);
}

TEST_F(MuxTest, RefusesBadAndConflictingPatterns) {
  Add("GET /a/{id}");
  Add("/a/{id}");
  Add("POST /a/{name}");  // other method: no conflict
  const char* bad[] = {
      "GET /a/{other}",     // same method and shape
      "/a/{x}",             // same shape, any method
      "",                   //
      "GET",                // no path
      "GET a/b",            // not rooted
      "example.com/x",      // host patterns are not supported
      "GET /a/{id",         // unbalanced
      "GET /a/x{id}",       // partial segment
      "GET /{rest...}/x",   // rest not last
      "GET /{a}/{a}",       // duplicate name
      "GET /{1x}",          // bad name
      "G(T /x",             // bad method
  };
  for (const char* p : bad) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(mux_.Handle(p, [](ResponseWriter&, Request&) {}));
  }
  EXPECT_TRUE(mux_.Handle("GET /fine", nullptr));
  // The first registration still serves.
  EXPECT_EQ(Serve("GET", "/a/1").Body(), "GET /a/{id} id=1 rest=");
  EXPECT_EQ(Serve("PATCH", "/a/1").Body(), "/a/{id} id=1 rest=");
}

}  // namespace
}  // namespace vastolin::net
