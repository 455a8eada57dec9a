// The erase command (see erase.hpp).
//
// The story: open (the "admin" grant), choose the candidates under the file
// mutex, erase them in one transaction over ten table files holding their
// ten mutexes, release them, clean up the arc tree holding the erasing
// mutex alone, and reply with no mutex held.
#include "ser/erase.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "func/access.hpp"
#include "func/erasing.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/db/multi_tx.hpp"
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
  std::set<std::string> seen;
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
    out.process_paths.push_back(path);
    for (std::string& file : kept) {
      if (seen.insert(file).second) out.candidates.push_back(std::move(file));
    }
  }
  return out;
}

// Deletes every row of the candidates' files, their shelf rows included (a
// shelf row of an erased file would leave its pending change impossible to
// submit or delete), and queues their paths, in one transaction holding the
// ten mutexes in field order. A path still queued by an earlier erase stays
// queued once. Nothing is changed when it throws.
// multi-file write
void erase_rows(const std::vector<std::string>& candidates, joxlib::db::RepoDB& repo) {
  auto held = joxlib::db::lock_in_order(*repo.edit, *repo.edit_op, *repo.erasing, *repo.file, *repo.file_change,
                                        *repo.file_op, *repo.file_size, *repo.local, *repo.lock, *repo.shelve);
  held.with([&](joxlib::db::EditDB& edit, joxlib::db::EditOpDB& edit_op, joxlib::db::ErasingDB& erasing,
                joxlib::db::FileDB& file, joxlib::db::FileChangeDB& file_change, joxlib::db::FileOpDB& file_op,
                joxlib::db::FileSizeDB& file_size, joxlib::db::LocalDB& local, joxlib::db::LockDB& lock,
                joxlib::db::ShelveDB& shelve) {
    joxlib::db::sql([&] {
      joxlib::db::MultiTx tx(repo.tx_main_path);
      edit.attach(tx.conn());
      edit_op.attach(tx.conn());
      erasing.attach(tx.conn());
      file.attach(tx.conn());
      file_change.attach(tx.conn());
      file_op.attach(tx.conn());
      file_size.attach(tx.conn());
      local.attach(tx.conn());
      lock.attach(tx.conn());
      shelve.attach(tx.conn());
      tx.begin();
      {
        // A candidate erased by another request since the selection has no
        // row any more and is left out, so each id stays paired with its path.
        std::vector<std::pair<int64_t, std::string>> files;
        Statement file_id(tx.conn(), "select f.id from file.file as f where f.path=(?1)");
        for (const std::string& path : candidates) {
          file_id.reset();
          file_id.bind(1, path);
          if (file_id.executeStep()) files.emplace_back(joxlib::db::col_i64(file_id, 0), path);
          file_id.reset();
        }
        // The opened-file ids are read before anything is deleted.
        std::vector<int64_t> edit_ids;
        Statement opened(tx.conn(), "select e.id from edit.edit as e where e.f_id=(?1)");
        for (const auto& [id, path] : files) {
          opened.reset();
          opened.bind(1, id);
          while (opened.executeStep()) edit_ids.push_back(joxlib::db::col_i64(opened, 0));
          opened.reset();
        }
        Statement del_file(tx.conn(), "delete from file.file as f                  where f.id=(?1)");
        Statement del_edit(tx.conn(), "delete from edit.edit as e                  where e.f_id=(?1)");
        Statement del_change(tx.conn(), "delete from file_change.change as fc        where fc.f_id=(?1)");
        Statement del_op(tx.conn(), "delete from file_op.file_op as fo           where fo.f_id=(?1)");
        Statement del_size(tx.conn(), "delete from file_size.size as fs            where fs.f_id=(?1)");
        Statement del_local(tx.conn(), "delete from local.local as local            where local.f_id=(?1)");
        Statement del_lock(tx.conn(), "delete from lock.lock as lock               where lock.f_id=(?1)");
        Statement del_shelf(tx.conn(), "delete from shelve.shelve as sh             where sh.file_id=(?1)");
        Statement queue(tx.conn(), "insert or ignore into erasing.erasing_file values (?1)");
        for (const auto& [id, path] : files) {
          for (Statement* st :
               {&del_file, &del_edit, &del_change, &del_op, &del_size, &del_local, &del_lock, &del_shelf}) {
            st->bind(1, id);
            st->exec();
          }
          queue.bind(1, path);
          queue.exec();
        }
        Statement del_edit_op(tx.conn(), "delete from edit_op.edit_op as eo           where eo.e_id=(?1)");
        for (const int64_t id : edit_ids) {
          del_edit_op.bind(1, id);
          del_edit_op.exec();
        }
      }
      tx.commit();
    });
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
