// The self-description pinned against its fixed texts: every operation list
// and contract word for word, as the daemon's users read them.
#include "ops/capabilities.h"

#include "ops/registry.h"

#include <gtest/gtest.h>

namespace zandrel::ops {
namespace {

// The full expected self-description: 11 stable operations, 14 experimental ones, 5 stable
// contracts and 17 experimental contracts. Every operation contract is keyed by an operation name.
// The loop in describe() adds contracts only under listed names, so ownership and retry (stable)
// and reservation, restore_bound and tombstone (experimental) must come from the registry's
// standalone contracts. restore_bound is word for word cleanup's kRestoreBound text. Operations
// such as identity or inventory carry no contract here, so the registry must give them an empty
// one. Any change to an operation's name, wording or listing, or to the version or scope, must be
// made here as well.
constexpr const char* kDocument = R"json({
  "contracts": {
    "clone": "stopped, mount-free source through a committed snapshot image",
    "ownership": "delete, start, stop and clone sources require a verified create, clone or migration_restore in this host's journal for the same universe and container ID",
    "retry": "a verified operation ID returns its historical result with a fresh observation; pending or failed operations are re-evaluated; no cancellation operation",
    "start": "observe_seconds 0-30 (default 2); reports running or not running as observed, with exit code when not running",
    "stop": "timeout_seconds 0-300 and on_timeout kill|leave_running are required; kill lets podman escalate to SIGKILL after the timeout, leave_running only sends the stop signal"
  },
  "experimental_contracts": {
    "garbage_collect_apply": "separately authorized: names the plan it applies, the candidates it may act on, and its own bounds (max_effects, max_runtime_reclaims, reclaim_processes). It repeats every proof immediately before each effect, stops at the first mismatch, and verifies each result from outside. Terminal reservation classes 1 and 2 become a collected reservation with a tombstone; a failed restore claim is delegated to migration_restore_abort. There is no timer and no artifact collection in this version",
    "garbage_collect_plan": "host-wide and read-only: enumerates a bounded set of reservations and unresolved restore claims, their class, every proof fact observed and every blocker, and proposes an effect for each. No Podman mutation, no signal, no deletion, no state change beyond its own immutable run record. Age never justifies collection: proof does",
    "migration_abandon": "source: reserved, checkpointing, checkpoint_failed or checkpointed with the reserved container absent -> abandoned, only when no authorization was ever issued; artifacts kept and the universe UUID stays refused",
    "migration_authorize_transfer": "source: checkpointed -> transfer_authorized after re-hashing the artifacts and observing the checkpointed source; authorization recorded first, then archive, manifest and handoff in outbox/<authorization_id>/",
    "migration_checkpoint": "source: fresh checks before suspension, durable reservation, checkpoint with the packaged zandrel-vzcriu runtime in its own scope, archive/manifest/hashes under the state directory; never an authorization to restore",
    "migration_complete_transfer": "source: inbox/<authorization_id>/outcome.json bound to this handoff; restored -> transferred, not_restored -> checkpointed with the authorization ended; any mismatch refused without state change",
    "migration_destination_preflight": "destination, read-only: inbox handoff names this host; name, label, reservation and claims free; image, runtime, kernel, archive, manifest and space checked",
    "migration_preflight": "read-only compatibility report bound to universe UUID, container ID, image ID, source and destination host UUIDs; no reservation, suspension or artifact",
    "migration_release": "source: checkpointed or checkpoint_failed -> released, only when no transfer authorization was ever issued and the same reserved container is observed stopped; lifts the generic-operation gate and starts nothing",
    "migration_restore": "destination: preflight, durable claim, restore of a private archive copy with the packaged runtime in its own scope; verified only when the universe runs restored and the CRIU restore log names the qualified runtime; records ownership and writes outbox/<authorization_id>/outcome.json",
    "migration_restore_abort": "destination: never removes a running or verified universe; removes only a non-running container created by a held claim, or declines an unclaimed authorization, then records not_restored and writes the outcome. With the explicit reclaim_processes: true it first ends the processes it can prove belong to the failed attempt (a pidfd opened before membership/start-time revalidation is the only signal transport, so numeric PID reuse cannot redirect SIGKILL) and verifies that both cgroups disappeared; without it, surviving processes are reported and nothing is removed or signalled",
    "migration_restore_local": "source: from released, resumes the checkpointed memory here from the checkpoint files Podman kept (same container ID) or, when they are gone, from the preserved archive; verified like a destination restore, then the reservation is archived",
    "migration_retire_source": "source: from transferred, removes only the stopped, checkpointed reserved container; reservation and evidence kept",
    "migration_status": "read-only reservation, fresh observation, artifact re-hash, transfer authorizations, restore claims, archived reservations and which recovery operations the observed state permits",
    "reservation": "a reservation or an unresolved restore claim blocks create, start, delete and clone for the universe; stop remains available, and a released or collected reservation blocks nothing",
    "restore_bound": "a restore attempt is watched while it runs: if it consumes more of the Podman graph root than its own preflight required, or that filesystem falls below the floor, its container cgroup is frozen (nothing is ended) and the transient scope is stopped",
    "tombstone": "a collected universe UUID keeps refusing create and clone into that identity for good; a container proven absent at collection never regains ownership through its original creation. Only a verified handoff restore, or an explicit replacement procedure, gives that identity a meaning again"
  },
  "experimental_operations": [
    "migration_preflight",
    "migration_checkpoint",
    "migration_status",
    "migration_authorize_transfer",
    "migration_complete_transfer",
    "migration_retire_source",
    "migration_release",
    "migration_abandon",
    "migration_restore_local",
    "migration_destination_preflight",
    "migration_restore",
    "migration_restore_abort",
    "garbage_collect_plan",
    "garbage_collect_apply"
  ],
  "operations": [
    "capabilities",
    "identity",
    "container_details",
    "host_resource_metrics",
    "inventory",
    "observations",
    "create",
    "delete",
    "clone",
    "start",
    "stop"
  ],
  "scope": "local rootful Podman; network-disabled universes created or cloned by this host's Zandrel journal; one request at a time",
  "version": "0.1.0~observer2"
})json";

// kDocument is parsed and dumped again, so its indentation and line breaks do not matter. The
// arrays are compared element by element, so the order in which the registry lists operations is
// part of what is pinned. Comparing strings makes a failure print both documents in full.
TEST(Capabilities, IsTheFixedDocument) {
  const json expected = parse_json(kDocument).value();
  EXPECT_EQ(dump_compact(capabilities()), dump_compact(expected));
}

// Every advertised name must resolve through find_operation, a lookup separate from the
// operations() list that built the document. The streamed name identifies which entry failed.
TEST(Capabilities, ListsOnlyOperationsTheApiAnswers) {
  for (const char* list : {"operations", "experimental_operations"})
    for (const json& name : capabilities()[list]) EXPECT_NE(find_operation(name.get<std::string>()), nullptr) << name;
}

}  // namespace
}  // namespace zandrel::ops
