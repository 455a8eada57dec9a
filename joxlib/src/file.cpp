// Small helpers on files of the operating system (see file.hpp).
#include "joxlib/file.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace joxlib {

bool sync_to_disk(const std::filesystem::path& path, SyncScope scope) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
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
