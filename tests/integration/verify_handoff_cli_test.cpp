// `zandrelctl verify-handoff` on the folders the real daemons publish: the
// source's outbox, the destination's inbox after the transport, and the
// destination's outcome beside the handoff it answers. No daemon is asked.
#include "common/process.h"
#include "two_hosts.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace zandrel::integration {
namespace {

using HandoffFolderCheck = RestoreHosts;

struct FolderVerdict {
  int code = -1;
  std::string out;
};

FolderVerdict verify_folder(const fs::path& dir) {
  Command cmd(ZANDRELCTL_PATH, {"verify-handoff", dir.string()});
  auto done = run(cmd);
  EXPECT_TRUE(done.ok());
  if (!done.ok()) return {};
  return FolderVerdict{done->status.exit_code().value_or(-1), done->out + done->err};
}

TEST_F(HandoffFolderCheck, ThePublishedCarriedAndAnsweredFoldersAllVerify) {
  const std::string u = universe(1);
  const std::string id = handed_over(u);
  for (const fs::path& dir : {outbox(id), inbox(id)}) {
    SCOPED_TRACE(dir.string());
    const FolderVerdict verdict = verify_folder(dir);
    EXPECT_EQ(verdict.code, 0) << verdict.out;
    EXPECT_NE(verdict.out.find("ok  archive: "), std::string::npos) << verdict.out;
    EXPECT_NE(verdict.out.find("ok  manifest: "), std::string::npos) << verdict.out;
    EXPECT_EQ(verdict.out.find("BAD "), std::string::npos) << verdict.out;
  }

  ok(*destination_, restore_request(u, id, "rst-verify"));
  const std::string outcome = file_text(destination_outbox(id) / "outcome.json");
  ASSERT_FALSE(outcome.empty());
  // The outcome beside the handoff it answers, as the source's own folders
  // hold them once the transport has carried it back.
  const fs::path answered = fs::temp_directory_path() / ("zandrel-verify-" + std::to_string(::getpid())) / id;
  fs::remove_all(answered.parent_path());
  fs::create_directories(answered);
  for (const char* file : {"handoff.json", "checkpoint.tar.zst", "manifest.json"})
    fs::copy_file(outbox(id) / file, answered / file);
  write_text(answered / "outcome.json", outcome);
  FolderVerdict verdict = verify_folder(answered);
  EXPECT_EQ(verdict.code, 0) << verdict.out;
  EXPECT_NE(verdict.out.find("ok  outcome.json: result restored as container " + restored_id(u)), std::string::npos)
      << verdict.out;

  // The same outcome beside another handoff does not bind.
  json other = json::parse(file_text(answered / "handoff.json"));
  other["authorization_ref"] = "another change";
  write_text(answered / "handoff.json", other.dump(2) + "\n");
  verdict = verify_folder(answered);
  EXPECT_EQ(verdict.code, 1) << verdict.out;
  EXPECT_NE(verdict.out.find("BAD outcome.json: the outcome is bound to handoff "), std::string::npos) << verdict.out;
  fs::remove_all(answered.parent_path());
}

}  // namespace
}  // namespace zandrel::integration
