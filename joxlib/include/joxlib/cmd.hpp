// Command codes: the second byte of every request names the command.
//
// The client sends the same codes, so they live in the shared library. Any
// byte that is not a code of the table reads as Unknown (0); 19 is not a code.
#pragma once

#include <cstdint>
#include <string_view>

namespace joxlib {

#define JOXLIB_COMMANDS(X)                                                                              \
  X(Add, 1) X(ChangeNew, 2) X(ChangeEdit, 3) X(ChangeDelete, 4) X(ChangeList, 5) X(ChangeListStatus, 6) \
  X(ChangeListQuery, 7) X(Delete, 8) X(Edit, 9) X(Erase, 10) X(Find, 11) X(GroupAdd, 12)                \
  X(GroupDelete, 13) X(GroupEdit, 14) X(GroupQuery, 15) X(GroupList, 16) X(History, 17) X(Info, 18)    \
  X(Lock, 20) X(Login, 21) X(Logout, 22) X(Ls, 23) X(Pending, 24) X(PendingListQuery, 25)              \
  X(PrivilegeAdd, 26) X(PrivilegeDelete, 27) X(PrivilegeEdit, 28) X(PrivilegeQuery, 29)                \
  X(PrivilegeList, 30) X(Revert, 31) X(ShelveAdd, 32) X(ShelveQuery, 33) X(ShelveDelete, 34)           \
  X(ShelveGet, 35) X(Status, 36) X(Submit, 37) X(Sync, 38) X(Unlock, 39) X(UnlockLogin, 40)            \
  X(UserAdd, 41) X(UserDelete, 42) X(UserEdit, 43) X(UserQuery, 44) X(UserList, 45)                    \
  X(WorkspaceAdd, 46) X(WorkspaceDelete, 47) X(WorkspaceEdit, 48) X(WorkspaceQuery, 49)                \
  X(WorkspaceList, 50)

enum class CmdFlags : uint8_t {
  Unknown = 0,
#define JOXLIB_CMD_ENUM(name, code) name = code,
  JOXLIB_COMMANDS(JOXLIB_CMD_ENUM)
#undef JOXLIB_CMD_ENUM
};

// The command of a request byte; Unknown for any byte outside the table.
constexpr CmdFlags cmd_from_byte(uint8_t b) {
  switch (b) {
#define JOXLIB_CMD_CASE(name, code) \
  case code:                        \
    return CmdFlags::name;
    JOXLIB_COMMANDS(JOXLIB_CMD_CASE)
#undef JOXLIB_CMD_CASE
    default:
      return CmdFlags::Unknown;
  }
}

// The command's name, e.g. "ChangeListStatus"; "Unknown" for Unknown.
constexpr std::string_view cmd_name(CmdFlags c) {
  switch (c) {
#define JOXLIB_CMD_NAME(name, code) \
  case CmdFlags::name:              \
    return #name;
    JOXLIB_COMMANDS(JOXLIB_CMD_NAME)
#undef JOXLIB_CMD_NAME
    default:
      return "Unknown";
  }
}

}  // namespace joxlib
