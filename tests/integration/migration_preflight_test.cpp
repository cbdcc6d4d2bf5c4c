// migration_preflight on the simulated host, through the real daemon: the
// report of a compatible universe whole, every blocker alone and many at
// once in their fixed order, the edges of the envelope, the errors that end
// an assessment, and no side effect of any kind.
#include "common/control_files.h"
#include "migration_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace zandrel::integration {
namespace {

namespace fs = std::filesystem;

// With the simulator's 8 MiB and no writable layer, the required space is 2 * 8388608 + 67108864 =
// 83886080 bytes.
constexpr std::uint64_t kMemory = 8388608;  // the simulator's memory.current
// Appended after "process <pid> uses <libc>" to form the rseq blocker.
const std::string kRseq =
    " libc; the qualified runtime cannot safely checkpoint rseq-registered or unidentified processes";

// The fixed part of required_bytes, which the tests compute as 2 * memory + writable layer +
// headroom.
constexpr std::uint64_t kHeadroom = 67108864;

// A non-object gives an empty list, so a missing report fails the key comparison instead of
// throwing.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  if (object.is_object())
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class MigrationPreflight : public MigrationTest {
 public:
  json request(const Universe& u, const std::string& op = "pre-1") { return preflight_request(u, op); }
  // A reply whose data is not an object becomes an empty object, so the later value() lookups fall
  // back to their defaults.
  json report(const json& request) {
    json data = ok(request);
    return data.is_object() ? data : json::object();
  }
  // The "(no report)" default makes a missing report show up in the mismatch message.
  std::vector<std::string> blockers(const json& request) {
    return report(request).value("blockers", std::vector<std::string>{"(no report)"});
  }
  // Room for any requirement under both paths the space facts measure.
  void plenty_of_room() {
    // 2^40 bytes, far above any required amount here, set for both the graph root and the
    // migrations directory.
    const std::uint64_t avail = std::uint64_t(1) << 40;
    sim().set_config("df", json::array({{{"path", kGraphRoot}, {"avail", avail}, {"size", avail}},
                                        {{"path", migrations().string()}, {"avail", avail}, {"size", avail}}}));
  }
};

TEST_F(MigrationPreflight, ReportsACompatibleUniverseWholeAndChangesNothing) {
  const Universe u = running(1);
  // Calls are cleared so that only the preflight's own Podman calls are checked below.
  sim().clear_calls();
  json data = report(request(u));
  // The report must carry exactly these keys, neither more nor fewer.
  EXPECT_EQ(keys_of(data), (std::vector<std::string>{"blockers", "compatible", "effects", "facts", "operation",
                                                     "reservation", "scope", "status", "universe_uuid"}));
  EXPECT_EQ(data["status"], "verified");
  EXPECT_EQ(data["operation"], "migration_preflight");
  EXPECT_EQ(data["universe_uuid"], u.uuid);
  EXPECT_EQ(data["compatible"], true) << data["blockers"].dump();
  EXPECT_EQ(data["blockers"], json::array());
  EXPECT_EQ(data["reservation"], nullptr);
  EXPECT_EQ(data["effects"], "none: preflight does not reserve, suspend, signal or write artifacts");
  EXPECT_EQ(data["scope"],
            "experimental source-side checkpoint: default rootful Podman store, network-disabled, mount-free, "
            "journal-owned container with musl processes, packaged zandrel-vzcriu 3.15.5.3 through its private-path "
            "shim");

  const json& facts = data["facts"];
  EXPECT_EQ(keys_of(facts), (std::vector<std::string>{"container", "host_uuid", "image_id", "log_driver",
                                                      "network_mode", "observed_at", "processes", "runtime", "space"}));
  EXPECT_EQ(facts["host_uuid"], host_uuid_);
  // substr(7) drops the "sha256:" prefix, since the fact holds the bare id.
  EXPECT_EQ(facts["image_id"], image().substr(7));
  EXPECT_EQ(facts["network_mode"], "none");
  EXPECT_EQ(facts["log_driver"], inspect_doc(name_of(u.uuid))["HostConfig"]["LogConfig"]["Type"]);
  EXPECT_EQ(facts["container"]["container_id"], u.id);
  EXPECT_EQ(facts["container"]["running"], true);
  const json& runtime = facts["runtime"];
  EXPECT_EQ(keys_of(runtime), (std::vector<std::string>{"binary", "check", "crun_version", "kernel", "podman_path",
                                                        "podman_version", "sha256", "shim", "version", "wrapper"}));
  EXPECT_EQ(runtime["binary"], "/usr/lib/zandrel-vzcriu/criu");
  EXPECT_EQ(runtime["wrapper"], "/usr/bin/zandrel-vzcriu");
  EXPECT_EQ(runtime["shim"], "/opt/zandrel-vzcriu-kit/bin/criu");
  EXPECT_EQ(runtime["podman_path"], "/opt/zandrel-vzcriu-kit/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(runtime["sha256"], (json{{"/usr/lib/zandrel-vzcriu/criu", sha256_of(host().kit_file("criu"))},
                                     {"/usr/bin/zandrel-vzcriu", sha256_of(host().kit_file("zandrel-vzcriu"))},
                                     {"/opt/zandrel-vzcriu-kit/bin/criu", sha256_of(host().kit_file("kit-criu"))}}));
  EXPECT_EQ(runtime["version"], "Version: 3.15\nGitID: v3.15.5.3");
  EXPECT_EQ(runtime["check"], "Looks good.");
  EXPECT_EQ(runtime["podman_version"], "podman version 4.3.1");
  // The kernel fact is compared with the real host's release string.
  EXPECT_EQ(runtime["kernel"], std::string(trim(read("/proc/sys/kernel/osrelease"))));
  const json& processes = facts["processes"];
  EXPECT_EQ(processes["cgroup"], "/machine.slice/libpod-" + u.id + ".scope");
  EXPECT_EQ(processes["frozen"], false);
  EXPECT_EQ(processes["memory_current_bytes"], kMemory);
  ASSERT_EQ(processes["processes"].size(), 1u);
  EXPECT_EQ(processes["processes"][0],
            (json{{"pid", std::stoi(first_pid(u))}, {"libc", "musl"}, {"glibc_rseq_disabled_by_tunable", false}}));
  const json& space = facts["space"];
  EXPECT_EQ(space["writable_layer_bytes"], 0);
  // No writable layer, so 2 * 8388608 + 67108864 = 83886080.
  EXPECT_EQ(space["required_bytes"], 2 * kMemory + kHeadroom);
  // Both measured paths must report a known, unsigned availability, and it must be the same figure
  // in both places.
  for (const std::string& path : {migrations().string(), std::string(kGraphRoot)}) {
    EXPECT_TRUE(space["available_bytes"][path].is_number_unsigned()) << path;
    EXPECT_EQ(space["space_observations"][path],
              (json{{"known", true}, {"available_bytes", space["available_bytes"][path]}}))
        << path;
  }

  // Read-only: Podman was only asked, nothing ran in a scope, nothing was
  // reserved or written.
  for (const json& call : sim().calls()) {
    // Every recorded Podman call must begin with a read-only subcommand, and container calls must
    // be inspect.
    const std::string first = call["args"][0];
    EXPECT_TRUE(first == "ps" || first == "container" || first == "images" || first == "info" || first == "--version")
        << call["args"].dump();
    if (first == "container") {
      EXPECT_EQ(call["args"][1], "inspect");
    }
  }
  EXPECT_EQ(sim().calls("systemd-run").size(), 0u);
  // No artifact directory, no reservation row, and the container is still running.
  EXPECT_EQ(names_in(migrations()), std::vector<std::string>{});
  EXPECT_EQ(query("SELECT CAST(count(*) AS TEXT) FROM migration_reservations"), "0");
  EXPECT_EQ(status_of(name_of(u.uuid)), "running");
}

