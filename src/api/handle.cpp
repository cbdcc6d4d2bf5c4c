#include "api/handle.h"

#include "common/clock.h"
#include "journal/journal.h"
#include "ops/registry.h"

#include <cstdlib>
#include <cstring>

namespace zandrel::api {
namespace {

std::string operation_name(const json& request) { return string_member(request, "operation").value_or(""); }

// `op` is the operation the request names; null for none.
Result<json> dispatch(const journal::Context& ctx, const json& request, const journal::Operation* op) {
  if (read_only_mode() && !(op && op->observation)) return error(kReadOnlyRefusal);
  if (!op) return error(kUnsupported);
  try {
    if (op->journaled) return journal::execute(ctx, request, ops::catalog());
    return op->answer(ctx, request);
  } catch (const std::exception& ex) {
    // Operations return errors as values; this only keeps a stray exception
    // from ending the single-threaded daemon.
    return error(std::string("Internal error: ") + ex.what());
  } catch (...) {
    return error("Internal error: unknown exception");
  }
}

json envelope(Result<json>&& outcome) {
  json env = json::object();
  env["observed_at"] = now();
  if (outcome.ok()) {
    env["ok"] = true;
    env["data"] = std::move(outcome).value();
  } else {
    env["ok"] = false;
    env["error"] = outcome.error().message;
    if (outcome.error().details) env["details"] = *outcome.error().details;
  }
  return env;
}

// The compact text of a success envelope around `data`, as envelope_text
// writes it: an object's members come in name order.
std::string success_text(const std::string& data) {
  std::string text = "{\"data\":";
  text.reserve(data.size() + 48);
  text += data;
  text += ",\"observed_at\":";
  text += std::to_string(now());
  text += ",\"ok\":true}";
  return text;
}

// The text stored in the log; operations decode outside bytes leniently,
// so the lossy form is only a last guard against a stray invalid byte.
std::string envelope_text(const json& env) {
  try {
    return dump_compact(env);
  } catch (const std::exception&) {
    return dump_compact_lossy(env);
  }
}

Status log_observation(const db::Connection& db, const std::string& name, const std::string& text) {
  ZANDREL_ASSIGN(auto stmt,
                 db::Statement::kept(db, "INSERT INTO observations(observed_at,operation,result) VALUES(?1,?2,?3)"));
  return stmt.bind_all(now(), name, text).run();
}

}  // namespace

bool read_only_mode() {
  const char* value = std::getenv("ZANDREL_READ_ONLY");
  return value && std::strcmp(value, "1") == 0;
}

std::string answer(const journal::Context& ctx, const json& request) {
  const std::string name = operation_name(request);
  // One text is both the row logged and the line written back.
  const journal::Operation* op = ops::find_operation(name);
  std::string text = op && op->observation && op->fixed_text ? success_text(op->fixed_text())
                                                             : envelope_text(envelope(dispatch(ctx, request, op)));
  Status logged = log_observation(ctx.db, name, text);
  if (!logged)
    return dump_compact(json{{"ok", false}, {"error", "Observation persistence failed: " + logged.error().message}});
  return text;
}

json handle(const journal::Context& ctx, const json& request) {
  auto parsed = parse_json(answer(ctx, request));
  return parsed ? std::move(parsed).value() : json(nullptr);
}

}  // namespace zandrel::api
