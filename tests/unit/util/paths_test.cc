#include "util/paths.h"

#include <gtest/gtest.h>

namespace md {
namespace {

TEST(PathsTest, Clean) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : {
           Case{"", "."},
           Case{".", "."},
           Case{"..", ".."},
           Case{"/", "/"},
           Case{"/..", "/"},
           Case{"a/b/../c", "a/c"},
           Case{"//a//b/", "/a/b"},
           Case{"a/./b/", "a/b"},
           Case{"a/..", "."},
           Case{"a/../..", ".."},
           Case{"../../a/b/../c", "../../a/c"},
           Case{"/../a", "/a"},
           Case{"abc/def/", "abc/def"},
           // Already clean: given back as is.
           Case{"a", "a"},
           Case{"/a", "/a"},
           Case{"records/1/360p/00001.ts", "records/1/360p/00001.ts"},
           Case{"..a/b./.c", "..a/b./.c"},
       }) {
    EXPECT_EQ(PathClean(c.in), c.out) << "in: " << c.in;
  }
}

TEST(PathsTest, Join) {
  EXPECT_EQ(PathJoin({"records/1", "master_playlist.m3u8"}), "records/1/master_playlist.m3u8");
  EXPECT_EQ(PathJoin({"", "a/b"}), "a/b");  // empty prefix
  EXPECT_EQ(PathJoin({"a/", "/b/"}), "a/b");
  EXPECT_EQ(PathJoin({"a", "", "b"}), "a/b");
  EXPECT_EQ(PathJoin({"a", "../../x"}), "../x");
  EXPECT_EQ(PathJoin({"/", "x"}), "/x");
  EXPECT_EQ(PathJoin({"", ""}), "");
  EXPECT_EQ(PathJoin({}), "");
}

TEST(PathsTest, Base) {
  EXPECT_EQ(PathBase("a/b/c.ts"), "c.ts");
  EXPECT_EQ(PathBase("c.ts"), "c.ts");
  EXPECT_EQ(PathBase("a/b/"), "");  // trailing slash: nothing after it
  EXPECT_EQ(PathBase(""), "");
}

// Keys a store or a proxy that normalises paths would resolve elsewhere are not object keys.
TEST(PathsTest, ObjectKey) {
  for (const char* key : {"a", "records/1/hls/720p/s1.ts", "a..b/.c/d."}) {
    EXPECT_TRUE(IsObjectKey(key)) << key;
  }
  for (const char* key : {"", "/", ".", "..", "../other/k", "a/../../other/k", "a/./b", "a//b",
                          "/a", "a/", "a/.", "a/.."}) {
    EXPECT_FALSE(IsObjectKey(key)) << key;
  }
}

}  // namespace
}  // namespace md
