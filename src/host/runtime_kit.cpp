#include "host/runtime_kit.h"

#include "common/process.h"
#include "common/text.h"
#include "host/commands.h"
#include "host/paths.h"

namespace zandrel::host {

CommandText command_text(const std::string& program, const std::string& argument) {
  Command cmd(program, {argument});
  cmd.set("PATH", kRuntimePath).unset(kInvocationId);
  auto done = run(cmd);
  if (!done) return {false, done.error().message};
  return {done->status.success(), std::string(trim(lossy_utf8(done->out) + lossy_utf8(done->err)))};
}

}  // namespace zandrel::host
