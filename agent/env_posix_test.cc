/*
 * Runs PosixEnv against the real system, with directories, files and symbolic links made in a
 * temporary folder. The directory tests move the whole process, so they save the working directory
 * first and return to it before checking the answer. The owner test ends with a part that needs
 * root.
 */
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "env.h"
#include "test_helpers.h"

namespace dorvane {
namespace {

using namespace dorvane::testing;

TEST(PosixEnv, WorkingDirectoryIsTheOneTheSystemReports) {
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string real = folder.path() + "/real";
  const std::string link = folder.path() + "/link";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(link.c_str()), 0);
  PosixEnv env;
  std::string error;
  const std::optional<std::string> reported = env.workingDirectory(&error);
  // Going back comes before the assertion below, which would leave the test at once on failure.
  ASSERT_EQ(::chdir(saved), 0);
  // Symbolic links resolved (and /tmp itself may be one).
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(real.c_str(), resolved), nullptr);
  EXPECT_EQ(reported, std::optional<std::string>(resolved));
}

TEST(PosixEnv, GoneWorkingDirectoryGivesTheSystemsReason) {
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string doomed = folder.path() + "/doomed";
  ASSERT_EQ(::mkdir(doomed.c_str(), 0700), 0);
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(doomed.c_str()), 0);
  // The process still stands in the removed directory, so getcwd has no path to give and fails
  // with ENOENT.
  ASSERT_EQ(::rmdir(doomed.c_str()), 0);
  PosixEnv env;
  std::string error;
  const std::optional<std::string> reported = env.workingDirectory(&error);
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(reported, std::nullopt);
  EXPECT_EQ(error, "getcwd: " + std::string(std::strerror(ENOENT)));
}

TEST(PosixEnv, OwnerNameComesFromTheUserTable) {
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string file = folder.path() + "/device";
  const std::string link = folder.path() + "/link";
  writeFile(file, "");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  // Copied because getpwuid may reuse its storage at the next call.
  const std::string selfName = self->pw_name;
  PosixEnv env;
  std::string error;
  // This process created the file, so its effective user is the expected owner.
  EXPECT_EQ(env.ownerName(link, &error), std::optional<std::string>(selfName)) << error;

  const std::string missing = folder.path() + "/missing";
  EXPECT_EQ(env.ownerName(missing, &error), std::nullopt);
  EXPECT_EQ(error, "stat " + missing + ": " + std::strerror(ENOENT));

  // The checks above have already run for every user; only the rest is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to a user with no entry needs root";
  const uid_t stranger = 2147480001;
  ASSERT_EQ(::getpwuid(stranger), nullptr);
  // A group of -1 leaves the group unchanged. The link keeps its own owner, so the failure
  // expected below also shows that the target's owner is the one looked up.
  ASSERT_EQ(::lchown(file.c_str(), stranger, static_cast<gid_t>(-1)), 0);
  error.clear();
  EXPECT_EQ(env.ownerName(link, &error), std::nullopt);
  EXPECT_EQ(error, "getpwuid_r 2147480001: no such user");
}

}  // namespace
}  // namespace dorvane
