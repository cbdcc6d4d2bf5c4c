// Reading the digest out of sha256sum's answer.
#include "host/sha256.h"

#include <gtest/gtest.h>

namespace zandrel::host {
namespace {

TEST(Sha256Output, TheDigestIsSixtyFourLowercaseHexDigits) {
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string output;
    std::optional<std::string> subject;
    std::string want;  // the digest, or the error text
  } cases[] = {
      {digest + "  /state/manifest.json\n", "/state/manifest.json", digest},
      {digest + "  -\n", std::nullopt, digest},
      // A name holding a backslash or a line feed: GNU sha256sum escapes it and
      // marks the whole line with one leading backslash.
      {"\\" + digest + "  /state\\\\dir/manifest.json\n", "/state\\dir/manifest.json", digest},
      {"", std::nullopt, "Empty sha256sum output"},
      {" \n", "/f", "Empty sha256sum output"},
      {"\\\\" + digest + "  /f\n", "/f", "sha256sum printed no digest for /f: \"\\\\\\\\" + digest + "\""},
      {"BA7816BF  /f\n", "/f", "sha256sum printed no digest for /f: \"BA7816BF\""},
      {digest.substr(1) + "  -\n", std::nullopt, "sha256sum printed no digest: \"" + digest.substr(1) + "\""},
  };
  for (const auto& c : cases) {
    auto got = digest_from_output(c.output, c.subject);
    EXPECT_EQ(got.ok() ? *got : got.error().message, c.want) << c.output;
  }
}

}  // namespace
}  // namespace zandrel::host
