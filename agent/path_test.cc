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

TEST(AbsolutePath, JoinsRelativePathsToTheWorkingDirectory) {
  int asked = 0;
  WorkingDirectoryFn cwd = [&](std::string*) -> std::optional<std::string> {
    ++asked;
    return "/home/admin/work";
  };
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {".", "/home/admin/work"},
      {"bin", "/home/admin/work/bin"},
      {"..", "/home/admin"},
      {"../../../../..", "/"},
      {"a/./b/..", "/home/admin/work/a"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(absolutePath(c.in, cwd, &error), std::optional<std::string>(c.want)) << c.in;
  }
  EXPECT_EQ(asked, 5);
}

TEST(AbsolutePath, AbsolutePathNeverAsksForTheWorkingDirectory) {
  WorkingDirectoryFn failing = [](std::string* error) -> std::optional<std::string> {
    *error = "getcwd: No such file or directory";
    return std::nullopt;
  };
  std::string error;
  EXPECT_EQ(absolutePath("/opt//agent/.", failing, &error), std::optional<std::string>("/opt/agent"));
  EXPECT_EQ(error, "");

  EXPECT_EQ(absolutePath(".", failing, &error), std::nullopt);
  EXPECT_EQ(error, "getcwd: No such file or directory");
}

TEST(JoinPath, NoDoubleSlashAfterRoot) {
  EXPECT_EQ(joinPath("/", "log/dorvane.log"), "/log/dorvane.log");
  EXPECT_EQ(joinPath("/opt/agent", "log/dorvane.log"), "/opt/agent/log/dorvane.log");
}

}  // namespace
}  // namespace dorvane
