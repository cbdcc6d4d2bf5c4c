/*
 * Checks the report parts one at a time against hand-built Podman answers: path validation texts,
 * the configuration copy, layer sizes, metric aliases, the nested inventory with its presentation,
 * and the observed wrapper. Tables pair an input with either the accepted value or the exact
 * refusal message, so a change to any message text or alias order shows up here. No Podman runs;
 * every input is a literal JSON value.
 */
#include "reports/explorer/explorer.h"

#include <gtest/gtest.h>

namespace zandrel::explorer {
namespace {

// Two valid IDs of 64 lowercase hex characters each; kB differs from kA, so a path of alternating
// entries holds distinct IDs.
const std::string kA(64, 'a');
const std::string kB = std::string(63, '0') + "f";

TEST(ContainerPath, ValidationTexts) {
  struct Case {
    json path;
    std::string err;  // empty: accepted
  };
  // An empty err marks an accepted path; the refusals cover a non-array, each depth bound,
  // non-string elements, and IDs that are uppercase, short, long or hold a non-hex character.
  const Case cases[] = {
      {json::array({kA}), ""},
      {json::array({kA, kB, kA, kB}), ""},
      {json(nullptr), "container_path must be an array"},
      {json(kA), "container_path must be an array"},
      {json::array(), "Container path depth must be 1..4"},
      {json::array({kA, kA, kA, kA, kA}), "Container path depth must be 1..4"},
      {json::array({kA, 7}), "Invalid container ID"},
      {json::array({kA, nullptr}), "Invalid container ID"},
      {json::array({std::string(64, 'A')}), "Full hexadecimal container IDs required"},
      {json::array({kA.substr(0, 12)}), "Full hexadecimal container IDs required"},
      {json::array({kA + "0"}), "Full hexadecimal container IDs required"},
      {json::array({std::string(63, 'a') + "g"}), "Full hexadecimal container IDs required"},
      // The first failure in path order wins.
      {json::array({"short", 7}), "Full hexadecimal container IDs required"},
  };
  for (const auto& c : cases) {
    // The request also carries an operation member, and the verdict must depend on container_path
    // alone.
    auto got = container_path(json{{"operation", "container_details"}, {"container_path", c.path}});
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.path.dump();
      // An accepted path comes back unchanged, element for element.
      EXPECT_EQ(json(*got), c.path);
    } else {
      ASSERT_FALSE(got.ok()) << c.path.dump();
      EXPECT_EQ(got.error().message, c.err) << c.path.dump();
    }
  }
  // A request without container_path is refused like a non-array one.
  EXPECT_EQ(container_path(json{{"operation", "container_details"}}).error().message,
            "container_path must be an array");
}

TEST(Configuration, CopiesValuesAndCountsMounts) {
  // The values include zero, -1, empty strings, false and a nested object, so the test proves each
  // is copied as is and not dropped.
  const json doc = {{"ImageName", "localhost/x:latest"},
                    {"Config", {{"Hostname", "h"}, {"User", ""}}},
                    {"HostConfig",
                     {{"Memory", 0},
                      {"MemorySwap", -1},
                      {"CpuQuota", 50000},
                      {"CpuPeriod", 100000},
                      {"CpuShares", 1024},
                      {"CpusetCpus", "0-1"},
                      {"NetworkMode", "none"},
                      {"Privileged", false},
                      {"RestartPolicy", {{"Name", ""}}}}},
                    {"Mounts", json::array({json::object(), json::object()})}};
  EXPECT_EQ(configuration(doc), (json{{"hostname", "h"},
                                      {"image", "localhost/x:latest"},
                                      {"user", ""},
                                      {"memory_limit_bytes", 0},
                                      {"memory_swap_limit_bytes", -1},
                                      {"cpu_quota", 50000},
                                      {"cpu_period", 100000},
                                      {"cpu_shares", 1024},
                                      {"cpuset_cpus", "0-1"},
                                      {"network_mode", "none"},
                                      {"privileged", false},
                                      {"restart_policy", {{"Name", ""}}},
                                      {"mount_count", 2}}));
  // Wrong shapes make every field null: Mounts as an object gives no count, Config as a string
  // yields no hostname or user, and the absent HostConfig leaves every limit null.
  const json empty = configuration(json{{"Mounts", json::object()}, {"Config", "odd"}});
  for (const auto& [key, value] : empty.items()) EXPECT_TRUE(value.is_null()) << key;
}

TEST(LayerSizes, OnlyFromASuccessfulSizedInspection) {
  const json sized = storage(json::array({{{"SizeRw", 10}, {"SizeRootFs", 2000}}}));
  EXPECT_EQ(sized["writable_layer_bytes"], 10);
  EXPECT_EQ(sized["rootfs_bytes"], 2000);
  EXPECT_TRUE(sized["available_bytes"].is_null());
  EXPECT_EQ(sized["note"], "Layer sizes exclude external volumes. Available filesystem space is not reported.");
  // An error, an empty array and an object all leave both sizes null instead of failing the
  // report.
  for (const Result<json>& absorbed : {Result<json>(error("Podman observation unavailable")),
                                       Result<json>(json::array()), Result<json>(json::object())}) {
    const json s = storage(absorbed);
    EXPECT_TRUE(s["writable_layer_bytes"].is_null());
    EXPECT_TRUE(s["rootfs_bytes"].is_null());
  }
}

TEST(Metrics, AliasesInOrderAndUnsupportedSchema) {
  struct Case {
    json stats;
    json sample;  // null: refused with `err`
    std::string err;
  };
  // The cases show both alias spellings. They also show that CPU outranks CPUPerc, that only the
  // first sample is read, and that an explicit null on an earlier alias blocks later ones. Unknown
  // keys or a non-object are refused as an unsupported schema, while an empty or non-array answer
  // reports no sample.
  const Case cases[] = {
      {json::array({{{"cpu_percent", "1.5%"}, {"mem_usage", "1MB / 2MB"}, {"net_io", "0B / 0B"}, {"block_io", "x"}}}),
       {{"cpu_percent", "1.5%"}, {"mem_usage", "1MB / 2MB"}, {"net_io", "0B / 0B"}, {"block_io", "x"}},
       ""},
      {json::array({{{"CPUPerc", "3%"}, {"MemUsage", "m"}, {"NetIO", "n"}, {"BlockIO", "b"}}}),
       {{"cpu_percent", "3%"}, {"mem_usage", "m"}, {"net_io", "n"}, {"block_io", "b"}},
       ""},
      {json::array({{{"CPU", 2.5}, {"CPUPerc", "ignored"}}, {{"mem_usage", "second sample ignored"}}}),
       {{"cpu_percent", 2.5}, {"mem_usage", nullptr}, {"net_io", nullptr}, {"block_io", nullptr}},
       ""},
      {json::array({{{"cpu_percent", nullptr}, {"CPU", "skipped: the first present alias wins"}, {"NetIO", "n"}}}),
       {{"cpu_percent", nullptr}, {"mem_usage", nullptr}, {"net_io", "n"}, {"block_io", nullptr}},
       ""},
      {json::array({{{"cpu", "1%"}, {"MemPerc", "2%"}}}), nullptr, "Podman metric schema is unsupported"},
      {json::array({"not an object"}), nullptr, "Podman metric schema is unsupported"},
      {json::array(), nullptr, "No metric sample returned"},
      {json::object(), nullptr, "No metric sample returned"},
  };
  for (const auto& c : cases) {
    auto got = metric_samples(c.stats);
    if (!c.sample.is_null()) {
      ASSERT_TRUE(got.ok()) << c.stats.dump();
      EXPECT_EQ(*got, json::array({c.sample}));
    } else {
      ASSERT_FALSE(got.ok()) << c.stats.dump();
      EXPECT_EQ(got.error().message, c.err);
    }
  }
}

TEST(NestedInventory, EntriesAndPresentation) {
  // The first entry carries Pid and a null Labels, which the inventory drops or turns into a null
  // brick; the second lacks most fields, which come back null.
  const json listing = json::array({
      {{"Id", "1"}, {"Names", {"plain"}}, {"Image", "i"}, {"State", "running"}, {"Labels", nullptr}, {"Pid", 7}},
      {{"Id", "2"}, {"Labels", {{"org.tolven.brick", "core"}}}},
  });
  auto entries = nested_inventory(listing);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(*entries,
            json::array({
                {{"Id", "1"}, {"Names", {"plain"}}, {"Image", "i"}, {"State", "running"}, {"tolven_brick", nullptr}},
                {{"Id", "2"}, {"Names", nullptr}, {"Image", nullptr}, {"State", nullptr}, {"tolven_brick", "core"}},
            }));
  EXPECT_EQ(nested_inventory(json::object()).error().message, "Invalid nested inventory");

  // The listing with a string brick label classifies as tolven_universe, one without a label or an
  // empty one as nested_universe, and an unavailable listing as a plain container.
  EXPECT_EQ(presentation(observed(*entries)), "tolven_universe");
  EXPECT_EQ(presentation(observed(nested_inventory(json::array({listing[0]})))), "nested_universe");
  EXPECT_EQ(presentation(observed(json::array())), "nested_universe");
  // A brick label that is not a string does not classify.
  EXPECT_EQ(presentation(observed(nested_inventory(json::array({{{"Labels", {{"org.tolven.brick", 1}}}}})))),
            "nested_universe");
  EXPECT_EQ(presentation(observed(error("Podman observation unavailable or timed out; no workload start requested"))),
            "container");
}

TEST(Observed, WrapsValueOrReason) {
  // A value is kept whole under data; an error keeps only its message under reason.
  EXPECT_EQ(observed(json::array({1})), (json{{"status", "observed"}, {"data", {1}}}));
  EXPECT_EQ(observed(error("No metric sample returned")),
            (json{{"status", "unavailable"}, {"reason", "No metric sample returned"}}));
}

}  // namespace
}  // namespace zandrel::explorer
