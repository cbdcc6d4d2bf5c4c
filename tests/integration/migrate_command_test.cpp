// `zandrelctl migrate` on two simulated hosts: the whole road from one
// command, a destination that cannot take the universe, and every kind of
// interruption followed by the same command, which must end with the
// universe running on the destination exactly once.

#include "common/process.h"
#include "crash_support.h"
#include "fixture/sync_kill.h"
#include "two_hosts.h"

#include <sys/stat.h>

#include <fstream>

namespace zandrel::integration {
namespace {

// Outcome of one zandrelctl run: `code` holds the exit code, 128 plus the signal when it was
// killed, or -1 when it could not be run at all, in which case `err` carries the run error's
// message.
struct CtlRun {
  int code = -1;  // exit code, or 128 + signal
  std::string out, err;
};

// Joins words with single spaces and adds no quoting; for example {"/bin/sh", "x.sh"} gives
// "/bin/sh x.sh", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// Kills its caller (zandrelctl) at the n-th command it is put in front of:
// before that command runs, or after it ran and before its answer got back.
constexpr const char* kKillCallerScript = R"(counter=$1 n=$2 mode=$3; shift 3
k=$(( $(cat "$counter" 2>/dev/null || echo 0) + 1 )); echo $k > "$counter"
if [ "$k" -eq "$n" ] && [ "$mode" = before ]; then kill -9 $PPID; exit 99; fi
"$@"; rc=$?
if [ "$k" -eq "$n" ] && [ "$mode" = after ]; then kill -9 $PPID; fi
exit $rc
)";

// A transport that, the first time, copies only the archive and fails;
// afterwards it copies whatever it is given.
std::string failing_once_transport(const fs::path& marker) {
  // The script takes the source as $1 and the destination folder as $2. With no marker file, it
  // creates the marker, copies only the archive and exits 7. Once the marker exists, it copies the
  // folder's files or the single file. With `set -e`, any failing step gives a nonzero exit. The
  // marker lives in work_, which TearDown removes, so each test starts with one failure pending.
  const std::string m = marker.string();
  return "set -e; mkdir -p \"$2\"; if [ ! -e " + m + " ]; then : > " + m +
         "; cp \"$1/checkpoint.tar.zst\" \"$2/\"; exit 7; fi; "
         "if [ -d \"$1\" ]; then cp -p \"$1\"/* \"$2\"/; else cp -p \"$1\" \"$2\"/; fi";
}

class MigrateCommand : public TwoHosts {
 protected:
  // Gives each test a work folder next to the source host's root, holding the kill wrapper script
  // and, during kill runs, its counter file.
  void SetUp() override {
    TwoHosts::SetUp();
    // Returns before touching source_ when the base fixture skipped the test or failed fatally.
    if (IsSkipped() || HasFatalFailure()) return;
    // The process id in the name keeps separate test processes from sharing one work folder.
    work_ = source_->root().parent_path() / ("migrate-work-" + std::to_string(::getpid()));
    fs::create_directories(work_);
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before any run. It is started through /bin/sh, so it needs no execute bit.
    std::ofstream(work_ / "kill_caller.sh") << kKillCallerScript;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(work_, ec);
  }

  void running_universe(const std::string& u) {
    // Container options are set before the create so the simulated container gets them from its
    // first call.
    source_->sim().set_container_options(name_of(u), {{"process_image", "musl"}});
    ok(*source_, create_request("create-" + u, u, "sha256:" + image_));
    ok(*source_, start_request("start-" + u, u, 0));
  }

  struct Wrap {
    // Empty words mean commands run unwrapped, as in every default `migrate` call.
    std::vector<std::string> words;  // put in front of every command zandrelctl runs on a host
  };
  // The wrapper bumps the shared counter on each command and kills zandrelctl when the count
  // reaches n. Mode "before" skips the command, and "after" runs it first. The count starts at 1,
  // so n 0 never kills and only counts.
  Wrap killing_at(int n, const std::string& mode) {
    return {{"/bin/sh", (work_ / "kill_caller.sh").string(), (work_ / "counter").string(), std::to_string(n), mode}};
  }

