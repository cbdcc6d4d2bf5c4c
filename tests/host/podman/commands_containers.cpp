/*
 * Implements the simulator's container subcommands on top of Store, which holds each container as
 * a JSON record, and ContainerLock, which per-container commands take before they act. Most
 * commands parse flags, resolve each reference to a full ID, take the lock, then open a fresh
 * Store to act on current state and save it. A failure on one reference sets the exit code and
 * moves on to the next reference. fail and out write errors and results, and fail flushes standard
 * output first so error text follows anything already printed.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "common/proc_util.h"
#include "common/space_ledger.h"
#include "common/timefmt.h"
#include "podman/commands.h"
#include "podman/documents.h"
#include "podman/flags.h"
#include "podman/monitor.h"
#include "podman/store.h"

namespace zandrel::testhost::podman {

int fail(int code, const std::string& text) {
  // The flush comes before the direct write to descriptor 2, so buffered output cannot appear
  // after the error.
  std::fflush(stdout);
  sim::write_fd(2, "Error: " + text + "\n");
  return code;
}

void out(const std::string& text) { std::fputs(text.c_str(), stdout); }

// "stopping" counts as active, so kill, stats and exec accept a container that is mid-stop.
static bool active(const json& c) { return c["status"] == "running" || c["status"] == "stopping"; }

// Splits "--flag=value" and "--flag value" forms; `with_value` lists flags that
// take a separate value.
struct Parsed {
  std::vector<std::pair<std::string, std::string>> flags;
  Args positional;
};
static Parsed parse(const Args& args, const std::vector<std::string>& with_value, bool stop_at_first_positional) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Once a positional is seen and stop_at_first_positional is set, dashed words belong to the
    // command; a lone "-" is positional.
    if (a.size() > 1 && a[0] == '-' && (p.positional.empty() || !stop_at_first_positional)) {
      size_t eq = a.find('=');
      if (eq != std::string::npos) {
        // "--name=foo" splits at the first '=' into "--name" and "foo".
        p.flags.emplace_back(a.substr(0, eq), a.substr(eq + 1));
      } else if (std::find(with_value.begin(), with_value.end(), a) != with_value.end() && i + 1 < args.size()) {
        p.flags.emplace_back(a, args[++i]);
      } else {
        p.flags.emplace_back(a, "");
      }
    } else {
      p.positional.push_back(a);
      if (stop_at_first_positional) {
        // Everything after the first positional is copied unparsed; for example, "img sh -c x"
        // gives the positionals img, sh, -c and x.
        p.positional.insert(p.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
    }
  }
  return p;
}

int cmd_ps(const Args&) {
  sync_each_container();
  Store store;
  std::vector<const json*> list;
  for (const auto& c : store.containers()) list.push_back(&c);
  // Sorting is oldest first, and stable_sort keeps store order for equal creation times.
  std::stable_sort(list.begin(), list.end(), [](const json* a, const json* b) {
    return (*a)["created_ns"].get<int64_t>() < (*b)["created_ns"].get<int64_t>();
  });
  ordered_json entries = ordered_json::array();
  for (const json* c : list) entries.push_back(ps_entry(store, *c));
  // An empty list prints "[]" explicitly; entries are indented by one space.
  out(entries.empty() ? "[]\n" : entries.dump(1) + "\n");
  return 0;
}

int cmd_inspect(const Args& args) {
  auto flags = parse_flags(args, {{"format", 'f', true}, {"latest", 'l'}, {"size", 's'}, {"type", 't', true}},
                           "container inspect");
  if (!flags) return 125;
  const bool with_size = flags->enabled("size");
  std::vector<std::string> ids;
  {
    Store store;
    for (const auto& ref : flags->positional) {
      // An ambiguous prefix fails the lookup before anything is printed.
      if (store.ambiguous(ref)) return fail(125, store.lookup_error(ref));
      // Unknown references are skipped here and reported after the output.
      if (json* c = store.find_container(ref)) ids.push_back((*c)["id"]);
    }
  }
  // Podman syncs each container under its lock before it describes it.
  for (const auto& id : ids) ContainerLock lock(id);
  Store store;
  ordered_json docs = ordered_json::array();
  std::string missing;
  for (const auto& ref : flags->positional) {
    // Only the last missing reference is named in the error, which comes after all the found
    // documents are printed.
    if (json* c = store.find_container(ref))
      docs.push_back(inspect_document(store, *c, with_size));
    else
      missing = ref;
  }
  out(docs.dump(5) + "\n");
  if (!missing.empty()) return fail(125, "inspecting object: no such container " + missing);
  return 0;
}

int cmd_create(const Args& args) {
  Parsed p =
      parse(args, {"--name", "--label", "-l", "--network", "--net", "--pull", "--stop-signal", "--stop-timeout"}, true);
  if (p.positional.empty()) return fail(125, "create requires at least 1 arg(s), only received 0");
  json c = new_container_record();
  json labels = json::object();
  std::string name;
  for (const auto& [flag, value] : p.flags) {
    if (flag == "--name")
      name = value;
    else if (flag == "--label" || flag == "-l") {
      size_t eq = value.find('=');
      // "-l a=b" sets a to b; "-l a" sets a to the empty string.
      labels[value.substr(0, eq)] = eq == std::string::npos ? "" : value.substr(eq + 1);
    } else if (flag == "--stop-signal") {
      auto sig = sim::parse_signal(value);
      if (!sig) return fail(125, "invalid signal: " + value);
      c["stop_signal"] = *sig;
    } else if (flag == "--stop-timeout")
      c["stop_timeout"] = std::atoi(value.c_str());
    else if (flag == "--tty" || flag == "-t")
      c["tty"] = true;
  }
  const std::string ref = p.positional[0];
  Args command(p.positional.begin() + 1, p.positional.end());

  Store store;
  json* image = store.find_image(ref);
  if (!image) return fail(125, ref + ": image not known");
  std::string id = sim::random_hex64();
  // A default name uses the first 8 hex digits of the new ID.
  if (name.empty()) name = "sim_" + id.substr(0, 8);
  if (json* other = store.find_named(name))
    return fail(125, "creating container storage: the container name \"" + name + "\" is already in use by " +
                         (*other)["id"].get<std::string>() +
                         ". You have to remove that container to be able to reuse that name: "
                         "that name is already in use");
  // Podman copies the image's labels into the container; --label overrides.
  json merged = (*image)["labels"].is_object() ? (*image)["labels"] : json::object();
  for (auto& [k, v] : labels.items()) merged[k] = v;

  // Podman keeps a "sha256:" reference as given, normalises a name, and shows a
  // bare ID as the image's first name.
  std::string image_name;
  // Only lower-case hex digits make a bare ID, so "abc123" counts as one while "ABC123" is
  // normalised as a name.
  bool bare_id = ref.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (ref.rfind("sha256:", 0) == 0)
    image_name = ref;
  else if (!bare_id)
    image_name = normalise_image_name(ref);
  else
    image_name =
        (*image)["names"].empty() ? (*image)["id"].get<std::string>() : (*image)["names"][0].get<std::string>();

  c["id"] = id;
  c["name"] = name;
  c["created_ns"] = sim::now_ns();
  c["image_id"] = (*image)["id"];
  c["image_name"] = image_name;
  c["cmd"] = command.empty() ? (*image)["cmd"] : json(command);
  c["labels"] = merged;
  c["options"] = options_for(name);
  // create_directories throws on failure, and it runs before the record is pushed, so no record is
  // saved then.
  std::filesystem::create_directories(static_dir(id));
  store.containers().push_back(c);
  store.save();
  out(id + "\n");
  return 0;
}

// The reference's container under its lock; otherwise Podman's lookup error
// goes into `code` (`missing_code` for no match, none when it is 0; an
// ambiguous prefix is always refused with 125).
struct Locked {
  std::string id;
  std::unique_ptr<ContainerLock> lock;
};
// The ID is read under a short-lived Store and the lock is then taken by full ID; code is written
// only on failure, and missing_code 0 skips a missing reference silently.
static std::optional<Locked> lock_container(const std::string& ref, int& code, int missing_code = 125) {
  std::string id;
  {
    Store store;
    json* c = store.find_container(ref);
    if (!c) {
      if (store.ambiguous(ref))
        code = fail(125, store.lookup_error(ref));
      else if (missing_code != 0)
        code = fail(missing_code, store.lookup_error(ref));
      return std::nullopt;
    }
    id = (*c)["id"];
  }
  // unique_ptr lets the lock move out inside the result, and it is held until the caller's Locked
  // is destroyed.
  return Locked{id, std::make_unique<ContainerLock>(id)};
}

int cmd_start(const Args& args) {
  auto flags = parse_flags(args,
                           {{"all"},
                            {"attach", 'a'},
                            {"detach-keys", 0, true},
                            {"filter", 'f', true, true},
                            {"interactive", 'i'},
                            {"latest", 'l'},
                            {"sig-proxy"}},
                           "start");
  if (!flags) return 125;
  int code = 0;
  for (const auto& ref : flags->positional) {
    auto locked = lock_container(ref, code);
    if (!locked) continue;
    json record;
    {
      Store store;
      json* c = store.find_container(locked->id);
      // A record that disappeared after locking is skipped silently.
      if (!c) continue;
      // A running container is left alone, even when nothing of it runs any
      // more: Podman 4.3 only learns of an exit from the monitor.
      if ((*c)["status"] == "running") {
        out(ref + "\n");
        continue;
      }
      if ((*c)["status"] == "stopping") {
        code = fail(125, "unable to start container \"" + locked->id + "\": container " + locked->id +
                             " must be in Created or Stopped state to be started: container state improper");
        continue;
      }
      record = *c;
    }
    // The launch runs with no Store open; the pid members copied below are taken from record after
    // it.
    if (auto error = launch_container(record)) {
      code = fail(125, *error);
      continue;
    }
    // Podman's init resets what a checkpoint or restore left in the state.
    Store store;
    json* c = store.find_container(locked->id);
    if (!c) continue;
    for (const char* member : {"pid", "pid_start", "conmon_pid", "conmon_start"}) (*c)[member] = record[member];
    (*c)["status"] = "running";
    (*c)["started_ns"] = sim::now_ns();
    (*c)["exit_code"] = 0;
    (*c)["checkpointed"] = false;
    (*c)["checkpointed_ns"] = 0;
    (*c)["checkpoint_log"] = false;
    (*c)["restored"] = false;
    (*c)["restored_ns"] = 0;
    (*c)["restore_log"] = false;
    apply_recorded_exit(*c);
    store.save();
    out(ref + "\n");
  }
  return code;
}

std::string logrus_error(const std::string& message) {
  return "time=\"" + sim::rfc3339_seconds(sim::now_ns()) + "\" level=error msg=\"" + message + "\"\n";
}

int cmd_kill(const Args& args) {
  auto flags =
      parse_flags(args, {{"all", 'a'}, {"cidfile", 0, true, true}, {"latest", 'l'}, {"signal", 's', true}}, "kill");
  if (!flags) return 125;
  // The signal defaults to KILL.
  std::string signal_text = flags->value("signal", "KILL");
  auto sig = sim::parse_signal(signal_text);
  if (!sig) return fail(125, "invalid signal: " + signal_text);
  int code = 0;
  for (const auto& ref : flags->positional) {
    auto locked = lock_container(ref, code);
    if (!locked) continue;
    Store store;
    json* c = store.find_container(locked->id);
    if (!c) continue;
    if (!active(*c)) {
      code = fail(125, "can only kill running containers. " + locked->id + " is in state " +
                           (*c)["status"].get<std::string>() + ": container state improper");
      continue;
    }
    // runc finds nothing left to signal when the application is gone.
    if (!app_alive(*c)) {
      // Standard error gets the runtime's logrus line first, then Podman's own Error line.
      std::fflush(stdout);
      sim::write_fd(2, logrus_error("container not running"));
      code = fail(125, "container state improper: stopped");
      continue;
    }
    ::kill((*c)["pid"].get<int>(), *sig);
    out(ref + "\n");
  }
  return code;
}

int cmd_rm(const Args& args) {
  auto flags = parse_flags(args,
                           {{"all", 'a'},
                            {"cidfile", 0, true, true},
                            {"depend"},
                            {"filter", 0, true, true},
                            {"force", 'f'},
                            {"ignore", 'i'},
                            {"latest", 'l'},
                            {"time", 't', true},
                            {"volumes", 'v'}},
                           "rm");
  if (!flags) return 125;
  const bool force = flags->enabled("force");
  int code = 0;
  for (const auto& ref : flags->positional) {
    if (force) {
      // Podman's --force stops a running container first, with --time or
      // the container's own stop timeout.
      std::string id;
      // These defaults stay when the container is not active; id then stays empty and nothing is
      // stopped.
      int stop_signal = SIGTERM;
      long timeout = -1;
      {
        Store store;
        json* c = store.find_container(ref);
        if (c && active(*c)) {
          id = (*c)["id"];
          stop_signal = (*c)["stop_signal"];
          timeout = (*c)["stop_timeout"];
        }
      }
      // --time overrides the container's stop timeout, and atol turns a non-numeric value into 0.
      if (flags->has("time")) timeout = std::atol(flags->value("time").c_str());
      if (!id.empty()) stop_container(id, stop_signal, timeout);
    }
    // With --force a missing container prints nothing and is no error; without it the lookup fails
    // with exit code 1.
    int missing = force ? 0 : 1;
    auto locked = lock_container(ref, code, missing);
    if (!locked) continue;
    Store store;
    json* c = store.find_container(locked->id);
    if (!c) continue;
    const std::string& id = locked->id;
    // Only "running" is refused, so a "stopping" container is removed.
    if ((*c)["status"] == "running") {
      code = fail(2, "cannot remove container " + id +
                         " as it is running - running or paused containers cannot be removed "
                         "without force: container state improper");
      continue;
    }
    // Processes Podman does not track (a failed restore's survivors) stay
    // where they are; their scopes go when they end.
    std::error_code ignored;
    // The static directory's parent is removed, taking with it everything the container kept
    // beside that directory.
    std::filesystem::remove_all(static_dir(id).parent_path(), ignored);
    sim::ledger_release(id);
    store.remove_container(id);
    store.save();
    out(ref + "\n");
  }
  return code;
}

}  // namespace zandrel::testhost::podman

namespace zandrel::testhost::podman {

int cmd_stats(const Args& args) {
  // --format's value is consumed so it is never taken as a container reference.
  Parsed p = parse(args, {"--format"}, false);
  Store store;
  ordered_json samples = ordered_json::array();
  for (const auto& ref : p.positional) {
    json* c = store.find_container(ref);
    // The first unknown or inactive reference ends the command before anything is printed.
    if (!c)
      return fail(
          125, "unable to get list of containers: unable to look up container " + ref + ": " + store.lookup_error(ref));
    if (!active(*c))
      return fail(125, "container " + (*c)["id"].get<std::string>() + " is not running: container state improper");
    ordered_json sample;
    // The ID is cut to 12 characters; the other values apart from the name are fixed strings.
    sample["id"] = (*c)["id"].get<std::string>().substr(0, 12);
    sample["name"] = (*c)["name"];
    sample["cpu_time"] = "25.990352ms";
    sample["cpu_percent"] = "0.52%";
    sample["avg_cpu"] = "0.52%";
    sample["mem_usage"] = "585.7kB / 25.28GB";
    sample["mem_percent"] = "0.00%";
    sample["net_io"] = "0B / 0B";
    sample["block_io"] = "0B / 0B";
    sample["pids"] = "1";
    samples.push_back(sample);
  }
  out(samples.dump(1) + "\n");
  return 0;
}

// What runc says when the command of an exec session does not exist.
static std::string runtime_not_found(const std::string& command) {
  // A bare name reports the PATH lookup, while a name with a slash reports stat.
  std::string why = command.find('/') == std::string::npos ? "executable file not found in $PATH"
                                                           : "stat " + command + ": no such file or directory";
  return "runc: exec failed: unable to start container process: exec: \"" + command + "\": " + why +
         ": OCI runtime attempted to invoke a command that was not found";
}

int cmd_exec(const Args& args, int (*dispatch)(Args)) {
  size_t i = 0;
  // --user, -u, --env and -e skip their value, other dashed words are skipped alone, and the first
  // non-dashed word, or the word after "--", is the container.
  for (; i < args.size(); ++i) {
    if (args[i] == "--") {
      ++i;
      break;
    }
    if (args[i] == "--user" || args[i] == "-u" || args[i] == "--env" || args[i] == "-e")
      ++i;
    else if (args[i].rfind("-", 0) != 0)
      break;
  }
  if (i >= args.size()) return fail(125, "exec requires the name or ID of a container or the --latest flag");
  const std::string ref = args[i];
  Args command(args.begin() + static_cast<long>(i) + 1, args.end());
  std::string id;
  bool podman_inside = false;
  {
    Store store;
    json* c = store.find_container(ref);
    if (!c) return fail(125, store.lookup_error(ref));
    // Podman's exec reports a stopped container with 255, not its usual 125.
    if (!active(*c)) return fail(255, "can only create exec sessions on running containers: container state improper");
    id = (*c)["id"];
    const json& options = (*c)["options"];
    podman_inside = options.is_object() && options.value("podman_inside", false);
  }
  if (command.empty()) return fail(125, "must provide a non-empty command to start an exec session");
  // The host's file system stands in for the container's, except for Podman:
  // an image has none unless the container was given one.
  const bool podman = std::filesystem::path(command[0]).filename() == "podman";
  if (podman && podman_inside) {
    use_nested_store(id);
    return dispatch(Args(command.begin() + 1, command.end()));
  }
  // A podman command in a container without podman_inside gets no executable and ends with 127.
  auto executable = podman ? std::nullopt : resolve_executable(command[0]);
  if (!executable) return fail(127, runtime_not_found(command[0]));
  std::vector<char*> argv = {const_cast<char*>(executable->c_str())};
  for (size_t k = 1; k < command.size(); ++k) argv.push_back(const_cast<char*>(command[k].c_str()));
  argv.push_back(nullptr);
  // The flush happens before execv replaces the process image, which would otherwise discard
  // buffered output.
  std::fflush(stdout);
  ::execv(argv[0], argv.data());
  // This line is reached only when execv returns, which means it failed.
  return fail(126, "cannot run " + command[0]);
}

}  // namespace zandrel::testhost::podman
