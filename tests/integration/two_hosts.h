// Two simulated hosts with the same image and running daemons, and the
// requests that move a universe from the first (source) to the second
// (destination): what the handoff, restore and completion tests share.
#pragma once

#include "fixture/host.h"
#include "fixture/transport.h"
#include "lifecycle_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace zandrel::integration {

namespace fs = std::filesystem;
using testhost::HostOptions;

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << text;
}

class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Host::unavailable_reason()) GTEST_SKIP() << *why;
    source_ = std::make_unique<Host>(HostOptions::named("source"));
    destination_ = std::make_unique<Host>(HostOptions::named("destination"));
    ASSERT_TRUE(source_->ok()) << source_->setup_error();
    ASSERT_TRUE(destination_->ok()) << destination_->setup_error();
    image_ = source_->import_image("localhost/universe-base:1");
    ASSERT_EQ(destination_->import_image("localhost/universe-base:1", {}, {"/bin/sleep", "1000000"}, image_), image_);
    ASSERT_TRUE(source_->start()) << source_->stderr_text();
    ASSERT_TRUE(destination_->start()) << destination_->stderr_text();
    source_uuid_ = source_->request({{"operation", "identity"}})["data"]["host_uuid"];
    destination_uuid_ = destination_->request({{"operation", "identity"}})["data"]["host_uuid"];
  }

  json ok(Host& host, const json& request) {
    json reply = host.request(request);
    EXPECT_EQ(reply.value("ok", false), true) << request.dump() << "\n -> " << reply.dump();
    return reply.value("data", json());
  }
  json refused(Host& host, const json& request) {
    json reply = host.request(request);
    EXPECT_EQ(reply.value("ok", true), false) << request.dump() << "\n -> " << reply.dump();
    return reply;
  }

  // A running universe on the source; the request that checkpoints it for
  // the destination.
  json running_on_source(const std::string& u) {
    source_->sim().set_container_options(name_of(u), {{"process_image", "musl"}});
    ok(*source_, create_request("create-" + u, u, "sha256:" + image_));
    ok(*source_, start_request("start-" + u, u, 0));
    json r = journaled("migration_checkpoint", "ckpt-" + u.substr(32), u);
    r["container_id"] = source_->sim().container(name_of(u)).value()["id"];
    r["image"] = "sha256:" + image_;
    r["source_host_uuid"] = source_uuid_;
    r["destination_host_uuid"] = destination_uuid_;
    return r;
  }
  // A running universe on the source, checkpointed for the destination.
  void checkpointed(const std::string& u) { ok(*source_, running_on_source(u)); }
  json authorize_request(const std::string& u, const std::string& op) {
    json r = journaled("migration_authorize_transfer", op, u);
    r["checkpoint_operation_id"] = "ckpt-" + u.substr(32);
    r["destination_host_uuid"] = destination_uuid_;
    r["authorization_ref"] = "change 42";
    return r;
  }
  json preflight_request(const std::string& u, const std::string& authorization, const std::string& op) {
    json r = journaled("migration_destination_preflight", op, u);
    r["authorization_id"] = authorization;
    return r;
  }
  // Checkpoints, authorizes and carries the handoff; the authorization ID.
  std::string handed_over(const std::string& u) {
    checkpointed(u);
    json authorized = ok(*source_, authorize_request(u, "auth-" + u.substr(32)));
    const std::string id = authorized.value("authorization_id", "");
    EXPECT_EQ(testhost::transport(*source_, *destination_, id), "");
    return id;
  }
  fs::path inbox(const std::string& id) { return destination_->state_dir() / "inbox" / id; }
  fs::path outbox(const std::string& id) { return source_->state_dir() / "outbox" / id; }

  std::unique_ptr<Host> source_, destination_;
  std::string image_, source_uuid_, destination_uuid_;
};

// The restore side of the move: requests, where the destination keeps what,
// and a failed restore of a chosen kind.
class RestoreHosts : public TwoHosts {
 protected:
  json restore_request(const std::string& u, const std::string& id, const std::string& op) {
    json r = journaled("migration_restore", op, u);
    r["authorization_id"] = id;
    return r;
  }
  json abort_request(const std::string& u, const std::string& id, const std::string& op, bool reclaim) {
    json r = journaled("migration_restore_abort", op, u);
    r["authorization_id"] = id;
    r["authorization_ref"] = "ticket 7";
    if (reclaim) r["reclaim_processes"] = true;
    return r;
  }
  json on_authorization(const char* operation, const std::string& u, const std::string& id, const std::string& op) {
    json r = journaled(operation, op, u);
    r["authorization_id"] = id;
    return r;
  }
  // The outcome carried back to the source and completed there.
  json completed_on_source(const std::string& u, const std::string& id, const std::string& op) {
    EXPECT_EQ(testhost::transport(*destination_, *source_, id), "");
    return ok(*source_, on_authorization("migration_complete_transfer", u, id, op));
  }
  fs::path destination_outbox(const std::string& id) { return destination_->state_dir() / "outbox" / id; }
  fs::path operation_dir(const std::string& op) { return destination_->state_dir() / "migrations" / op; }
  json outcome_document(const std::string& id) {
    return json::parse(file_text(destination_outbox(id) / "outcome.json"));
  }
  std::string restored_id(const std::string& u) {
    auto c = destination_->sim().container(name_of(u));
    return c ? c->value("id", "") : "";
  }
  // The PIDs the kernel holds in one of the container's cgroups.
  std::vector<int> cgroup_pids(const std::string& id, bool monitor) {
    std::vector<int> pids;
    std::ifstream in(destination_->container_cgroup(id, monitor) / "cgroup.procs");
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  // A handoff restored with the given restore variant on the destination:
  // the failure the restore answered.
  json failed_restore(const std::string& u, const std::string& id, const std::string& op, const std::string& variant) {
    destination_->sim().set_container_options(name_of(u), {{"restore_variant", variant}});
    return refused(*destination_, restore_request(u, id, op));
  }
};

// Running, not merely a zombie its new parent has yet to reap.
inline bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

}  // namespace zandrel::integration