  std::vector<std::string> command_line(const std::string& name, const std::string& u, const Wrap& wrap,
                                        const std::vector<std::string>& extra) {
    // Both hosts get the same wrapper and counter, so n counts commands across the two hosts
    // together, in the order zandrelctl runs them.
    std::vector<std::string> source_prefix = wrap.words, destination_prefix = wrap.words;
    for (auto& w : source_->command_prefix()) source_prefix.push_back(w);
    for (auto& w : destination_->command_prefix()) destination_prefix.push_back(w);
    std::vector<std::string> args = {"migrate",
                                     name,
                                     u,
                                     "--source-command",
                                     joined(source_prefix),
                                     "--source-state",
                                     source_->state_dir().string(),
                                     "--destination-command",
                                     joined(destination_prefix),
                                     "--destination-state",
                                     destination_->state_dir().string(),
                                     "--remote-zandrelctl",
                                     ZANDRELCTL_PATH};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // When the status has neither an exit code nor a signal, the code becomes 128.
  CtlRun migrate(const std::string& name, const std::string& u, const std::vector<std::string>& extra = {"--retire"},
                 const Wrap& wrap = {}) {
    Command command(ZANDRELCTL_PATH, command_line(name, u, wrap, extra));
    auto done = run(command);
    if (!done) return {-1, "", done.error().message};
    const auto& s = done->status;
    return {s.exit_code() ? *s.exit_code() : 128 + s.signal().value_or(0), done->out, done->err};
  }

  // The universe runs on the destination, owned there, and its source
  // container was retired; each host's one irreversible act happened once.
  void moved_once(const std::string& u) {
    // Checks the newest move and then advances the checkpoint and restore baselines. Each move
    // must therefore be followed by exactly one call here, or the next call expects one act where
    // two happened.
    auto there = destination_->sim().container(name_of(u));
    ASSERT_TRUE(there.has_value()) << u;
    EXPECT_EQ(there->value("status", ""), "running") << u;
    EXPECT_FALSE(source_->sim().container(name_of(u)).has_value()) << u;
    EXPECT_EQ(source_->sim().count_calls({"container", "checkpoint"}), checkpoints_ + 1) << u;
    EXPECT_EQ(destination_->sim().count_calls({"container", "restore"}), restores_ + 1) << u;
    checkpoints_ = source_->sim().count_calls({"container", "checkpoint"});
    restores_ = destination_->sim().count_calls({"container", "restore"});
  }

  fs::path work_;
  size_t checkpoints_ = 0, restores_ = 0;
};

TEST_F(MigrateCommand, OneCommandMovesARunningUniverseAndAgainChangesNothing) {
  const std::string u = universe(1);
  running_universe(u);
  CtlRun first = migrate("move-one", u);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  // Every numbered step label and the downtime line must appear in the first run's output.
  for (const char* step :
       {"[1/11] hosts", "[2/11] source preflight", "[3/11] destination check", "[4/11] checkpoint",
        "[5/11] authorize transfer", "[6/11] carry handoff", "[7/11] destination preflight", "[8/11] restore",
        "[9/11] carry outcome back", "[10/11] complete transfer", "[11/11] retire source", "downtime "})
    EXPECT_NE(first.out.find(step), std::string::npos) << step << "\n" << first.out;
  moved_once(u);
  // Owned on the destination: its lifecycle works there.
  ok(*destination_, stop_request("stop-moved", u));

  // The same migration name run again must report the earlier verification and make no new
  // checkpoint or restore.
  CtlRun again = migrate("move-one", u);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("verified earlier"), std::string::npos) << again.out;
  EXPECT_EQ(source_->sim().count_calls({"container", "checkpoint"}), checkpoints_);
  EXPECT_EQ(destination_->sim().count_calls({"container", "restore"}), restores_);
}

TEST_F(MigrateCommand, ADestinationThatCannotTakeTheUniverseStopsItBeforeTheCheckpoint) {
  // This image is imported only on the source, so a universe built from it cannot be restored on
  // the destination.
  const std::string other = source_->import_image("localhost/only-on-source:1");
  struct Case {
    const char* why;
    std::function<std::string()> prepare;  // the universe
    const char* blocker;
  };
  const std::vector<Case> cases = {
      {"image absent",
       [&] {
         const std::string u = universe(21);
         source_->sim().set_container_options(name_of(u), {{"process_image", "musl"}});
         ok(*source_, create_request("create-" + u, u, "sha256:" + other));
         ok(*source_, start_request("start-" + u, u, 0));
         return u;
       },
       "is not present in the local store"},
      {"name occupied",
       [&] {
         const std::string u = universe(22);
         running_universe(u);
         // Creating the same universe on the destination occupies its container name there.
         ok(*destination_, create_request("create-" + u, u, "sha256:" + image_));
         return u;
       },
       "already exists"},
  };
  for (const auto& c : cases) {
    const std::string u = c.prepare();
    // Each blocked case is tried as a dry run and as a real run; both must exit 1 at step 3,
    // before any checkpoint.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"--dry-run"}, std::vector<std::string>{}}) {
      // universe(n) is 36 characters, and substr(30) keeps its last six digits; for universe(21)
      // the name is "refused-000021".
      CtlRun refused = migrate("refused-" + u.substr(30), u, extra);
      EXPECT_EQ(refused.code, 1) << c.why << refused.out << refused.err;
      EXPECT_NE(refused.out.find("[3/"), std::string::npos) << refused.out;
      EXPECT_NE(refused.out.find("FAILED"), std::string::npos) << refused.out;
      EXPECT_NE(refused.out.find(c.blocker), std::string::npos) << c.why << refused.out;
    }
    // The count covers the whole source host, so it stays 0 only while no case in this test has
    // checkpointed.
    EXPECT_EQ(source_->sim().count_calls({"container", "checkpoint"}), 0u) << c.why;
    EXPECT_EQ(source_->sim().container(name_of(u)).value().value("status", ""), "running") << c.why;
  }
  // A dry run of a universe both hosts would take reserves nothing either.
  const std::string u = universe(23);
  running_universe(u);
  CtlRun dry = migrate("dry", u, {"--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("dry run"), std::string::npos) << dry.out;
  EXPECT_EQ(source_->sim().count_calls({"container", "checkpoint"}), 0u);
}

TEST_F(MigrateCommand, TheCommandKilledAroundAnyRequestResumesToOneMove) {
  // How many commands a whole run puts through the wrapper.
  const std::string first = universe(40);
  running_universe(first);
  // Wrapper with n 0 counts every command of a whole run and kills nothing. The total bounds the
  // kill points tried below.
  CtlRun counted = migrate("kill-0000", first, {"--retire"}, killing_at(0, "none"));
  ASSERT_EQ(counted.code, 0) << counted.out << counted.err;
  moved_once(first);
  std::ifstream counter(work_ / "counter");
  int commands = 0;
  counter >> commands;
  ASSERT_GT(commands, 10);
  // Removing the counter makes each later wrapped run count from 1.
  fs::remove(work_ / "counter");

  // Each kill point uses a fresh universe, universe(100 + points) read before the increment, and a
  // fresh name, crash_id("kill", points) after it; there are 2 × commands runs.
  int points = 0;
  for (int n = 1; n <= commands; ++n)
    for (const char* mode : {"before", "after"}) {
      const std::string u = universe(100 + points);
      const std::string name = crash_id("kill", ++points);
      running_universe(u);
      CtlRun killed = migrate(name, u, {"--retire"}, killing_at(n, mode));
      fs::remove(work_ / "counter");
      // A killed run must end by SIGKILL, code 137 on Linux, whether the kill came before or after
      // the n-th command.
      EXPECT_EQ(killed.code, 128 + SIGKILL) << n << mode << killed.out;
      // The resume uses the same name and no wrapper; it must finish the move, and moved_once
      // checks nothing was done twice.
      CtlRun resumed = migrate(name, u);
      EXPECT_EQ(resumed.code, 0) << n << " " << mode << "\n" << killed.out << "--- resumed\n" << resumed.out;
      moved_once(u);
    }
  std::printf("[ figures  ] zandrelctl migrate killed around %d commands (before and after each): %d runs resumed\n",
              commands, points);
}

TEST_F(MigrateCommand, ADaemonKilledDuringAStepIsRestartedAndTheCommandResumes) {
  struct Case {
    const char* step;
    bool on_source;
    std::vector<std::string> call;
    bool before;
  };
  const std::vector<Case> cases = {
      {"checkpoint", true, {"container", "checkpoint"}, true},
      {"checkpoint finished", true, {"container", "checkpoint"}, false},
      {"restore", false, {"container", "restore"}, true},
      {"restore finished", false, {"container", "restore"}, false},
      {"retirement", true, {"rm"}, false},
  };
  // Podman's restore killed with the daemon, before it acted: the destination
  // holds the claim as failed, the command aborts it and goes round again
  // with a new authorization.
  const Case never_acted{"restore that never acted", false, {"container", "restore"}, true};
  int n = 0;
  std::vector<Case> all = cases;
  all.push_back(never_acted);
  for (const auto& c : all) {
    // Compares addresses, so only the last element of `all`, the appended never_acted case, takes
    // the branch where both die.
    const bool both_die = &c == &all.back();
    const std::string u = universe(60 + n);
    const std::string name = crash_id("daemon", ++n);
    running_universe(u);
    Host& host = c.on_source ? *source_ : *destination_;
    // The hook fires on the first matching Podman call. The order of its actions picks the moment:
    // kill the daemon then run the call, run it then kill, or kill the daemon and SIGKILL the call
    // itself.
    Hook hook("podman", c.call);
    hook.nth(1);
    // Checkpoint and restore run in scopes of their own, which outlive the
    // daemon: the Podman call goes on whenever the daemon dies.
    if (both_die)
      hook.kill_daemon().die(SIGKILL);
    else if (c.before)
      hook.kill_daemon().run();
    else
      hook.run().kill_daemon();
    host.sim().add_hook(hook);
    CtlRun interrupted = migrate(name, u);
    EXPECT_EQ(interrupted.code, 1) << c.step << interrupted.out;
    EXPECT_NE(interrupted.out.find("FAILED"), std::string::npos) << c.step << interrupted.out;
    // Waiting for the daemon's exit and clearing hooks before the restart keeps the resumed run
    // from being interrupted again.
    host.wait_exit();
    host.sim().clear_hooks();
    ASSERT_TRUE(host.start()) << host.stderr_text();
    CtlRun resumed = migrate(name, u);
    EXPECT_EQ(resumed.code, 0) << c.step << "\n" << interrupted.out << "--- resumed\n" << resumed.out;
    if (both_die) {
      EXPECT_NE(resumed.out.find("restore (attempt 2)"), std::string::npos) << resumed.out;
      // The killed restore is counted in the call log, so the baseline moves up by one, leaving
      // moved_once to expect exactly one more restore.
      ++restores_;  // the killed invocation is logged, and never acted
    }
    moved_once(u);
  }
}

TEST_F(MigrateCommand, ADaemonKilledAtDurableWritesAlongTheRoadIsRestartedAndTheCommandResumes) {
  // The durable writes of one whole run on each host, after a first run made
  // whatever only a first run makes.
  const std::string warm_up = universe(69);
  running_universe(warm_up);
  // The warm-up run makes whatever only a first migration makes, so the recorded run below sees
  // only the writes every run repeats.
  ASSERT_EQ(migrate("writes-warm-up", warm_up).code, 0);
  moved_once(warm_up);
  std::vector<std::string> source_syncs, destination_syncs;
  {
    const std::string u = universe(70);
    running_universe(u);
    // The recording run passes 0 and must finish with exit 0, so its write lists give the full
    // count on each host.
    testhost::SyncKill on_source(source_->daemon_pid(), 0, source_->root() / "syncs");
    testhost::SyncKill on_destination(destination_->daemon_pid(), 0, destination_->root() / "syncs");
    ASSERT_TRUE(on_source.attached() && on_destination.attached());
    CtlRun whole = migrate("writes-0000", u);
    ASSERT_EQ(whole.code, 0) << whole.out << whole.err;
    source_syncs = on_source.seen();
    destination_syncs = on_destination.seen();
    moved_once(u);
  }
  ASSERT_GT(source_syncs.size(), 10u);
  ASSERT_GT(destination_syncs.size(), 5u);
  // Points spread along the road on each host: the first write, the last,
  // and five between them.
  int points = 0;
  for (const bool on_source : {true, false}) {
    Host& host = on_source ? *source_ : *destination_;
    const size_t writes = (on_source ? source_syncs : destination_syncs).size();
    std::vector<size_t> at;
    // Spreads seven points from write 1 to the last. With 13 writes, (k × 12)/6 gives 1, 3, 5, 7,
    // 9, 11, 13. With 6 writes, 5k/6 gives 1, 1, 2, 3, 4, 5, 6, and std::unique drops the repeated
    // 1.
    for (size_t k = 0; k <= 6; ++k) at.push_back(1 + k * (writes - 1) / 6);
    at.erase(std::unique(at.begin(), at.end()), at.end());
    for (size_t n : at) {
      const std::string u = universe(300 + points);
      running_universe(u);
      SCOPED_TRACE(std::string(on_source ? "source" : "destination") + " killed at durable write " + std::to_string(n) +
                   " of " + std::to_string(writes));
      CtlRun interrupted;
      {
        testhost::SyncKill killer(host.daemon_pid(), static_cast<long>(n), host.root() / "syncs");
        ASSERT_TRUE(killer.attached());
        interrupted = migrate(crash_id("write", ++points), u);
      }
      EXPECT_EQ(interrupted.code, 1) << interrupted.out;
      // A daemon still running means its run made fewer writes than the recorded one. It is killed
      // so the restart below still works.
      if (host.running()) {
        ADD_FAILURE() << "the daemon was never killed: the run made fewer durable writes than the recorded one";
        host.kill();
      }
      host.wait_exit();
      ASSERT_TRUE(host.start()) << host.stderr_text();
      // The resume reuses the interrupted run's name; points is not incremented here.
      CtlRun resumed = migrate(crash_id("write", points), u);
      EXPECT_EQ(resumed.code, 0) << interrupted.out << "--- resumed\n" << resumed.out;
      moved_once(u);
    }
  }
  std::printf(
      "[ figures  ] zandrelctl migrate with a daemon killed at %d durable writes (of %zu on the source, %zu on "
      "the destination): every run resumed to one move\n",
      points, source_syncs.size(), destination_syncs.size());
}

TEST_F(MigrateCommand, AFailedTransportNeverShowsAHalfCopiedFolderAndTheNextRunFinishesIt) {
  const std::string u = universe(80);
  running_universe(u);
  // The failing script is passed as the transport, so only the first run's carry step fails.
  const std::vector<std::string> extra = {"--retire", "--transport", failing_once_transport(work_ / "failed-once")};
  CtlRun failed = migrate("transport-once", u, extra);
  EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
  EXPECT_NE(failed.out.find("carry handoff"), std::string::npos) << failed.out;
  // What the source permits next, in its own words.
  EXPECT_NE(failed.out.find("source refuses migration_release: "), std::string::npos) << failed.out;
  // The destination's inbox must hold exactly one entry after the failure. Its name starts with a
  // dot, and it has the archive but no handoff.json.
  const fs::path inbox = destination_->state_dir() / "inbox";
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(inbox)) entries.push_back(e.path().filename().string());
  ASSERT_EQ(entries.size(), 1u);
  // Only the temporary name holds the half copy; the daemon's name is free.
  EXPECT_EQ(entries[0].front(), '.');
  EXPECT_TRUE(fs::exists(inbox / entries[0] / "checkpoint.tar.zst"));
  EXPECT_FALSE(fs::exists(inbox / entries[0] / "handoff.json"));

  CtlRun resumed = migrate("transport-once", u, extra);
  EXPECT_EQ(resumed.code, 0) << failed.out << "--- resumed\n" << resumed.out << resumed.err;
  moved_once(u);
  // After the resumed run finishes, the temporary folder from the failed copy is gone.
  EXPECT_FALSE(fs::exists(inbox / entries[0]));
}

}  // namespace
}  // namespace zandrel::integration
