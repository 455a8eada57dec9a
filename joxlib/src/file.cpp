// Small helpers on files of the operating system (see file.hpp).
#include "joxlib/file.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace joxlib {

int open_cloexec(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool sync_to_disk(const std::filesystem::path& path, SyncScope scope) {
  const int raw = open_cloexec(path.c_str(), O_RDONLY);
  if (raw < 0) {
    if (errno == ENOENT) return false;
    throw os_error(errno);
  }
  Fd fd(raw);
  const int rc = scope == SyncScope::FileSystem ? ::syncfs(fd.get()) : ::fsync(fd.get());
  if (rc != 0) throw os_error(errno);
  return true;
}

}  // namespace joxlib
