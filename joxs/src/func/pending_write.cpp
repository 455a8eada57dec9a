// The start-up repair of interrupted submits.
#include "func/pending_write.hpp"

#include <fcntl.h>

#include <cerrno>
#include <set>

#include "joxlib/convertor.hpp"
#include "joxlib/db/multi_file_read.hpp"
#include "joxlib/db/pending_writing.hpp"
#include "joxlib/db/version.hpp"
#include "joxlib/error.hpp"
#include "joxlib/file.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/path.hpp"

namespace func::pending_write {

using joxlib::JoxError;
namespace db = joxlib::db;
namespace log = joxlib::log;

// Every file version of one change: found through the file and version tables
// alone, so a change whose time, host or owner row is missing still gets every
// marker before its row is deleted. The other columns are joined where present
// and must still read as their types.
static constexpr const char* kVersionsOfChange =
    "select file.path, fs.v, fs.size, fc.change, ct.time, host.user "
    "from file.file as file "
    "inner join file_size.size as fs on file.id = fs.f_id "
    "inner join file_change.change as fc on fs.f_id = fc.f_id and fs.v = fc.v "
    "left join change_time.ct as ct on fc.change = ct.change "
    "left join change_host.ch as ch on ch.change = fc.change "
    "left join host.host as host on ch.host_id = host.id "
    "where fc.change = (?1)";

void recover(const std::string& arc_root, db::RepoDB& repo) {
  auto held = db::lock_in_order(*repo.change_host, *repo.change_time, *repo.file, *repo.file_change,
                                *repo.file_size, *repo.host, *repo.pending_writing);
  auto& [change_host, change_time, file, file_change, file_size, host, pending_writing] = held.tables;

  const std::vector<int64_t> pending = pending_writing.get_submitlist();
  if (pending.empty()) return;

  db::MultiFileRead reader(repo.tx_main_path);
  change_host.attach(reader.conn());
  change_time.attach(reader.conn());
  file.attach(reader.conn());
  file_change.attach(reader.conn());
  file_size.attach(reader.conn());
  host.attach(reader.conn());
  db::Statement query(reader.conn(), kVersionsOfChange);

  for (const int64_t change : pending) {
    struct Version {
      std::string path;
      int64_t v;
    };
    std::vector<Version> versions;
    query.reset();
    query.bind(1, change);
    while (query.executeStep()) {
      try {
        Version version{db::col_text(query, 0), db::col_i64(query, 1)};
        (void)db::col_opt_i64(query, 2);
        (void)db::col_i64(query, 3);
        (void)db::col_opt_i64(query, 4);
        (void)db::col_opt_text(query, 5);
        versions.push_back(std::move(version));
      } catch (const JoxError& e) {
        throw JoxError("failed to get items listed in pending_writing.db, err:" + e.detail);
      }
    }

    std::vector<std::filesystem::path> made;
    for (const Version& version : versions) {
      log::info("recover -- {}#{}", version.path, version.v);
      const auto marker = joxlib::convertor::arcfile_to_version(version.path, arc_root);
      // The versions are committed: a marker that cannot be made (a path
      // that an older build let collide with another file's marker) is
      // logged, and the server still serves.
      try {
        if (!marker) throw JoxError("failed to convert arc to version. file: " + version.path);
        made.emplace_back(db::VersionMarker(*marker, arc_root).path());
      } catch (const JoxError& e) {
        log::error("failed to create version marker of {}, err:{}", version.path, e.detail);
      }
    }
    // The row goes only once the markers are durable.
    joxlib::FreshEntries::of_process().settle(made, arc_root);
    log::info("recover finish -- {}", change);
    pending_writing.delete_(change);
  }
}

int64_t report_old_damage(db::RepoDB& repo) {
  db::MultiFileRead reader(repo.tx_main_path);
  // Only the files' paths and aliases are read, which never change.
  for (const char* alias : {"file_change", "change_status"}) {
    const db::TableFile* table = repo.table_unlocked(alias);
    if (table == nullptr) throw JoxError(std::string("no table ") + alias);
    table->attach_by_alias(reader.conn());
  }
  int64_t lines = 0;
  reader.begin();
  db::sql([&] {
    db::Statement twice(reader.conn(),
                        "select f_id, v, count(*) from file_change.change group by f_id, v having count(*) > 1");
    while (twice.executeStep()) {
      log::warn("older damage -- file {} version {} recorded {} times", db::col_i64(twice, 0), db::col_i64(twice, 1),
                db::col_i64(twice, 2));
      ++lines;
    }
    db::Statement empty(reader.conn(),
                        "select cs.change from change_status.cs as cs where cs.status=1 and not exists "
                        "(select 1 from file_change.change as fc where fc.change = cs.change)");
    while (empty.executeStep()) {
      log::warn("older damage -- change {} submitted without versions (left by an older build, or every file "
                "of it erased)",
                db::col_i64(empty, 0));
      ++lines;
    }
  });
  reader.commit();
  return lines;
}

void report_old_damage_once(db::RepoDB& repo, const std::filesystem::path& done) noexcept {
  try {
    if (joxlib::path_exists(done)) return;
    (void)report_old_damage(repo);
    const int fd = joxlib::open_cloexec(done.c_str(), O_WRONLY | O_CREAT);
    if (fd < 0) throw joxlib::os_error(errno);
    joxlib::Fd(fd).close();
  } catch (const std::exception& e) {
    log::error("failed to look for older damage, err:{}", e.what());
  }
}

}  // namespace func::pending_write
