// systemd-run/systemctl scopes, df figures and the runtime kit.
#include <sys/wait.h>

#include <thread>

#include "common/control_files.h"
#include "selftest/selftest_support.h"

namespace zandrel::testhost::selftest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class HostTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANDREL_REQUIRE_HOST();
    host_ = std::make_unique<Host>(named("tools"));
    ASSERT_TRUE(host_->ok()) << host_->setup_error();
  }
  std::string active_state(const std::string& unit) {
    auto r = host_->run_in_host({"/usr/bin/systemctl", "show", "--property=ActiveState", "--value", unit});
    EXPECT_EQ(r.code, 0);
    return r.out;
  }
  std::unique_ptr<Host> host_;
};

TEST_F(HostTools, ScopeRunsItsCommandAndReturnsItsStatus) {
  auto r = host_->run_in_host({"/usr/bin/systemd-run", "--scope", "--quiet", "--collect", "--unit=one.scope",
                               "--", "/bin/sh", "-c", "tail -n1 /proc/self/cgroup; exit 7"});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.out, "0::/system.slice/one.scope\n");
  EXPECT_EQ(active_state("one.scope"), "inactive\n");
  EXPECT_EQ(active_state("never-started.scope"), "inactive\n");
}

TEST_F(HostTools, ScopeIsActiveWhileItRunsAndCannotStartTwice) {
  host_->sim().add_hook(Hook("podman", {"ps"}).touch("entered").wait("release"));
  std::thread scoped([&] {
    host_->run_in_host({"/usr/bin/systemd-run", "--scope", "--quiet", "--collect", "--unit=busy.scope", "--",
                        "/usr/bin/podman", "ps", "--all", "--format", "json"});
  });
  ASSERT_TRUE(host_->sim().wait_signal("entered", std::chrono::seconds(30)));
  EXPECT_EQ(active_state("busy.scope"), "active\n");
  auto second = host_->run_in_host({"/usr/bin/systemd-run", "--scope", "--quiet", "--collect",
                                    "--unit=busy.scope", "--", "/usr/bin/podman", "--version"});
  EXPECT_NE(second.code, 0);
  EXPECT_EQ(host_->sim().count_calls({"--version"}), 0u) << "the second start must not run its command";
  host_->sim().signal("release");
  scoped.join();
  EXPECT_EQ(active_state("busy.scope"), "inactive\n");
}

