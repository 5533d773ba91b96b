// The program carries the console page byte for byte as it is in the source tree.
#include "console/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

TEST(AdminAssets, PageIsEmbeddedUnchanged) {
  std::ifstream in(CONSOLE_PAGE, std::ios::binary);
  ASSERT_TRUE(in) << CONSOLE_PAGE;
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(console::adminAsset("static/index.html"), file.str());
}

TEST(AdminAssets, UnknownNameIsEmpty) {
  EXPECT_TRUE(console::adminAsset("static/missing.html").empty());
  EXPECT_TRUE(console::adminAsset("index.html").empty());
  EXPECT_TRUE(console::adminAsset("").empty());
}
