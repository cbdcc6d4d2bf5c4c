#!/usr/bin/env python3
"""The schema checker really rejects: hand-made answers that each break one
rule (a missing required member, a wrong type, a text outside its enum, an
envelope with a stray member, a replay whose recorded result is wrong), an
operation listed without a schema, and a schema whose reference leads
nowhere. A correct exchange of each kind passes, so a rejection is the
rule's and not the checker's.

    check_test.py CHECK_PY SCHEMA_DIR
"""

import copy
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile

checker, schema_dir = sys.argv[1], pathlib.Path(sys.argv[2])
U = "5e1f0000-0000-4000-8000-000000000001"
C = "ab" * 32
HOST = "0f0e0d0c-0b0a-4908-8706-050403020100"


def envelope(data):
    return {"ok": True, "observed_at": 1700000000, "data": data}


def journaled(operation, **members):
    return {"operation": operation, "operation_id": "op-1", "universe_uuid": U, "authorization_ref": "t", **members}


view = {"observed_at": 1700000000, "container_id": C, "state": "exited", "running": False,
        "started_at": "2026-01-01T00:00:00Z", "finished_at": "2026-01-01T00:00:01Z", "exit_code": 0}
stop_result = {**view, "status": "verified", "operation": "stop", "universe_uuid": U, "action": "stopped",
               "observed_state": "exited", "stop_signal": "SIGTERM", "graceful_timeout_seconds": 5,
               "on_timeout": "kill", "forced": False, "forced_evidence": "no escalation reported by podman",
               "elapsed_ms": 12, "data": "stop does not remove the container, its filesystem or volumes"}
create_result = {"status": "verified", "state": "created", "universe_uuid": U, "container_id": C, "network": "none",
                 "started": False}
replay = {"replayed": True, "historical": True,
          "notice": "original_result is the persisted result from when this operation was verified, not current "
                    "state; current is a fresh Podman observation",
          "verified_at": 1700000000, "original_result": create_result,
          "current": {**view, "present": True, "managed_label": True}, "current_matches_recorded_container": True}
capabilities = {"version": "0.1.0~observer2", "scope": "s", "operations": ["capabilities", "identity"],
                "experimental_operations": [], "contracts": {}, "experimental_contracts": {}}

good = {
    "identity": ({"operation": "identity"}, envelope({"host_uuid": HOST})),
    "stop": (journaled("stop", timeout_seconds=5, on_timeout="kill"), envelope(stop_result)),
    "create": (journaled("create", image="sha256:" + "0" * 64, command=["/bin/sh"]), envelope(create_result)),
    "replay": (journaled("create", image="sha256:" + "0" * 64, command=["/bin/sh"]), envelope(replay)),
    "refusal": (journaled("start"), {"ok": False, "observed_at": 1700000000, "error": "Universe container not found"}),
}


def broken(case, change):
    request, answer = copy.deepcopy(good[case])
    change(request, answer)
    return request, answer


# Each case: the exchange and a text the checker's finding must hold.
bad = [
    ("a missing required member", broken("identity", lambda q, a: a["data"].pop("host_uuid")), "host_uuid"),
    ("a wrong type", broken("create", lambda q, a: a["data"].update(container_id=42)), "container_id"),
    ("a text outside its enum", broken("stop", lambda q, a: a["data"].update(on_timeout="wait")), "on_timeout"),
    ("a member no result has", broken("stop", lambda q, a: a["data"].update(surprise=1)), "surprise"),
    ("an envelope with a stray member", broken("identity", lambda q, a: a.update(extra=True)), "envelope"),
    ("a failure without observed_at", broken("refusal", lambda q, a: a.pop("observed_at")), "envelope"),
    ("blockers that are not sentences",
     broken("refusal", lambda q, a: a.update(details={"blockers": "not running"})), "envelope"),
    ("a replay whose recorded result is wrong",
     broken("replay", lambda q, a: a["data"]["original_result"].pop("status")), "status"),
    ("a replay without its fresh observation", broken("replay", lambda q, a: a["data"].pop("current")), "current"),
    ("a request the operation refuses, answered ok",
     broken("stop", lambda q, a: q.update(timeout_seconds=301)), "request disagrees"),
    ("a wire error reply of another text", {"wire_answer": {"error": "Bad JSON", "ok": False}}, "framing"),
    ("an operation listed without a schema",
     ({"operation": "capabilities"},
      envelope({**capabilities, "experimental_operations": ["migration_teleport"]})), "migration_teleport"),
]


def run(schemas, exchanges):
    with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as f:
        for exchange in exchanges:
            line = exchange if isinstance(exchange, dict) else {"request": exchange[0], "answer": exchange[1]}
            f.write(json.dumps(line) + "\n")
    done = subprocess.run([sys.executable, checker, str(schemas), f.name], capture_output=True, text=True)
    pathlib.Path(f.name).unlink()
    return done.returncode, done.stdout + done.stderr


failures = []
code, out = run(schema_dir, list(good.values()) + [{"wire_answer": {"error": "Invalid JSON", "ok": False}}])
if code != 0:
    failures.append(f"correct exchanges were rejected:\n{out}")
for what, exchange, expected in bad:
    code, out = run(schema_dir, [exchange])
    if code != 1 or expected not in out:
        failures.append(f"{what}: exit {code}, expected a finding naming {expected!r}:\n{out}")

# A reference that leads nowhere, and a request schema naming another operation.
with tempfile.TemporaryDirectory() as top:
    copy_dir = pathlib.Path(top) / "schema"
    shutil.copytree(schema_dir, copy_dir)
    path = copy_dir / "operations" / "identity.result.json"
    doc = json.loads(path.read_text())
    doc["properties"]["host_uuid"] = {"$ref": "../common.json#/$defs/no_such_definition"}
    path.write_text(json.dumps(doc))
    path = copy_dir / "operations" / "delete.request.json"
    doc = json.loads(path.read_text())
    doc["properties"]["operation"] = {"const": "remove"}
    path.write_text(json.dumps(doc))
    code, out = run(copy_dir, [])
    for expected in ("no_such_definition", "delete.request.json: its operation member is 'remove'"):
        if code != 1 or expected not in out:
            failures.append(f"a broken schema directory: exit {code}, expected {expected!r}:\n{out}")

# The wire's own error replies.
sys.path.insert(0, str(pathlib.Path(checker).parent))
import check  # noqa: E402

documents, _ = check.load_documents(schema_dir)
resolver = check.References(documents)
if check.errors(resolver, "wire-error.json", {"error": "Invalid JSON", "ok": False}):
    failures.append("a wire error reply was rejected")
for reply in ({"error": "Bad JSON", "ok": False}, {"error": "Invalid JSON", "ok": False, "observed_at": 1}):
    if not check.errors(resolver, "wire-error.json", reply):
        failures.append(f"a wrong wire error reply was accepted: {reply}")

for failure in failures:
    print(failure)
print(f"{len(bad)} wrong exchanges and 2 broken schemas checked: {'FAILED' if failures else 'all rejected'}")
sys.exit(1 if failures else 0)
