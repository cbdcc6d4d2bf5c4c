/*
 * Simulates Podman's image commands against the JSON records of a Store: listing, info, commit,
 * image removal, and a control entry that imports an image. Each command opens a Store, reads or
 * edits the image and container records, and calls save before printing what Podman would print.
 * An image name belongs to one image at a time: commit and import strip the normalised name from
 * every existing image before adding the new one. Removal either untags one name or deletes the
 * whole image, depending on how it was referenced, how many names it has, and whether it is
 * forced.
 */
#include <algorithm>
#include <cstdio>

#include "common/proc_util.h"
#include "common/timefmt.h"
#include "podman/commands.h"
#include "podman/documents.h"
#include "podman/runtime.h"
#include "podman/store.h"

namespace zandrel::testhost::podman {

int cmd_images(const Args&) {
  Store store;
  std::vector<const json*> list;
  for (const auto& i : store.images()) list.push_back(&i);
  // Newest first. The stable sort keeps store order for images created in the same nanosecond.
  std::stable_sort(list.begin(), list.end(), [](const json* a, const json* b) {
    return (*a)["created_ns"].get<int64_t>() > (*b)["created_ns"].get<int64_t>();
  });
  ordered_json entries = ordered_json::array();
  for (const json* i : list) entries.push_back(image_entry(store, *i));
  out(entries.empty() ? "[]\n" : entries.dump(4) + "\n");
  return 0;
}

int cmd_info(const Args& args) {
  // Only the first --format, -f or --format= argument matters, since the loop returns after it. A
  // trailing -f with no value is skipped. Only four templates are answered; any other template
  // fails with 125.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string format;
    if ((args[i] == "--format" || args[i] == "-f") && i + 1 < args.size())
      format = args[i + 1];
    else if (args[i].rfind("--format=", 0) == 0)
      format = args[i].substr(9);
    else
      continue;
    if (format == "{{.Store.GraphRoot}}")
      out(std::string(sim::kGraphRoot) + "\n");
    else if (format == "{{.Host.CgroupManager}}")
      out(cgroup_manager() + "\n");
    else if (format == "{{.Host.OCIRuntime.Name}}")
      out(oci_runtime() + "\n");
    else if (format == "{{.Host.CgroupsVersion}}")
      out("v2\n");
    else
      return fail(125, "template: info:1: unsupported by the simulator: " + format);
    return 0;
  }
  // Without a format, prints a fixed JSON document: host, store and version.
  ordered_json info = {{"host",
                        {{"cgroupManager", cgroup_manager()},
                         {"cgroupVersion", "v2"},
                         {"ociRuntime", {{"name", oci_runtime()}, {"path", oci_runtime_path()}}}}},
                       {"store", {{"graphRoot", sim::kGraphRoot}}},
                       {"version", {{"Version", "4.3.1"}}}};
  out(info.dump(2) + "\n");
  return 0;
}

// "LABEL key=value" (the value may be double-quoted); other changes are ignored.
static bool label_change(const std::string& change, std::string& key, std::string& value) {
  // "LABEL a=\"x y\"" gives key a and value x y. "LABEL a" gives key a and an empty value, because
  // substr(0, npos) takes the whole rest. Quotes are stripped only when they enclose the whole
  // value.
  if (change.rfind("LABEL ", 0) != 0) return false;
  std::string rest = change.substr(6);
  size_t eq = rest.find('=');
  key = rest.substr(0, eq);
  value = eq == std::string::npos ? "" : rest.substr(eq + 1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return true;
}

int cmd_commit(const Args& args) {
  json changes = json::object();
  Args positional;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string change;
    if ((args[i] == "--change" || args[i] == "-c") && i + 1 < args.size())
      change = args[++i];
    else if (args[i].rfind("--change=", 0) == 0)
      change = args[i].substr(9);
    else if (args[i].rfind("-", 0) == 0)
      continue;
    else {
      positional.push_back(args[i]);
      continue;
    }
    std::string key, value;
    // A later LABEL for the same key replaces an earlier one.
    if (label_change(change, key, value)) changes[key] = value;
  }
  if (positional.size() != 2) return fail(125, "commit requires a container and an image name");
  Store store;
  json* c = store.find_container(positional[0]);
  if (!c) return fail(125, store.lookup_error(positional[0]));
  const std::string& ref = positional[1];
  if (!valid_reference(ref)) return fail(125, "invalid reference format");
  std::string name = normalise_image_name(ref);
  // The name moves to the new image.
  for (auto& other : store.images()) {
    json kept = json::array();
    for (const auto& n : other["names"])
      if (n != name) kept.push_back(n);
    other["names"] = kept;
  }
  json* parent = store.find_image((*c)["image_id"]);
  // Label precedence runs from the parent image's labels, to the container's labels, to --change
  // labels, with later ones winning.
  json labels = parent && (*parent)["labels"].is_object() ? (*parent)["labels"] : json::object();
  for (auto& [k, v] : (*c)["labels"].items()) labels[k] = v;
  for (auto& [k, v] : changes.items()) labels[k] = v;
  // Adds a fixed 6619 to the sizes. With a parent of 1000 and size_rw 200, the new size is 7819.
  int64_t size = (parent ? (*parent)["size"].get<int64_t>() : 0) + (*c)["size_rw"].get<int64_t>() + 6619;
  json image = {{"id", sim::random_hex64()},   {"names", json::array({name})},  {"labels", labels},
                {"created_ns", sim::now_ns()}, {"parent_id", (*c)["image_id"]}, {"size", size},
                {"cmd", (*c)["cmd"]},          {"digest", sim::random_hex64()}};
  store.images().push_back(image);
  store.save();
  // Flushes buffered stdout before the progress text goes straight to fd 2, so earlier output
  // keeps its order.
  std::fflush(stdout);
  sim::write_fd(2, "Getting image source signatures\nCopying blob sha256:" + sim::random_hex64() +
                       "\nCopying config sha256:" + image["id"].get<std::string>() +
                       "\nWriting manifest to image destination\nStoring signatures\n");
  out(image["id"].get<std::string>() + "\n");
  return 0;
}

