/*
 * Tests the choice of the console user on three levels: picking a name from literal text,
 * getLastUser on a prepared process result, and getLastUser with a real shell. For the middle
 * level, layout helpers print login lines in two column layouts, and the built-in pipeline filters
 * them from a file. Its result is then handed to a FakeEnv, whose ownerNameValue stands for the
 * console's owner and whose ownerAsked records the look-ups. Table rows carry a `what` text,
 * printed on failure to tell which row broke. The tests that start processes need the shells and
 * text tools at the paths they name.
 */
#include "console_user.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_fake.h"
#include "test_helpers.h"

namespace dorvane {
namespace {

using namespace dorvane::testing;

struct PickCase {
  const char* what;
  // A std::string rather than a C string, because one row holds a NUL byte: "a\0b console\n" is
  // built with its length of 12 and would otherwise end after the "a".
  std::string output;
  // Compared byte for byte, length included; empty when no line should offer a name.
  std::string user;
};

TEST(PickConsoleUserTest, PicksFirstNameThatIsNotRoot) {
  // Literals are split after a hex escape where the next letter is itself a hex digit: in
  // "\xA0alice" the escape would swallow the "a". The CR rows rely on CR being white space:
  // "root\r" then gives the field "root", which is skipped, so "root\r\nbob\r\n" offers bob.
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
    // EXPECT rather than ASSERT, so that one failing row does not hide the rows after it.
    EXPECT_EQ(pickConsoleUser(c.output), c.user) << c.what;
  }
}

// --- `last` as Macs print it ----------------------------------------------

// Apple's `last` changed its columns in macOS 14. Neither layout ever cuts a
// name: a long one pushes the rest of the line to the right.
struct LastLayout {
  const char* what;
  // One line: user, tty and host columns, then `rest` (the date and what
  // follows it).
  std::string (*line)(const char* user, const char* tty, const char* host, const std::string& rest);
  const char* reboot;    // what a reboot line's columns read
  const char* shutdown;  // and a shutdown line's
};

// Fills the three columns only; the callers add the blank, the date part and the line feed.
// `format` must take exactly three strings, in the order user, tty, host.
std::string printed(const char* format, const char* user, const char* tty, const char* host) {
  // Large enough for the older layout at its widest: three columns of at most 256 bytes and three
  // blanks make 771. The newer format sets no limit on user and tty, but snprintf cuts at the
  // buffer's size and still terminates the text.
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, format, user, tty, host);
  return buffer;
}

// alice     console                   Mon Dec 14 09:12  still logged in
// christopher.j  console                   Mon Dec 14 09:12  still logged in
const LastLayout kBefore14 = {
    "macOS 13 and earlier",
    [](const char* user, const char* tty, const char* host, const std::string& rest) {
      // The first number is a minimum width, the one after the point a maximum. A name of 13 bytes
      // overruns its 8-byte column by 5 and shifts everything after it by 5, but is not cut.
      return printed("%-8.256s  %-8.256s %-16.256s", user, tty, host) + " " + rest + "\n";
    },
    "reboot    ~", "shutdown  ~"};
// alice      console                         Mon Dec 14 09:12  still logged in
// christopher.j console                         Mon Dec 14 09:12  still logged in
// dave       ttys005  build-42.office.consol Mon Dec 14 09:12  still logged in
const LastLayout kSince14 = {
    "macOS 14 and later",
    [](const char* user, const char* tty, const char* host, const std::string& rest) {
      // Only the host has a maximum here. "build-42.office.console.example" is cut to
      // "build-42.office.consol", which no longer holds the word the first grep looks for.
      return printed("%-10s %-8s %-22.22s", user, tty, host) + " " + rest + "\n";
    },
    "reboot time", "shutdown time"};

