// The session table and the in-memory table of failed logins.
#include "joxlib/db/login.hpp"

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <limits>

#include "joxlib/clock.hpp"
#include "joxlib/digest.hpp"
#include "joxlib/path.hpp"

namespace joxlib::db {
namespace {

// A random (version 4) UUID from the system's secure source, as its 36
// lower-case characters.
std::string random_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters plus the terminator that uuid_unparse_lower writes; the string takes only the
  // 36.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

// The column order matches the select list in LoginErrorDB::query.
LoginErrorItem read_error_item(db::Statement& st) {
  LoginErrorItem item;
  item.id = db::col_i64(st, 0);
  item.user = db::col_text(st, 1);
  item.ip = db::col_text(st, 2);
  item.count = db::col_i64(st, 3);
  item.time = db::col_i64(st, 4);
  return item;
}

// Used for count(*) and for coalesce(sum), so the first row always has a value in column 0.
int64_t count_of(db::Statement& st) {
  db::first_row(st);
  return db::col_i64(st, 0);
}

}  // namespace

// Multiplies by 60000 ms per minute, so 5 gives 300000. Counts above int64 max / 60000 saturate to
// int64 max, so such a limit is never exceeded.
int64_t minutes_to_ms(uint64_t minutes) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (minutes > kMax / 60000) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(minutes * 60000);
}

// The hex SHA-256 of the session identifier. Only this digest is stored; callers hold the plain
// identifier. A digest failure throws instead of returning a partial value.
std::string session_digest(std::string_view uid) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(uid.data(), uid.size(), out, &len, EVP_sha256(), nullptr) != 1) {
    throw JoxError("failed to digest the session identifier");
  }
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

// add keeps one row per user: it updates the user's row when there is one and inserts only when
// there is none.
LoginDB::LoginDB(std::string path)
    : db::TableFile(std::move(path),
                    {"create table if not exists last_login ("
                     "id integer primary key, "
                     "user text, "
                     "host text, "
                     "ip text, "
                     "uid text, "
                     "login_time integer);",
                     "create index if not exists index_login on last_login (user, host, ip, uid);",
                     "create index if not exists index_uid_login on last_login (uid);",
                     "create index if not exists index_time_login on last_login (login_time);"}) {}

std::string LoginDB::add(const std::string& user, const std::string& host, const std::string& ip) {
  return db::sql([&] {
    std::string uid;
    std::string stored;
    {
      db::Statement taken(conn(), "select id from last_login where uid=(?1)");
      // Draws a new identifier until no stored row has its digest, so each digest in the table is
      // unique.
      do {
        uid = random_uuid();
        stored = session_digest(uid);
      } while (db::has_row(taken, [&](db::Statement& s) { s.bind(1, stored); }));
    }

    db::Statement count(conn(), "select count(*) from last_login where user=(?1)");
    count.bind(1, user);
    const int64_t rows = count_of(count);
    const int64_t now = get_utc_time();

    // The update rewrites every row of the user, so a new login replaces the previous session.
    if (rows != 0) {
      db::Statement st(conn(),
                       "update last_login set host=(?2), ip=(?3), uid=(?4), login_time=(?5) where user=(?1)");
      st.bind_all(user, host, ip, stored, now);
      db::exec_count(st);
    } else {
      db::Statement st(conn(), "insert into last_login values (?1, ?2, ?3, ?4, ?5, ?6)");
      st.bind_all(std::nullopt, user, host, ip, stored, now);
      db::exec_count(st);
    }
    // The caller gets the plain identifier, which should_login_at digests again before comparing.
    return uid;
  });
}

// The same check as should_login_at, timed against the current UTC clock.
bool LoginDB::should_login(const std::string& user, const std::string& host, const std::string& ip,
                           const std::string& uid, uint64_t minutes) {
  return should_login_at(user, host, ip, uid, minutes, get_utc_time());
}

// true means the caller must log in again. A missing row, any thrown error and a login older than
// the limit all give true. Example: minutes 30 gives a limit of 1800000 ms. A login at 1000000
// checked at 2900000 has age 1900000, which is over the limit, so the result is true. An age
// exactly equal to the limit gives false.
bool LoginDB::should_login_at(const std::string& user, const std::string& host, const std::string& ip,
                              const std::string& uid, uint64_t minutes, int64_t now) {
  int64_t login_time = 0;
  try {
    // Every request asks this: prepared once (cached), reset before it is left.
    db::Statement& st = cached("select * from last_login where user=(?1) and host=(?2) and ip=(?3) and uid=(?4)");
    st.bind_all(user, host, ip, session_digest(uid));
    const bool found = st.executeStep();
    if (found) login_time = db::col_i64(st, 5);
    st.reset();
    if (!found) return true;
  } catch (...) {
    return true;
  }
  int64_t age = 0;
  // A login time so far from now that the age does not fit is long past any expiry.
  if (__builtin_sub_overflow(now, login_time, &age)) return true;
  return age > minutes_to_ms(minutes);
}