int cmd_image_rm(const Args& args) {
  int code = 0;
  bool force = std::find(args.begin(), args.end(), "--force") != args.end() ||
               std::find(args.begin(), args.end(), "-f") != args.end();
  // Handles each non-dash argument separately with a fresh Store. The exit code ends as that of
  // the last failure, or 0.
  for (const auto& ref : args) {
    if (ref.rfind("-", 0) == 0) continue;
    Store store;
    json* image = store.find_image(ref);
    if (!image) {
      // With force, an unknown reference is skipped silently.
      if (!force) code = fail(1, ref + ": image not known");
      continue;
    }
    std::string id = (*image)["id"];
    std::string name = normalise_image_name(ref);
    std::vector<std::string> names = (*image)["names"];
    bool by_name = std::find(names.begin(), names.end(), name) != names.end() ||
                   std::find(names.begin(), names.end(), ref) != names.end();
    // A name reference to an image with several names only untags it, unless forced. An exact
    // match on the reference wins over the normalised name.
    if (by_name && names.size() > 1 && !force) {
      std::string matched = std::find(names.begin(), names.end(), ref) != names.end() ? ref : name;
      json kept = json::array();
      for (const auto& n : names)
        if (n != matched) kept.push_back(n);
      (*image)["names"] = kept;
      store.save();
      out("Untagged: " + matched + "\n");
      continue;
    }
    // An ID reference to an image with several names is refused without force.
    if (!by_name && names.size() > 1 && !force) {
      code = fail(2, "unable to delete image \"" + id + "\" by ID with more than one tag (" + json(names).dump() +
                         "): please force removal");
      continue;
    }
    for (const auto& c : store.containers()) {
      // Any container built from the image blocks removal unless forced. The goto skips the untag
      // and delete steps.
      if (c["image_id"] == id && !force) {
        code = fail(2, "image used by " + c["id"].get<std::string>() +
                           ": image is in use by a container: consider listing external "
                           "containers and force-removing image");
        goto next;
      }
    }
    // Deletion prints every name as untagged, then the ID.
    for (const auto& n : names) out("Untagged: " + n + "\n");
    store.remove_image(id);
    store.save();
    out("Deleted: " + id + "\n");
  next:;
  }
  return code;
}

int control_import_image(const Args& args) {
  // The first argument is the name. Options after it are read in order, and unrecognised words are
  // ignored.
  if (args.empty()) return fail(125, "sim-import-image <name> [--label k=v]... [--size N] [--id HEX] [-- cmd...]");
  json labels = json::object();
  json cmd = json::array({"/bin/sh"});
  int64_t size = 1997895;
  std::string id = sim::random_hex64();
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--label" && i + 1 < args.size()) {
      std::string kv = args[++i];
      size_t eq = kv.find('=');
      labels[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    } else if (args[i] == "--size" && i + 1 < args.size()) {
      size = std::atoll(args[++i].c_str());
    } else if (args[i] == "--id" && i + 1 < args.size()) {
      id = args[++i];
    } else if (args[i] == "--") {
      // Everything after "--" becomes the command, and parsing stops there.
      cmd = json(Args(args.begin() + static_cast<long>(i) + 1, args.end()));
      break;
    }
  }
  Store store;
  std::string name = normalise_image_name(args[0]);
  for (auto& other : store.images()) {
    json kept = json::array();
    for (const auto& n : other["names"])
      if (n != name) kept.push_back(n);
    other["names"] = kept;
  }
  // Runs after the names have been stripped, and refuses an ID already in the store.
  if (store.find_image(id)) return fail(125, "image " + id + " already exists");
  json image = {{"id", id},         {"names", json::array({name})},
                {"labels", labels}, {"created_ns", sim::now_ns()},
                {"parent_id", ""},  {"size", size},
                {"cmd", cmd},       {"digest", sim::random_hex64()}};
  store.images().push_back(image);
  store.save();
  out(image["id"].get<std::string>() + "\n");
  return 0;
}

}  // namespace zandrel::testhost::podman
