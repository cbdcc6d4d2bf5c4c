#pragma once
// The handoff a transfer authorization left in this host's inbox, read as
// the untrusted input it is: through one descriptor, every field checked
// for its shape, and hashed as the very bytes that were checked.

#include "common/json.h"
#include "common/result.h"
#include "store/handoff_files.h"
#include "store/layout.h"

#include <string>
#include <vector>

namespace zandrel::restore {

struct Handoff {
  std::string bytes;
  std::string sha256;
  json doc;
};

// The Failure texts name what went wrong and that nothing was claimed or
// restored: an unusable file, no handoff, or the malformed fields in order.
Result<Handoff> load_handoff(const store::Layout& layout, const std::string& authorization_id);

// The names of the fields whose shape is wrong, in the order they are checked.
std::vector<std::string> malformed_fields(const json& handoff, const std::string& authorization_id);

}  // namespace zandrel::restore