// Each case gets its own running universe, changes one thing and expects exactly the listed
// blockers.
TEST_F(MigrationPreflight, EachBlockerAlone) {
  using Arrange = std::function<void(MigrationPreflight&, const Universe&, json&)>;
  // A case holds the universe options, an arrangement, a blocker list computed after arrangement,
  // and an optional facts check.
  struct Case {
    const char* what;
    json options;     // the universe's process image
    Arrange arrange;  // the world and the request
    // The blocker, and beside it what the arrangement cannot avoid reporting.
    std::function<std::vector<std::string>(MigrationPreflight&, const Universe&)> blockers;
    // More to check in the facts of the report.
    std::function<void(MigrationPreflight&, const Universe&, const json&)> facts = nullptr;
  };
  // text fixes the blocker list in advance; one builds a single blocker that needs the universe or
  // host, such as a PID.
  auto text = [](std::vector<std::string> s) { return [s](MigrationPreflight&, const Universe&) { return s; }; };
  auto one = [](std::function<std::string(MigrationPreflight&, const Universe&)> f) {
    return [f](MigrationPreflight& t, const Universe& u) { return std::vector<std::string>{f(t, u)}; };
  };
  // Builds an arrangement that makes inspect report the given cgroup path for the container.
  auto cgroup_path = [](std::function<std::string(const Universe&)> path) -> Arrange {
    return [path](MigrationPreflight& t, const Universe& u, json&) {
      t.inspect_says(u, [&](json& d) { d["State"]["CgroupPath"] = path(u); });
    };
  };
  // Without a libpod scope no process is examined and memory counts 0.
  auto no_process_facts = [](MigrationPreflight&, const Universe&, const json& facts) {
    EXPECT_EQ(facts["processes"], nullptr);
    // With memory counted as 0 and no writable layer, the required space is the headroom alone.
    EXPECT_EQ(facts["space"]["required_bytes"], kHeadroom);
  };
  const json musl = {{"process_image", "musl"}};
  const Case cases[] = {
      {"another source host", musl,
       [](MigrationPreflight&, const Universe&, json& r) { r["source_host_uuid"] = kUniverse; },
       text({std::string("source_host_uuid ") + kUniverse + " is not this host"})},
      // A request naming this host at both ends is refused before any
      // assessment, so this blocker always follows the source's.
      {"the destination is this host", musl,
       [](MigrationPreflight& t, const Universe&, json& r) {
         r["source_host_uuid"] = kUniverse;
         r["destination_host_uuid"] = t.host_uuid_;
       },
       text(
           {std::string("source_host_uuid ") + kUniverse + " is not this host", "destination_host_uuid is this host"})},
      {"another container", musl,
       [](MigrationPreflight&, const Universe&, json& r) { r["container_id"] = std::string(64, 'f'); },
       text({"container_id does not match the universe container"})},
      {"another image", musl,
       [](MigrationPreflight& t, const Universe&, json& r) {
         // The second image exists in the store but is not the container's image, so only the
         // mismatch blocker appears.
         r["image"] = "sha256:" + t.host().import_image("localhost/other:1");
       },
       text({"image does not match the universe container image"})},
      {"the image is gone from the store", musl,
       [](MigrationPreflight& t, const Universe&, json&) {
         // The image listing comes back empty, so the container's image is not found in the store.
         t.sim().add_hook(Hook("podman", {"images"}).exit(0, "[]"));
       },
       text({"image is not present in the local store"})},
      {"a network", musl,
       [](MigrationPreflight& t, const Universe& u, json&) {
         t.inspect_says(u, [](json& d) { d["HostConfig"]["NetworkMode"] = "bridge"; });
       },
       text({"network mode is not none"})},
      {"a mount", musl,
       [](MigrationPreflight& t, const Universe& u, json&) {
         t.inspect_says(u, [](json& d) { d["Mounts"] = json::array({{{"Type", "bind"}}}); });
       },
       text({"container has volumes or bind mounts"})},
      {"privileged", musl,
       [](MigrationPreflight& t, const Universe& u, json&) {
         t.inspect_says(u, [](json& d) { d["HostConfig"]["Privileged"] = true; });
       },
       text({"container is privileged or its privilege mode is unknown"})},
      {"privilege mode unknown", musl,
       [](MigrationPreflight& t, const Universe& u, json&) {
         // A missing Privileged key gives the same blocker as a privileged container.
         t.inspect_says(u, [](json& d) { d["HostConfig"].erase("Privileged"); });
       },
       text({"container is privileged or its privilege mode is unknown"})},
      {"a TTY", musl,
       [](MigrationPreflight& t, const Universe& u, json&) {
         t.inspect_says(u, [](json& d) { d["Config"]["Tty"] = true; });
       },
       text({"containers with a TTY are outside the qualified scope"})},
      {"the shim without the qualified version", musl,
       [](MigrationPreflight& t, const Universe&, json&) {
         t.sim().set_config("kit", {{"version_text", "Version: 3.17.1"}});
       },
       text({"private runtime does not report v3.15.5.3"})},
      {"the shim's version call fails", musl,
       [](MigrationPreflight& t, const Universe&, json&) {
         // A failing version call gives the same blocker as a wrong version.
         t.sim().set_config("kit", {{"version_code", 1}});
       },
       text({"private runtime does not report v3.15.5.3"})},
      {"the shim's self-check fails", musl,
       [](MigrationPreflight& t, const Universe&, json&) {
         t.sim().set_config("kit", {{"check_code", 1}});
       },
       text({"private runtime `criu check` failed"})},
      {"a frozen cgroup", musl, [](MigrationPreflight& t, const Universe& u, json&) { t.freeze(u, true); },
       text({"container cgroup is frozen"}),
       [](MigrationPreflight& t, const Universe& u, const json& facts) {
         EXPECT_EQ(facts["processes"]["frozen"], true);
         // The cgroup is thawed inside the facts check so that no frozen scope is left behind.
         t.freeze(u, false);
       }},
      {"memory.current unreadable", musl,
       [](MigrationPreflight& t, const Universe& u, json&) { t.host().set_memory_current(name_of(u.uuid), "max\n"); },
       text({"container memory.current is unreadable; the dump cannot be bounded"}),
       [](MigrationPreflight&, const Universe&, const json& facts) {
         // The unreadable "max" value counts as 0 bytes, so the required space falls back to the
         // headroom.
         EXPECT_EQ(facts["processes"]["memory_current_bytes"], 0);
         EXPECT_EQ(facts["space"]["required_bytes"], kHeadroom);
       }},
      {"memory over the maximum", musl,
       [](MigrationPreflight& t, const Universe& u, json&) {
         // Plenty of room keeps the space blocker out; otherwise 2 * 1073741825 + headroom would
         // be reported as well.
         t.plenty_of_room();
         // One byte over the 1073741824 maximum.
         t.host().set_memory_current(name_of(u.uuid), "1073741825\n");
       },
       text({"memory.current 1073741825 bytes exceeds the qualified maximum of 1073741824"})},
      {"the cgroupfs manager's path", musl,
       cgroup_path([](const Universe& u) { return "/libpod_parent/libpod-" + u.id; }),
       text({"container cgroup is not an observable Podman libpod scope"}), no_process_facts},
      {"a path that climbs out of the libpod scopes", musl,
       cgroup_path([](const Universe& u) { return "/machine.slice/libpod-" + u.id + ".scope/../../user.slice"; }),
       text({"container cgroup is not an observable Podman libpod scope"}), no_process_facts},
      {"a cgroup without processes", musl,
       [cgroup_path](MigrationPreflight& t, const Universe& u, json& r) {
         // An empty sub-cgroup named idle becomes the reported cgroup path, so the scope holds no
         // processes.
         ASSERT_TRUE(t.host().make_sub_cgroup(name_of(u.uuid), false, "idle", {}));
         cgroup_path([](const Universe& u) { return "/machine.slice/libpod-" + u.id + ".scope/idle"; })(t, u, r);
       },
       text({"no container process observed"})},
      {"65 processes",
       {{"process_image", "musl"}, {"processes", 65}},
       [](MigrationPreflight&, const Universe&, json&) {},
       text({"65 processes exceed the qualified maximum of 64"}),
       [](MigrationPreflight& t, const Universe& u, const json& facts) {
         // Only the 64 lowest PIDs are examined.
         auto listed =
             t.host().run_in_host({"/bin/sh", "-c", "sort -n " + t.scope_dir(u) + "/cgroup.procs | head -n 64"});
         // Sorts the scope's PIDs numerically, keeps the first 64 and compares them, in order,
         // with the PIDs the report examined.
         json lowest = json::array();
         for (std::string_view line : split_lines(listed.out)) lowest.push_back(std::stoi(std::string(line)));
         json examined = json::array();
         for (const json& p : facts["processes"]["processes"]) examined.push_back(p["pid"]);
         EXPECT_EQ(examined, lowest);
       }},
      {"a glibc process without the tunable",
       {{"process_image", "glibc"}},
       [](MigrationPreflight&, const Universe&, json&) {},
       one([](MigrationPreflight& t, const Universe& u) {
         return "process " + t.first_pid(u) + " uses glibc" + kRseq;
       })},
      {"an unidentified process",
       {{"process_image", "unidentified"}},
       [](MigrationPreflight&, const Universe&, json&) {},
       one([](MigrationPreflight& t, const Universe& u) {
         return "process " + t.first_pid(u) + " uses unidentified" + kRseq;
       })},
      // A PID the cgroup lists whose process is not (or no longer) in the
      // container's tree showed another process's facts: here the daemon's
      // own, a glibc program.
      {"a listed process outside the container", musl,
       [](MigrationPreflight& t, const Universe& u, json&) {
         // The daemon's own PID is injected as an extra line in the container's cgroup.procs.
         ASSERT_TRUE(t.host().set_procs_fault(name_of(u.uuid), false, Host::ProcsFault::kExtraLine,
                                              std::to_string(t.host().daemon_pid())));
       },
       one([](MigrationPreflight& t, const Universe&) {
         return "process " + std::to_string(t.host().daemon_pid()) + " uses unidentified" + kRseq;
       }),
       [](MigrationPreflight& t, const Universe&, const json& facts) {
         // The daemon's entry is found by PID and must be reported as unidentified, not as glibc.
         for (const json& p : facts["processes"]["processes"])
           if (p["pid"] == t.host().daemon_pid()) {
             EXPECT_EQ(p, (json{{"pid", t.host().daemon_pid()},
                                {"libc", "unidentified"},
                                {"glibc_rseq_disabled_by_tunable", false}}));
           }
       }},
      {"a part of the cgroup tree that cannot be read", musl,
       [](MigrationPreflight& t, const Universe& u, json&) {
         // The hidden sub-cgroup's cgroup.procs is made a directory, so reading it fails with the
         // error quoted in the blocker.
         ASSERT_TRUE(t.host().make_sub_cgroup(name_of(u.uuid), false, "hidden", {}));
         ASSERT_TRUE(t.host().set_procs_fault(name_of(u.uuid), false, Host::ProcsFault::kDirectory, "", "hidden"));
       },
       one([](MigrationPreflight& t, const Universe& u) {
         return "container process set could not be fully observed: cannot read " + t.scope_dir(u) +
                "/hidden/cgroup.procs: Is a directory (os error 21)";
       })},
      {"too little room under the graph root", musl,
       [](MigrationPreflight& t, const Universe&, json&) {
         // 1000 bytes are available against 83886080 required.
         t.sim().set_config("df", json::array({{{"path", kGraphRoot}, {"avail", 1000}, {"size", 5000}}}));
       },
       text({"1000 bytes available under " + std::string(kGraphRoot) + ", " + std::to_string(2 * kMemory + kHeadroom) +
             " required"})},
      {"too little room under the state directory", musl,
       [](MigrationPreflight& t, const Universe&, json&) {
         // One byte short, 83886079 against 83886080, is already enough to block.
         t.sim().set_config(
             "df",
             json::array(
                 {{{"path", t.migrations().string()}, {"avail", 2 * kMemory + kHeadroom - 1}, {"size", 1 << 30}}}));
       },
       one([](MigrationPreflight& t, const Universe&) {
         return std::to_string(2 * kMemory + kHeadroom - 1) + " bytes available under " + t.migrations().string() +
                ", " + std::to_string(2 * kMemory + kHeadroom) + " required";
       })},
      {"the graph root's room unknown", musl,
       [](MigrationPreflight& t, const Universe&, json&) {
         // df fails for the graph root, and its status and stderr are carried into the blocker.
         t.sim().set_config(
             "df",
             json::array({{{"path", kGraphRoot}, {"fail", {{"code", 1}, {"stderr", "df: stale file handle\n"}}}}}));
       },
       text({std::string("available bytes under ") + kGraphRoot + " could not be observed: /usr/bin/df failed for " +
             kGraphRoot + " with status exit status: 1: df: stale file handle"}),
       [](MigrationPreflight&, const Universe&, const json& facts) {
         // An unknown availability is recorded as null, together with the error, rather than as a
         // number.
         EXPECT_EQ(facts["space"]["available_bytes"][kGraphRoot], nullptr);
         EXPECT_EQ(facts["space"]["space_observations"][kGraphRoot],
                   (json{{"known", false},
                         {"available_bytes", nullptr},
                         {"error", std::string("/usr/bin/df failed for ") + kGraphRoot +
                                       " with status exit status: 1: df: stale file handle"}}));
       }},
      {"another graph root", musl,
       [](MigrationPreflight& t, const Universe&, json&) {
         // Podman reports another graph root, and df gives that path 1 byte, so both the store
         // blocker and the space blocker appear.
         t.sim().add_hook(Hook("podman", kGraphRootArgs).exit(0, "/srv/containers\n"));
         t.sim().set_config("df", json::array({{{"path", "/srv/containers"}, {"avail", 1}, {"size", 1}}}));
       },
       text({"Podman graph root /srv/containers is not the qualified default store /var/lib/containers/storage",
             "1 bytes available under /srv/containers, " + std::to_string(2 * kMemory + kHeadroom) + " required"})},
      {"a reservation in any state", musl,
       [](MigrationPreflight& t, const Universe& u, json&) { t.put_reservation(u, "ckpt-9", "released"); },
       text({"universe is already reserved by migration operation ckpt-9 (state released)"}),
       [](MigrationPreflight& t, const Universe& u, const json&) {
         // A released reservation still blocks, and the preflight leaves its state untouched.
         EXPECT_EQ(t.reservation(u.uuid)["state"], "released");
       }},
  };
  // The first case uses universe 1 and op id "pre-2", because n is incremented before the id is
  // built.
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Universe u = running(n++, c.options);
    json r = request(u, "pre-" + std::to_string(n));
    c.arrange(*this, u, r);
    // An ASSERT inside an arrangement only leaves that lambda, so the test stops here instead.
    if (HasFatalFailure()) return;
    json data = report(r);
    EXPECT_EQ(data.value("blockers", std::vector<std::string>{"(no report)"}), c.blockers(*this, u));
    // Defaulting to true makes a missing report fail this check.
    EXPECT_EQ(data.value("compatible", true), false);
    if (c.facts) c.facts(*this, u, data.value("facts", json::object()));
    // Hooks and the kit and df configs are reset so that each case starts from the same simulated
    // host.
    sim().clear_hooks();
    sim().set_config("kit", json::object());
    sim().set_config("df", json::array());
  }
}

