/*
 * Checks the path functions, mostly through tables whose rows pair an input with the exact text
 * expected. The loops use EXPECT_EQ, so the remaining rows still run after a mismatch, and they
 * stream the input so that a failure names its row. The paths are only strings here and need not
 * exist on disk.
 */
#include "path.h"

#include <gtest/gtest.h>

namespace dorvane {
namespace {

TEST(CleanPath, FoldsDotsAndSlashes) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/opt/agent/../agent/./", "/opt/agent"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"..", ".."},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a/b/../../c", "c"},
      {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "cleanPath(\"" << c.in << "\")";
}

// For "bin/../sbin//dorvane" the cut leaves "bin/../sbin//", which then cleans to "sbin".
TEST(DirName, DirectoryPartOfArgumentZero) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"dorvane", "."},
      {"", "."},
      {"/opt/agent/dorvane", "/opt/agent"},
      {"/dorvane", "/"},
      {"./dorvane", "."},
      {"bin/dorvane", "bin"},
      {"bin/../sbin//dorvane", "sbin"},
      {"../dorvane", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(dirName(c.in), c.want) << "dirName(\"" << c.in << "\")";
}

// The row "../../../../.." climbs five levels from a directory three deep: the first three remove
// its parts, and the last two are dropped at the root.
TEST(AbsolutePath, JoinsRelativePathsToTheWorkingDirectory) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {".", "/home/admin/work"},
      {"bin", "/home/admin/work/bin"},
      {"..", "/home/admin"},
      {"../../../../..", "/"},
      {"a/./b/..", "/home/admin/work/a"},
      {"/opt//agent/.", "/opt/agent"},  // absolute: the working directory plays no part
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolutePath(c.in, "/home/admin/work"), c.want) << c.in;
}

// In "log/" the last slash ends the string, so the result is empty rather than "log".
TEST(BaseName, LastPartOfThePath) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/opt/agent/log/dorvane.log", "dorvane.log"},
      {"dorvane.log", "dorvane.log"},
      {"/dorvane.log", "dorvane.log"},
      {"log/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(baseName(c.in), c.want) << c.in;
}

TEST(JoinPath, NoDoubleSlashAfterRoot) {
  EXPECT_EQ(joinPath("/", "log/dorvane.log"), "/log/dorvane.log");
  EXPECT_EQ(joinPath("/opt/agent", "log/dorvane.log"), "/opt/agent/log/dorvane.log");
}

}  // namespace
}  // namespace dorvane
