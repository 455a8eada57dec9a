// A library the end-to-end tests preload into the server to see its syncs:
// every fsync, fdatasync and syncfs appends "<thread name> <call> <path>" to the file
// named by JOXS_SYNC_LOG, before the call returns, so a line is there before
// anything the server does after that sync (a reply included).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using SyncFn = int (*)(int);

void note(const char* call, int fd) {
  const char* log = std::getenv("JOXS_SYNC_LOG");
  if (log == nullptr) return;
  char name[17] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX] = {};
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  const std::string line = std::string(name) + " " + call + " " + (n > 0 ? std::string(target, n) : "?") + "\n";
  const int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return;
  (void)!::write(out, line.data(), line.size());
  ::close(out);
}

SyncFn next(const char* name) { return reinterpret_cast<SyncFn>(::dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int fsync(int fd) {
  static const SyncFn real = next("fsync");
  note("fsync", fd);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const SyncFn real = next("fdatasync");
  note("fdatasync", fd);
  return real(fd);
}

extern "C" int syncfs(int fd) {
  static const SyncFn real = next("syncfs");
  note("syncfs", fd);
  return real(fd);
}