TEST_F(MigrationPreflight, TheEdgesOfTheEnvelopePass) {
  struct Case {
    const char* what;
    json options;
    // nullptr keeps the simulator's 8 MiB.
    const char* memory;  // or nullptr
    std::uint64_t writable_layer;
  } cases[] = {
      {"exactly 64 processes", {{"process_image", "musl"}, {"processes", 64}}, nullptr, 0},
      {"glibc with rseq turned off", {{"process_image", "glibc_rseq"}}, nullptr, 0},
      {"exactly 1 GiB and a 10 MiB writable layer", {{"process_image", "musl"}}, "1073741824\n", 10485760},
  };
  // The 1 GiB case needs 2 * 1073741824 + 10485760 + 67108864 = 2225078272 bytes, well under the
  // room given here.
  plenty_of_room();
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Universe u = running(n++, c.options);
    if (c.memory) {
      ASSERT_TRUE(host().set_memory_current(name_of(u.uuid), c.memory));
    }
    if (c.writable_layer) {
      // The sized inspect reports SizeRw as the container's writable layer.
      sim().add_hook(Hook("podman", {"container", "inspect", "--size", u.id})
                         .exit(0, json::array({{{"Id", u.id}, {"SizeRw", c.writable_layer}}}).dump()));
    }
    json data = report(request(u, "edge-" + std::to_string(n)));
    EXPECT_EQ(data["blockers"], json::array());
    EXPECT_EQ(data["compatible"], true);
    const json& facts = data["facts"];
    const std::uint64_t memory = c.memory ? 1073741824 : kMemory;
    EXPECT_EQ(facts["space"]["writable_layer_bytes"], c.writable_layer);
    // For the 8 MiB cases: 2 * 8388608 + 0 + 67108864 = 83886080.
    EXPECT_EQ(facts["space"]["required_bytes"], 2 * memory + c.writable_layer + kHeadroom);
    for (const json& p : facts["processes"]["processes"])
      EXPECT_EQ(p["libc"], c.options["process_image"] == "musl" ? "musl" : "glibc");
    if (c.options.contains("processes")) {
      EXPECT_EQ(facts["processes"]["processes"].size(), 64u);
    }
    if (c.options["process_image"] == "glibc_rseq") {
      EXPECT_EQ(facts["processes"]["processes"][0]["glibc_rseq_disabled_by_tunable"], true);
    }
    sim().clear_hooks();
  }
}