// The date part supplies the word "still", so such a line passes the pipeline as soon as "console"
// stands anywhere in it, be it in the tty or in the host column.
std::string openLogin(const LastLayout& layout, const char* user, const char* tty, const char* host = "") {
  return layout.line(user, tty, host, "Mon Dec 14 09:12  still logged in");
}
// Has no "still" of its own: the second grep drops the line even when its tty is the console.
std::string endedLogin(const LastLayout& layout, const char* user, const char* tty, const char* host = "") {
  return layout.line(user, tty, host, "Mon Dec 14 08:02 - 08:47  (00:45)");
}
// Holds neither "console" nor "still", so the first grep drops it; otherwise "reboot" or
// "shutdown" would be read as a user name.
std::string markerLine(const char* columns) {
  return std::string(columns) + std::string(33, ' ') + "Mon Dec 14 07:58\n";
}

// What the probe's pipeline prints when `last` prints `history`: the
// built-in pipeline, run by the real shell and tools, with `last` reading a
// file instead of the login records.
ProcessResult throughThePipeline(const std::string& history) {
  TempFolder folder;
  // The file lies in `folder`, which stays in scope until the pipeline has run.
  const std::string file = folder.path() + "/history";
  writeFile(file, history);
  std::string pipeline(ProbeSettings{}.pipeline);
  const std::string last = "/usr/bin/last";
  // Searching backwards from position 0 can only match at the very start, so this checks a prefix.
  // The replacement below cuts by length alone and would garble a pipeline that began with another
  // command.
  EXPECT_EQ(pipeline.rfind(last + " |", 0), 0u) << pipeline;
  // Only the command's path is replaced; the pipe and every stage after it stay as built in. The
  // quotes keep a path with blanks in one piece.
  pipeline.replace(0, last.size(), "/bin/cat '" + file + "'");
  // A pipeline's exit status is that of its last command, here `tail`. When grep matches nothing
  // the run still exits with 0, so such rows test empty output, not a failed command.
  return runProcess(std::string(ProbeSettings{}.shell), {"-c", pipeline});
}

