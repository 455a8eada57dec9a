// The login command against a failed-login table that is full: it never lets
// a new identity past a table it could not count that identity's failures in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "config.hpp"
#include "db_test_support.hpp"
#include "loopback.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/digest.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/login.hpp"
#include "joxlib/network.hpp"
#include "joxlib/record.hpp"
#include "ser/login.hpp"

namespace {

using namespace joxlib::db;

class FullLoginErrors : public ::testing::Test {
 protected:
  FullLoginErrors() {
    GroupItem group;
    group.name = "admin";
    repo->group->lock()->add_item(group);
    joxlib::PrivilegeItem grant;
    grant.group_name = "admin";
    grant.permission = joxlib::PrivilegeLevel::Admin;
    grant.path = "//";
    repo->privilege->lock()->add_item(grant);
    UserItem user;
    user.name = "alice";
    user.passwd_digest = joxlib::get_passwd_digest("alice", "secret1");
    user.parent_id_list = "1";
    repo->user->lock()->add_item(user);
    // A table of two rows at most, so that it fills with two lock-outs.
    repo->login_error = std::make_shared<Guarded<LoginErrorDB>>(20, 2);
  }

  // Logs alice in with her right password from 127.0.0.1; gives the error
  // text, "" on success.
  std::string log_in() {
    testsupport::LoopbackPair conn;
    joxlib::JoxStreamExt stream(conn.fd());
    joxlib::LoginHeader req;
    req.user = "alice";
    req.host = "h";
    req.passwd = "secret1";
    try {
      ser::login::login(stream, joxlib::to_json(req), repo, config);
    } catch (const joxlib::JoxError& e) {
      return e.detail;
    }
    return "";
  }

  // `failures` failures of `user` from `ip` at `time`.
  void fail(const std::string& user, const std::string& ip, int64_t time, int failures) {
    const int64_t window = minutes_to_ms(config.login_failed_sleep);
    for (int i = 0; i < failures; ++i) {
      repo->login_error->lock()->add(user, ip, time, window, config.login_failed_tolerance);
    }
  }

  dbtest::TempDir dir;
  std::shared_ptr<RepoDB> repo = std::make_shared<RepoDB>(
      RepoDB::open([&](std::string_view key) { return dir.file(std::string(key.substr(2)) + ".db"); }));
  joxs::JoxConfig config;
};

}  // namespace

// While every row of the full table is a running lock-out, a login from an
// identity not in it is refused as locked out, even with the right password,
// and leaves no row; once a lock-out lapses, it logs in.
TEST_F(FullLoginErrors, NewIdentityIsRefusedUntilALockOutLapses) {
  const int64_t now = joxlib::get_utc_time();
  const int tolerance = static_cast<int>(config.login_failed_tolerance);
  fail("bob", "10.0.0.1", now, tolerance);
  fail("carol", "10.0.0.2", now - minutes_to_ms(config.login_failed_sleep) / 2, tolerance);
  EXPECT_EQ(log_in(), "Too many failed login attempts. Please try again later.");
  EXPECT_FALSE(repo->login_error->lock()->query("alice", "127.0.0.1"));
  EXPECT_EQ(repo->login_error->lock()->rows(), 2);

  // carol's lock-out lapses: the table has room again.
  {
    auto errors = repo->login_error->lock();
    Statement st(errors->conn(), "update login_error set time = ?1 where user = 'carol'");
    st.bind(1, now - minutes_to_ms(config.login_failed_sleep) - 1000);
    st.exec();
  }
  EXPECT_EQ(log_in(), "");
}
