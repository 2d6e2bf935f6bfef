#include "unique_fd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

namespace dorvane {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesExactlyOnceWhateverPathItTakes) {
  int fd = openNull();
  ASSERT_GE(fd, 0);
  { UniqueFd owner(fd); EXPECT_TRUE(owner.valid()); }
  EXPECT_FALSE(isOpen(fd)) << "closed when it goes out of scope";

  fd = openNull();
  UniqueFd first(fd);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), fd);
  UniqueFd third;
  third = std::move(second);
  EXPECT_TRUE(isOpen(fd)) << "a move hands it on, open";
  const int other = openNull();
  third.reset(other);
  EXPECT_FALSE(isOpen(fd)) << "reset closes what it owned";
  EXPECT_EQ(third.get(), other);

  const int released = third.release();
  EXPECT_FALSE(third.valid());
  EXPECT_TRUE(isOpen(released)) << "release gives it up unclosed";
  ::close(released);

  UniqueFd failed(-1);
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace dorvane
