/*
 * Checks the Podman layer's pure parts against literal inputs, without running Podman. It covers
 * how a finished run's wait status and standard error become operator text, how an inspect
 * document's state is classified and turned into the observation view, how Podman's timestamps
 * become epoch seconds, how image IDs, labels and names are taken, and the exact command the layer
 * builds. Each table-driven test loops over its cases and reports the failing input with its
 * message.
 */
#include "host/podman.h"

#include "host/container_state.h"
#include "host/labels.h"

#include <gtest/gtest.h>

namespace zandrel::host {
namespace {

// Raw wait statuses as waitpid encodes them. An exit code sits in the second byte, so exited(124)
// is 31744. A death by signal keeps the signal number in the low bits.
WaitStatus exited(int code) { return WaitStatus{code << 8}; }
WaitStatus killed(int sig) { return WaitStatus{sig}; }

TEST(PodmanError, BoundTextOnlyForTimeoutExitCodes) {
  struct Case {
    std::vector<std::string> args;
    unsigned bound;
    WaitStatus status;
    std::string err;
    std::string want;
  };
  // The bound text names the operation by its first argument and gives the bound in seconds. With
  // no arguments the name is empty, which is why the third case has a doubled space.
  const std::string bound_tail = " s bound and was terminated; the container state is re-observed, not assumed";
  const Case cases[] = {
      {{"stop", "--time", "10", "zandrel-x"}, 40, exited(124), "ignored", "Podman stop exceeded its 40" + bound_tail},
      {{"ps"}, 30, exited(137), "", "Podman ps exceeded its 30" + bound_tail},
      {{}, 30, exited(124), "", "Podman  exceeded its 30" + bound_tail},
      {{"rm", "x"}, 30, exited(125), "  no such container\n", "Podman operation failed: no such container"},
      // Death by the signal numbers is not a timeout exit, whatever its number.
      {{"rm", "x"}, 30, killed(9), "\tgone\r\n", "Podman operation failed: gone"},
      {{"rm", "x"}, 30, exited(1), "bad \xff byte", "Podman operation failed: bad \xEF\xBF\xBD byte"},
      {{"rm", "x"}, 30, exited(2), "", "Podman operation failed: "},
  };
  // The run's standard output is empty in every case; only the status and standard error decide
  // the text.
  for (const auto& c : cases)
    EXPECT_EQ(podman_error(c.args, c.bound, PodmanRun{c.status, "", c.err}), c.want) << c.want;
}

// Status is "unknown" whenever State.Status is missing or is not a string. Only exited, created
// and stopped pass stopped(). Running counts as active whatever the Pid; stopping counts only with
// a positive integer Pid, not with a float, negative or text one.
TEST(ContainerState, StatusStoppedAndActivity) {
  struct Case {
    json doc;
    std::string status;
    bool stopped;
    bool active;
  };
  const Case cases[] = {
      {json::object(), "unknown", false, false},
      {json(nullptr), "unknown", false, false},
      {json{{"State", {{"Status", 3}}}}, "unknown", false, false},
      {json{{"State", {{"Status", "exited"}}}}, "exited", true, false},
      {json{{"State", {{"Status", "created"}}}}, "created", true, false},
      {json{{"State", {{"Status", "stopped"}}}}, "stopped", true, false},
      {json{{"State", {{"Status", "running"}, {"Pid", 0}}}}, "running", false, true},
      {json{{"State", {{"Status", "paused"}, {"Pid", 12}}}}, "paused", false, false},
      {json{{"State", {{"Status", "stopping"}, {"Pid", 0}}}}, "stopping", false, false},
      {json{{"State", {{"Status", "stopping"}, {"Pid", 4242}}}}, "stopping", false, true},
      {json{{"State", {{"Status", "stopping"}, {"Pid", -3}}}}, "stopping", false, false},
      {json{{"State", {{"Status", "stopping"}, {"Pid", 4242.0}}}}, "stopping", false, false},
      {json{{"State", {{"Status", "stopping"}, {"Pid", "4242"}}}}, "stopping", false, false},
      {json{{"State", {{"Status", "stopping"}}}}, "stopping", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.dump());
    EXPECT_EQ(status(c.doc), c.status);
    EXPECT_EQ(process_active(c.doc), c.active);
    Status s = stopped(c.doc);
    EXPECT_EQ(s.ok(), c.stopped);
    if (!s.ok()) {
      // The failure text repeats the classified status, "unknown" included.
      EXPECT_EQ(s.error().message, "Container state " + c.status + " is not stopped");
    }
  }
}

TEST(ContainerState, ViewHidesEndFieldsWhileRunningAndNotesStopping) {
  const json base = {{"Id", "abc"},
                     {"State",
                      {{"Status", "exited"},
                       {"StartedAt", "2024-02-29T12:34:56.1Z"},
                       {"FinishedAt", "2024-02-29T12:35:00Z"},
                       {"ExitCode", 3},
                       {"Pid", 0}}}};
  // observed_at is stamped at each call, so its type is checked and it is erased before the rest
  // is compared.
  json view = state_view(base);
  EXPECT_TRUE(view["observed_at"].is_number_unsigned());
  view.erase("observed_at");
  EXPECT_EQ(view, (json{{"container_id", "abc"},
                        {"state", "exited"},
                        {"running", false},
                        {"started_at", "2024-02-29T12:34:56.1Z"},
                        {"finished_at", "2024-02-29T12:35:00Z"},
                        {"exit_code", 3}}));

  json stopping = base;
  stopping["State"]["Status"] = "stopping";
  stopping["State"]["Pid"] = 4242;
  view = state_view(stopping);
  // A stopping container with a recorded Pid is reported as running, so its end fields are
  // withheld as null.
  EXPECT_EQ(view["running"], true);
  EXPECT_TRUE(view["finished_at"].is_null());
  EXPECT_TRUE(view["exit_code"].is_null());
  EXPECT_EQ(view["note"],
            "Podman reports stopping: an earlier stop did not complete; a recorded application process means it is "
            "still running");

  stopping["State"]["Pid"] = 0;
  view = state_view(stopping);
  // With Pid 0 the same stopping state is not running, so the exit code shows again; the note
  // stays because it follows the stopping status alone.
  EXPECT_EQ(view["running"], false);
  EXPECT_EQ(view["exit_code"], 3);
  EXPECT_TRUE(view.contains("note"));

  // An empty document gives null for every field except running, which is false.
  view = state_view(json::object());
  view.erase("observed_at");
  EXPECT_EQ(view, (json{{"container_id", nullptr},
                        {"state", nullptr},
                        {"running", false},
                        {"started_at", nullptr},
                        {"finished_at", nullptr},
                        {"exit_code", nullptr}}));
}

// Only YYYY-MM-DDTHH:MM:SS with an optional fraction and an upper-case Z is read, and the fraction
// is dropped, so ".999" after the epoch is still 0. Offsets, one-digit fields, other separators
// and a lower-case z give nullopt.
TEST(Epoch, ShapesAndValues) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"2024-02-29T12:34:56.123456789Z", 1709210096},
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.999Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"2000-03-01T00:00:00Z", 951868800},
      // Signs are accepted per field and no range is checked.
      {"+970-01-01T00:00:00Z", -31556908800},
      {"1970-01-01T00:00:-1Z", -1},
      {"1970-13-01T00:00:00Z", 31536000},
      {"2024-02-29T12:34:56+00:00", std::nullopt},
      {"2024-02-29T12:34:56.000+01:00", std::nullopt},
      {"2024-02-29T12:34:5Z", std::nullopt},
      {"2024-02-29 12:34:56Z", std::nullopt},
      {"2024/02/29T12:34:56Z", std::nullopt},
      {"2024-02-29T12-34:56Z", std::nullopt},
      {"2O24-02-29T12:34:56Z", std::nullopt},
      {"2024-02-29T12:34: 6Z", std::nullopt},
      {"", std::nullopt},
      {"0001-01-01T00:00:00z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(epoch(c.text), c.want) << c.text;
}

