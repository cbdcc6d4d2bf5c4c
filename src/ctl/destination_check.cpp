/*
 * Answers the pre-move question on a destination host. A Podman instance working in a throwaway
 * scratch directory lists the image store and inspects the universe's container name. Each problem
 * found becomes one sentence in the report's blockers. check_destination_main prints the report on
 * one line and turns it into an exit status.
 */
#include "ctl/destination_check.h"

#include "common/files.h"
#include "common/text.h"
#include "host/labels.h"
#include "host/podman.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>

namespace zandrel::ctl {
namespace {

// Podman's own calls need a private scratch directory; this one lives only
// as long as the check.
struct Scratch {
  std::string path;
  // path stays empty when mkdtemp fails, and both the destructor and check_destination test for
  // that.
  Scratch() {
    char pattern[] = "/tmp/zandrelctl-check-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) path = made;
  }
  // The directory is emptied first so that rmdir can remove it; neither result changes the check's
  // answer.
  ~Scratch() {
    if (!path.empty()) {
      (void)empty_dir(path);
      ::rmdir(path.c_str());
    }
  }
};

}  // namespace

json check_destination(const std::string& universe_uuid, const std::string& image) {
  json report{{"universe_uuid", universe_uuid}, {"image", image}, {"blockers", json::array()}};
  json& blockers = report["blockers"];
  Scratch scratch;
  // errno is read straight after the failed mkdtemp, with nothing between them that sets it.
  if (scratch.path.empty()) {
    blockers.push_back("cannot make a scratch directory for Podman: " + os_error_text(errno));
  } else {
    host::Podman podman(scratch.path);
    auto images = podman.images();
    if (!images) {
      blockers.push_back("the image store cannot be listed: " + images.error().message);
    } else {
      bool present = false;
      // Both sides are passed through bare_image_id before comparing; entries without a string Id
      // are skipped.
      for (const json& entry : *images)
        if (auto id = string_member(entry, "Id"); id && host::bare_image_id(*id) == host::bare_image_id(image))
          present = true;
      if (!present) blockers.push_back("image " + image + " is not present in the local store");
    }
    // The name is checked even when the image check failed, so one run reports every blocker.
    const std::string name = host::container_name(universe_uuid);
    auto existing = podman.inspect(name);
    // An inspect error is itself a blocker; a value that is present means the name is taken.
    if (!existing)
      blockers.push_back("the container name " + name + " cannot be checked: " + existing.error().message);
    else if (existing->has_value())
      blockers.push_back("a container named " + name + " already exists");
  }
  // ok depends on the blockers alone: one or more blockers make it false.
  report["ok"] = blockers.empty();
  return report;
}

int check_destination_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) {
    err << "usage: zandrelctl check-destination UNIVERSE_UUID IMAGE_ID\n";
    return 2;
  }
  const json report = check_destination(args[0], args[1]);
  out << dump_compact_lossy(report) << "\n";
  // Exit 1 still comes with the full report on standard output, which the migration's remote
  // destination check parses.
  return report["ok"].get<bool>() ? 0 : 1;
}

}  // namespace zandrel::ctl
