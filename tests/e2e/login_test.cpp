// Sessions over the real binary: login with and without a password, the
// failed-login lock-out and its lifting, logout, session expiry, and the
// server-information command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "joxlib/header/info.hpp"
#include "joxlib/header/login.hpp"
#include "joxlib/header/logout.hpp"
#include "joxlib/header/unlock_login.hpp"
#include "joxlib/header/user.hpp"

using e2e::ask;
using e2e::Caller;
using e2e::head;
using e2e::ServerDir;
using joxlib::CmdFlags;
using joxlib::MsgFlags;

namespace {

// The fields are brace-initialised in LoginHeader's member order (user, host, uid, passwd). An
// empty uid claims no session. The default host "testhost" is the one the log line checked in
// LoginRefusals must carry.
joxlib::LoginHeader login_request(const std::string& user, const std::string& passwd, const std::string& uid = "",
                                  const std::string& host = "testhost") {
  return joxlib::LoginHeader{user, host, uid, passwd};
}

joxlib::JoxMsg info(ServerDir& server, const Caller& caller) {
  // head fills the InfoHeader with the caller's name and session uid, so the server checks both
  // before it answers.
  return ask(server, CmdFlags::Info, head<joxlib::info::InfoHeader>(caller));
}

joxlib::JoxMsg unlock(ServerDir& server, const Caller& caller, const std::string& name) {
  // The caller is who asks, and must hold administration. The name is the account whose
  // failed-login record is lifted. These are two separate people.
  auto h = head<joxlib::UnLockLoginHeader>(caller);
  h.name = name;
  return ask(server, CmdFlags::UnlockLogin, h);
}

// A server with the administrator boss, the account ann in the group dev
// (Write on the whole arc, no administration) and nobody without groups.
class Sessions : public ::testing::Test {
 protected:
  // The config text goes to ServerDir. The lock-out and expiry fixtures pass their settings here.
  // An empty text leaves every setting at its default, which is what
  // ServerInformationForAnAdministratorOnly reads back.
  explicit Sessions(const std::string& config = "") : server(config) {}
  // The admin and the group are written before start. The accounts need boss's live session, so
  // log_in must come after start and before add_account.
  void SetUp() override {
    server.create_admin("boss", "secret1");
    e2e::seed_group(server, "dev", joxlib::PrivilegeLevel::Write);
    server.start();
    boss = e2e::log_in(server, "boss", "secret1");
    e2e::add_account(server, boss, "ann", "annpass", "dev");
    // The group text is empty, so nobody has no privilege at all. That is why LoginRefusals
    // expects the "doesn't have any permission" refusal even with the right password.
    e2e::add_account(server, boss, "nobody", "nopass1", "");
  }
  ServerDir server;
  Caller boss;
};

class LockOut : public Sessions {
 protected:
  // With tolerance 3, the first three wrong passwords still get "password incorrect". Every
  // attempt after that from the same address gets the lock-out text.
  LockOut() : Sessions("login_failed_tolerance = 3\n") {}
};

}  // namespace

TEST_F(Sessions, LoginGivesAFreshSessionIdentifierThatOpensCommands) {
  // The pattern accepts only lowercase hex, a '4' version digit and a variant digit of 8, 9, a or
  // b.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const joxlib::JoxMsg first = ask(server, CmdFlags::Login, login_request("ann", "annpass"));
  ASSERT_EQ(first.mf, MsgFlags::Ok);
  EXPECT_TRUE(std::regex_match(first.detail, uuid_v4)) << first.detail;
  // The detail of a successful login is the session identifier itself, so it serves directly as
  // the caller's uid.
  const Caller ann{"ann", first.detail};
  EXPECT_EQ(ask(server, CmdFlags::UserQuery, e2e::user_request(ann, "")).mf, MsgFlags::Ok);

  // An empty password asks whether the session is still live.
  const joxlib::JoxMsg live = ask(server, CmdFlags::Login, login_request("ann", "", first.detail));
  EXPECT_EQ(live.mf, MsgFlags::Ok);
  EXPECT_EQ(live.detail, "user ann login.");
  // A uid that is not the current session gives the same refusal as an empty password with no uid
  // at all.
  const joxlib::JoxMsg other = ask(server, CmdFlags::Login, login_request("ann", "", "not-the-session"));
  EXPECT_EQ(other.mf, MsgFlags::Error);
  EXPECT_EQ(other.detail, "user ann need password to login.");

  // A second login replaces the first session.
  const std::string second = server.login("ann", "annpass");
  EXPECT_NE(second, first.detail);
  // The first identifier is now refused, so only the newest session of an account stays valid.
  EXPECT_EQ(ask(server, CmdFlags::UserQuery, e2e::user_request(ann, "")).detail, "user ann needs to log in");
  EXPECT_EQ(ask(server, CmdFlags::UserQuery, e2e::user_request(Caller{"ann", second}, "")).mf, MsgFlags::Ok);
}

