#include "md5.h"

#include <gtest/gtest.h>

#include <string>

namespace dorvane {
namespace {

struct Md5Case {
  std::string input;
  const char* expected;
};

TEST(Md5Test, MatchesTheRfc1321TestSuiteAndRawBytes) {
  const Md5Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // A UTF-8 name and raw high bytes with an embedded NUL: hashed byte
      // for byte, with no text conversion and no stop at the NUL.
      {"Jos\xc3\xa9", "301509102ebca4759d86a5ade3960059"},
      {std::string("\xff\x00\x80\xfe", 4), "9fbe01ce18f44006eab926b7c4cda950"},
  };
  for (const Md5Case& c : cases) {
    EXPECT_EQ(md5Hex(md5(c.input)), c.expected) << "input: " << c.input;
  }
}

}  // namespace
}  // namespace dorvane