TEST_F(MigrationPreflight, AStoppedUniverseAndManyBlockersAtOnceInTheirOrder) {
  const Universe stopped = running(1);
  // A stopped container yields only the state blocker, and neither processes nor space is
  // observed.
  ok(stop_request("stop-1", stopped.uuid, 5));
  json data = report(request(stopped));
  EXPECT_EQ(data["blockers"],
            json::array({"container state exited is not running; only a running process can be checkpointed"}));
  EXPECT_EQ(data["facts"]["processes"], nullptr);
  EXPECT_EQ(data["facts"]["space"], nullptr);

  // glibc without the tunable, so this process adds the rseq blocker.
  const Universe u = running(2, {{"process_image", "glibc"}});
  json r = request(u, "pre-all");
  const std::string absent_image(64, 'c');
  r["source_host_uuid"] = kUniverse;
  r["destination_host_uuid"] = host_uuid_;
  r["container_id"] = std::string(64, 'f');
  r["image"] = "sha256:" + absent_image;
  inspect_says(u, [](json& d) {
    d["HostConfig"]["NetworkMode"] = "bridge";
    d["Mounts"] = json::array({{{"Type", "bind"}}});
    d["HostConfig"]["Privileged"] = true;
    d["Config"]["Tty"] = true;
  });
  // The wrapper's hash is taken before and after overwriting, so the blocker can name both.
  const std::string qualified = sha256_of(host().kit_file("zandrel-vzcriu"));
  ASSERT_TRUE(testhost::sim::overwrite_in_place(host().kit_file("zandrel-vzcriu"), "#!/bin/sh\nexit 0\n"));
  const std::string changed = sha256_of(host().kit_file("zandrel-vzcriu"));
  // Both the version and the self-check fail at once.
  sim().set_config("kit", {{"version_text", "Version: 3.17.1"}, {"check_code", 1}});
  ASSERT_TRUE(host().set_memory_current(name_of(u.uuid), "1073741825\n"));
  freeze(u, true);
  sim().set_config("df", json::array({{{"path", kGraphRoot}, {"avail", 1000}, {"size", 5000}}}));
  // 2 * 1073741825 + 67108864 = 2214592514.
  const std::string required = std::to_string(2 * std::uint64_t(1073741825) + kHeadroom);
  // Every blocker is reported together, in this fixed order.
  EXPECT_EQ(report(r).value("blockers", std::vector<std::string>{}),
            (std::vector<std::string>{
                std::string("source_host_uuid ") + kUniverse + " is not this host",
                "destination_host_uuid is this host",
                "container_id does not match the universe container",
                "image does not match the universe container image",
                "image is not present in the local store",
                "network mode is not none",
                "container has volumes or bind mounts",
                "container is privileged or its privilege mode is unknown",
                "containers with a TTY are outside the qualified scope",
                "/usr/bin/zandrel-vzcriu sha256 " + changed + " differs from the qualified " + qualified,
                "private runtime does not report v3.15.5.3",
                "private runtime `criu check` failed",
                "container cgroup is frozen",
                "memory.current 1073741825 bytes exceeds the qualified maximum of 1073741824",
                "process " + first_pid(u) + " uses glibc" + kRseq,
                "1000 bytes available under " + std::string(kGraphRoot) + ", " + required + " required",
            }));
  // Thawed so that the frozen cgroup does not outlive the test.
  freeze(u, false);
}