TEST_F(Sessions, LoginRefusals) {
  const struct {
    joxlib::LoginHeader request;
    std::string error;
  } cases[] = {
      {login_request("", "annpass"), "username is empty"},
      {login_request("ghost", "whatever"), "user ghost doesn't exist"},
      {login_request("ann", "wrong"), "password incorrect"},
      {login_request("ann", " annpass"), "password incorrect"},  // passwords are not trimmed
      {login_request("nobody", "nopass1"), "user nobody doesn't have any permission"},
      {login_request("ann", ""), "user ann need password to login."},
  };
  // Sessions keeps the default tolerance of 10. Ann's few failed cases here never reach it, so
  // every row meets its own refusal rather than the lock-out text.
  for (const auto& c : cases) {
    const joxlib::JoxMsg reply = ask(server, CmdFlags::Login, c.request);
    EXPECT_EQ(reply.mf, MsgFlags::Error) << c.error;
    EXPECT_EQ(reply.detail, c.error);
  }
  // The log records the attempt with user and host. The host is the login_request default.
  EXPECT_NE(server.log_text().find(" -- login -- user:ann, host:testhost"), std::string::npos);
}

// Someone who only knows a user name cannot end that user's session by
// sending wrong passwords.
TEST_F(Sessions, WrongPasswordLeavesTheLiveSessionAlone) {
  const Caller ann = e2e::log_in(server, "ann", "annpass");
  // Two failures stay below the default tolerance. The point is that they leave ann's session
  // untouched, not that they are counted.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "guess", "", "elsewhere")).detail,
              "password incorrect");
  }
  EXPECT_EQ(ask(server, CmdFlags::UserQuery, e2e::user_request(ann, "")).mf, MsgFlags::Ok);
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "", ann.uid)).detail, "user ann login.");
}

TEST_F(Sessions, LogoutEndsTheSessionOnce) {
  const Caller ann = e2e::log_in(server, "ann", "annpass");
  const joxlib::JoxMsg bye = ask(server, CmdFlags::Logout, head<joxlib::LogoutHeader>(ann));
  EXPECT_EQ(bye.mf, MsgFlags::Ok);
  EXPECT_EQ(bye.detail, "user ann log out.");
  EXPECT_EQ(ask(server, CmdFlags::UserQuery, e2e::user_request(ann, "")).detail, "user ann needs to log in");

  const struct {
    Caller caller;
    std::string error;
  } refusals[] = {
      {ann, "user ann doesn't log in."},                        // twice
      {Caller{"ghost", ann.uid}, "user ghost doesn't exist"},   // unknown account
      {Caller{"", ann.uid}, "user  doesn't exist"},             // empty name
      {Caller{"boss", "wrong-uid"}, "user boss doesn't log in."},  // not boss's session
  };
  for (const auto& r : refusals) {
    const joxlib::JoxMsg reply = ask(server, CmdFlags::Logout, head<joxlib::LogoutHeader>(r.caller));
    EXPECT_EQ(reply.mf, MsgFlags::Error);
    EXPECT_EQ(reply.detail, r.error);
  }
  // boss's own session survived the refused logout.
  EXPECT_EQ(info(server, boss).mf, MsgFlags::Ok);
}

TEST_F(LockOut, ToleranceReachedRefusesEvenTheRightPasswordUntilUnlocked) {
  // Three failures from the default address reach the tolerance of 3 exactly.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "wrong")).detail, "password incorrect");
  }
  const std::string locked = "Too many failed login attempts. Please try again later.";
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "annpass")).detail, locked);
  // The lock-out is checked before the liveness check, so even a session claim is refused.
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "", "any")).detail, locked);
  // Another peer address is counted apart.
  const std::string right = joxlib::to_json(login_request("ann", "annpass"));
  const auto elsewhere = server.request_from("127.0.0.2", CmdFlags::Login, right);
  // request_from returns every message of the reply. A single message is the whole answer.
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].mf, MsgFlags::Ok) << elsewhere[0].detail;
  // The success elsewhere cleared nothing of this address.
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "annpass")).detail, locked);
}

