/*
 * Drives the source-side judgements with a fixture request from kHere to kThere and an inspection
 * document that lies inside the qualified envelope, so each test changes only what it means to
 * break. The blocker cases check exact texts and their order. The scope cases check which cgroup
 * paths are read, and the sizing cases trace the saturating arithmetic and the per-filesystem
 * space check.
 */
#include "ops/migration/source_blockers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zandrel::migration {
namespace source_blockers_test {

const std::string kHere = "11111111-1111-4111-8111-111111111111";
const std::string kThere = "22222222-2222-4222-8222-222222222222";
const std::string kContainer(64, 'c');
const std::string kImage(64, 'e');

SourceFacts request() {
  return SourceFacts{.container_id = kContainer,
                     .image = "sha256:" + kImage,
                     .source_host_uuid = kHere,
                     .destination_host_uuid = kThere};
}

// A running universe inside the qualified envelope, as Podman inspects it.
json qualified() {
  // The cgroup path is a libpod scope named after the container. Mounts is an empty array rather
  // than absent, since both absence and content would block.
  return json{
      {"Id", kContainer},
      {"Image", kImage},
      {"State", {{"Status", "running"}, {"Pid", 42}, {"CgroupPath", "/machine.slice/libpod-" + kContainer + ".scope"}}},
      {"HostConfig", {{"NetworkMode", "none"}, {"Privileged", false}}},
      {"Config", {{"Tty", false}}},
      {"Mounts", json::array()}};
}

// The request's image is the second entry, so erasing index 1 removes exactly it and leaves an
// unrelated image.
const json kImages = json::array({{{"Id", "sha256:" + std::string(64, 'a')}}, {{"Id", "sha256:" + kImage}}});

using Blockers = std::vector<std::string>;

TEST(MigrationSourceBlockers, AUniverseInsideTheEnvelopeHasNone) {
  EXPECT_EQ(container_blockers(request(), qualified(), kHere, kImages), Blockers{});
  // The request's image may be given bare, and Podman may list it bare.
  SourceFacts bare = request();
  bare.image = kImage;
  // Both the request and the listing use the bare form here, covering bare_image_id on each side.
  EXPECT_EQ(container_blockers(bare, qualified(), kHere, json::array({{{"Id", kImage}}})), Blockers{});
}

TEST(MigrationSourceBlockers, EachConditionOutsideTheEnvelopeIsOneBlocker) {
  struct Case {
    const char* what;
    std::function<void(SourceFacts&, json&, json&)> change;
    std::string blocker;
  } cases[] = {
      {"requested from another host", [](SourceFacts& r, json&, json&) { r.source_host_uuid = kThere; },
       "source_host_uuid 22222222-2222-4222-8222-222222222222 is not this host"},
      {"destined for this host", [](SourceFacts& r, json&, json&) { r.destination_host_uuid = kHere; },
       "destination_host_uuid is this host"},
      {"another container ID", [](SourceFacts& r, json&, json&) { r.container_id = std::string(64, 'd'); },
       "container_id does not match the universe container"},
      {"an inspection without an ID", [](SourceFacts&, json& d, json&) { d.erase("Id"); },
       "container_id does not match the universe container"},
      {"the container runs another image",
       [](SourceFacts&, json& d, json&) { d["Image"] = "sha256:" + std::string(64, 'a'); },
       "image does not match the universe container image"},
      {"the image is not in the store", [](SourceFacts&, json&, json& i) { i.erase(1); },
       "image is not present in the local store"},
      {"a bridged network", [](SourceFacts&, json& d, json&) { d["HostConfig"]["NetworkMode"] = "bridge"; },
       "network mode is not none"},
      {"no network mode reported", [](SourceFacts&, json& d, json&) { d["HostConfig"].erase("NetworkMode"); },
       "network mode is not none"},
      {"a bind mount",
       [](SourceFacts&, json& d, json&) {
         // One mount entry of any type is enough to block.
         d["Mounts"].push_back({{"Type", "bind"}});
       },
       "container has volumes or bind mounts"},
      {"no mount list reported", [](SourceFacts&, json& d, json&) { d.erase("Mounts"); },
       "container has volumes or bind mounts"},
      {"privileged", [](SourceFacts&, json& d, json&) { d["HostConfig"]["Privileged"] = true; },
       "container is privileged or its privilege mode is unknown"},
      {"privilege unknown", [](SourceFacts&, json& d, json&) { d["HostConfig"].erase("Privileged"); },
       "container is privileged or its privilege mode is unknown"},
      {"a TTY", [](SourceFacts&, json& d, json&) { d["Config"]["Tty"] = true; },
       "containers with a TTY are outside the qualified scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SourceFacts r = request();
    json doc = qualified();
    json images = kImages;
    c.change(r, doc, images);
    // Each case starts from fresh fixtures and changes one fact, so exactly one blocker text is
    // expected.
    EXPECT_EQ(container_blockers(r, doc, kHere, images), Blockers{c.blocker});
  }
}

TEST(MigrationSourceBlockers, AStoppedContainerNamesItsStatusAndEveryBlockerComesInItsOrder) {
  json doc = qualified();
  // Only the status changes the outcome here; the rest of the request and the document still
  // qualify.
  doc["State"] = {{"Status", "exited"}};
  EXPECT_EQ(container_blockers(request(), doc, kHere, kImages),
            Blockers{"container state exited is not running; only a running process can be checkpointed"});
  // With no Status at all, the blocker quotes the text unknown, which host::status is expected to
  // give.
  doc["State"].erase("Status");
  EXPECT_EQ(container_blockers(request(), doc, kHere, kImages),
            Blockers{"container state unknown is not running; only a running process can be checkpointed"});

  // Everything wrong at once: one report lists all of it, in order.
  SourceFacts r = request();
  r.source_host_uuid = kThere;
  r.destination_host_uuid = kHere;
  r.container_id = std::string(64, 'd');
  // bad lacks an Id, states Privileged as text, and meets an empty image listing, so all ten
  // checks fail at once.
  const json bad{{"Image", "sha256:" + std::string(64, 'a')},
                 {"State", {{"Status", "paused"}}},
                 {"HostConfig", {{"NetworkMode", "host"}, {"Privileged", "false"}}},
                 {"Config", {{"Tty", true}}},
                 {"Mounts", json::array({{{"Type", "volume"}}})}};
  EXPECT_EQ(container_blockers(r, bad, kHere, json::array()),
            (Blockers{"source_host_uuid 22222222-2222-4222-8222-222222222222 is not this host",
                      "destination_host_uuid is this host", "container_id does not match the universe container",
                      "image does not match the universe container image", "image is not present in the local store",
                      "container state paused is not running; only a running process can be checkpointed",
                      "network mode is not none", "container has volumes or bind mounts",
                      "container is privileged or its privilege mode is unknown",
                      "containers with a TTY are outside the qualified scope"}));
}

TEST(MigrationSourceBlockers, OnlyALibpodScopeThatCannotClimbOutIsRead) {
  auto with = [](const json& path) {
    json d = qualified();
    d["State"]["CgroupPath"] = path;
    return libpod_scope(d);
  };
  EXPECT_EQ(with("/machine.slice/libpod-" + kContainer + ".scope"), "/machine.slice/libpod-" + kContainer + ".scope");
  // The prefix alone is the shortest path the rule admits; one byte less is not a scope.
  EXPECT_EQ(with("/machine.slice/libpod-"), "/machine.slice/libpod-");
  // These are refused in turn: a climb through '..', a different parent, the prefix without its
  // dash, a number, and null.
  for (const json& path :
       {json("/machine.slice/libpod-../../system.slice"), json("/libpod_parent/libpod-" + kContainer),
        json("/machine.slice/libpod"), json(7), json(nullptr)}) {
    SCOPED_TRACE(path.dump());
    EXPECT_EQ(with(path), std::nullopt);
  }
}

TEST(MigrationSourceBlockers, TheRoomNeededIsTwiceTheMemoryPlusTheWritableLayerPlusTheHeadroom) {
  // Traced: 1073741824 doubled is 2147483648, the layer adds 10485760, and the headroom adds
  // 67108864, the same amount required_bytes(0, 0) returns on its own.
  EXPECT_EQ(required_bytes(1073741824, 10485760), 2147483648u + 10485760u + 67108864u);
  EXPECT_EQ(required_bytes(0, 0), 67108864u);
  // Doubling UINT64_MAX / 2 + 1 overflows the multiply.
  EXPECT_EQ(required_bytes(UINT64_MAX / 2 + 1, 0), UINT64_MAX);
  // UINT64_MAX / 2 doubled is UINT64_MAX - 1, which fits, so here it is the addition of the layer
  // that overflows.
  EXPECT_EQ(required_bytes(UINT64_MAX / 2, UINT64_MAX / 2), UINT64_MAX);
  // This sum plus the headroom is exactly UINT64_MAX, without overflow. The next case is one byte
  // more and must saturate to the same value.
  EXPECT_EQ(required_bytes(0, UINT64_MAX - 67108864), UINT64_MAX);
  EXPECT_EQ(required_bytes(0, UINT64_MAX - 67108863), UINT64_MAX);

  EXPECT_EQ(writable_layer_bytes(json::array({{{"SizeRw", 4096}}})), 4096u);
  // A negative size, no SizeRw, an empty array, a bare object instead of an array, and a
  // fractional size all read as 0.
  for (const json& answer : {json::array({{{"SizeRw", -1}}}), json::array({json::object()}), json::array(),
                             json::object({{"SizeRw", 4096}}), json::array({{{"SizeRw", 1.5}}})}) {
    SCOPED_TRACE(answer.dump());
    EXPECT_EQ(writable_layer_bytes(answer), 0u);
  }
}

TEST(MigrationSourceBlockers, EachFilesystemMustHoldTheRoomOnItsOwn) {
  Blockers blockers;
  // Available bytes equal to required are enough.
  judge_space("/state/migrations", 1000, 1000, blockers);
  EXPECT_EQ(blockers, Blockers{});
  judge_space("/var/lib/containers/storage", 999, 1000, blockers);
  // Blockers accumulate across calls in call order, and a failed measurement quotes its error
  // after the fixed prefix.
  judge_space("/state/migrations", error("/usr/bin/df failed for /state/migrations"), 1000, blockers);
  EXPECT_EQ(blockers, (Blockers{"999 bytes available under /var/lib/containers/storage, 1000 required",
                                "available bytes under /state/migrations could not be observed: /usr/bin/df failed "
                                "for /state/migrations"}));
}

}  // namespace source_blockers_test
}  // namespace zandrel::migration
