// _tied PARENT PROGRAM [ARG...]: runs PROGRAM (searched on PATH) with the parent-death signal set,
// so the kernel kills it when the thread that started it ends, even by SIGKILL. It stands in for
// a preexec_fn: a forked child of a process whose threads (gRPC's) are running must run no Python
// before exec. Signals ignored at start are left alone, so they stay ignored in PROGRAM.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: _tied PARENT-PID PROGRAM [ARG...]\n");
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  const long parent = std::strtol(argv[1], &end, 10);
  if (errno != 0 || end == argv[1] || *end != '\0' || parent <= 0) {
    std::fprintf(stderr, "_tied: the parent must be a process id, not '%s'\n", argv[1]);
    return 2;
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    std::fprintf(stderr, "_tied: cannot set the parent-death signal: %s\n", std::strerror(errno));
    return 1;
  }
  // The parent died before the signal was set: nobody would stop the program.
  if (::getppid() != static_cast<pid_t>(parent)) return 1;
  ::execvp(argv[2], argv + 2);
  std::fprintf(stderr, "_tied: cannot run %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
