// The Podman layer against the machine's real rootful Podman: runs only as
// root with /usr/bin/podman present, on a local image imported from the
// static busybox (never pulled).

#include "common/process.h"
#include "common/text.h"
#include "host/container_state.h"
#include "host/labels.h"
#include "host/paths.h"
#include "host/podman.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace zandrel::host {
namespace {

namespace fs = std::filesystem;
// The tag that ensure_image imports under and that create uses with --pull=never, so the tests
// never reach a registry.
constexpr const char* kImage = "localhost/zandrel-unit-busybox:latest";
constexpr const char* kBusybox = "/bin/busybox";

// Reads one whitespace-delimited token from kRandomUuid for each test, so each test gets its own
// container name. An unreadable file leaves the string empty.
std::string fresh_uuid() {
  std::ifstream in(kRandomUuid);
  std::string uuid;
  in >> uuid;
  return uuid;
}

// Runs Podman without the layer's timeout bound and TMPDIR; used for the fixture's own setup and
// cleanup, not for the code under test.
Result<Completed> podman_direct(const std::vector<std::string>& args) { return run(Command(kPodman, args)); }

class RealPodman : public testing::Test {
 protected:
  // Any missing requirement returns early with ready_ still false. SetUp then skips every test
  // rather than failing it.
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || !fs::exists(host::kPodman) || !fs::exists(kBusybox)) return;
    const fs::path dir = fs::path(::testing::TempDir()) / "zandrel-real-podman";
    fs::create_directories(dir);
    // runc without default ulimits: what this machine's Podman needs to run containers.
    const std::string conf = (dir / "containers.conf").string();
    // Written and exported through CONTAINERS_CONF before the first Podman call, so the fixture's
    // calls and the layer's calls read the same configuration.
    std::ofstream(conf) << "[containers]\ndefault_ulimits = []\n[engine]\nruntime = \"runc\"\n";
    ::setenv("CONTAINERS_CONF", conf.c_str(), 1);
    podman_ = std::make_unique<Podman>((dir / "podman-tmp").string());
    // The scratch directory must exist before Podman is given it as TMPDIR; if it cannot be made,
    // the suite stays not ready.
    if (!podman_->empty_scratch().ok()) return;
    ready_ = ensure_image(dir);
  }

  // Reuses the image when Podman already has it. Otherwise it builds a root file system of busybox
  // with three symlinks to it, archives it with tar and imports it.
  static bool ensure_image(const fs::path& dir) {
    auto present = podman_direct({"image", "exists", kImage});
    if (present && present->status.success()) return true;
    const fs::path root = dir / "rootfs";
    fs::create_directories(root / "bin");
    fs::copy_file(kBusybox, root / "bin/busybox", fs::copy_options::overwrite_existing);
    for (const char* tool : {"sh", "sleep", "true"}) {
      // The error code swallows failures such as a link already left in the same directory by an
      // earlier run.
      std::error_code ec;
      fs::create_symlink("busybox", root / "bin" / tool, ec);
    }
    const std::string tarball = (dir / "rootfs.tar").string();
    auto tar = run(Command(kTar, {"-cf", tarball, "-C", root.string(), "."}));
    if (!tar || !tar->status.success()) return false;
    // The long sleep as the image's command keeps a started container running for the observations
    // made after start.
    auto imported = podman_direct({"import", "--change", "CMD [\"/bin/sleep\", \"1000000\"]", tarball, kImage});
    return imported && imported->status.success();
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs root, /usr/bin/podman, /bin/busybox and a local test image";
    universe_ = fresh_uuid();
  }

  // Removes the container with no grace period. The result is ignored because a test may have
  // created nothing.
  void TearDown() override {
    if (ready_) (void)podman_direct({"rm", "--force", "--time", "0", container_name(universe_)});
  }

  // Creates this test's container with `universe_label` as its universe label, which may differ
  // from universe_. It returns the trimmed container ID that create prints, or "" when create
  // failed.
  std::string create(const std::string& universe_label) {
    auto created = podman_->call(
        kPodmanListBound, {"create", "--pull=never", "--network=none", "--name", container_name(universe_), "--label",
                           std::string(kUniverseLabel) + "=" + universe_label, "--label",
                           std::string(kCreationOperationLabel) + "=op-real-1", kImage});
    EXPECT_TRUE(created.ok()) << created.error().message;
    return created.ok() ? std::string(trim(*created)) : "";
  }

  // Static, so the suite's single setup is shared by every test; universe_ is per test.
  static inline bool ready_ = false;
  static inline std::unique_ptr<Podman> podman_;
  std::string universe_;
};

