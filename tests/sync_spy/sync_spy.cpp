// A library the end-to-end tests preload into the server to see its syncs and
// to fail one of its writes or syncs.
//
// Seeing: every fsync, fdatasync and syncfs appends "<thread name> <call>
// <path>" to the file named by JOXS_SYNC_LOG, before the call returns, so a
// line is there before anything the server does after that sync (a reply
// included).
//
// Failing: JOXS_SPY_FAIL holds "<kind> <path suffix> <errno name>", kind
// "sync" (fsync, fdatasync) or "write" (write, pwrite, pwrite64), errno name
// EIO or ENOSPC; JOXS_SPY_ARM names an arm file. While the arm file exists,
// the next such call on a file whose path ends with the suffix fails with that
// errno. Firing renames the arm file to "<arm>.fired" and appends there
// "<thread name> <call> <path>", so the fault fires once and the test sees
// that it did. The test creates the arm file at the moment it chooses, so the
// server's start-up is never hit.
//
// Two kinds of call are never failed: those of the background checkpoint
// thread (named "checkpoint"), which syncs the same WAL files as the writers;
// and, on a file whose last write went to offset 0, a sync -- SQLite writes a
// fresh WAL's header there and syncs it before the frames of the commit that
// follows -- and that write itself. So a "sync" fault on a WAL hits the sync
// that makes a commit's frames durable, and a "write" fault one of its frames.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Set while the spy itself calls into the C library: its own writes (the log
// lines) pass straight through.
thread_local bool in_spy = false;

struct Guard {
  bool was;
  Guard() : was(in_spy) { in_spy = true; }
  ~Guard() { in_spy = was; }
};

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using SyncFn = int (*)(int);

ssize_t real_write(int fd, const void* buf, size_t n) {
  static const WriteFn real = next<WriteFn>("write");
  return real(fd, buf, n);
}

std::string thread_name() {
  char name[17] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

std::string path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX] = {};
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
}

void append(const char* file, const std::string& line) {
  const int out = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return;
  (void)!real_write(out, line.data(), line.size());
  ::close(out);
}

void note(const char* call, int fd) {
  const char* log = std::getenv("JOXS_SYNC_LOG");
  if (log == nullptr) return;
  append(log, thread_name() + " " + call + " " + path_of(fd) + "\n");
}

// Whether the last write of each descriptor went to offset 0 (a WAL header).
constexpr int kMaxFd = 65536;
std::atomic<bool> header_written[kMaxFd];

void note_write(int fd, off_t offset) {
  if (fd >= 0 && fd < kMaxFd) header_written[fd].store(offset == 0);
}

bool after_header(int fd) { return fd >= 0 && fd < kMaxFd && header_written[fd].load(); }

int errno_named(const std::string& name) {
  if (name == "EIO") return EIO;
  if (name == "ENOSPC") return ENOSPC;
  return 0;
}

// Whether this call must fail, and with which errno (0: it runs). Claims the
// arm file when it fires, so at most one call fails per arming.
int fault_for(const char* kind, const char* call, int fd, off_t offset) {
  const char* spec = std::getenv("JOXS_SPY_FAIL");
  const char* arm = std::getenv("JOXS_SPY_ARM");
  if (spec == nullptr || arm == nullptr || ::access(arm, F_OK) != 0) return 0;
  char want_kind[16] = {}, suffix[256] = {}, err_name[16] = {};
  if (std::sscanf(spec, "%15s %255s %15s", want_kind, suffix, err_name) != 3) return 0;
  if (std::strcmp(want_kind, kind) != 0) return 0;
  const std::string name = thread_name();
  if (name == "checkpoint") return 0;
  const std::string path = path_of(fd);
  if (!path.ends_with(suffix)) return 0;
  // The header of a fresh WAL and its sync are not the commit's own.
  if (std::strcmp(kind, "write") == 0 ? offset == 0 : after_header(fd)) return 0;
  const int err = errno_named(err_name);
  if (err == 0) return 0;
  const std::string fired = std::string(arm) + ".fired";
  if (::rename(arm, fired.c_str()) != 0) return 0;  // another thread claimed it
  append(fired.c_str(), name + " " + call + " " + path + "\n");
  return err;
}

int sync_call(const char* call, int fd) {
  static const SyncFn real_fsync = next<SyncFn>("fsync");
  static const SyncFn real_fdatasync = next<SyncFn>("fdatasync");
  const SyncFn real = std::strcmp(call, "fsync") == 0 ? real_fsync : real_fdatasync;
  if (in_spy) return real(fd);
  int err = 0;
  {
    Guard guard;
    const int saved = errno;
    note(call, fd);
    err = fault_for("sync", call, fd, -1);
    errno = saved;
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  return real(fd);
}

// Checks a write about to run at `offset` (-1: the descriptor's position);
// gives the errno it must fail with, or 0.
int before_write(const char* call, int fd, off_t offset) {
  if (in_spy || std::getenv("JOXS_SPY_FAIL") == nullptr) return 0;
  Guard guard;
  const int saved = errno;
  if (offset < 0) offset = ::lseek(fd, 0, SEEK_CUR);
  const int err = fault_for("write", call, fd, offset);
  if (err == 0) note_write(fd, offset);
  errno = saved;
  return err;
}

}  // namespace

extern "C" int fsync(int fd) { return sync_call("fsync", fd); }

extern "C" int fdatasync(int fd) { return sync_call("fdatasync", fd); }

extern "C" int syncfs(int fd) {
  static const SyncFn real = next<SyncFn>("syncfs");
  if (!in_spy) {
    Guard guard;
    const int saved = errno;
    note("syncfs", fd);
    errno = saved;
  }
  return real(fd);
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  if (const int err = before_write("write", fd, -1); err != 0) {
    errno = err;
    return -1;
  }
  return real_write(fd, buf, n);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static const PwriteFn real = next<PwriteFn>("pwrite");
  if (const int err = before_write("pwrite", fd, offset); err != 0) {
    errno = err;
    return -1;
  }
  return real(fd, buf, n, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  static const PwriteFn real = next<PwriteFn>("pwrite64");
  if (const int err = before_write("pwrite64", fd, offset); err != 0) {
    errno = err;
    return -1;
  }
  return real(fd, buf, n, offset);
}