TEST(GetLastUserTest, FindsTheConsoleUserInEitherLayoutOfLast) {
  struct Case {
    const char* what;
    std::string (*history)(const LastLayout&);
    const char* before14;  // whom the probe reports
    const char* since14;
  };
  // A line survives when "console" and "still" both stand somewhere in it. The two expected names
  // differ only in the row where the newer layout cuts the host name.
  const Case cases[] = {
      {"console login among tty logins, a reboot and a shutdown",
       [](const LastLayout& l) {
         // Of these seven lines only alice's console login holds both words: the tty logins lack
         // "console", bob's ended console login lacks "still", and the markers lack both.
         return openLogin(l, "carol", "ttys001", "10.1.2.3") + openLogin(l, "alice", "ttys000") + openLogin(l, "alice", "console") +
                endedLogin(l, "bob", "ttys002", "10.1.2.4") + markerLine(l.reboot) + markerLine(l.shutdown) +
                endedLogin(l, "bob", "console");
       },
       "alice", "alice"},
      {"name longer than its column, then one blank",
       [](const LastLayout& l) { return openLogin(l, "christopher.j", "console"); }, "christopher.j", "christopher.j"},
      {"name as long as its column",
       [](const LastLayout& l) { return openLogin(l, "abcdefghij", "console") + openLogin(l, "abcdefgh", "console"); },
       "abcdefghij", "abcdefghij"},
      {"root at the console, open and ended, around alice",
       [](const LastLayout& l) {
         // Both open logins pass the greps, so root is the first line of the output. It is
         // takeName that skips it, not the pipeline.
         return openLogin(l, "root", "console") + openLogin(l, "alice", "console") + endedLogin(l, "root", "console");
       },
       "alice", "alice"},
      {"only root at the console",
       [](const LastLayout& l) { return openLogin(l, "root", "console") + endedLogin(l, "root", "console"); }, "", ""},
      {"Setup Assistant's account at the console",
       [](const LastLayout& l) { return openLogin(l, "_mbsetupuser", "console") + markerLine(l.reboot); }, "_mbsetupuser",
       "_mbsetupuser"},
      {"Setup Assistant's session ended before alice's",
       [](const LastLayout& l) { return openLogin(l, "alice", "console") + endedLogin(l, "_mbsetupuser", "console"); }, "alice",
       "alice"},
      {"newer console session that has ended",
       [](const LastLayout& l) { return endedLogin(l, "bob", "console") + openLogin(l, "alice", "console"); }, "alice", "alice"},
      {"tty logins from hosts named for one of the words",
       [](const LastLayout& l) {
         // Each of the first two lines has one of the words only: frank's has "still" but no
         // "console", grace's has "console" but no "still".
         return openLogin(l, "frank", "ttys003", "stillwater.example") + endedLogin(l, "grace", "ttys004", "console-gw") +
                openLogin(l, "alice", "console");
       },
       "alice", "alice"},
      // The grep stages see the whole line: a remote login from a host whose
      // name holds "console" passes them as long as its session is open.
      {"open tty login from a host named console...",
       [](const LastLayout& l) { return openLogin(l, "dave", "ttys005", "console.example") + openLogin(l, "alice", "console"); },
       "dave", "dave"},
      // Since macOS 14 the host column is cut at 22 bytes.
      {"the same, with the word past the host column's width",
       [](const LastLayout& l) {
         return openLogin(l, "dave", "ttys005", "build-42.office.console.example") + openLogin(l, "alice", "console");
       },
       "dave", "alice"},
      // `tail -20` keeps the oldest twenty: the newest of 21 open sessions drops.
      {"more than twenty open console sessions",
       [](const LastLayout& l) {
         // One line for zed and twenty for alice make 21, so zed's, the first, is cut. With one
         // alice fewer all 20 lines would stay and zed would be reported.
         std::string history = openLogin(l, "zed", "console");
         for (int i = 0; i < 20; ++i) history += openLogin(l, "alice", "console");
         return history;
       },
       "alice", "alice"},
  };
  for (const Case& c : cases) {
    for (const LastLayout* layout : {&kBefore14, &kSince14}) {
      const std::string history = c.history(*layout);
      FakeEnv env;  // finds no owner for the console: the first name stands
      env.processResult = throughThePipeline(history);
      // The layout is told by its address, so the loop above has to go over pointers to the two
      // constants; copies would select the wrong column of expected names.
      EXPECT_EQ(getLastUser(env, ProbeSettings{}), layout == &kBefore14 ? c.before14 : c.since14)
          << c.what << ", " << layout->what << ":\n" << history;
    }
  }
}

// --- Fast user switching --------------------------------------------------

TEST(GetLastUserTest, SeveralUsersLoggedInGoesToWhoeverOwnsTheConsole) {
  // In the rows below the order of concatenation is the order of the login list: in `bob + alice`
  // the first name is bob, and alice is what is left to search.
  const std::string alice = "alice    console  Mon Dec 14 09:12  still logged in\n";
  const std::string bob = "bob      console  Mon Dec 14 10:30  still logged in\n";
  const std::string root = "root     console  Mon Dec 14 08:00  still logged in\n";
  // Trace of `bob + alice` with owner alice: bob is taken first, the rest offers a different name,
  // so the owner is asked for; alice is not bob but is found in the rest, and is reported. With
  // owner root the search fails, since takeName never yields root, and bob stands.
  const struct {
    const char* what;
    std::string output;
    std::optional<std::string> owner;  // nothing: the look-up fails
    const char* user;
    // Needed besides `user`: in the rows with one user the owner is bob, who is not in the output,
    // so a needless look-up would leave the reported name unchanged and show only here.
    bool ownerAsked;
  } cases[] = {
      {"owner is the older login", bob + alice, "alice", "alice", true},
      {"owner is the newest login", bob + alice, "bob", "bob", true},
      {"owner is the oldest of three", bob + root + alice + "carol console still\n", "carol", "carol", true},
      {"login window: root owns the console", bob + alice, "root", "bob", true},
      {"owner not among the names", bob + alice, "dave", "bob", true},
      {"owner differs only in case", bob + alice, "Alice", "bob", true},
      {"look-up fails", bob + alice, std::nullopt, "bob", true},
      {"one user", root + alice, "bob", "alice", false},
      {"one user listed twice", alice + root + alice, "bob", "alice", false},
      {"nobody but root", root + root, "root", "", false},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    env.processResult = exitedWith(0, c.output);
    env.ownerNameValue = c.owner;
    EXPECT_EQ(getLastUser(env, ProbeSettings{}), c.user) << c.what;
    // Comparing the whole list also checks that the device is asked about once at most, and that
    // it is the default one.
    EXPECT_EQ(env.ownerAsked, c.ownerAsked ? std::vector<std::string>{"/dev/console"} : std::vector<std::string>{})
        << c.what;
  }
}

