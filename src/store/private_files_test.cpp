/*
 * Drives the private-file helpers against a real temporary directory and checks the results
 * through lstat and read_file, not through the helpers themselves. Writes and copies are judged by
 * content, by mode 0600 and by the absence of a leftover partial file. Stale partial files and
 * planted links are set up by hand beforehand. Reads are checked exactly at and around kReadLimit,
 * the tail cut around multibyte text, and the state directories by their 0700 mode whether found
 * or made.
 */
#include "store/private_files.h"

#include "common/files.h"
#include "store/layout.h"
#include "store/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zandrel::store {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  // EXPECT rather than ASSERT, so a missing path records a failure and the function still returns
  // the zeroed mode.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat, so a dangling link still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(PartialName, ReplacesTheLastExtensionOfTheFileName) {
  struct Case {
    const char* path;
    const char* partial;
  } cases[] = {
      {"/m/op/manifest.json", "/m/op/manifest.partial-write"},
      {"/m/op/checkpoint.tar.zst", "/m/op/checkpoint.tar.partial-write"},
      {"/m/op/dump.log", "/m/op/dump.partial-write"},
      {"/m/op/dump", "/m/op/dump.partial-write"},
      {"/m/op.d/dump", "/m/op.d/dump.partial-write"},  // a dot in a directory is no extension
      {"/m/.hidden", "/m/.hidden.partial-write"},
      {"name.", "name.partial-write"},
      {"b.tar.zst", "b.tar.partial-write"},
  };
  // The cases show that only the last dot of the base name counts and a leading dot is no
  // extension. A trailing dot leaves "name." followed by partial-write.
  for (const auto& c : cases) EXPECT_EQ(partial_name(c.path), c.partial) << c.path;
}