TEST_F(LockOut, UnlockLoginLiftsTheLockOut) {
  const std::string locked = "Too many failed login attempts. Please try again later.";
  // Below the tolerance there is nothing to unlock.
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "wrong")).detail, "password incorrect");
  // Warning is neither Ok nor Error. The lone failure has been recorded but is not yet a lock-out.
  const joxlib::JoxMsg early = unlock(server, boss, "ann");
  EXPECT_EQ(early.mf, MsgFlags::Warning);
  EXPECT_EQ(early.detail, "no login failures detected for ann. unlocking not necessary");

  // Failures of every address count together for unlocking.
  const std::string wrong = joxlib::to_json(login_request("ann", "wrong"));
  // at(0) throws if no reply came, which fails the test instead of reading past the end.
  EXPECT_EQ(server.request_from("127.0.0.2", CmdFlags::Login, wrong).at(0).detail, "password incorrect");
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "wrong")).detail, "password incorrect");
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "wrong")).detail, "password incorrect");
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "annpass")).detail, locked);

  const joxlib::JoxMsg lifted = unlock(server, boss, "ann");
  EXPECT_EQ(lifted.mf, MsgFlags::Ok);
  EXPECT_EQ(lifted.detail, "unlock login for user ann");
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "annpass")).mf, MsgFlags::Ok);
  // Nothing left: the next time there is nothing to unlock.
  EXPECT_EQ(unlock(server, boss, "ann").mf, MsgFlags::Warning);
}

// The failures count per account and peer address: a guesser that sends
// another host text with every try is locked out all the same, also for the
// right password under yet another host text.
TEST_F(LockOut, HostTextRotatingGuesserIsLockedOut) {
  const std::string locked = "Too many failed login attempts. Please try again later.";
  for (int i = 0; i < 8; ++i) {
    const std::string host = "guess-host-" + std::to_string(i);
    // The key is account and peer address, not host text. So attempts 0 to 2 are "password
    // incorrect" and attempts 3 to 7 are locked, whatever host each names.
    EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "wrong", "", host)).detail,
              i < 3 ? "password incorrect" : locked)
        << i;
  }
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "annpass", "", "fresh-host")).detail, locked);
  EXPECT_EQ(unlock(server, boss, "ann").mf, MsgFlags::Ok);
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "annpass", "", "fresh-host")).mf, MsgFlags::Ok);
}

TEST_F(LockOut, RightPasswordClearsTheIdentitysFailures) {
  // Each round sends two failures and then the right password. Had round 1's failures been kept,
  // round 2's second failure would be the fourth attempt and would meet the lock-out.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "wrong")).detail, "password incorrect");
    EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "wrong")).detail, "password incorrect");
    // Two failures each round; kept, they would have reached the tolerance.
    EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "annpass")).mf, MsgFlags::Ok) << round;
  }
}

// Parallel wrong passwords are each tested against the tolerance under the
// login's mutexes, so no more than the tolerance are ever counted.
TEST_F(LockOut, ParallelAttemptsNeverGoPastTheTolerance) {
  constexpr int kAttempts = 24;
  std::atomic<int> incorrect{0};
  std::atomic<int> refused{0};
  // Every thread spins on go, so all 24 requests reach the server as nearly at once as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  const std::string text = joxlib::to_json(login_request("ann", "wrong"));
  for (int i = 0; i < kAttempts; ++i) {
    clients.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      const auto msgs = server.request(CmdFlags::Login, text);
      // A client that gets other than one message counts in neither total, so the two sums would
      // fall short of kAttempts.
      if (msgs.size() != 1) return;
      if (msgs[0].detail == "password incorrect") ++incorrect;
      if (msgs[0].detail == "Too many failed login attempts. Please try again later.") ++refused;
    });
  }
  go = true;
  for (auto& t : clients) t.join();
  // Exactly the tolerance is counted as incorrect, and the other 21 are refused.
  EXPECT_EQ(incorrect.load(), 3);
  EXPECT_EQ(refused.load(), kAttempts - 3);
}

TEST_F(LockOut, UnlockLoginRefusals) {
  // Ann's session is live, so her row can fail only on permission.
  const Caller ann = e2e::log_in(server, "ann", "annpass");
  const struct {
    Caller caller;
    std::string name;
    std::string error;
  } cases[] = {
      {Caller{"", boss.uid}, "ann", "username is empty"},
      {boss, "", "unlocked username is empty"},
      {Caller{"ghost", boss.uid}, "ann", "user ghost doesn't exist"},
      {boss, "ghost", "unlocked login user ghost doesn't exist"},
      {Caller{"boss", "stale"}, "ann", "user boss needs to log in"},
      {ann, "boss", "user ann doesn't have permission to unlock login"},
  };
  for (const auto& c : cases) {
    const joxlib::JoxMsg reply = unlock(server, c.caller, c.name);
    EXPECT_EQ(reply.mf, MsgFlags::Error) << c.error;
    EXPECT_EQ(reply.detail, c.error);
  }
}

