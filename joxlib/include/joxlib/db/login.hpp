// Sessions and failed logins.
//
// LoginDB (login.db, table `last_login`) keeps one session per account: the
// client host, the peer IP address and the session identifier of its last
// successful login, and when that login happened. A session is the whole
// quadruple (user, host, ip, uid): a request that differs in any of them has
// none. The identifier is a bearer secret: the client receives it, but the
// table keeps only its SHA-256 digest, so a copy of login.db opens no session.
//
// LoginErrorDB keeps the failed password attempts in an in-memory database:
// one row per account name and peer address (the address the socket reports,
// never the host text a client sends) with the number of failures and the
// time of the latest; a restart forgets every failure and lock-out. The table
// stays small: rows whose latest failure is older than the refusal window and
// whose count is below the tolerance are dropped at every new failure. It
// holds at most a fixed number of rows, and never drops a running lock-out to
// make room: when a new identity fails while it is full, lapsed rows go
// first, then rows below the tolerance (oldest first); while every row is a
// running lock-out the new identity's failure is not recorded, and the login
// command refuses identities not in the table (full_of_lock_outs).
//
// Every method REQUIRES the caller to hold the object's mutex in RepoDB.
// Database failures throw JoxError with SQLite's text unless said otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

// A configured duration in minutes as milliseconds. A value too large for a
// signed 64-bit millisecond count saturates at its maximum, so a huge setting
// means "for ever" rather than wrapping to a short or negative time.
int64_t minutes_to_ms(uint64_t minutes);

// The stored form of a session identifier: lower-case hexadecimal SHA-256.
std::string session_digest(std::string_view uid);

struct LoginItem {
  int64_t id = 0;
  std::string user;
  std::string host;
  std::string ip;
  std::string uid;  // the identifier's digest, as stored
  int64_t login_time = 0;
};

class LoginDB : public db::TableFile {
 public:
  explicit LoginDB(std::string path);

  // Starts the user's session for (host, ip), replacing any earlier session of
  // that user from wherever. The identifier is a fresh random UUID (version
  // 4, lower-case hyphenated text, drawn again while a stored session carries
  // the same one); it is returned to be handed to the client and only its
  // digest is stored.
  std::string add(const std::string& user, const std::string& host, const std::string& ip);

  // Whether the caller must log in: true when no session matches all of user,
  // host, ip and uid, when the session is older than `minutes` (an age of
  // exactly that many minutes is still live), or on any database failure.
  // Never throws.
  bool should_login(const std::string& user, const std::string& host, const std::string& ip,
                    const std::string& uid, uint64_t minutes);
  // The same at the given current time (milliseconds since the epoch).
  bool should_login_at(const std::string& user, const std::string& host, const std::string& ip,
                       const std::string& uid, uint64_t minutes, int64_t now);

  // Ends the user's session. Returns the rows deleted (0 when there was none).
  int64_t delete_login(const std::string& user);
};

// The failures of one account from one peer address.
struct LoginErrorItem {
  int64_t id = 0;
  std::string user;
  std::string ip;
  int64_t count = 0;
  int64_t time = 0;  // of the latest failure, milliseconds since the epoch
};

class LoginErrorDB : public db::TableFile {
 public:
  // The most rows the table keeps.
  static constexpr int64_t kDefaultCap = 100000;

  // A fresh, empty in-memory table of at most `cap` rows.
  explicit LoginErrorDB(int64_t cap = kDefaultCap);

  // Counts one more failure of (user, ip) at `now`, then drops the rows whose
  // latest failure is older than `window_ms` before `now` and whose count is
  // below `tolerance`. A new identity in a full table first makes room as the
  // class comment says; without room its failure is not recorded.
  void add(const std::string& user, const std::string& ip, int64_t now, int64_t window_ms, uint64_t tolerance);
  // Whether the table is full and each of its rows a running lock-out: at
  // least `tolerance` failures, the latest within `window_ms` before `now`.
  bool full_of_lock_outs(int64_t now, int64_t window_ms, uint64_t tolerance);
  // Forgets the failures of (user, ip). Returns the rows deleted.
  int64_t delete_(const std::string& user, const std::string& ip);
  // Forgets the user's failures from every address. Returns the rows deleted.
  int64_t delete_by_user(const std::string& user);
  // The failures of (user, ip), or none.
  std::optional<LoginErrorItem> query(const std::string& user, const std::string& ip);
  // The user's failures from every address, added up.
  int64_t query_count_by_user(const std::string& user);
  // The number of rows.
  int64_t rows();

 private:
  int64_t cap_;
};

}  // namespace joxlib::db