TEST_F(HostTools, StoppingAScopeEndsItsCommandButNotTheContainer) {
  std::string image = host_->import_image("localhost/base:latest");
  ASSERT_EQ(host_->run_in_host({"/usr/bin/podman", "create", "--name", "c", image}).code, 0);
  // The scoped command starts the container, then hangs like a stuck restore.
  host_->sim().add_hook(Hook("podman", {"start"}).run().touch("started").hang(true));
  Host::Run result;
  std::thread scoped([&] {
    result = host_->run_in_host({"/usr/bin/systemd-run", "--scope", "--quiet", "--collect",
                                 "--unit=zandrel-restore-op.scope", "--", "/usr/bin/podman", "start", "c"});
  });
  ASSERT_TRUE(host_->sim().wait_signal("started", std::chrono::seconds(30)));
  EXPECT_EQ(active_state("zandrel-restore-op.scope"), "active\n");
  auto stop = host_->run_in_host({"/usr/bin/timeout", "--signal=KILL", "30", "/usr/bin/systemctl", "stop",
                                  "zandrel-restore-op.scope"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  scoped.join();
  EXPECT_EQ(result.code, 128 + SIGKILL) << "the scoped command ends by the stop";
  EXPECT_EQ(active_state("zandrel-restore-op.scope"), "inactive\n");
  EXPECT_FALSE(fs::exists(host_->unit_cgroup("zandrel-restore-op.scope")));
  auto record = host_->sim().container("c");
  EXPECT_EQ((*record)["status"], "running");
  EXPECT_TRUE(alive((*record)["pid"])) << "the container lives in its libpod scope";
  EXPECT_EQ(host_->run_in_host({"/usr/bin/systemctl", "stop", "unknown.scope"}).code, 5);
}

TEST_F(HostTools, DfAnswersChosenFiguresAndFallsBackToTheRealDf) {
  host_->sim().set_config("df", json::array({
      {{"path", "/var/lib/containers/storage"}, {"avail", 5000}, {"size", 90000}},
      {{"path", "/var/lib/containers/storage/overlay"}, {"series", {{{"avail", 3}}, {{"avail", 2}}}}},
      {{"path", "/broken"}, {"fail", {{"code", 1}, {"stderr", "df: /broken: No such file or directory\n"}}}},
  }));
  auto df = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/df");
    return host_->run_in_host(args);
  };
  EXPECT_EQ(df({"-B1", "--output=avail", "/var/lib/containers/storage"}).out, "Avail\n 5000\n");
  EXPECT_EQ(df({"-B1", "--output=avail", "--", "/var/lib/containers/storage/x"}).out, "Avail\n 5000\n");
  EXPECT_EQ(df({"-B1", "--output=size,avail", "--", "/var/lib/containers/storage"}).out,
            "1B-blocks Avail\n    90000  5000\n");
  EXPECT_EQ(df({"-B1", "--output=avail", "/var/lib/containers/storage/overlay"}).out, "Avail\n    3\n");
  EXPECT_EQ(df({"-B1", "--output=avail", "/var/lib/containers/storage/overlay"}).out, "Avail\n    2\n");
  EXPECT_EQ(df({"-B1", "--output=avail", "/var/lib/containers/storage/overlay"}).out, "Avail\n    2\n");
  EXPECT_NE(df({"-B1", "--output=avail", "/var/lib/containers/storage-other"}).out, "Avail\n 5000\n")
      << "a prefix that is not a whole component does not match";
  auto broken = df({"-B1", "--output=avail", "/broken"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err, "df: /broken: No such file or directory\n");
  auto real = df({"-B1", "--output=avail", "/tmp"});
  EXPECT_EQ(real.code, 0);
  EXPECT_NE(real.out.find("Avail\n"), std::string::npos) << real.out;
  EXPECT_EQ(host_->sim().count_calls({"-B1"}, "df"), 9u);
}

TEST_F(HostTools, RuntimeKitHasTheCommittedDigestsAndAnswers) {
  struct File {
    std::string path, expected;
  } files[] = {{"/usr/lib/zandrel-vzcriu/criu", ZANDREL_TEST_KIT_CRIU_SHA256},
               {"/usr/bin/zandrel-vzcriu", ZANDREL_TEST_KIT_WRAPPER_SHA256},
               {"/opt/zandrel-vzcriu-kit/bin/criu", ZANDREL_TEST_KIT_KIT_CRIU_SHA256}};
  for (const auto& f : files) {
    auto sum = host_->run_in_host({"/usr/bin/sha256sum", "--", f.path});
    EXPECT_EQ(sum.out.substr(0, 64), f.expected) << f.path << ": update kit/digests.cmake";
  }
  auto version = host_->run_in_host({"/opt/zandrel-vzcriu-kit/bin/criu", "--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_NE(version.out.find("v3.15.5.3"), std::string::npos);
  EXPECT_EQ(host_->run_in_host({"/opt/zandrel-vzcriu-kit/bin/criu", "check"}).code, 0);

  host_->sim().set_config("kit", {{"check_code", 1}, {"version_text", "Version: 3.17\n"}});
  EXPECT_EQ(host_->run_in_host({"/opt/zandrel-vzcriu-kit/bin/criu", "check"}).code, 1);
  EXPECT_EQ(host_->run_in_host({"/opt/zandrel-vzcriu-kit/bin/criu", "--version"}).out, "Version: 3.17\n");
  EXPECT_EQ(host_->sim().count_calls({"check"}, "kit-criu"), 2u);

  // Another digest for one file, as a mismatch test needs.
  sim::overwrite_in_place(host_->kit_file("zandrel-vzcriu"), "#!/bin/sh\nexit 0\n");
  auto changed = host_->run_in_host({"/usr/bin/sha256sum", "--", "/usr/bin/zandrel-vzcriu"});
  EXPECT_NE(changed.out.substr(0, 64), ZANDREL_TEST_KIT_WRAPPER_SHA256);
}

}  // namespace
}  // namespace zandrel::testhost::selftest
