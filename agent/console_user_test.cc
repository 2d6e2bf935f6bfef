#include "console_user.h"

#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace dorvane {
namespace {

using namespace dorvane::testing;

struct PickCase {
  const char* what;
  std::string output;
  std::string user;
};

TEST(PickConsoleUserTest, PicksFirstNameThatIsNotRoot) {
  const PickCase cases[] = {
      {"one console line", "alice    console  Mon Dec 14 09:12   still logged in\n", "alice"},
      {"root first, then alice",
       "root     console  Mon Dec 14 08:00   still logged in\n"
       "alice    console  Mon Dec 14 09:12   still logged in\n",
       "alice"},
      {"only root lines", "root console a still\nroot console b still\n", ""},
      {"Root is another name", "Root console still\nalice console still\n", "Root"},
      {"rooted is another name", "rooted console still\n", "rooted"},
      {"root as a later field does not matter", "bob root console still\n", "bob"},
      {"leading blanks and tabs", " \t  alice\tconsole still\n", "alice"},
      {"blank and white-space-only lines", "\n   \n\t\v\f\n\n carol console\n", "carol"},
      {"only white space", " \n\t\n\n", ""},
      {"CR LF line ends", "root console still\r\nalice console still\r\n", "alice"},
      {"name alone with CR LF", "alice\r\n", "alice"},
      {"lone root with CR", "root\r\nbob\r\n", "bob"},
      {"empty output", "", ""},
      {"no final line feed", "root console\nalice console still", "alice"},
      {"name only, no final line feed", "dave", "dave"},
      {"punctuation kept", "a%b console still\n", "a%b"},
      {"dots and hyphens kept", "first.last-2 console\n", "first.last-2"},
      {"NBSP splits fields", "alice\xC2\xA0" "console\n", "alice"},
      {"NBSP trimmed", "\xC2\xA0\xC2\xA0" "alice console\n", "alice"},
      {"ideographic space splits and trims", "\xE3\x80\x80" "alice\xE3\x80\x80" "console\n", "alice"},
      {"line separator splits and trims", "\xE2\x80\xA8" "alice\xE2\x80\xA8" "x\n", "alice"},
      {"next line splits and trims", "\xC2\x85" "alice\xC2\x85" "x\n", "alice"},
      {"root then Unicode space", "root\xE3\x80\x80x\nbob\n", "bob"},
      {"Unicode white space only line", "\xC2\xA0\xE2\x80\xA8\nerin\n", "erin"},
      {"non-space Unicode kept", "j\xC3\xB6rg console\n", "j\xC3\xB6rg"},
      {"invalid bytes kept in the name", "al\xFFi\xC2" "ce console\n", "al\xFFi\xC2" "ce"},
      {"stray continuation byte kept", "\x80" "bob console\n", "\x80" "bob"},
      {"truncated sequence before a blank", "bob\xE3\x80 console\n", "bob\xE3\x80"},
      {"NBSP's lead byte alone is not space", "a\xC2" "b console\n", "a\xC2" "b"},
      {"NUL byte is not space", std::string("a\0b console\n", 12), std::string("a\0b", 3)},
      {"zero width space is not white space", "a\xE2\x80\x8B" "b c\n", "a\xE2\x80\x8B" "b"},
  };
  for (const PickCase& c : cases) {
    EXPECT_EQ(pickConsoleUser(c.output), c.user) << c.what;
  }
}

TEST(GetLastUserTest, RunsTheBuiltInPipelineThroughTheShell) {
  FakeEnv env;
  env.processResult = exitedWith(0, "root     console  Mon Dec 14 08:00   still logged in\n"
                                    "alice    console  Mon Dec 14 09:12   still logged in\n");
  EXPECT_EQ(getLastUser(env, ProbeSettings{}), "alice");
  EXPECT_EQ(env.processCalls,
            (std::vector<std::vector<std::string>>{
                {"/bin/bash", "-c", "/usr/bin/last | /usr/bin/grep console | /usr/bin/grep still | /usr/bin/tail -20"}}));
}

TEST(GetLastUserTest, OnlyACleanExitWithOutputNamesAUser) {
  ProcessResult killed = exitedWith(0, "alice console still\n");
  killed.exited = false;
  ProcessResult notStarted;
  const struct {
    const char* what;
    ProcessResult result;
    const char* user;
  } cases[] = {
      {"failed command, even with output", exitedWith(1, "alice console still\n"), ""},
      {"killed by a signal", killed, ""},
      {"shell missing", notStarted, ""},
      {"silent command", exitedWith(0), ""},
      {"only root", exitedWith(0, "root console still\n"), ""},
      {"error output is not read", exitedWith(0, "bob\n", "mallory\n"), "bob"},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    env.processResult = c.result;
    EXPECT_EQ(getLastUser(env, ProbeSettings{}), c.user) << c.what;
  }
}

TEST(GetLastUserTest, TakesTheUserFromARealShellRun) {
  PosixEnv env;
  const ProbeSettings probe{.shell = "/bin/sh",
                            .pipeline = "printf 'root console still\\n'; echo mallory >&2; "
                                        "printf 'alice console still\\n'"};
  EXPECT_EQ(getLastUser(env, probe), "alice");
  EXPECT_EQ(getLastUser(env, ProbeSettings{.shell = "/nonexistent/bash", .pipeline = "echo alice"}), "");
  EXPECT_EQ(getLastUser(env, ProbeSettings{.shell = "/bin/sh", .pipeline = "echo alice; kill -TERM $$"}), "");
  EXPECT_EQ(getLastUser(env, ProbeSettings{.shell = "/bin/sh", .pipeline = "echo alice; exit 1"}), "");
  EXPECT_EQ(getLastUser(env, ProbeSettings{.shell = "/bin/sh", .pipeline = "true"}), "");
}

}  // namespace
}  // namespace dorvane
