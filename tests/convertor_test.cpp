#include <gtest/gtest.h>

#include "joxlib/cmd.hpp"
#include "joxlib/convertor.hpp"

namespace cv = joxlib::convertor;
using Opt = std::optional<std::string>;

TEST(Convertor, ArcToLocal) {
  struct Case {
    const char* arc;
    const char* root;
    Opt local;
  } cases[] = {
      {"//a/b.txt", "/w/", "/w/a/b.txt"},
      {"//a/", "/w/", "/w/a/"},
      {"//", "/w/", "/w/"},
      {"//a", "/w", "/w/a"},
      {"//a/b", "", "a/b"},
      {"//a//b", "/w", "/w/a/b"},
      {"/", "/w/", "/w/"},
      {" \\\\a\\b ", "/w", "/w/a/b"},
      {"a/b", "/w/", std::nullopt},
      {"/a", "/w/", std::nullopt},
      {"ab", "/w/", std::nullopt},
      // No arc path may reach outside the root.
      {"//../etc/passwd", "/w", std::nullopt},
      {"//a/../../x", "/w", std::nullopt},
      {"//a/./b", "/w", std::nullopt},
      {"//a/..", "/w", std::nullopt},
      {"//a/..b", "/w", "/w/a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::arc_to_local(c.arc, c.root), c.local) << c.arc << " under " << c.root;
}

TEST(Convertor, LocalToArc) {
  struct Case {
    const char* local;
    const char* root;
    Opt arc;
  } cases[] = {
      {"/home/u/ws/a/b", "/home/u/ws/", "//a/b"},
      {"/home/u/ws/", "/home/u/ws/", "//"},
      {"/home/u/ws", "/home/u/ws/", "/"},
      {"/home/u/wsx/a", "/home/u/ws", std::nullopt},
      {"/a/b", "/", "//a/b"},
      {"/w/a", "/w/", "//a"},
      {"/wa/b", "/w/", std::nullopt},
      {"/w/a/w/b", "/w", "//a/w/b"},
      {"/w", "/w/x", std::nullopt},
      {"/w/", "/w/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::local_to_arc(c.local, c.root), c.arc) << c.local << " under " << c.root;
}

TEST(Convertor, VersionMarker) {
  EXPECT_EQ(cv::arcfile_to_version("//a/b.txt", "/srv/arc"), Opt("/srv/arc/a/b.txt/v"));
  EXPECT_EQ(cv::arcfile_to_version("//../b.txt", "/srv/arc"), std::nullopt);
  EXPECT_EQ(cv::arcfile_to_version("a", "/srv/arc"), std::nullopt);
}

TEST(CmdFlags, EveryByteMapsToTableOrUnknown) {
  using joxlib::CmdFlags;
  int known = 0;
  for (int b = 0; b < 256; ++b) {
    const CmdFlags c = joxlib::cmd_from_byte(static_cast<uint8_t>(b));
    if (c != CmdFlags::Unknown) {
      ++known;
      EXPECT_EQ(static_cast<int>(c), b);
    }
  }
  EXPECT_EQ(known, 49);  // 1..50 without 19
  EXPECT_EQ(joxlib::cmd_from_byte(19), CmdFlags::Unknown);
  EXPECT_EQ(joxlib::cmd_name(joxlib::cmd_from_byte(6)), "ChangeListStatus");
  EXPECT_EQ(joxlib::cmd_name(joxlib::cmd_from_byte(255)), "Unknown");
  EXPECT_EQ(joxlib::cmd_name(CmdFlags::WorkspaceList), "WorkspaceList");
}