// Returns the number of rows removed, which ends every session the user has.
int64_t LoginDB::delete_login(const std::string& user) {
  return db::sql([&] {
    db::Statement st(conn(), "delete from last_login where user=(?1)");
    st.bind(1, user);
    return db::exec_count(st);
  });
}

// The table lives in memory only, so its counts vanish with this object. The unique (user, ip)
// index is the conflict target of the upsert in add. cap_ bounds the row count.
LoginErrorDB::LoginErrorDB(int64_t cap)
    : db::TableFile(":memory:", {"create table if not exists login_error ("
                                 "id integer primary key, "
                                 "user text not null, "
                                 "ip text not null, "
                                 "count integer not null, "
                                 "time integer not null);",
                                 "create unique index if not exists index_login on login_error (user, ip);",
                                 "create index if not exists index_time on login_error (time);"}),
      cap_(cap) {}

namespace {

// The tolerance is clamped to int64 max so it can be bound as a signed integer.
int64_t tolerance_bound(uint64_t tolerance) {
  return static_cast<int64_t>(std::min<uint64_t>(tolerance, std::numeric_limits<int64_t>::max()));
}

}  // namespace

void LoginErrorDB::add(const std::string& user, const std::string& ip, int64_t now, int64_t window_ms,
                       uint64_t tolerance) {
  // Pruning runs only when a new (user, ip) would push the table past cap_. An identity already
  // present is always updated.
  if (!query(user, ip) && rows() >= cap_) {
    // Room for a new identity, never at the cost of a running lock-out:
    // lapsed rows first, then the oldest rows below the tolerance.
    db::sql([&] {
      db::Statement lapsed(conn(), "delete from login_error where time < ?1");
      lapsed.bind(1, now - window_ms);
      lapsed.exec();
      // Deletes enough of the oldest sub-tolerance rows to free one slot. Example: cap 100 with
      // 100 rows left after the lapsed delete gives limit max(0, 100 - 100 + 1) = 1.
      db::Statement below(conn(),
                          "delete from login_error where id in (select id from login_error where count < ?1 "
                          "order by time, id limit max(0, (select count(*) from login_error) - ?2 + 1))");
      below.bind_all(tolerance_bound(tolerance), cap_);
      below.exec();
    });
    // When the table is still full, every remaining row is an unlapsed lock-out, and this failure
    // is not recorded.
    if (rows() >= cap_) return;
  }
  db::sql([&] {
    db::Statement count(conn(),
                        "insert into login_error (user, ip, count, time) values (?1, ?2, 1, ?3) "
                        "on conflict (user, ip) do update set count = count + 1, time = ?3");
    count.bind_all(user, ip, now);
    count.exec();
    // Lapsed rows below the tolerance can lock nothing out any more.
    db::Statement lapsed(conn(), "delete from login_error where time < ?1 and count < ?2");
    // Both times are positive, so the difference cannot overflow.
    lapsed.bind_all(now - window_ms, tolerance_bound(tolerance));
    lapsed.exec();
  });
}

bool LoginErrorDB::full_of_lock_outs(int64_t now, int64_t window_ms, uint64_t tolerance) {
  // true only when the table is at cap_ and at least cap_ of its rows are lock-outs still inside
  // the window.
  if (rows() < cap_) return false;
  return db::sql([&] {
    db::Statement st(conn(), "select count(*) from login_error where count >= ?1 and time >= ?2");
    st.bind_all(tolerance_bound(tolerance), now - window_ms);
    return count_of(st) >= cap_;
  });
}

int64_t LoginErrorDB::delete_(const std::string& user, const std::string& ip) {
  return db::sql([&] {
    db::Statement st(conn(), "delete from login_error where user=(?1) and ip=(?2)");
    st.bind_all(user, ip);
    return db::exec_count(st);
  });
}

int64_t LoginErrorDB::delete_by_user(const std::string& user) {
  return db::sql([&] {
    db::Statement st(conn(), "delete from login_error where user=(?1)");
    st.bind(1, user);
    return db::exec_count(st);
  });
}

std::optional<LoginErrorItem> LoginErrorDB::query(const std::string& user, const std::string& ip) {
  return db::sql([&]() -> std::optional<LoginErrorItem> {
    db::Statement st(conn(), "select id, user, ip, count, time from login_error where user=(?1) and ip=(?2)");
    st.bind_all(user, ip);
    // An identity with no failures gives no item.
    if (!st.executeStep()) return std::nullopt;
    return read_error_item(st);
  });
}

int64_t LoginErrorDB::query_count_by_user(const std::string& user) {
  return db::sql([&] {
    // coalesce makes a user with no rows count as 0 instead of null.
    db::Statement st(conn(), "select coalesce(sum(count), 0) from login_error where user=(?1)");
    st.bind(1, user);
    return count_of(st);
  });
}

int64_t LoginErrorDB::rows() {
  return db::sql([&] {
    db::Statement st(conn(), "select count(*) from login_error");
    return count_of(st);
  });
}

}  // namespace joxlib::db
