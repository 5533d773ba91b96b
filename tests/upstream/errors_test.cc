/*
 * Covers two helpers for errors: the wrapper that marks an error as permanent without altering its
 * message, and the shortener that turns an error into valid UTF-8 text of at most 160 bytes.
 */
#include "upstream/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace upstream {
namespace {

TEST(PermanentError, FoundInChainWithTextUnchanged) {
  core::Error cause = core::Error::New("device is not authorized");
  core::Error p = NewPermanentError(cause);
  EXPECT_EQ(p.message(), "device is not authorized");
  EXPECT_TRUE(IsPermanentError(p));
  EXPECT_TRUE(p.Is(cause));

  core::Error wrapped = core::Error::Wrap("process record", p);
  EXPECT_TRUE(IsPermanentError(wrapped));
  EXPECT_TRUE(wrapped.Is(cause));

  EXPECT_FALSE(IsPermanentError(cause));
  // Marking an empty error leaves it a success, so a result may be wrapped without testing it
  // first.
  EXPECT_TRUE(NewPermanentError(core::Error{}).ok());
}

TEST(UserSafeError, CutsAtCharacterBoundary) {
  EXPECT_EQ(userSafeError(core::Error::New("slot HTTP 409: exists")), "slot HTTP 409: exists");
  EXPECT_EQ(userSafeError(core::Error::New(std::string(200, 'x'))), std::string(160, 'x'));

  // "中" is three bytes; place it across byte 160 at both possible offsets.
  for (size_t prefix : {158u, 159u}) {
    // With 158 the character covers bytes 159 to 161, with 159 it covers 160 to 162; both times it
    // is dropped whole.
    std::string text = std::string(prefix, 'x') + "中" + "tail";
    std::string got = userSafeError(core::Error::New(text));
    EXPECT_EQ(got, std::string(prefix, 'x')) << prefix;
  }
  // A character that ends exactly at byte 160 stays.
  std::string exact = std::string(157, 'x') + "中" + "tail";
  EXPECT_EQ(userSafeError(core::Error::New(exact)), std::string(157, 'x') + "中");
}

TEST(UserSafeError, ReplacesInvalidUTF8) {
  EXPECT_EQ(userSafeError(core::Error::New("bad \xFF byte")), "bad \xEF\xBF\xBD byte");
  std::string longBad(300, '\xC3');
  std::string got = userSafeError(core::Error::New(longBad));
  // At most 53 replacement characters fit, which is 159 bytes.
  EXPECT_LE(got.size(), 160u);
  EXPECT_EQ(got.size() % 3, 0u);  // whole U+FFFD characters only
}

}  // namespace
}  // namespace upstream