TEST(GetLastUserTest, RunsTheBuiltInPipelineThroughTheShell) {
  FakeEnv env;
  env.processResult = exitedWith(0, "root     console  Mon Dec 14 08:00   still logged in\n"
                                    "alice    console  Mon Dec 14 09:12   still logged in\n");
  EXPECT_EQ(getLastUser(env, ProbeSettings{}), "alice");
  // The pipeline has to arrive as one argument after -c, since it is the shell that splits it at
  // the pipes. Comparing the full list of calls also shows that one process was started and no
  // more.
  EXPECT_EQ(env.processCalls,
            (std::vector<std::vector<std::string>>{
                {"/bin/bash", "-c", "/usr/bin/last | /usr/bin/grep console | /usr/bin/grep still | /usr/bin/tail -20"}}));
}

TEST(GetLastUserTest, OnlyACleanExitWithOutputNamesAUser) {
  ProcessResult killed = exitedWith(0, "alice console still\n");
  // Exit code 0 and the output stay as they were, so only this flag tells the result from a
  // success.
  killed.exited = false;
  // Left as default-constructed, which has to count as not succeeded.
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
  };
  for (const auto& c : cases) {
    FakeEnv env;
    env.processResult = c.result;
    EXPECT_EQ(getLastUser(env, ProbeSettings{}), c.user) << c.what;
  }
}

TEST(GetLastUserTest, TakesTheUserFromARealShellRun) {
  PosixEnv env;
  // The doubled backslash leaves `\n` for the shell's printf to turn into a line feed. "mallory"
  // goes to standard error, between the two names, and must not be taken for one.
  const ProbeSettings probe{.shell = "/bin/sh",
                            .pipeline = "printf 'root console still\\n'; echo mallory >&2; "
                                        "printf 'alice console still\\n'"};
  // Besides root only alice is offered, so no owner is looked up and the result does not depend on
  // who is at the screen of the machine running the test.
  EXPECT_EQ(getLastUser(env, probe), "alice");
  EXPECT_EQ(getLastUser(env, ProbeSettings{.shell = "/nonexistent/bash", .pipeline = "echo alice"}), "");
  // `$$` is the shell's own process id: it prints a usable name and then ends by a signal, so the
  // name must be dropped.
  EXPECT_EQ(getLastUser(env, ProbeSettings{.shell = "/bin/sh", .pipeline = "echo alice; kill -TERM $$"}), "");
  EXPECT_EQ(getLastUser(env, ProbeSettings{.shell = "/bin/sh", .pipeline = "echo alice; exit 1"}), "");
  // The opposite case to the three above: the run succeeds, but there is no output to take a name
  // from.
  EXPECT_EQ(getLastUser(env, ProbeSettings{.shell = "/bin/sh", .pipeline = "true"}), "");
}

}  // namespace
}  // namespace dorvane
