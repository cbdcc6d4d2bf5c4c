/*
 * Opens the daemon's state. It makes the state directory private, opens state.sqlite in it,
 * applies the schema and binds the database to this machine's ID and a host UUID. Only then does
 * it prepare the scratch, migrations and transfer directories. The order matters: the directory is
 * private before the database file exists, and a state from another host is refused before any
 * directory below it is prepared.
 */
#include "api/state.h"

#include "common/files.h"
#include "common/host.h"
#include "common/text.h"
#include "lifecycle/scratch.h"
#include "migration/state_dir.h"
#include "transfer/roots.h"

#include <sys/stat.h>

#include <cerrno>

namespace zandrel::api {
namespace {

// Every statement is safe to repeat. CREATE TABLE IF NOT EXISTS keeps existing tables and rows, so
// this runs on every open.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS metadata(key TEXT PRIMARY KEY,value TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS observations(id INTEGER PRIMARY KEY,observed_at INTEGER NOT NULL,operation TEXT NOT "
    "NULL,result TEXT NOT NULL);";

// Trimming drops surrounding whitespace, such as a trailing newline in the file, so it does not
// become part of the ID. The bytes are first converted to UTF-8 lossily.
Result<std::string> read_trimmed(const char* path) {
  ZANDREL_ASSIGN(std::string bytes, read_file(path));
  return std::string(trim(lossy_utf8(bytes)));
}

// The state directory is made private before the database is opened in it:
// the database must never be reachable by other users, not even in the
// moment before the daemon narrows the directory's mode.
Status create_state_dir(const std::string& state_dir) {
  // Nothing is created or narrowed in this case.
  if (state_dir.empty()) return ok_status();  // the working directory
  // A bare name like "state" has an empty parent, so no parent is created for it.
  if (auto parent = parent_of(state_dir); parent && !parent->empty()) ZANDREL_TRY(create_dir_all(*parent));
  // The mode passed to mkdir is further narrowed by the umask, never widened.
  if (::mkdir(state_dir.c_str(), 0700) == 0) return ok_status();
  if (errno != EEXIST) return os_error("create directory", state_dir, errno);
  struct stat st{};
  if (::stat(state_dir.c_str(), &st) != 0) return os_error("inspect", state_dir, errno);
  // An existing path is accepted only if it is a directory. A regular file there is reported as
  // EEXIST.
  if (!S_ISDIR(st.st_mode)) return os_error("create directory", state_dir, EEXIST);
  // A directory that already existed may have a wider mode, so it is narrowed here.
  return set_mode(state_dir, 0700);
}

Status bind_identity(const db::Connection& db) {
  ZANDREL_ASSIGN(std::string machine_id, read_trimmed(host::kMachineId));
  // An empty machine ID would match every host with an empty ID.
  if (machine_id.empty())
    return error(std::string("Machine ID in ") + host::kMachineId +
                 " is empty; the state cannot be bound to an unidentified host");
  // On a first open there is no stored value, so the host check is skipped and the insert below
  // records this machine.
  ZANDREL_ASSIGN(auto stored, db::query_text(db, "SELECT value FROM metadata WHERE key='machine_id'"));
  // The mismatch is refused before the transaction begins, so a foreign state gets no write.
  if (stored && *stored != machine_id) return error(kDifferentHost);

  // INSERT OR IGNORE keeps values already stored, so the first host UUID survives every restart.
  // The commit comes only after both inserts succeed.
  ZANDREL_ASSIGN(auto tx, db::Transaction::begin(db));
  ZANDREL_ASSIGN(auto insert_machine,
                 db::Statement::prepare(db, "INSERT OR IGNORE INTO metadata VALUES('machine_id',?1)"));
  ZANDREL_TRY(insert_machine.bind(1, machine_id).run());
  // The random UUID is read on every open, but when one is already stored the insert ignores the
  // new value.
  ZANDREL_ASSIGN(std::string uuid, read_trimmed(host::kRandomUuid));
  ZANDREL_ASSIGN(auto insert_uuid, db::Statement::prepare(db, "INSERT OR IGNORE INTO metadata VALUES('host_uuid',?1)"));
  ZANDREL_TRY(insert_uuid.bind(1, uuid).run());
  return tx.commit();
}

}  // namespace

Result<db::Connection> open_state(const std::string& state_dir) {
  ZANDREL_TRY(create_state_dir(state_dir));
  ZANDREL_ASSIGN(auto db, db::Connection::open(join_path(state_dir, "state.sqlite")));
  ZANDREL_TRY(db.exec(kSchema));
  ZANDREL_TRY(bind_identity(db));
  ZANDREL_TRY(lifecycle::prepare_scratch(join_path(state_dir, "podman-tmp")));
  ZANDREL_TRY(migration::prepare(join_path(state_dir, "migrations")));
  ZANDREL_TRY(transfer::prepare(state_dir));
  return db;
}

}  // namespace zandrel::api