TEST(ContainerLabels, ImageIdLabelAndName) {
  const std::string hex(64, 'a');
  // Every leading "sha256:" is stripped, but one preceded by other text is kept. A non-string Id
  // or a non-object document gives "".
  EXPECT_EQ(image_id(json{{"Id", "sha256:sha256:" + hex}}), hex);
  EXPECT_EQ(image_id(json{{"Id", hex}}), hex);
  EXPECT_EQ(image_id(json{{"Id", "xsha256:" + hex}}), "xsha256:" + hex);
  EXPECT_EQ(image_id(json{{"Id", 7}}), "");
  EXPECT_EQ(image_id(json::array()), "");

  // label reads the creation-operation label. It answers nullopt for a non-string value, for null
  // labels and for a null document.
  EXPECT_EQ(label(json{{"Config", {{"Labels", {{"io.zandrel.creation-operation", "op-1"}}}}}}), "op-1");
  EXPECT_EQ(label(json{{"Config", {{"Labels", {{"io.zandrel.creation-operation", 1}}}}}}), std::nullopt);
  EXPECT_EQ(label(json{{"Config", {{"Labels", nullptr}}}}), std::nullopt);
  EXPECT_EQ(label(json(nullptr)), std::nullopt);

  // The UUID is appended with its case and characters as given.
  EXPECT_EQ(container_name("0A1b-x"), "zandrel-0A1b-x");
}

TEST(RunPodman, RunsUnderItsBoundWithItsOwnScratchAndNoInvocationId) {
  // The scratch directory is given to the Podman layer, never found in
  // process-wide state: every command carries it.
  const Podman podman("/state/podman-tmp");
  // The bound becomes timeout's third argument, after TERM as the signal and a five-second
  // kill-after. Podman's path and arguments follow unchanged.
  const Command cmd = podman.command(30, {"ps", "--all"});
  EXPECT_EQ(cmd.path, "/usr/bin/timeout");
  EXPECT_EQ(cmd.args,
            (std::vector<std::string>{"--signal=TERM", "--kill-after=5", "30", "/usr/bin/podman", "ps", "--all"}));
  EXPECT_EQ(cmd.env_set, (std::vector<std::pair<std::string, std::string>>{{"TMPDIR", "/state/podman-tmp"}}));
  EXPECT_EQ(cmd.env_unset, std::vector<std::string>{"INVOCATION_ID"});
  // Layer calls get an empty standard input, unlike the report calls, which inherit it.
  EXPECT_EQ(cmd.stdin_mode, Stdin::null);
}

}  // namespace
}  // namespace zandrel::host
