// Start-up and the listener.
#include "startup.hpp"

#include <malloc.h>
#include <netdb.h>
#include <pthread.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "config.hpp"
#include "connection.hpp"
#include "func/pending_write.hpp"
#include "func/upload.hpp"
#include "init.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/error.hpp"
#include "joxlib/file.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/path.hpp"
#include "version.hpp"

namespace joxs {

using joxlib::JoxError;
namespace log = joxlib::log;

int bind_listener(const std::string& ip_port) {
  // Split "host:port", where an IPv6 host stands in square brackets.
  std::string host;
  std::string port;
  if (!ip_port.empty() && ip_port[0] == '[') {
    const size_t close = ip_port.find(']');
    if (close == std::string::npos || close + 1 >= ip_port.size() || ip_port[close + 1] != ':') {
      throw JoxError("invalid socket address");
    }
    host = ip_port.substr(1, close - 1);
    port = ip_port.substr(close + 2);
  } else {
    const size_t colon = ip_port.rfind(':');
    if (colon == std::string::npos) throw JoxError("invalid socket address");
    host = ip_port.substr(0, colon);
    port = ip_port.substr(colon + 1);
  }
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    throw JoxError("invalid port value");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    throw JoxError(std::string("failed to lookup address information: ") + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);

  JoxError last("could not resolve to any addresses");
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = joxlib::os_error(errno);
      continue;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
    last = joxlib::os_error(errno);
    ::close(fd);
  }
  throw last;
}

namespace {

// Creates a root directory when nothing exists at its place. Returns false
// (after logging) when it cannot be created.
bool ensure_root(const std::string& path, const char* what) {
  if (joxlib::path_exists(path)) return true;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (!ec) return true;
  log::error("failed to create {}{}, err:{}", what, path, joxlib::os_error(ec.value()).detail);
  return false;
}

// Checkpoints the table files in the background: once a second, at once
// when many commit records wait, so the log stays short and the WAL files
// small. It takes no table mutex.
void start_checkpoints(const std::shared_ptr<joxlib::db::RepoDB>& repo) {
  std::thread([repo] {
    pthread_setname_np(pthread_self(), "checkpoint");
    constexpr size_t kMany = 128;
    auto last = std::chrono::steady_clock::now();
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const size_t waiting = repo->commit_log->waiting_count();
      const auto now = std::chrono::steady_clock::now();
      if (waiting < kMany && now - last < std::chrono::seconds(1)) continue;
      last = now;
      try {
        repo->commit_log->checkpoint();
      } catch (const std::exception& e) {
        log::error("checkpoint failed, err:{}", e.what());
      }
    }
  }).detach();
}

// One process at a time serves a directory or runs `init` on it: the kernel
// holds this lock for the process's whole life and drops it however the
// process ends, so nothing is left to clean up. Throws JoxError when another
// process holds it.
void hold_directory_lock() {
  const std::filesystem::path path = joxlib::get_path("f_lock");
  const int fd = joxlib::open_cloexec(path.c_str(), O_RDWR | O_CREAT);
  if (fd < 0) throw JoxError("failed to open " + path.string() + ", err:" + joxlib::os_error(errno).detail);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      throw JoxError("another joxs process (a server or init) is running on " + path.parent_path().string() +
                     "; stop it first");
    }
    throw JoxError("failed to lock " + path.string() + ", err:" + joxlib::os_error(err).detail);
  }
  // Kept open, and locked, until the process ends.
}

// Makes durable at start-up whatever earlier runs left unsynced in the arc
// tree and the content store (directories included), before anything new is
// made to depend on it.
void sync_roots(const JoxConfig& config) {
  for (const std::string& root : {config.arc_root, config.hash_data_root}) {
    joxlib::sync_to_disk(root, joxlib::SyncScope::FileSystem);
  }
}

// The smallest log segment the server rolls at: a smaller one would roll, and
// pack an archive, every few lines.
constexpr uint64_t kMinLogSegment = uint64_t{1} << 20;

