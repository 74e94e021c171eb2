#include "util/pem_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace md {
namespace {

namespace fs = std::filesystem;

TEST(PemSourceTest, TextWithLineBreaksElseAFileElseTheValueItself) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("md-pem-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto file = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  const std::string at_limit(kMaxPemFileSize, 'a');
  const std::string pem = "-----BEGIN X-----\nabc\n-----END X-----\n";
  // A file may be named like PEM text: the text still wins, the file is never read.
  const std::string named_with_break = file("line\nbreak", "the file");

  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> want;  // nullopt: an error naming the value
  } cases[] = {
      {"pem text", pem, pem},
      {"text with a line break that names a file", named_with_break, named_with_break},
      {"file", file("cert.pem", pem), pem},
      {"empty file", file("empty.pem", ""), ""},
      {"file at the size limit", file("at-limit.pem", at_limit), at_limit},
      {"file over the size limit", file("over-limit.pem", at_limit + "a"), std::nullopt},
      {"missing file", (dir / "missing.pem").string(), (dir / "missing.pem").string()},
      {"directory", dir.string(), dir.string()},
      {"one line, not a file", "-----BEGIN X-----", "-----BEGIN X-----"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadPemSource(c.value);
    if (!c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Text().find(c.value), std::string::npos) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == *c.want) << "got " << got->size() << " bytes: " << got->substr(0, 40);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace md
