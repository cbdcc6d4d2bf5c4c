#include "store/state.h"

#include "common/files.h"
#include "common/text.h"
#include "host/paths.h"
#include "store/schema.h"

namespace zandrel::store {
namespace {

Result<std::string> read_trimmed(const char* path) {
  ZANDREL_ASSIGN(std::string bytes, read_file(path));
  return std::string(trim(lossy_utf8(bytes)));
}

// The state directory is made private before the database is opened in it:
// the database must never be reachable by other users, not even in the
// moment before the daemon narrows the directory's mode.
Status create_state_dir(const std::string& state_dir) {
  if (state_dir.empty()) return ok_status();  // the working directory
  return create_private_dir(state_dir);
}

Status bind_identity(const db::Connection& db) {
  ZANDREL_ASSIGN(std::string machine_id, read_trimmed(host::kMachineId));
  // An empty machine ID would match every host with an empty ID.
  if (machine_id.empty())
    return error(std::string("Machine ID in ") + host::kMachineId +
                 " is empty; the state cannot be bound to an unidentified host");
  ZANDREL_ASSIGN(auto stored, db::query_text(db, "SELECT value FROM metadata WHERE key='machine_id'"));
  if (stored && *stored != machine_id) return error(kDifferentHost);

  ZANDREL_ASSIGN(auto tx, db::Transaction::begin(db));
  ZANDREL_ASSIGN(auto insert_machine,
                 db::Statement::prepare(db, "INSERT OR IGNORE INTO metadata VALUES('machine_id',?1)"));
  ZANDREL_TRY(insert_machine.bind(1, machine_id).run());
  ZANDREL_ASSIGN(std::string uuid, read_trimmed(host::kRandomUuid));
  ZANDREL_ASSIGN(auto insert_uuid, db::Statement::prepare(db, "INSERT OR IGNORE INTO metadata VALUES('host_uuid',?1)"));
  ZANDREL_TRY(insert_uuid.bind(1, uuid).run());
  return tx.commit();
}

Result<db::Connection> open_database(const std::string& path) {
  auto db = db::Connection::open(path);
  if (!db) return error("open database '" + lossy_utf8(path) + "': " + db.error().message);
  return db;
}

}  // namespace

Result<State> open_state(const std::string& state_dir) {
  State state{db::Connection(), Layout{state_dir}};
  ZANDREL_TRY(create_state_dir(state_dir));
  ZANDREL_ASSIGN(state.db, open_database(state.layout.database()));
  ZANDREL_TRY(apply_base_schema(state.db));
  // A foreign state is refused before anything else is added to it.
  ZANDREL_TRY(bind_identity(state.db));
  ZANDREL_TRY(apply_operation_schema(state.db));
  ZANDREL_TRY(prepare_directories(state.layout));
  return state;
}

}  // namespace zandrel::store
