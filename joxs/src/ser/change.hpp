// The commands on changes as a whole: change new, delete and edit, which work
// on the caller's own pending changes without touching any file, and change
// list and list status, which tell any client about every owner's changes.
//
// New, delete and edit are bound to the caller's host record (user, client
// host, workspace): the workspace must exist, and the record is found or
// created before the permission test. List and list status name no
// workspace and create no host record.
//
// Every handler throws JoxError when the command is refused or fails; the
// connection thread logs that text and sends it as an Error message. Two
// failures are answered by the handler itself: when creating (new) or
// deleting (delete) the pending change fails in its transaction, the handler
// sends the error's text as its one Error message and returns normally, so
// the client gets exactly one message either way. Replies are built while
// table mutexes are held and sent after they are released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "joxlib/db/host.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::change {

// ChangeNew: creates an empty pending change owned by the caller's host
// record, its description `desc` ("Default description." when empty).
// Replies Ok with the new number in decimal.
void new_(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

// ChangeDelete: deletes the listed pending changes of the caller's host
// record; each must hold neither opened nor shelved files. Replies Ok with the
// JSON array of the request's `change_list`.
void delete_(joxlib::JoxStreamExt& conn, const std::string& request,
             const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config);

// ChangeEdit: replaces the description of the listed changes, pending or
// submitted, all owned by the caller's host record. Replies Ok with the JSON
// array [change_list, desc].
void edit(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

// ChangeList: one page of the numbers of the changes of `status` whose owning
// host records match the query_user, query_workspace and query_host filters
// (an empty or blank filter matches everything), in change-number order.
// Replies Ok with the JSON array of numbers; Ok "[]" also when query_host
// names no host record.
void list(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

// ChangeListStatus: replies Ok with one ChangeInfo per number of
// `change_list`, in list order; what the server does not hold is null.
void list_status(joxlib::JoxStreamExt& conn, const std::string& request,
                 const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config);

}  // namespace ser::change
