/*
 * Checks the path conversions of `joxlib::convertor` and the command byte table. Arc paths begin
 * with "//" and map to local paths under a root, either directly or through a workspace's mapping
 * lines. `items_of` parses a mapping under the fixed root /w/, so the by-workspace tests feed
 * realistic `MappingItem` lists into the converters. Results are `std::optional` strings for the
 * plain converters and `MapOutcome` (mapped, excluded or unmapped) for the workspace ones. The
 * last test walks all 256 bytes through `cmd_from_byte` and `cmd_name`.
 */
#include <gtest/gtest.h>

#include "joxlib/cmd.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/workspace.hpp"

namespace cv = joxlib::convertor;
using cv::MapOutcome;
using joxlib::MappingItem;
using Opt = std::optional<std::string>;
using List = std::vector<std::string>;

namespace {

// The mapping list of a workspace rooted at /w/ with the given text.
std::vector<MappingItem> items_of(std::string mapping) {
  joxlib::WorkspaceItem ws;
  ws.root = "/w/";
  ws.mapping = std::move(mapping);
  // Local sides of the parsed items come out joined to the root, which is why expected locals
  // start with /w/.
  return joxlib::workspace::get_mapping_items(ws);
}

// Under /w/: //p/ --> p/, then -//p/tmp/, then //q/one.txt --> q1.txt.
const char* const kMapping = "//p/ --> p/\n-//p/tmp/\n//q/one.txt --> q1.txt";

}  // namespace

// The arc must start with "//", or be "/" alone, which maps to the root. Surrounding blanks are
// trimmed, backslashes become '/', and repeated slashes collapse. A root without a trailing '/'
// gets one, and an empty root gives a relative path. Any "." or ".." segment rejects the whole
// path, while "..b" is an ordinary name.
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

// The root must match on a component boundary, so /wa/b is not under /w/. The root itself with its
// slash gives "//", and without its slash gives "/". A local shorter than the root gives nothing.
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
  // The marker is the file's local path under the arc root with "/v" appended; it is absent
  // whenever the arc-to-local step is.
  EXPECT_EQ(cv::arcfile_to_version("//a/b.txt", "/srv/arc"), Opt("/srv/arc/a/b.txt/v"));
  EXPECT_EQ(cv::arcfile_to_version("//../b.txt", "/srv/arc"), std::nullopt);
  EXPECT_EQ(cv::arcfile_to_version("a", "/srv/arc"), std::nullopt);
}

// A pattern ending in '/' covers itself and everything below it; any other pattern covers only an
// equal path. So "//p" is outside "//p/", and "//q/one.txt/x" is outside the file pattern.
TEST(ConvertorByWorkspace, ArcToLocal) {
  struct Case {
    const char* mapping;
    const char* arc;
    MapOutcome want;
  } cases[] = {
      {kMapping, "//p/src/a.c", MapOutcome::mapped("/w/p/src/a.c")},
      {kMapping, "//p/tmp/x", MapOutcome::excluded()},
      {kMapping, "//p/tmp/", MapOutcome::excluded()},
      {kMapping, "//p/tmp", MapOutcome::mapped("/w/p/tmp")},  // a file beside the excluded directory
      {kMapping, "//p/", MapOutcome::mapped("/w/p/")},
      {kMapping, "//p", MapOutcome::unmapped()},
      {kMapping, "//q/one.txt", MapOutcome::mapped("/w/q1.txt")},
      {kMapping, "//q/one.txt/x", MapOutcome::unmapped()},  // a file pattern covers only itself
      {kMapping, "//q/two.txt", MapOutcome::unmapped()},
      {kMapping, "//q/", MapOutcome::unmapped()},
      {kMapping, "  \\\\p\\src\\a.c ", MapOutcome::mapped("/w/p/src/a.c")},
      // The last line that covers a path decides.
      {"//a/ --> a/\n-//a/b/", "//a/b/c", MapOutcome::excluded()},
      {"//a/ --> a/\n-//a/b/", "//a/c", MapOutcome::mapped("/w/a/c")},
      {"-//a/b/\n//a/ --> a/", "//a/b/c", MapOutcome::mapped("/w/a/b/c")},
      // Only the leading pattern is replaced; the local is joined as it stands.
      {"//a/ --> a/", "//a/x//a/y", MapOutcome::mapped("/w/a/x//a/y")},
      {"//a/ --> a", "//a/x", MapOutcome::mapped("/w/ax")},
      {"", "//a", MapOutcome::unmapped()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cv::arc_to_local_by_workspace(c.arc, items_of(c.mapping)), c.want) << c.mapping << " / " << c.arc;
  }
}

TEST(ConvertorByWorkspace, InclusionWithoutLocalIsPassedOver) {
  // The parser never makes one; a hand-built list must still not decide on it.
  const std::vector<MappingItem> items{{"//a/", "/w/a/", true}, {"//a/", std::nullopt, true}};
  // If the later item without a local were used, the last-line rule would let it decide, so this
  // shows it is skipped in both directions.
  EXPECT_EQ(cv::arc_to_local_by_workspace("//a/x", items), MapOutcome::mapped("/w/a/x"));
  EXPECT_EQ(cv::local_to_arc_by_workspace("/w/a/x", items), MapOutcome::mapped("//a/x"));
}

