/*
 * Checks that an Error keeps its causes findable by identity through wrapping and joining, that
 * typed details such as an errno survive, and that a Result carries either a value or an error.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vastolin::base {
namespace {

const Error ErrSentinel = Error::New("sentinel");

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(ok.Is(ErrSentinel));
}

TEST(Error, WrapKeepsCauseFindableByIdentity) {
  // An Error passed to Errorf does two jobs: its message fills the placeholder and the error
  // itself becomes a cause that Is can find.
  Error inner = Errorf("read {}: {}", "x.json", ErrSentinel);
  Error outer = Errorf("parse provider catalog {}: {}", "/h/ai.yaml", inner);
  EXPECT_EQ(outer.Message(), "parse provider catalog /h/ai.yaml: read x.json: sentinel");
  EXPECT_TRUE(outer.Is(ErrSentinel));
  EXPECT_TRUE(outer.Is(inner));
  // Same text, different identity.
  EXPECT_FALSE(outer.Is(Error::New("sentinel")));
  // Writing only the message does not wrap.
  Error plain = Errorf("x: {}", ErrSentinel.Message());
  EXPECT_FALSE(plain.Is(ErrSentinel));
}

TEST(Error, JoinWalksEveryCause) {
  Error other = Error::New("other");
  Error joined = Join({Error(), Errorf("a: {}", ErrSentinel), other});
  EXPECT_EQ(joined.Message(), "a: sentinel\nother");
  EXPECT_TRUE(joined.Is(ErrSentinel));
  EXPECT_TRUE(joined.Is(other));
  EXPECT_FALSE(Join({Error(), Error()}));
  // Empty errors are dropped, and a single one that remains is returned as itself, not inside a
  // new joined error.
  EXPECT_TRUE(Join({Error(), other}).SameAs(other));
}

TEST(Error, TypedDetailsSurviveWrapping) {
  Error os = Errorf("open {}: {}", "f", OSError("", ENOENT));
  EXPECT_EQ(ErrnoOf(os), ENOENT);
  EXPECT_EQ(os.Message(), "open f: no such file or directory");
  EXPECT_FALSE(IsTimeout(os));
  Error t = Errorf("upstream: {}", TimeoutError("timeout"));
  EXPECT_TRUE(IsTimeout(t));
  // Zero means that no cause carries an error number.
  EXPECT_EQ(ErrnoOf(t), 0);
}

TEST(Error, ResultCarriesValueOrError) {
  // The explicit return type lets a plain int and a Fail both convert to Result.
  auto f = [](bool good) -> Result<int> {
    if (good) return 7;
    return Fail(ErrSentinel);
  };
  EXPECT_EQ(*f(true), 7);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_TRUE(f(false).error().Is(ErrSentinel));
}

}  // namespace
}  // namespace vastolin::base
