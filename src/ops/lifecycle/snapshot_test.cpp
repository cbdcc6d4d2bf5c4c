// Snapshot references: which operation IDs can name one, and finding an
// image by an exact name.
#include "ops/lifecycle/snapshot.h"

#include <gtest/gtest.h>

namespace zandrel::lifecycle {
namespace {

// Only the first character is checked, so "7--" and "_x" pass while "-clone" and "--" are refused.
TEST(Snapshot, ReferenceNeedsAnOperationIdThatCanBeATag) {
  EXPECT_EQ(snapshot_reference("clone-7"), "localhost/zandrel-clone:clone-7");
  for (const std::string id : {"a", "Z-1", "7--", "_x"}) EXPECT_TRUE(require_taggable(id).ok()) << id;
  for (const char* id : {"-clone", "--"}) {
    auto refused = require_taggable(id);
    ASSERT_FALSE(refused.ok()) << id;
    // The refusal is a plain error, not a failure.
    EXPECT_FALSE(refused.error().is_failure());
    EXPECT_NE(refused.error().message.find(std::string("Operation ID ") + id + " cannot name"), std::string::npos);
  }
}

TEST(Snapshot, ImagesAreFoundByAnExactName) {
  // Entry 1 has null Names, entry 2 only a longer tag, and entry 3 a non-string name before the
  // match; entry 4 also matches but comes later.
  const json listing = json::parse(R"([
    {"Id": "1", "Names": null},
    {"Id": "2", "Names": ["localhost/zandrel-clone:op-10"]},
    {"Id": "3", "Names": [7, "localhost/zandrel-clone:op-1"]},
    {"Id": "4", "Names": ["localhost/zandrel-clone:op-1"]}
  ])");
  const json* found = image_named(listing, "localhost/zandrel-clone:op-1");
  ASSERT_NE(found, nullptr);
  // Entry 3 wins: its non-string 7 is skipped, and the first match in listing order is returned.
  EXPECT_EQ((*found)["Id"], "3");
  // The reference without "localhost/" finds nothing, since the match is not by suffix.
  EXPECT_EQ(image_named(listing, "zandrel-clone:op-1"), nullptr);
  // An object instead of an array gives nullptr.
  EXPECT_EQ(image_named(json::object(), "x"), nullptr);
}

}  // namespace
}  // namespace zandrel::lifecycle