// Matching runs on the root-joined local sides and returns the arc path with the local prefix
// swapped for the arc pattern. Inputs are normalized the same way as arc paths.
TEST(ConvertorByWorkspace, LocalToArc) {
  struct Case {
    const char* mapping;
    const char* local;
    MapOutcome want;
  } cases[] = {
      {kMapping, "/w/p/src/a.c", MapOutcome::mapped("//p/src/a.c")},
      {kMapping, "/w/q1.txt", MapOutcome::mapped("//q/one.txt")},
      {kMapping, "/w/other", MapOutcome::unmapped()},
      // An exclusion line without a local part does not act on local paths.
      {kMapping, "/w/p/tmp/x", MapOutcome::mapped("//p/tmp/x")},
      {kMapping, "/w/p", MapOutcome::unmapped()},
      {kMapping, "/w/p/", MapOutcome::mapped("//p/")},
      {kMapping, " \\w\\p\\b ", MapOutcome::mapped("//p/b")},
      // An exclusion line with a local part does.
      {"//a/ --> a/\n-//a/b/ --> a/b/", "/w/a/b/c", MapOutcome::excluded()},
      {"//a/ --> a/\n-//a/b/ --> a/b/", "/w/a/c", MapOutcome::mapped("//a/c")},
      {"//a/ --> a/", "/w/a/x/w/a/y", MapOutcome::mapped("//a/x/w/a/y")},
      {"", "/w/a", MapOutcome::unmapped()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cv::local_to_arc_by_workspace(c.local, items_of(c.mapping)), c.want) << c.mapping << " / " << c.local;
  }
}

// A path beginning with "//" is compared with the arc sides; any other path is compared with the
// root-joined local sides. The arc patterns found are returned in mapping order. In the last case
// /w/a/ contains the local side /w/a/b/c/ of "//c/", while "//a/b/" maps to /w/x/, which lies
// outside it.
TEST(ConvertorByWorkspace, ChildArcPatterns) {
  struct Case {
    const char* mapping;
    const char* path;
    List want;
  } cases[] = {
      {kMapping, "//", {"//p/", "//q/one.txt"}},
      {kMapping, "//q/", {"//q/one.txt"}},
      {kMapping, "//p/", {"//p/"}},
      {kMapping, "//p/tmp/", {}},  // exclusions are never collected
      {kMapping, "//q", {}},       // without a trailing "/" only the equal pattern counts
      {kMapping, "//q/one.txt", {"//q/one.txt"}},
      {kMapping, "/w/", {"//p/", "//q/one.txt"}},
      {kMapping, "/w/p/", {"//p/"}},
      {kMapping, "/w", {}},
      {kMapping, "/", {"//p/", "//q/one.txt"}},  // "/" is a local path: a directory above the root
      {"//a/b/ --> x/\n//c/ --> a/b/c/", "/w/a/", {"//c/"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cv::list_child_arc_in_workspace(c.path, items_of(c.mapping)), c.want) << c.mapping << " / " << c.path;
  }
}

// A side ending in '/' covers itself and any path below it; other sides cover only an equal path.
// An empty side covers only the empty path. The path is trimmed and its backslashes turned into
// '/' before comparing.
TEST(ConvertorByWorkspace, SideCovers) {
  struct Case {
    const char* side;
    const char* path;
    bool covers;
  } cases[] = {
      {"//a/", "//a/", true},   {"//a/", "//a/b", true}, {"//a/", "//a", false}, {"//a", "//a", true},
      {"//a", "//a/b", false},  {"//a", "//ab", false},  {"", "", true},        {"", "//a", false},
      {"//a/", " \\\\a\\b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::side_covers(c.side, c.path), c.covers) << c.side << " / " << c.path;
}

TEST(ConvertorByWorkspace, PartitionKeepsInputOrder) {
  // Only a trailing '/' makes a directory, so the empty string lands among the files.
  const cv::FilesAndDirs split = cv::partition_arc_paths({"//a/", "//b.txt", "//c/d/", ""});
  EXPECT_EQ(split.files, (List{"//b.txt", ""}));
  EXPECT_EQ(split.dirs, (List{"//a/", "//c/d/"}));
  // The structured binding shows `FilesAndDirs` unpacks as files first, then dirs.
  const auto [files, dirs] = cv::partition_arc_paths({});
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(dirs.empty());
}

TEST(CmdFlags, EveryByteMapsToTableOrUnknown) {
  using joxlib::CmdFlags;
  int known = 0;
  // Every byte value is tried, and any byte that names a command must map to the enumerator with
  // that same numeric value.
  for (int b = 0; b < 256; ++b) {
    const CmdFlags c = joxlib::cmd_from_byte(static_cast<uint8_t>(b));
    if (c != CmdFlags::Unknown) {
      ++known;
      EXPECT_EQ(static_cast<int>(c), b);
    }
  }
  // Fifty values from 1 to 50, minus the one gap at 19, leave 49.
  EXPECT_EQ(known, 49);  // 1..50 without 19
  EXPECT_EQ(joxlib::cmd_from_byte(19), CmdFlags::Unknown);
  EXPECT_EQ(joxlib::cmd_name(joxlib::cmd_from_byte(6)), "ChangeListStatus");
  EXPECT_EQ(joxlib::cmd_name(joxlib::cmd_from_byte(255)), "Unknown");
  EXPECT_EQ(joxlib::cmd_name(CmdFlags::WorkspaceList), "WorkspaceList");
}