TEST(WritePrivate, LeavesOnlyTheTargetWithMode0600) {
  testing::TempDir dir;
  const std::string target = dir.file("b.tar.zst");
  ::umask(0);  // the mode must not depend on the umask
  ASSERT_TRUE(write_private(target, "first").ok());
  // The second write replaces the first through the same partial name.
  ASSERT_TRUE(write_private(target, "second").ok());
  EXPECT_EQ(read_file(target).value(), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  // b.tar.zst's partial name is b.tar.partial-write; its absence shows the rename consumed it.
  EXPECT_FALSE(exists(dir.file("b.tar.partial-write")));
  ::umask(022);
}

TEST(WritePrivate, RecoversFromAStalePartialFileOfAnInterruptedWrite) {
  testing::TempDir dir;
  const std::string target = dir.file("manifest.json");
  const std::string partial = dir.file("manifest.partial-write");
  ASSERT_TRUE(write_private(target, "old").ok());
  // What a crash between write and rename leaves: the target unchanged and a
  // readable partial file with foreign permission bits.
  ASSERT_TRUE(write_all(Fd(::open(partial.c_str(), O_WRONLY | O_CREAT, 0666)).get(), "half a documen", "x").ok());
  // chmod after the open, because the umask may have narrowed the 0666 given to open.
  ASSERT_EQ(::chmod(partial.c_str(), 0666), 0);
  EXPECT_EQ(read_file(target).value(), "old");

  // O_TRUNC and fchmod in open_partial reuse the stale file, emptying it and setting 0600.
  ASSERT_TRUE(write_private(target, "new").ok());
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(exists(partial));
}

TEST(WritePrivate, NeverWritesThroughAPlantedLinkUnderThePartialName) {
  testing::TempDir dir;
  const std::string victim = dir.file("victim");
  ASSERT_TRUE(write_private(victim, "keep").ok());
  // The link takes handoff.json's partial name, the path write_private opens first.
  ASSERT_EQ(::symlink(victim.c_str(), dir.file("handoff.partial-write").c_str()), 0);
  // O_NOFOLLOW makes the open fail, so the write reports an error.
  EXPECT_FALSE(write_private(dir.file("handoff.json"), "payload").ok());
  EXPECT_EQ(read_file(victim).value(), "keep");
  // The target never appears, because the failure comes before the rename.
  EXPECT_FALSE(exists(dir.file("handoff.json")));
}

TEST(CopyPrivate, CopiesTheWholeContentPrivately) {
  testing::TempDir dir;
  std::string content(300000, 'x');
  // An embedded zero byte checks that nothing treats the content as a C string.
  content[12345] = '\0';
  const std::string source = dir.file("source.bin");
  ASSERT_TRUE(write_all(Fd(::open(source.c_str(), O_WRONLY | O_CREAT, 0644)).get(), content, "x").ok());
  // A stale partial file with other bits is corrected, not trusted.
  ASSERT_TRUE(
      write_all(Fd(::open(dir.file("copy.partial-write").c_str(), O_WRONLY | O_CREAT, 0644)).get(), "stale", "x").ok());
  // copy.tar's partial name is copy.partial-write, where the stale file was placed.
  auto copied = copy_private(source, dir.file("copy.tar"));
  ASSERT_TRUE(copied.ok()) << copied.error().message;
  EXPECT_EQ(*copied, content.size());
  EXPECT_EQ(read_file(dir.file("copy.tar")).value(), content);
  EXPECT_EQ(mode_of(dir.file("copy.tar")), 0600u);
  EXPECT_FALSE(exists(dir.file("copy.partial-write")));
  // A missing source fails at its open, before any partial file is made.
  EXPECT_FALSE(copy_private(dir.file("missing"), dir.file("other.tar")).ok());
}

// A large file is copied in pieces, each written out as the next is copied:
// every byte arrives once and in place, including those of the last, partial
// piece.
TEST(CopyPrivate, CopiesAFileOfManyPiecesWhole) {
  testing::TempDir dir;
  // (40 << 20) + 4097 bytes is two and a half 16 MiB pieces plus 4097 bytes, so writeback is
  // requested twice and a short last piece remains.
  std::string content((std::size_t{40} << 20) + 4097, '\0');
  // A marker byte every 4093 positions, valued by its index, so a shifted or repeated block would
  // change the content.
  for (std::size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<char>(i / 4093);
  const std::string source = dir.file("archive.tar.zst");
  ASSERT_TRUE(write_all(Fd(::open(source.c_str(), O_WRONLY | O_CREAT, 0644)).get(), content, "x").ok());
  auto copied = copy_private(source, dir.file("copy.tar.zst"));
  ASSERT_TRUE(copied.ok()) << copied.error().message;
  EXPECT_EQ(*copied, content.size());
  // EXPECT_TRUE on == avoids printing two 40 MiB strings when they differ.
  EXPECT_TRUE(read_file(dir.file("copy.tar.zst")).value() == content);
}

TEST(ReadBounded, KeepsTheHeadAndMarksTruncationAtTheLimit) {
  testing::TempDir dir;
  struct Case {
    std::uint64_t size;
    bool truncated;
  } cases[] = {{0, false}, {kReadLimit, false}, {kReadLimit + 1, true}, {kReadLimit + 4096, true}};
  for (const auto& c : cases) {
    std::string content(c.size, 'a');
    // A distinct first byte shows that the head is the part kept.
    if (c.size > 0) content[0] = 'H';
    const std::string path = dir.file("log-" + std::to_string(c.size));
    ASSERT_TRUE(write_private(path, content).ok());
    auto read = read_bounded(path);
    ASSERT_TRUE(read.ok());
    if (c.truncated)
      EXPECT_EQ(*read, content.substr(0, kReadLimit) + std::string(kTruncationMarker)) << c.size;
    else
      EXPECT_EQ(*read, content) << c.size;
  }
  // Pins the marker text, whose number equals kReadLimit.
  EXPECT_EQ(kTruncationMarker, "\n[truncated by Zandrel after 8388608 bytes]\n");
  // Unlike read_untrusted, this treats an absent file as an error.
  EXPECT_FALSE(read_bounded(dir.file("absent")).ok());
}

TEST(ReadBounded, TheNoFollowFormRefusesALink) {
  testing::TempDir dir;
  ASSERT_TRUE(write_private(dir.file("real.log"), "text").ok());
  ASSERT_EQ(::symlink(dir.file("real.log").c_str(), dir.file("link.log").c_str()), 0);
  // The plain form follows the link to its target.
  EXPECT_EQ(read_bounded(dir.file("link.log")).value(), "text");
  EXPECT_FALSE(read_bounded_nofollow(dir.file("link.log")).ok());
  EXPECT_EQ(read_bounded_nofollow(dir.file("real.log")).value(), "text");
}

TEST(Tail, KeepsTheLastBytesFromACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"short", "short"},
      {std::string(2000, 'x'), std::string(2000, 'x')},
      {"ab" + std::string(1999, 'x'), "b" + std::string(1999, 'x')},
      // 2001 bytes whose byte 1 is inside a two-byte character: the cut moves
      // on to the next boundary.
      {e_acute + std::string(1999, 'x'), std::string(1999, 'x')},
      // Invalid bytes become U+FFFD (three bytes) before the cut.
      {"\xFF" + std::string(1999, 'x'), std::string(1999, 'x')},
      {"\xFF" + std::string(1997, 'x'), "\xEF\xBF\xBD" + std::string(1997, 'x')},
  };
  // Example: \xFF followed by 1999 x becomes 2002 bytes after decoding. The cut at 2 lands on a
  // continuation byte and moves to 3, leaving only the x run.
  for (const auto& c : cases) EXPECT_EQ(tail(c.input), c.expected) << c.input.size();
}

TEST(StateDirectories, ArePrivateWhetherNewOrFound) {
  testing::TempDir dir;
  const Layout layout{dir.file("state")};
  // A directory found with wider bits is narrowed; missing ones are made.
  ASSERT_EQ(::mkdir(layout.root.c_str(), 0755), 0);
  // Whatever bits the umask leaves on 0777, the group and other bits must be cleared.
  ASSERT_EQ(::mkdir(layout.inbox().c_str(), 0777), 0);
  ASSERT_TRUE(prepare_directories(layout).ok());
  for (const std::string& path : {layout.migrations(), layout.inbox(), layout.outbox()})
    EXPECT_EQ(mode_of(path), 0700u) << path;
  // Something else under a directory's name is an error, not a directory.
  const Layout blocked{dir.file("blocked")};
  ASSERT_EQ(::mkdir(blocked.root.c_str(), 0700), 0);
  // A regular file takes the outbox's name; migrations and inbox are made first, then the outbox
  // fails.
  ASSERT_TRUE(write_private(blocked.outbox(), "not a directory").ok());
  auto refused = prepare_directories(blocked);
  ASSERT_FALSE(refused.ok());
  // The message comes from mkdir failing with EEXIST, not from a type check, and it quotes the
  // path.
  EXPECT_EQ(refused.error().message, "create directory '" + blocked.outbox() + "': File exists (os error 17)");
}

}  // namespace
}  // namespace zandrel::store
