// migration_preflight on the simulated host, through the real daemon: the
// report of a compatible universe whole, every blocker alone and many at
// once in their fixed order, the errors that end an assessment, and no side
// effect of any kind.
#include "lifecycle_support.h"
#include "shared_names.h"
#include "store/schema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace zandrel::integration {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMemory = 8388608;  // the simulator's memory.current
const std::string kRseq =
    " libc; the qualified runtime cannot safely checkpoint rseq-registered or unidentified processes";

class Preflight : public LifecycleTest {
 public:
  // The cases' arrangements act through the fixture.
  using LifecycleTest::host;
  using LifecycleTest::image;
  using LifecycleTest::sim;
  using LifecycleTest::sql;
  using LifecycleTest::state;

 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host_uuid_ = ok(json{{"operation", "identity"}})["host_uuid"];
  }

 public:
  struct Universe {
    std::string uuid, id;
  };
  // A running universe whose application has the given process image.
  Universe running(int n, json options = {{"process_image", "musl"}}) {
    Universe u{universe(n), ""};
    sim().set_container_options(name_of(u.uuid), options);
    make_universe(u.uuid, /*running=*/true);
    u.id = inspect_doc(name_of(u.uuid))["Id"];
    return u;
  }
  json request(const Universe& u, const std::string& op = "pre-1") {
    json r = journaled("migration_preflight", op, u.uuid);
    r["container_id"] = u.id;
    r["image"] = image();
    r["source_host_uuid"] = host_uuid_;
    r["destination_host_uuid"] = kOther;
    return r;
  }
  std::vector<std::string> blockers(const json& request) {
    json data = ok(request);
    return data.value("blockers", std::vector<std::string>{"(no report)"});
  }
  std::string scope_dir(const Universe& u) { return "/sys/fs/cgroup/machine.slice/libpod-" + u.id + ".scope"; }
  std::uint64_t required() { return 2 * kMemory + 0 + 67108864; }
  // Replaces what Podman's inspect says of the universe for the daemon's lookup.
  void inspect_says(const Universe& u, const std::function<void(json&)>& change) {
    json doc = inspect_doc(name_of(u.uuid));
    change(doc);
    sim().add_hook(Hook("podman", {"container", "inspect", name_of(u.uuid)}).exit(0, json::array({doc}).dump()));
  }
  // The lowest PID in the universe's container cgroup.
  std::string first_pid(const Universe& u) {
    auto listed = host().run_in_host({"/bin/sh", "-c", "sort -n " + scope_dir(u) + "/cgroup.procs | head -n 1"});
    std::string pid = listed.out;
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid;
  }
  void freeze(const Universe& u, bool frozen) {
    ASSERT_EQ(host().run_in_host({"/bin/sh", "-c", std::string("echo ") + (frozen ? "1" : "0") + " > " + scope_dir(u) +
                                                      "/cgroup.freeze"})
                  .code,
              0);
  }

  std::string host_uuid_;
};