class HugeSleep : public Sessions {
 protected:
  // Tolerance 1 means a single failure locks the account out.
  HugeSleep() : Sessions("login_failed_tolerance = 1\nlogin_failed_sleep = 18446744073709551615\n") {}
};

// A sleep too large for a millisecond count means locked until unlocked,
// never a time that wrapped into the past.
TEST_F(HugeSleep, LocksUntilUnlocked) {
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "wrong")).detail, "password incorrect");
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "annpass")).detail,
            "Too many failed login attempts. Please try again later.");
  EXPECT_EQ(unlock(server, boss, "ann").mf, MsgFlags::Ok);
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "annpass")).mf, MsgFlags::Ok);
}

class NoSleep : public Sessions {
 protected:
  // A sleep of zero lets the lock-out lapse at once. So tolerance 1 still lets the right password
  // straight in.
  NoSleep() : Sessions("login_failed_tolerance = 1\nlogin_failed_sleep = 0\n") {}
};

TEST_F(NoSleep, LockOutLapsesAtOnce) {
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "wrong")).detail, "password incorrect");
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("ann", "annpass")).mf, MsgFlags::Ok);
}

// Sessions that lapse as soon as they are a millisecond old.
class Expiry : public ::testing::Test {
 protected:
  // Only the admin exists here. No groups or other accounts are seeded.
  Expiry() : server("login_expired_time = 0\n") {}
  void SetUp() override {
    server.create_admin("boss", "secret1");
    server.start();
  }
  ServerDir server;
};

TEST_F(Expiry, LapsedSessionNeedsANewLogin) {
  const Caller boss = e2e::log_in(server, "boss", "secret1");
  // The wait lets the session pass its zero expiry.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(info(server, boss).detail, "user boss needs to log in");
  // The lapsed session counts as none, so the liveness check asks for a password.
  EXPECT_EQ(ask(server, CmdFlags::Login, login_request("boss", "", boss.uid)).detail,
            "user boss need password to login.");
  // Logout also treats the lapsed session as not logged in.
  EXPECT_EQ(ask(server, CmdFlags::Logout, head<joxlib::LogoutHeader>(boss)).detail, "user boss doesn't log in.");
}

TEST_F(Sessions, ServerInformationForAnAdministratorOnly) {
  const joxlib::JoxMsg reply = info(server, boss);
  ASSERT_EQ(reply.mf, MsgFlags::Ok) << reply.detail;
  // The detail of a successful Info reply is the SerInfo encoded as JSON.
  const auto ser = joxlib::from_json<joxlib::SerInfo>(reply.detail);
  EXPECT_EQ(ser.ser_version, "1.4.0");
  EXPECT_EQ(ser.ip_port, "127.0.0.1:" + std::to_string(server.port()));
  // The arc root and hash-data root are the server directory's "root" and "data" subdirectories.
  EXPECT_EQ(ser.arc_root, (server.dir() / "root").string());
  EXPECT_EQ(ser.hash_data_root, (server.dir() / "data").string());
  // These four values are the defaults, because Sessions passes an empty config.
  EXPECT_EQ(ser.login_expired_time, 720u);
  EXPECT_EQ(ser.login_failed_tolerance, 10u);
  EXPECT_EQ(ser.login_failed_sleep, 30u);
  EXPECT_EQ(ser.password_min_length, 5u);
  // The online time is a decimal number followed by a unit of s, ms, µs or ns.
  EXPECT_TRUE(std::regex_match(ser.server_online_time, std::regex(R"(\d+(\.\d+)?(s|ms|µs|ns))")))
      << ser.server_online_time;
  // The keys in their order, the counts as bare numbers.
  EXPECT_EQ(reply.detail, joxlib::to_json(ser));

  const Caller ann = e2e::log_in(server, "ann", "annpass");
  const struct {
    Caller caller;
    std::string error;
  } refusals[] = {
      {ann, "user ann doesn't have permission to run info"},
      {Caller{"ghost", boss.uid}, "user ghost doesn't exist"},
      {Caller{"", boss.uid}, "user  doesn't exist"},
      {Caller{"boss", ann.uid}, "user boss needs to log in"},
  };
  for (const auto& r : refusals) {
    const joxlib::JoxMsg refused = info(server, r.caller);
    EXPECT_EQ(refused.mf, MsgFlags::Error);
    EXPECT_EQ(refused.detail, r.error);
  }
}