void prepare_process() noexcept {
  // SQLite's memory statistics take one process-wide mutex at every
  // allocation; the server never reads them, and every connection thread
  // would queue on it.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // Request buffers of 128 KiB and more are mappings of their own, given back
  // to the system when freed. Left to itself the allocator raises that
  // threshold after the first large buffer is freed and keeps the larger ones
  // on its heaps, where the memory budget no longer sees them.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A peer or a reader of standard output that has gone makes a write fail;
  // it never ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection holds a descriptor: take all the system allows.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

// The configuration, read once, with this process's hold on the server
// folder taken at once: a process that another one keeps out writes nothing
// there (no log line, no rolled log, no root made) before it is refused.
// Throws JoxError when the configuration is malformed or the folder is held.
std::shared_ptr<const JoxConfig> read_config_and_lock() {
  auto config = std::make_shared<const JoxConfig>(load_config());
  check_request_bounds(*config);
  hold_directory_lock();
  return config;
}

// Sets up the log and writes the version's lines.
void start_logging(const JoxConfig& config) {
  const std::filesystem::path log_dir = joxlib::get_path("f_log_dir");
  try {
    joxlib::setup_logger(log_dir / "joxs.log", std::max(config.log_segment_size, kMinLogSegment));
    log::trace("setup log handler success.");
    if (config.log_segment_size < kMinLogSegment) {
      log::warn("log_segment_size {} is below {} bytes; {} is used", config.log_segment_size, kMinLogSegment,
                kMinLogSegment);
    }
  } catch (const JoxError& e) {
    std::printf("setup log handler faied, err: %s\n", e.detail.c_str());
    std::fflush(stdout);
  }

  log::info("joxs version: {}", kVersion);
  log::trace("-- {}", config.debug());
}

// Writes the settings an operator checks first.
void log_settings(const JoxConfig& config) {
  log::info("ip_port --> {}", config.ip_port);
  log::info("arc_root --> {}", config.arc_root);
  log::info("hash_data_root --> {}", config.hash_data_root);
  log::info("login_expired_time (minutes) --> {} ", config.login_expired_time);
  log::info("login_failed_tolerance --> {}", config.login_failed_tolerance);
  log::info("login_failed_sleep (minutes) --> {}", config.login_failed_sleep);
  log::info("password_min_length --> {}", config.password_min_length);
}

// Opens every table and completes the writes a crash cut short: the counter
// must count the change numbers their records hold, and nothing may read a
// table that still lacks part of one. Throws JoxError when a write cannot be
// completed; the server must not serve without it.
std::shared_ptr<joxlib::db::RepoDB> open_and_repair() {
  log::info("initialize database ...");
  auto repo = std::make_shared<joxlib::db::RepoDB>(joxlib::db::RepoDB::new_());
  try {
    if (const int64_t finished = repo->complete_commit_records(); finished > 0) {
      log::info("recover -- {} commit records completed", finished);
    }
  } catch (const JoxError& e) {
    const std::string text = "failed to complete the writes a crash cut short, err:" + e.detail +
                             "; the server does not start until they are complete (is the disk full?)";
    log::error(std::string_view(text));
    throw JoxError(text);
  }
  joxlib::db::seed_counter(*repo);
  return repo;
}

// Makes durable what earlier runs left unsynced, finishes the submits a
// crash interrupted after their commit, and brings every WAL home (also what
// older builds left). Gives false, after logging, when one of them fails.
bool recover_and_settle(const JoxConfig& config, joxlib::db::RepoDB& repo) {
  try {
    sync_roots(config);
    func::pending_write::recover(config.arc_root, repo);
    repo.commit_log->bring_all_home();
  } catch (const JoxError& e) {
    log::error(std::string_view(e.detail));
    return false;
  }
  return true;
}

// Clean-ups that read the whole repository, run once the server serves so
// that none of them delays the start: the report of older damage (once per
// server folder), then the removal of temporary files that interrupted
// uploads left in the content store.
void start_background_clean_ups(const std::shared_ptr<joxlib::db::RepoDB>& repo,
                                const std::shared_ptr<const JoxConfig>& config) {
  std::thread([repo, config] {
    pthread_setname_np(pthread_self(), "clean-up");
    func::pending_write::report_old_damage_once(*repo,
                                                joxlib::get_path("f_lock").parent_path() / "old_damage_checked");
    func::upload::remove_unfinished_contents(config->hash_data_root, *repo);
  }).detach();
}

// Binds the listener and serves for ever. Throws JoxError when the address
// cannot be bound.
void serve(std::shared_ptr<joxlib::db::RepoDB> repo, std::shared_ptr<const JoxConfig> config,
           std::chrono::steady_clock::time_point start) {
  start_checkpoints(repo);
  int listener = -1;
  try {
    listener = bind_listener(config->ip_port);
  } catch (const JoxError& e) {
    const std::string text = "failed to listen on " + config->ip_port + ", err:" + e.detail;
    log::error(std::string_view(text));
    throw JoxError(text);
  }
  log::info("server listening...");
  start_background_clean_ups(repo, config);
  accept_forever(listener, Served{std::move(repo), std::move(config), start});
}

}  // namespace

void run(int argc, char** argv) {
  prepare_process();
  std::shared_ptr<const JoxConfig> config = read_config_and_lock();
  start_logging(*config);
  const auto start = std::chrono::steady_clock::now();
  log_settings(*config);
  if (!ensure_root(config->arc_root, "root path ")) return;
  if (!ensure_root(config->hash_data_root, "hash root path ")) return;

  std::shared_ptr<joxlib::db::RepoDB> repo = open_and_repair();
  if (argc > 1 && std::string_view(argv[1]) == "init") {
    run_init_dialogue(*repo);
    // Leaves no record behind for the next start to complete.
    repo->commit_log->bring_all_home();
    return;
  }
  if (repo->user->lock()->count() < 1) {
    log::error("Please run \"joxs init\" to initialize admin user.");
    return;
  }
  if (!recover_and_settle(*config, *repo)) return;
  serve(std::move(repo), std::move(config), start);
}

}  // namespace joxs