TEST_F(Preflight, ReportsACompatibleUniverseWholeAndChangesNothing) {
  const Universe u = running(1);
  sim().clear_calls();
  json data = ok(request(u));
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
  EXPECT_EQ(facts["host_uuid"], host_uuid_);
  EXPECT_EQ(facts["image_id"], image().substr(7));
  EXPECT_EQ(facts["network_mode"], "none");
  EXPECT_EQ(facts["container"]["container_id"], u.id);
  EXPECT_EQ(facts["container"]["running"], true);
  const json& runtime = facts["runtime"];
  EXPECT_EQ(runtime["binary"], "/usr/lib/zandrel-vzcriu/criu");
  EXPECT_EQ(runtime["wrapper"], "/usr/bin/zandrel-vzcriu");
  EXPECT_EQ(runtime["shim"], "/opt/zandrel-vzcriu-kit/bin/criu");
  EXPECT_EQ(runtime["podman_path"], "/opt/zandrel-vzcriu-kit/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(runtime["sha256"].size(), 3u);
  EXPECT_NE(runtime["version"].get<std::string>().find("v3.15.5.3"), std::string::npos);
  EXPECT_FALSE(runtime["kernel"].get<std::string>().empty());
  const json& processes = facts["processes"];
  EXPECT_EQ(processes["cgroup"], "/machine.slice/libpod-" + u.id + ".scope");
  EXPECT_EQ(processes["frozen"], false);
  EXPECT_EQ(processes["memory_current_bytes"], kMemory);
  ASSERT_FALSE(processes["processes"].empty());
  for (const json& p : processes["processes"]) {
    EXPECT_EQ(p["libc"], "musl");
    EXPECT_EQ(p["glibc_rseq_disabled_by_tunable"], false);
  }
  const json& space = facts["space"];
  const std::string migrations = (host().state_dir() / "migrations").string();
  EXPECT_EQ(space["writable_layer_bytes"], 0);
  EXPECT_EQ(space["required_bytes"], required());
  for (const std::string& path : {migrations, std::string(kGraphRoot)}) {
    EXPECT_TRUE(space["available_bytes"][path].is_number_unsigned()) << path;
    EXPECT_EQ(space["space_observations"][path]["known"], true) << path;
  }

  // Read-only: Podman was only asked, nothing was reserved or written.
  for (const json& call : sim().calls()) {
    const std::string first = call["args"][0];
    EXPECT_TRUE(first == "ps" || first == "container" || first == "images" || first == "info" ||
                first == "--version")
        << call["args"].dump();
    if (first == "container") EXPECT_EQ(call["args"][1], "inspect");
  }
  EXPECT_FALSE(fs::exists(host().state_dir() / "migrations" / "pre-1"));
  auto db = state();
  EXPECT_EQ(db::query_text(db, "SELECT count(*) FROM migration_reservations").value(), "0");
  EXPECT_EQ(status_of(name_of(u.uuid)), "running");
}

TEST_F(Preflight, EachBlockerAlone) {
  struct Case {
    const char* what;
    json options;                                                   // the universe's process image
    std::function<void(Preflight&, const Universe&, json&)> arrange;  // the world and the request
    std::function<std::string(Preflight&, const Universe&)> blocker;
  };
  auto text = [](std::string s) { return [s](Preflight&, const Universe&) { return s; }; };
  const Case cases[] = {
      {"another source host", {{"process_image", "musl"}},
       [](Preflight&, const Universe&, json& r) { r["source_host_uuid"] = kUniverse; },
       text(std::string("source_host_uuid ") + kUniverse + " is not this host")},
      {"the destination is this host", {{"process_image", "musl"}},
       [](Preflight& t, const Universe&, json& r) { r["destination_host_uuid"] = t.host_uuid_; },
       text("destination_host_uuid is this host")},
      {"another container", {{"process_image", "musl"}},
       [](Preflight&, const Universe&, json& r) { r["container_id"] = std::string(64, 'f'); },
       text("container_id does not match the universe container")},
      {"another image", {{"process_image", "musl"}},
       [](Preflight& t, const Universe&, json& r) {
         r["image"] = "sha256:" + t.host().import_image("localhost/other:1");
       },
       text("image does not match the universe container image")},
      {"the image is gone from the store", {{"process_image", "musl"}},
       [](Preflight& t, const Universe&, json&) { t.sim().add_hook(Hook("podman", {"images"}).exit(0, "[]")); },
       text("image is not present in the local store")},
      {"a network", {{"process_image", "musl"}},
       [](Preflight& t, const Universe& u, json&) {
         t.inspect_says(u, [](json& d) { d["HostConfig"]["NetworkMode"] = "bridge"; });
       },
       text("network mode is not none")},
      {"a mount", {{"process_image", "musl"}},
       [](Preflight& t, const Universe& u, json&) {
         t.inspect_says(u, [](json& d) { d["Mounts"] = json::array({{{"Type", "bind"}}}); });
       },
       text("container has volumes or bind mounts")},
      {"privileged", {{"process_image", "musl"}},
       [](Preflight& t, const Universe& u, json&) {
         t.inspect_says(u, [](json& d) { d["HostConfig"]["Privileged"] = true; });
       },
       text("container is privileged or its privilege mode is unknown")},
      {"privilege mode unknown", {{"process_image", "musl"}},
       [](Preflight& t, const Universe& u, json&) {
         t.inspect_says(u, [](json& d) { d["HostConfig"].erase("Privileged"); });
       },
       text("container is privileged or its privilege mode is unknown")},
      {"a TTY", {{"process_image", "musl"}},
       [](Preflight& t, const Universe& u, json&) { t.inspect_says(u, [](json& d) { d["Config"]["Tty"] = true; }); },
       text("containers with a TTY are outside the qualified scope")},
      {"the shim without the qualified version", {{"process_image", "musl"}},
       [](Preflight& t, const Universe&, json&) { t.sim().set_config("kit", {{"version_text", "Version: 3.17.1"}}); },
       text("private runtime does not report v3.15.5.3")},
      {"the shim's self-check fails", {{"process_image", "musl"}},
       [](Preflight& t, const Universe&, json&) { t.sim().set_config("kit", {{"check_code", 1}}); },
       text("private runtime `criu check` failed")},
      {"a frozen cgroup", {{"process_image", "musl"}},
       [](Preflight& t, const Universe& u, json&) { t.freeze(u, true); }, text("container cgroup is frozen")},
      {"memory.current unreadable", {{"process_image", "musl"}},
       [](Preflight& t, const Universe& u, json&) { t.host().set_memory_current(name_of(u.uuid), "max\n"); },
       text("container memory.current is unreadable; the dump cannot be bounded")},
      {"memory over the maximum", {{"process_image", "musl"}},
       [](Preflight& t, const Universe& u, json&) { t.host().set_memory_current(name_of(u.uuid), "1073741825\n"); },
       text("memory.current 1073741825 bytes exceeds the qualified maximum of 1073741824")},
      {"65 processes", {{"process_image", "musl"}, {"processes", 65}}, [](Preflight&, const Universe&, json&) {},
       text("65 processes exceed the qualified maximum of 64")},
      {"a glibc process without the tunable", {{"process_image", "glibc"}}, [](Preflight&, const Universe&, json&) {},
       [](Preflight& t, const Universe& u) {
         return "process " + t.first_pid(u) + " uses glibc" + kRseq;
       }},
      {"an unidentified process", {{"process_image", "unidentified"}}, [](Preflight&, const Universe&, json&) {},
       [](Preflight& t, const Universe& u) { return "process " + t.first_pid(u) + " uses unidentified" + kRseq; }},
      {"a part of the cgroup tree that cannot be read", {{"process_image", "musl"}},
       [](Preflight& t, const Universe& u, json&) {
         ASSERT_TRUE(t.host().make_sub_cgroup(name_of(u.uuid), false, "hidden", {}));
         ASSERT_TRUE(t.host().set_procs_fault(name_of(u.uuid), false, Host::ProcsFault::kDirectory, "", "hidden"));
       },
       [](Preflight& t, const Universe& u) {
         return "container process set could not be fully observed: cannot read " + t.scope_dir(u) +
                "/hidden/cgroup.procs: Is a directory (os error 21)";
       }},
      {"too little room under the graph root", {{"process_image", "musl"}},
       [](Preflight& t, const Universe&, json&) {
         t.sim().set_config("df", json::array({{{"path", kGraphRoot}, {"avail", 1000}, {"size", 5000}}}));
       },
       [](Preflight& t, const Universe&) {
         return "1000 bytes available under " + std::string(kGraphRoot) + ", " + std::to_string(t.required()) +
                " required";
       }},
      {"the graph root's room unknown", {{"process_image", "musl"}},
       [](Preflight& t, const Universe&, json&) {
         t.sim().set_config("df", json::array({{{"path", kGraphRoot},
                                                {"fail", {{"code", 1}, {"stderr", "df: stale file handle\n"}}}}}));
       },
       text(std::string("available bytes under ") + kGraphRoot + " could not be observed: /usr/bin/df failed for " +
            kGraphRoot + " with status exit status: 1: df: stale file handle")},
      {"a reservation in any state", {{"process_image", "musl"}},
       [](Preflight& t, const Universe& u, json&) {
         ASSERT_TRUE(store::apply_schema(t.state()).ok());
         t.sql("INSERT INTO migration_reservations VALUES('" + u.uuid + "','ckpt-9','" + u.id + "','" +
               std::string(64, 'e') + "','src','dst','2024-01-01T00:00:00Z','released',100,100,NULL)");
       },
       text("universe is already reserved by migration operation ckpt-9 (state released)")},
  };
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Universe u = running(n++, c.options);
    json r = request(u, "pre-" + std::to_string(n));
    c.arrange(*this, u, r);
    if (HasFatalFailure()) return;
    EXPECT_EQ(blockers(r), std::vector<std::string>{c.blocker(*this, u)});
    sim().clear_hooks();
    sim().set_config("kit", json::object());
    sim().set_config("df", json::array());
  }
}