TEST_F(RealPodman, ObserveFollowsTheContainerThroughItsLife) {
  auto absent = podman_->observe(universe_);
  ASSERT_TRUE(absent.ok()) << absent.error().message;
  // Before creation the observation has exactly two members.
  EXPECT_EQ(absent->size(), 2u);
  EXPECT_EQ((*absent)["present"], false);

  const std::string id = create(universe_);
  auto created = podman_->observe(universe_);
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_EQ((*created)["present"], true);
  EXPECT_EQ((*created)["managed_label"], true);
  // The ID that create printed is the one the observation reports.
  EXPECT_EQ((*created)["container_id"], id);
  EXPECT_EQ((*created)["state"], "created");
  EXPECT_EQ((*created)["running"], false);
  EXPECT_FALSE(created->contains("note"));

  auto doc = podman_->inspect(container_name(universe_));
  ASSERT_TRUE(doc.ok() && doc->has_value());
  EXPECT_EQ(label(**doc), "op-real-1");
  // A created container counts as stopped.
  EXPECT_TRUE(stopped(**doc).ok());
  // Podman's own timestamps have the shape epoch reads.
  EXPECT_TRUE(epoch((**doc)["State"]["StartedAt"].get<std::string>()).has_value());

  ASSERT_TRUE(podman_->call(kPodmanListBound, {"start", container_name(universe_)}).ok());
  auto running = podman_->observe(universe_);
  ASSERT_TRUE(running.ok()) << running.error().message;
  EXPECT_EQ((*running)["state"], "running");
  EXPECT_EQ((*running)["running"], true);
  EXPECT_TRUE((*running)["exit_code"].is_null());
  EXPECT_TRUE((*running)["finished_at"].is_null());
  const auto started = epoch((*running)["started_at"].get<std::string>());
  ASSERT_TRUE(started.has_value());
  // The start time read back from Podman is never later than the moment of observation.
  EXPECT_LE(*started, static_cast<std::int64_t>((*running)["observed_at"].get<std::uint64_t>()));
}

TEST_F(RealPodman, NamesMatchExactlyAndLabelsDecideManagement) {
  create("another-universe");
  auto foreign = podman_->observe(universe_);
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ((*foreign)["present"], true);
  // The name matches but the label names another universe, so the container is present yet not
  // managed.
  EXPECT_EQ((*foreign)["managed_label"], false);

  // A prefix of the name, and the same UUID in another case, are other names.
  auto prefix = podman_->inspect(container_name(universe_.substr(0, 8)));
  ASSERT_TRUE(prefix.ok());
  EXPECT_FALSE(prefix->has_value());
  // Upper-casing the UUID's letters gives a different container name, which Podman's listing does
  // not match.
  std::string upper = universe_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto other_case = podman_->observe(upper);
  ASSERT_TRUE(other_case.ok());
  EXPECT_EQ((*other_case)["present"], false);
}

TEST_F(RealPodman, ImagesAndFailureTexts) {
  auto list = podman_->images();
  ASSERT_TRUE(list.ok()) << list.error().message;
  bool found = false;
  for (const json& entry : *list) {
    const json* names = member(entry, "Names");
    // Only the image this suite imported is checked; any other local image is skipped.
    if (names && names->is_array() && std::find(names->begin(), names->end(), json(kImage)) != names->end()) {
      found = true;
      EXPECT_TRUE(is_lower_hex(image_id(entry), 64)) << entry.dump();
    }
  }
  EXPECT_TRUE(found);

  // Removing a container that was never created fails with Podman's error text under the operation
  // prefix, its trailing newline trimmed.
  auto missing = podman_->call(kPodmanListBound, {"rm", container_name(universe_)});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(starts_with(missing.error().message, "Podman operation failed: Error: ")) << missing.error().message;
  EXPECT_FALSE(ends_with(missing.error().message, "\n"));
}

}  // namespace
}  // namespace zandrel::host
