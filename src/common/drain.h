#pragma once
// Draining a child's pipe on a reader thread, keeping a bounded amount.

#include "common/files.h"
#include "common/result.h"

#include <cstdint>
#include <future>
#include <string>
#include <thread>

namespace zandrel {

// Bytes kept by a drain at most (4 MiB).
inline constexpr std::uint64_t kDrainLimit = 4 * 1024 * 1024;

struct Drained {
  std::string bytes;        // what was kept
  std::uint64_t total = 0;  // everything read, kept or dropped
};

// Reads `fd` in chunks of up to 8192 bytes until end of stream or a read
// error (which ends reading, keeping what was collected). A chunk is kept
// only while the kept total stays within kDrainLimit; a chunk that would
// exceed it is dropped and reading goes on, so the writer never stalls.
Drained drain(int fd);

// A drain running on its own thread, which owns the descriptor. After a
// timeout the caller may abandon it: the thread then ends by itself when
// the writer's end closes, touching nothing but its own state.
class DrainThread {
 public:
  explicit DrainThread(Fd fd);
  DrainThread(DrainThread&&) = default;
  DrainThread& operator=(DrainThread&&) = default;
  ~DrainThread();

  // Waits for the thread and takes its result; an error when it failed.
  Result<Drained> join();
  // Leaves the thread running on its own.
  void abandon();

 private:
  std::future<Drained> result_;
  std::thread thread_;
};

}  // namespace zandrel
