// A container application whose process image can be chosen: built static (no
// shared libc in its maps: "unidentified", or "musl" when it maps a file named
// like musl's loader) and dynamic (glibc's libc.so.6 in its maps).
//
//   sim-app [--map <file>] [--processes N] [--ignore-term]
//
// It maps <file>, forks until N processes share the image, says so on
// descriptor 3 when that is open (its monitor waits for it), and waits to be
// ended. No sanitizer: a static binary cannot carry one, and the maps must show
// only what the image is meant to show.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const char* map_file = nullptr;
  long processes = 1;
  bool ignore_term = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--map") == 0 && i + 1 < argc)
      map_file = argv[++i];
    else if (std::strcmp(argv[i], "--processes") == 0 && i + 1 < argc)
      processes = std::atol(argv[++i]);
    else if (std::strcmp(argv[i], "--ignore-term") == 0)
      ignore_term = true;
  }
  if (ignore_term) ::signal(SIGTERM, SIG_IGN);
  if (map_file) {
    int fd = ::open(map_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) return 126;
    ::close(fd);
  }
  constexpr int kReadyFd = 3;
  const bool report = ::fcntl(kReadyFd, F_GETFD) != -1;
  bool child = false;
  for (long i = 1; i < processes && !child; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) return 125;
    child = pid == 0;  // children keep the parent's image and maps
  }
  if (report) {
    if (!child && ::write(kReadyFd, "ready\n", 6) != 6) return 124;
    ::close(kReadyFd);
  }
  for (;;) ::pause();
}
