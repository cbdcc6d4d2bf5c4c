/*
 * Runs a program with one argument, with PATH fixed to the runtime path and INVOCATION_ID removed.
 * It returns the success flag and the trimmed stdout followed by stderr as one text. When the
 * program cannot be started, the result is false with the launch error's message as the text.
 */
#include "migration/runtime_command.h"

#include "common/host.h"
#include "common/process.h"
#include "common/text.h"

namespace zandrel::migration {

CommandText command_text(const std::string& program, const std::string& argument) {
  Command cmd(program, {argument});
  cmd.set("PATH", host::kRuntimePath).unset("INVOCATION_ID");
  auto done = run(cmd);
  if (!done) return {false, done.error().message};
  return {done->status.success(), std::string(trim(lossy_utf8(done->out) + lossy_utf8(done->err)))};
}

}  // namespace zandrel::migration
