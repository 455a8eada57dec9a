// A library the power-loss test preloads into the server: every call that
// changes the file system under the recorded directories (the root, and any
// further trees taken for file systems of their own) is appended, with its
// data, to an operation log (see oplog.hpp), so that the test can rebuild
// what a power cut at any point would have left on the disk.
//
// Every recorded call but a sync runs together with its record under one
// mutex, so the log's order is the order in which the calls took effect. A
// sync is recorded twice, before it starts and after it returned, and runs
// outside the mutex: the calls recorded before its start are the ones it
// covers, whatever runs beside it.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "power/oplog.hpp"

namespace {

using powerlog::Kind;
using powerlog::Scope;

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

#define REAL(name) static const auto real_##name = real<decltype(&::name)>(#name)

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

struct Hold {
  Hold() { pthread_mutex_lock(&g_mutex); }
  ~Hold() { pthread_mutex_unlock(&g_mutex); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// What is known of a descriptor: not yet looked at, outside every recorded
// tree, or a file under tree (state - kInside).
enum : uint8_t { kUnknown = 0, kOutside = 1, kInside = 2 };
constexpr int kFdSlots = 1 << 16;
std::atomic<uint8_t> g_fd_state[kFdSlots];

// One recorded directory: the root (no name), or a further tree whose paths
// are logged below its name.
struct Tree {
  std::string name;
  std::string dir;
};

// The recorded trees, read once, the root first: none when the process is
// not recorded.
const std::vector<Tree>& trees() {
  static const std::vector<Tree> value = [] {
    std::vector<Tree> out;
    const char* log = std::getenv(powerlog::kLogVar);
    const char* dir = std::getenv(powerlog::kRootVar);
    if (!log || !dir) return out;
    out.push_back(Tree{std::string(), std::string(dir)});
    const char* more = std::getenv(powerlog::kTreesVar);
    const std::string list = more ? more : "";
    size_t at = 0;
    while (at < list.size()) {
      size_t end = list.find(':', at);
      if (end == std::string::npos) end = list.size();
      const std::string entry = list.substr(at, end - at);
      const size_t eq = entry.find('=');
      if (eq == std::string::npos || eq == 0 || entry.find('/') < eq || out.size() >= powerlog::kEveryTree) {
        std::fputs("power recorder: a further tree is not name=/abs/dir\n", stderr);
        std::abort();
      }
      out.push_back(Tree{entry.substr(0, eq), entry.substr(eq + 1)});
      at = end + 1;
    }
    return out;
  }();
  return value;
}

bool recording() { return !trees().empty(); }

// The log's descriptor, opened at the first record (under the mutex).
int log_fd() {
  static int fd = -1;
  if (fd < 0) {
    REAL(open);
    fd = real_open(std::getenv(powerlog::kLogVar), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  return fd;
}

// Resolves `path` against `dirfd` (AT_FDCWD: the working directory) and
// removes "." and ".." by their names; gives whether the result lies under
// a recorded tree (the one with the longest directory when trees nest), its
// path as logged in `rel` and the tree's index in `tree`.
bool under_root(int dirfd, const char* path, std::string& rel, size_t* tree = nullptr) {
  if (!recording() || path == nullptr) return false;
  std::string full;
  if (path[0] == '/') {
    full = path;
  } else {
    char buf[PATH_MAX];
    if (dirfd == AT_FDCWD) {
      if (::getcwd(buf, sizeof buf) == nullptr) return false;
      full = buf;
    } else {
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
      if (n <= 0) return false;
      full.assign(buf, static_cast<size_t>(n));
    }
    full += "/";
    full += path;
  }
  std::string norm;
  size_t at = 0;
  while (at <= full.size()) {
    size_t end = full.find('/', at);
    if (end == std::string::npos) end = full.size();
    const std::string_view part(full.data() + at, end - at);
    if (part == "..") {
      const size_t cut = norm.rfind('/');
      norm.resize(cut == std::string::npos ? 0 : cut);
    } else if (!part.empty() && part != ".") {
      norm += "/";
      norm += part;
    }
    at = end + 1;
  }
  const std::vector<Tree>& all = trees();
  std::optional<size_t> best;
  for (size_t t = 0; t < all.size(); ++t) {
    const std::string& dir = all[t].dir;
    const bool inside = norm == dir || (norm.size() > dir.size() && norm.compare(0, dir.size(), dir) == 0 &&
                                        norm[dir.size()] == '/');
    if (inside && (!best || dir.size() > all[*best].dir.size())) best = t;
  }
  if (!best) return false;
  const Tree& found = all[*best];
  const std::string below = norm.size() > found.dir.size() ? norm.substr(found.dir.size() + 1) : std::string();
  rel = found.name.empty() ? below : below.empty() ? found.name : found.name + "/" + below;
  if (tree) *tree = *best;
  return true;
}

// The recorded tree `fd` lies in, or none.
std::optional<size_t> fd_tree(int fd) {
  if (!recording() || fd < 0) return std::nullopt;
  uint8_t state = fd < kFdSlots ? g_fd_state[fd].load() : static_cast<uint8_t>(kUnknown);
  if (state == kUnknown) {
    char link[64], buf[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    std::string rel;
    size_t tree = 0;
    if (n > 0) buf[n] = '\0';
    state = n > 0 && buf[0] == '/' && under_root(AT_FDCWD, buf, rel, &tree) ? static_cast<uint8_t>(kInside + tree)
                                                                            : static_cast<uint8_t>(kOutside);
    if (fd < kFdSlots) g_fd_state[fd].store(state);
  }
  if (state < kInside) return std::nullopt;
  return static_cast<size_t>(state - kInside);
}

bool fd_inside(int fd) { return fd_tree(fd).has_value(); }

void set_fd(int fd, uint8_t state) {
  if (fd >= 0 && fd < kFdSlots) g_fd_state[fd].store(state);
}

uint64_t ino_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Appends a record (the caller holds the mutex); gives its offset in the log.
uint64_t put(powerlog::Record& rec) {
  const std::string& bytes = rec.bytes();
  REAL(write);
  const int fd = log_fd();
  const off_t at = ::lseek(fd, 0, SEEK_END);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = real_write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A log that cannot be written would make every rebuilt state a lie.
      std::fputs("power recorder: cannot write the operation log\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<uint64_t>(at);
}

using Rec = powerlog::Record;

// --- opening and naming ------------------------------------------------------

int record_open(int dirfd, const char* path, int flags, mode_t mode, int (*call)(int, const char*, int, mode_t)) {
  std::string rel;
  size_t tree = 0;
  if (!under_root(dirfd, path, rel, &tree)) {
    const int fd = call(dirfd, path, flags, mode);
    set_fd(fd, kUnknown);
    return fd;
  }
  const uint8_t inside = static_cast<uint8_t>(kInside + tree);
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  if (!(flags & O_CREAT) && !((flags & O_TRUNC) && writes)) {
    const int fd = call(dirfd, path, flags, mode);
    set_fd(fd, inside);
    return fd;
  }
  Hold hold;
  struct stat before {};
  const bool existed = ::fstatat(dirfd, path, &before, 0) == 0;
  const int fd = call(dirfd, path, flags, mode);
  if (fd < 0) return fd;
  const int saved = errno;
  set_fd(fd, inside);
  if (!existed) {
    put(Rec(Kind::Create).u64(ino_of(fd)).text(rel));
  } else if ((flags & O_TRUNC) && writes) {
    put(Rec(Kind::Truncate).u64(ino_of(fd)).u64(0));
  }
  errno = saved;
  return fd;
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int call_openat(int dirfd, const char* path, int flags, mode_t mode) {
  REAL(openat);
  return real_openat(dirfd, path, flags, mode);
}

// A call that names one path: recorded as `kind` once it succeeded.
template <class F>
int record_path(Kind kind, int dirfd, const char* path, F&& call) {
  std::string rel;
  if (!under_root(dirfd, path, rel)) return call();
  Hold hold;
  const int rc = call();
  if (rc != 0) return rc;
  const int saved = errno;
  if (kind == Kind::Mkdir) {
    struct stat st {};
    ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW);
    put(Rec(kind).u64(static_cast<uint64_t>(st.st_ino)).text(rel));
  } else {
    put(Rec(kind).text(rel));
  }
  errno = saved;
  return rc;
}

// A call that names two paths (rename, link).
template <class F>
int record_two(Kind kind, int olddir, const char* oldpath, int newdir, const char* newpath, F&& call) {
  std::string from, to;
  const bool from_in = under_root(olddir, oldpath, from);
  const bool to_in = under_root(newdir, newpath, to);
  if (!from_in && !to_in) return call();
  Hold hold;
  const int rc = call();
  if (rc != 0) return rc;
  const int saved = errno;
  if (from_in && to_in) {
    put(Rec(kind).text(from).text(to));
  } else if (from_in && kind == Kind::Rename) {
    put(Rec(Kind::Unlink).text(from));  // moved out of the recorded tree
  }
  errno = saved;
  return rc;
}

// --- data --------------------------------------------------------------------

void record_write(int fd, uint64_t offset, const void* data, size_t n) {
  put(Rec(Kind::Write).u64(ino_of(fd)).u64(offset).raw(data, n));
}

ssize_t record_writev(int fd, const struct iovec* iov, int count, ssize_t n, uint64_t offset) {
  Rec rec(Kind::Write);
  rec.u64(ino_of(fd)).u64(offset);
  size_t left = n > 0 ? static_cast<size_t>(n) : 0;
  for (int i = 0; i < count && left > 0; ++i) {
    const size_t take = iov[i].iov_len < left ? iov[i].iov_len : left;
    rec.raw(iov[i].iov_base, take);
    left -= take;
  }
  put(rec);
  return n;
}

void record_size(Kind kind, int fd, uint64_t size) { put(Rec(kind).u64(ino_of(fd)).u64(size)); }

template <class F>
int record_sync(int fd, Scope scope, F&& call) {
  // A syncfs counts only through a descriptor under a recorded tree, and
  // there only for that tree: one of another file system syncs nothing in
  // it. A sync() syncs everything.
  if (!recording()) return call();
  const std::optional<size_t> tree = fd >= 0 ? fd_tree(fd) : std::nullopt;
  if (fd >= 0 && !tree) return call();
  uint64_t begin = 0;
  {
    Hold hold;
    Rec rec(Kind::SyncBegin);
    rec.u64(fd >= 0 ? ino_of(fd) : 0).u8(static_cast<uint8_t>(scope));
    if (scope == Scope::FileSystem) rec.u8(tree ? static_cast<uint8_t>(*tree) : powerlog::kEveryTree);
    begin = put(rec);
  }
  const int rc = call();
  if (rc != 0) return rc;
  const int saved = errno;
  {
    Hold hold;
    put(Rec(Kind::SyncEnd).u64(begin));
  }
  errno = saved;
  return rc;
}

// Waits at the first close of the held file (see kHoldVar).
void hold_at_close(int fd) {
  static const std::string held = std::getenv(powerlog::kHoldVar) ? std::getenv(powerlog::kHoldVar) : "";
  static std::atomic<bool> done{false};
  if (held.empty() || done.load() || !fd_inside(fd)) return;
  char link[64], buf[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return;
  buf[n] = '\0';
  std::string rel;
  if (!under_root(AT_FDCWD, buf, rel) || rel != held || done.exchange(true)) return;
  const std::string log = std::getenv(powerlog::kLogVar);
  REAL(open);
  REAL(close);
  const int signal = real_open((log + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (signal >= 0) real_close(signal);
  const std::string go = log + ".go";
  for (int i = 0; i < 6000 && ::access(go.c_str(), F_OK) != 0; ++i) ::usleep(10'000);
}

// A recorded server is stopped with SIGTERM, never in the middle of a
// recorded call: SIGKILL could land between a call and its record, and the
// log would then miss a change the directory holds. SIGTERM is blocked in
// every thread (the mask is set before main, and threads inherit it); one
// thread of the recorder's own waits for it, takes the mutex every recorded
// call holds with its record, and ends the process as a kill would.
__attribute__((constructor)) void stop_between_calls() {
  if (!recording()) return;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &term, nullptr) != 0) return;
  pthread_t waiter;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  static sigset_t wanted = term;
  (void)pthread_create(
      &waiter, &attr,
      [](void*) -> void* {
        int got = 0;
        while (sigwait(&wanted, &got) != 0 || got != SIGTERM) {
        }
        pthread_mutex_lock(&g_mutex);
        ::_exit(128 + SIGTERM);
      },
      nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace

// --- the interposed calls ----------------------------------------------------

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return record_open(AT_FDCWD, path, flags, mode, call_openat);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return record_open(AT_FDCWD, path, flags, mode, call_openat);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return record_open(dirfd, path, flags, mode, call_openat);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return record_open(dirfd, path, flags, mode, call_openat);
}

int __open_2(const char* path, int flags) { return record_open(AT_FDCWD, path, flags, 0, call_openat); }
int __open64_2(const char* path, int flags) { return record_open(AT_FDCWD, path, flags, 0, call_openat); }
int __openat_2(int dirfd, const char* path, int flags) { return record_open(dirfd, path, flags, 0, call_openat); }
int __openat64_2(int dirfd, const char* path, int flags) { return record_open(dirfd, path, flags, 0, call_openat); }

int creat(const char* path, mode_t mode) {
  return record_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, call_openat);
}
int creat64(const char* path, mode_t mode) {
  return record_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, call_openat);
}

int close(int fd) {
  REAL(close);
  hold_at_close(fd);
  set_fd(fd, kUnknown);
  return real_close(fd);
}

int dup2(int oldfd, int newfd) {
  REAL(dup2);
  const int rc = real_dup2(oldfd, newfd);
  if (rc >= 0) set_fd(rc, kUnknown);
  return rc;
}

int dup3(int oldfd, int newfd, int flags) {
  REAL(dup3);
  const int rc = real_dup3(oldfd, newfd, flags);
  if (rc >= 0) set_fd(rc, kUnknown);
  return rc;
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  return record_path(Kind::Mkdir, AT_FDCWD, path, [&] { return real_mkdir(path, mode); });
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  REAL(mkdirat);
  return record_path(Kind::Mkdir, dirfd, path, [&] { return real_mkdirat(dirfd, path, mode); });
}

int unlink(const char* path) {
  REAL(unlink);
  return record_path(Kind::Unlink, AT_FDCWD, path, [&] { return real_unlink(path); });
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  return record_path(Kind::Unlink, dirfd, path, [&] { return real_unlinkat(dirfd, path, flags); });
}

int rmdir(const char* path) {
  REAL(rmdir);
  return record_path(Kind::Unlink, AT_FDCWD, path, [&] { return real_rmdir(path); });
}

int remove(const char* path) {
  REAL(remove);
  return record_path(Kind::Unlink, AT_FDCWD, path, [&] { return real_remove(path); });
}

int rename(const char* from, const char* to) {
  REAL(rename);
  return record_two(Kind::Rename, AT_FDCWD, from, AT_FDCWD, to, [&] { return real_rename(from, to); });
}

int renameat(int olddir, const char* from, int newdir, const char* to) {
  REAL(renameat);
  return record_two(Kind::Rename, olddir, from, newdir, to, [&] { return real_renameat(olddir, from, newdir, to); });
}

int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned int flags) {
  REAL(renameat2);
  if (flags & RENAME_EXCHANGE) {
    std::fputs("power recorder: RENAME_EXCHANGE is not modelled\n", stderr);
    std::abort();
  }
  return record_two(Kind::Rename, olddir, from, newdir, to,
                    [&] { return real_renameat2(olddir, from, newdir, to, flags); });
}

int link(const char* from, const char* to) {
  REAL(link);
  return record_two(Kind::Link, AT_FDCWD, from, AT_FDCWD, to, [&] { return real_link(from, to); });
}

int linkat(int olddir, const char* from, int newdir, const char* to, int flags) {
  REAL(linkat);
  return record_two(Kind::Link, olddir, from, newdir, to,
                    [&] { return real_linkat(olddir, from, newdir, to, flags); });
}

ssize_t write(int fd, const void* buf, size_t count) {
  REAL(write);
  if (!fd_inside(fd)) return real_write(fd, buf, count);
  Hold hold;
  const ssize_t n = real_write(fd, buf, count);
  if (n <= 0) return n;
  const int saved = errno;
  // The position after the call less what it wrote: right for O_APPEND too.
  record_write(fd, static_cast<uint64_t>(::lseek(fd, 0, SEEK_CUR) - n), buf, static_cast<size_t>(n));
  errno = saved;
  return n;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  REAL(pwrite);
  if (!fd_inside(fd)) return real_pwrite(fd, buf, count, offset);
  Hold hold;
  const ssize_t n = real_pwrite(fd, buf, count, offset);
  if (n <= 0) return n;
  const int saved = errno;
  record_write(fd, static_cast<uint64_t>(offset), buf, static_cast<size_t>(n));
  errno = saved;
  return n;
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  REAL(pwrite64);
  if (!fd_inside(fd)) return real_pwrite64(fd, buf, count, offset);
  Hold hold;
  const ssize_t n = real_pwrite64(fd, buf, count, offset);
  if (n <= 0) return n;
  const int saved = errno;
  record_write(fd, static_cast<uint64_t>(offset), buf, static_cast<size_t>(n));
  errno = saved;
  return n;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  REAL(writev);
  if (!fd_inside(fd)) return real_writev(fd, iov, count);
  Hold hold;
  const ssize_t n = real_writev(fd, iov, count);
  if (n <= 0) return n;
  const int saved = errno;
  record_writev(fd, iov, count, n, static_cast<uint64_t>(::lseek(fd, 0, SEEK_CUR) - n));
  errno = saved;
  return n;
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  REAL(pwritev);
  if (!fd_inside(fd)) return real_pwritev(fd, iov, count, offset);
  Hold hold;
  const ssize_t n = real_pwritev(fd, iov, count, offset);
  if (n <= 0) return n;
  const int saved = errno;
  record_writev(fd, iov, count, n, static_cast<uint64_t>(offset));
  errno = saved;
  return n;
}

int ftruncate(int fd, off_t size) {
  REAL(ftruncate);
  if (!fd_inside(fd)) return real_ftruncate(fd, size);
  Hold hold;
  const int rc = real_ftruncate(fd, size);
  if (rc != 0) return rc;
  record_size(Kind::Truncate, fd, static_cast<uint64_t>(size));
  return rc;
}

int ftruncate64(int fd, off64_t size) {
  REAL(ftruncate64);
  if (!fd_inside(fd)) return real_ftruncate64(fd, size);
  Hold hold;
  const int rc = real_ftruncate64(fd, size);
  if (rc != 0) return rc;
  record_size(Kind::Truncate, fd, static_cast<uint64_t>(size));
  return rc;
}

int truncate(const char* path, off_t size) {
  REAL(truncate);
  std::string rel;
  if (!under_root(AT_FDCWD, path, rel)) return real_truncate(path, size);
  Hold hold;
  const int rc = real_truncate(path, size);
  if (rc != 0) return rc;
  struct stat st {};
  ::stat(path, &st);
  put(Rec(Kind::Truncate).u64(static_cast<uint64_t>(st.st_ino)).u64(static_cast<uint64_t>(size)));
  return rc;
}

// fallocate: only the size it may add matters (the new bytes read as zeros).
int fallocate(int fd, int mode, off_t offset, off_t len) {
  REAL(fallocate);
  if (!fd_inside(fd)) return real_fallocate(fd, mode, offset, len);
  Hold hold;
  const int rc = real_fallocate(fd, mode, offset, len);
  if (rc != 0) return rc;
  if (mode != 0 && mode != FALLOC_FL_KEEP_SIZE) {
    std::fputs("power recorder: this fallocate mode is not modelled\n", stderr);
    std::abort();
  }
  if (mode == 0) record_size(Kind::Extend, fd, static_cast<uint64_t>(offset + len));
  return rc;
}

int posix_fallocate(int fd, off_t offset, off_t len) {
  REAL(posix_fallocate);
  if (!fd_inside(fd)) return real_posix_fallocate(fd, offset, len);
  Hold hold;
  const int rc = real_posix_fallocate(fd, offset, len);
  if (rc != 0) return rc;
  record_size(Kind::Extend, fd, static_cast<uint64_t>(offset + len));
  return rc;
}

int posix_fallocate64(int fd, off64_t offset, off64_t len) {
  REAL(posix_fallocate64);
  if (!fd_inside(fd)) return real_posix_fallocate64(fd, offset, len);
  Hold hold;
  const int rc = real_posix_fallocate64(fd, offset, len);
  if (rc != 0) return rc;
  record_size(Kind::Extend, fd, static_cast<uint64_t>(offset + len));
  return rc;
}

int fsync(int fd) {
  REAL(fsync);
  return record_sync(fd, Scope::File, [&] { return real_fsync(fd); });
}

int fdatasync(int fd) {
  REAL(fdatasync);
  return record_sync(fd, Scope::File, [&] { return real_fdatasync(fd); });
}

int syncfs(int fd) {
  REAL(syncfs);
  return record_sync(fd, Scope::FileSystem, [&] { return real_syncfs(fd); });
}

void sync() {
  REAL(sync);
  record_sync(-1, Scope::FileSystem, [&] {
    real_sync();
    return 0;
  });
}

}  // extern "C"