TEST_F(Preflight, TheEdgesOfTheEnvelopePass) {
  struct Case {
    const char* what;
    json options;
    const char* memory;  // or nullptr
  } cases[] = {
      {"exactly 64 processes", {{"process_image", "musl"}, {"processes", 64}}, nullptr},
      {"glibc with rseq turned off", {{"process_image", "glibc_rseq"}}, nullptr},
      {"exactly 1 GiB", {{"process_image", "musl"}}, "1073741824\n"},
  };
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Universe u = running(n++, c.options);
    if (c.memory) ASSERT_TRUE(host().set_memory_current(name_of(u.uuid), c.memory));
    json data = ok(request(u, "edge-" + std::to_string(n)));
    EXPECT_EQ(data["blockers"], json::array());
    EXPECT_EQ(data["compatible"], true);
  }
}

TEST_F(Preflight, AStoppedUniverseAndManyBlockersAtOnceInTheirOrder) {
  const Universe stopped = running(1);
  ok(stop_request("stop-1", stopped.uuid, 5));
  json data = ok(request(stopped));
  EXPECT_EQ(data["blockers"],
            json::array({"container state exited is not running; only a running process can be checkpointed"}));
  EXPECT_EQ(data["facts"]["processes"], nullptr);
  EXPECT_EQ(data["facts"]["space"], nullptr);

  const Universe u = running(2, {{"process_image", "glibc"}});
  json r = request(u, "pre-all");
  r["source_host_uuid"] = kUniverse;
  r["destination_host_uuid"] = host_uuid_;
  r["container_id"] = std::string(64, 'f');
  inspect_says(u, [](json& d) {
    d["HostConfig"]["NetworkMode"] = "bridge";
    d["Mounts"] = json::array({{{"Type", "bind"}}});
    d["Config"]["Tty"] = true;
  });
  sim().set_config("kit", {{"version_text", "Version: 3.17.1"}, {"check_code", 1}});
  ASSERT_TRUE(host().set_memory_current(name_of(u.uuid), "1073741825\n"));
  freeze(u, true);
  sim().set_config("df", json::array({{{"path", kGraphRoot}, {"avail", 1000}, {"size", 5000}}}));
  const std::string required = std::to_string(2 * std::uint64_t(1073741825) + 67108864);
  EXPECT_EQ(blockers(r), (std::vector<std::string>{
                             std::string("source_host_uuid ") + kUniverse + " is not this host",
                             "destination_host_uuid is this host",
                             "container_id does not match the universe container",
                             "network mode is not none",
                             "container has volumes or bind mounts",
                             "containers with a TTY are outside the qualified scope",
                             "private runtime does not report v3.15.5.3",
                             "private runtime `criu check` failed",
                             "container cgroup is frozen",
                             "memory.current 1073741825 bytes exceeds the qualified maximum of 1073741824",
                             "process " + first_pid(u) + " uses glibc" + kRseq,
                             "1000 bytes available under " + std::string(kGraphRoot) + ", " + required + " required",
                         }));
  freeze(u, false);
}

TEST_F(Preflight, WhatEndsAnAssessmentIsAnErrorNotABlocker) {
  // No container under the universe's name.
  Universe absent{universe(1), std::string(64, 'a')};
  EXPECT_EQ(refusal(request(absent)), "Universe container not found");
  // A labelled container this host's journal did not make.
  const std::string u = universe(2);
  ASSERT_EQ(world({"create", "--name", name_of(u), "--label", "io.zandrel.universe=" + u, image()}).code, 0);
  Universe foreign{u, inspect_doc(name_of(u))["Id"]};
  EXPECT_EQ(refusal(request(foreign)), "Migration source has no creation operation");
}

}  // namespace
}  // namespace zandrel::integration
