/*
 * Moves handoff folders and outcomes between the two state directories named by a Transport.
 * carry_handoff and carry_outcome each return at once when the final folder already exists.
 * Otherwise they copy into a dot-prefixed partial folder beside it and rename that into place, so
 * a rerun after a failure finds the partial contents again. Destination paths are written
 * host:path when destination_host is set; directory checks and renames there go through the
 * DaemonLink, while copies go through rsync over ssh or the operator's shell command.
 */
#include "ctl/transport.h"

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "store/handoff_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zandrel::ctl {
namespace {

constexpr const char* kRsync = "rsync";
constexpr const char* kShell = "/bin/sh";

// An empty destination_host means the destination's state directory is reachable on this machine.
bool remote(const Transport& t) { return !t.destination_host.empty(); }

// A destination path as the copying program names it.
std::string on_destination(const Transport& t, const std::string& path) {
  return remote(t) ? t.destination_host + ":" + path : path;
}

Result<bool> local_dir_exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link, even one to a directory, reads as no
  // directory.
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Only a missing path means no; any other failure, such as a permission error, is reported as an
  // error.
  if (errno == ENOENT) return false;
  return os_error("inspect", path, errno);
}

Result<bool> destination_dir_exists(const Transport& t, const std::string& path) {
  if (!remote(t)) return local_dir_exists(path);
  // test -d exits 0 for a directory and 1 otherwise; any other status, such as a failed
  // connection, becomes an error carrying its stderr.
  ZANDREL_ASSIGN(Completed done, run_there(t.destination, {"test", "-d", path}));
  const auto code = done.status.exit_code();
  if (code == 0) return true;
  if (code == 1) return false;
  return error("cannot look for " + path + " through '" + t.destination.describe() + "' (" + done.status.describe() +
               "): " + lossy_utf8(trim(done.err)));
}

// Copies `from` into `into` (both as the copying program names them).
Status copy(const Transport& t, const std::string& from, const std::string& into) {
  Command command("");
  if (!t.command.empty()) {
    // sh -c runs the operator's command with zandrel-transport as $0, so from and into arrive as
    // $1 and $2.
    command = Command(kShell, {"-c", t.command, "zandrel-transport", from, into});
  } else {
    ZANDREL_ASSIGN(std::string rsync, program_path(kRsync));
    // Private on arrival, as the daemons keep what travels; files the
    // daemon is still writing are never carried.
    command = Command(rsync, {"--recursive", "--times", "--perms", "--mkpath", "--partial", "--chmod=D0700,F0600",
                              "--exclude=*.partial-write"});
    // Live progress for an operator watching; none in a log.
    if (::isatty(STDOUT_FILENO)) command.args.insert(command.args.end(), {"--info=progress2", "--no-inc-recursive"});
    // Only remote copies need a remote shell; a local copy passes plain paths.
    if (remote(t)) command.args.insert(command.args.end(), {"--rsh", "ssh"});
    command.args.insert(command.args.end(), {from, into});
  }
  // Standard output is inherited so rsync's progress reaches the operator; done.err supplies the
  // text of a failure message.
  command.stdout_sink = Sink::inherit;
  ZANDREL_ASSIGN(Completed done, run(command));
  if (!done.status.success())
    return error("the copy from " + from + " to " + into + " failed (" + done.status.describe() +
                 "): " + lossy_utf8(trim(done.err)));
  return ok_status();
}

Status rename_local(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error("rename " + from + " to", to, errno);
  // Syncing the parent directory makes the rename itself durable after a crash.
  if (auto parent = parent_of(to)) ZANDREL_TRY(sync_dir(*parent));
  return ok_status();
}

Status rename_on_destination(const Transport& t, const std::string& from, const std::string& to) {
  if (!remote(t)) return rename_local(from, to);
  // -T renames from to the name to instead of moving it inside an existing directory called to; --
  // keeps a path starting with '-' from being read as an option.
  ZANDREL_ASSIGN(Completed done, run_there(t.destination, {"mv", "-T", "--", from, to}));
  if (!done.status.success())
    return error("cannot rename " + from + " to " + to + " through '" + t.destination.describe() + "' (" +
                 done.status.describe() + "): " + lossy_utf8(trim(done.err)));
  return ok_status();
}

}  // namespace

// For an ID a1 this gives .a1.partial, a hidden name in the same inbox that differs from the final
// folder name a1.
std::string partial_name(const std::string& authorization_id) { return "." + authorization_id + ".partial"; }

Result<Carried> carry_handoff(const Transport& t, const std::string& authorization_id) {
  const std::string inbox = join_path(t.destination_state, "inbox");
  const std::string final_dir = join_path(inbox, authorization_id);
  const std::string partial = join_path(inbox, partial_name(authorization_id));
  ZANDREL_ASSIGN(bool there, destination_dir_exists(t, final_dir));
  if (there) return Carried{true, on_destination(t, final_dir)};
  const std::string outbox = join_path(join_path(t.source_state, "outbox"), authorization_id);
  ZANDREL_ASSIGN(bool published, local_dir_exists(outbox));
  if (!published) return error("nothing is published at " + outbox);
  // For rsync, the trailing slashes copy the outbox folder's contents into the partial folder
  // rather than into a nested folder of the same name.
  ZANDREL_TRY(copy(t, outbox + "/", on_destination(t, partial) + "/"));
  // The rename runs only after the whole copy succeeded, so the final name appears only once the
  // folder is filled.
  ZANDREL_TRY(rename_on_destination(t, partial, final_dir));
  return Carried{false, on_destination(t, final_dir)};
}

Result<Carried> carry_outcome(const Transport& t, const std::string& authorization_id) {
  const std::string inbox = join_path(t.source_state, "inbox");
  const std::string final_dir = join_path(inbox, authorization_id);
  const std::string partial = join_path(inbox, partial_name(authorization_id));
  ZANDREL_ASSIGN(bool there, local_dir_exists(final_dir));
  if (there) return Carried{true, final_dir};
  const std::string outcome =
      join_path(join_path(join_path(t.destination_state, "outbox"), authorization_id), store::kOutcomeFile);
  // Only outcome.json travels back; it is copied into the local partial folder, which is then
  // renamed into place.
  ZANDREL_TRY(copy(t, on_destination(t, outcome), partial + "/"));
  ZANDREL_TRY(rename_local(partial, final_dir));
  return Carried{false, final_dir};
}

}  // namespace zandrel::ctl