TEST_F(MigrationPreflight, WhatEndsAnAssessmentIsAnErrorNotABlocker) {
  // No container under the universe's name.
  Universe absent{universe(1), std::string(64, 'a')};
  EXPECT_EQ(refusal(request(absent, "pre-absent")), "Universe container not found");
  // A labelled container this host's journal did not make.
  const std::string u = universe(2);
  // The container carries the universe label but was made directly, so no creation operation was
  // journaled for it.
  ASSERT_EQ(world({"create", "--name", name_of(u), "--label", "io.zandrel.universe=" + u, image()}).code, 0);
  Universe foreign{u, inspect_doc(name_of(u))["Id"]};
  EXPECT_EQ(refusal(request(foreign, "pre-foreign")), "Migration source has no creation operation");

  // Podman's own failures while the facts are gathered.
  const Universe owned = running(3);
  // Each hook fails one Podman call with status 125, and the refusal carries Podman's stderr.
  struct Case {
    const char* what;
    Hook hook;
  } cases[] = {
      {"the image listing", Hook("podman", {"images"}).exit(125, "", "Error: store is locked\n")},
      {"the writable layer's size",
       Hook("podman", {"container", "inspect", "--size"}).exit(125, "", "Error: store is locked\n")},
      {"the graph root", Hook("podman", kGraphRootArgs).exit(125, "", "Error: store is locked\n")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim().add_hook(c.hook);
    EXPECT_EQ(refusal(request(owned, "pre-podman-" + std::to_string(++n))),
              "Podman operation failed: Error: store is locked");
    sim().clear_hooks();
  }
  // None of the refusals reserved anything or wrote artifacts.
  EXPECT_EQ(query("SELECT CAST(count(*) AS TEXT) FROM migration_reservations"), "0");
  EXPECT_EQ(names_in(migrations()), std::vector<std::string>{});
}

}  // namespace
}  // namespace zandrel::integration
