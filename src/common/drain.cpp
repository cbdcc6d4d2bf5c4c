#include "common/drain.h"

#include <unistd.h>

#include <cerrno>

namespace zandrel {

Drained drain(int fd) {
  Drained out;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.total += static_cast<std::uint64_t>(n);
    if (out.bytes.size() + static_cast<std::uint64_t>(n) <= kDrainLimit)
      out.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

DrainThread::DrainThread(Fd fd) {
  std::packaged_task<Drained(Fd)> task([](Fd owned) { return drain(owned.get()); });
  result_ = task.get_future();
  thread_ = std::thread(std::move(task), std::move(fd));
}

// A drain not joined on purpose is left to finish on its own: joining here
// could wait for ever on a writer that never closes its end.
DrainThread::~DrainThread() { abandon(); }

Result<Drained> DrainThread::join() {
  if (thread_.joinable()) thread_.join();
  try {
    return result_.get();
  } catch (const std::exception& ex) {
    return error(ex.what());
  }
}

void DrainThread::abandon() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace zandrel
