// The erase command (see erase.hpp).
//
// The story: open (the "admin" grant), choose the candidates under the file
// mutex, erase their rows as one commit record over ten table files holding
// their ten mutexes, release them, read which queued paths have a file again,
// clean up the arc tree holding the erasing mutex alone, and reply with no
// mutex held.
#include "ser/erase.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "func/access.hpp"
#include "func/erasing.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/db/commit_log.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/erase.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"

namespace ser::erase {
namespace {

using joxlib::EraseHeader;
using joxlib::EraseInfo;
using joxlib::JoxError;
using joxlib::db::Statement;

struct Selection {
  std::vector<std::string> process_paths;  // request paths that selected a file, as received
  std::vector<std::string> candidates;     // arc paths of the files, in selection order
};

// The files of the request paths that pass the filter, each file once. A
// request path not in its canonical spelling selects only a stored file of
// exactly that text (one an older build let in), and is otherwise refused
// with the invalid-path warning.
Selection select_files(joxlib::JoxStreamExt& conn, const EraseHeader& req, const func::access::Access& acc,
                       joxlib::db::RepoDB& repo) {
  std::vector<std::string> canonical;
  std::vector<std::string> other;
  for (const std::string& path : req.arc_path_list) {
    (joxlib::is_canonical_arc_path(path) ? canonical : other).push_back(path);
  }
  const auto found = repo.file->with([&](joxlib::db::FileDB& t) { return t.list_files(canonical); });
  const auto exact = repo.file->with([&](joxlib::db::FileDB& t) { return t.query(other); });

  Selection out;
  std::set<std::string> seen;    // files taken
  std::set<std::string> listed;  // request paths in the reply
  size_t next_canonical = 0;
  size_t next_other = 0;
  for (const std::string& path : req.arc_path_list) {
    std::vector<std::string> files;
    if (joxlib::is_canonical_arc_path(path)) {
      const auto& list = found.at(next_canonical++);
      if (list) files = *list;
    } else if (exact.at(next_other++)) {
      files.push_back(path);
    } else {
      conn.send_mf(joxlib::MsgFlags::Warning, joxlib::invalid_path_text(path));
      continue;
    }
    std::vector<std::string> kept;
    for (std::string& file : files) {
      if (acc.passes(file)) kept.push_back(std::move(file));
    }
    if (kept.empty()) continue;
    // A path the request repeats selected its files the first time: the
    // reply names it once.
    if (listed.insert(path).second) out.process_paths.push_back(path);
    for (std::string& file : kept) {
      if (seen.insert(file).second) out.candidates.push_back(std::move(file));
    }
  }
  return out;
}

// Deletes every row of the candidates' files, their shelf rows included (a
// shelf row of an erased file would leave its pending change impossible to
// submit or delete), and queues their paths, as one commit record written
// holding the ten mutexes in field order. A path still queued by an earlier
// erase stays queued once. Nothing is changed when it throws JoxError.
void erase_rows(const std::vector<std::string>& candidates, joxlib::db::RepoDB& repo) {
  namespace db = joxlib::db;
  auto held = db::lock_in_order(*repo.edit, *repo.edit_op, *repo.erasing, *repo.file, *repo.file_change,
                                *repo.file_op, *repo.file_size, *repo.local, *repo.lock, *repo.shelve);
  held.with([&](db::EditDB& edit, db::EditOpDB& edit_op, db::ErasingDB& erasing, db::FileDB& file,
                db::FileChangeDB& file_change, db::FileOpDB& file_op, db::FileSizeDB& file_size, db::LocalDB& local,
                db::LockDB& lock, db::ShelveDB& shelve) {
    db::CommitRecord record;
    db::sql([&] {
      // A candidate erased by another request since the selection has no
      // row any more and is left out, so each id stays paired with its path.
      Statement file_id(file.conn(), "select id from file where path=(?1)");
      Statement opened(edit.conn(), "select id from edit where f_id=(?1)");
      for (const std::string& path : candidates) {
        file_id.bind(1, path);
        const std::optional<int64_t> id =
            file_id.executeStep() ? std::optional<int64_t>(db::col_i64(file_id, 0)) : std::nullopt;
        file_id.reset();
        if (!id) continue;
        // The opened-file ids are read before anything is deleted.
        opened.bind(1, *id);
        while (opened.executeStep()) record.add(edit_op, "delete from edit_op where e_id=(?1)", {db::col_i64(opened, 0)});
        opened.reset();
        record.add(file, "delete from file where id=(?1)", {*id});
        record.add(edit, "delete from edit where f_id=(?1)", {*id});
        record.add(file_change, "delete from change where f_id=(?1)", {*id});
        record.add(file_op, "delete from file_op where f_id=(?1)", {*id});
        record.add(file_size, "delete from size where f_id=(?1)", {*id});
        record.add(local, "delete from local where f_id=(?1)", {*id});
        record.add(lock, "delete from lock where f_id=(?1)", {*id});
        record.add(shelve, "delete from shelve where file_id=(?1)", {*id});
        record.add(erasing, "insert or ignore into erasing_file values (?1)", {path});
      }
    });
    if (!record.empty()) repo.commit_log->write(record);
  });
}

}  // namespace

void erase(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
           const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<EraseHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::Erase,
      {.info = [](const EraseHeader& h) {
        return fmt::format("user:{}, host:{}, arc_path_list:{}, rgx:{}", h.user, h.host,
                           joxlib::to_debug(h.arc_path_list), h.rgx);
      }});

  Selection chosen = select_files(conn, req, acc, *repo);
  std::vector<std::string> candidates;
  for (std::string& path : chosen.candidates) {
    if (acc.allows("erase", path)) candidates.push_back(std::move(path));
  }
  if (candidates.empty()) throw JoxError("no path to erase");

  erase_rows(candidates, *repo);

  const std::set<std::string> live = func::erasing::live_queued_paths(*repo);
  std::vector<std::string> failed = func::erasing::cleanup_erasing(config.arc_root, *repo->erasing, live);
  for (const std::string& path : failed) joxlib::log::warn("need to delete it manually -- {}", path);

  EraseInfo info;
  info.process_erasing_path_list = std::move(chosen.process_paths);
  info.unable_to_deleted_file_list = std::move(failed);
  conn.send_mf(joxlib::MsgFlags::Recv, joxlib::to_json(info));
}

}  // namespace ser::erase
