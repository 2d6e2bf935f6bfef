// The Linux address watch against the real kernel, in a private network
// namespace of its own: a veth pair whose addresses the test changes with
// ip(8), as a network would. Needs root; skips elsewhere. What it makes of
// the kernel's dumps is shown with answers made up to the rtnetlink layouts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "address_watch.h"
#include "address_watch_linux.h"
#include "test_helpers.h"
#include "unique_fd.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;

// Why the tests cannot run here, or empty text.
std::string enterPrivateNetwork() {
  if (::geteuid() != 0) return "needs root for a private network namespace";
  if (::unshare(CLONE_NEWNET) != 0) return "cannot make a private network namespace";
  if (std::system("ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && "
                  "ip link set v1 up") != 0) {
    return "cannot make a veth pair with ip(8)";
  }
  return "";
}

// Runs `ip <arguments>`; true when it succeeded.
bool ip(const std::string& arguments) { return std::system(("ip " + arguments).c_str()) == 0; }

// What `ip <arguments>` prints.
std::string ipOutput(const std::string& arguments) { return testing::commandOutput("ip " + arguments); }

bool turnsReadable(int fd, std::chrono::milliseconds within) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(within.count())) == 1;
}

class LinuxAddressWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = enterPrivateNetwork();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    ASSERT_TRUE(watch_->start(&error_)) << error_;
    watch_->takeNews();  // whatever setting up the pair left
  }

  AddressReading reading() {
    std::optional<AddressReading> read = watch_->routableAddresses(&error_);
    EXPECT_TRUE(read) << error_;
    return read.value_or(AddressReading{{"(unreadable)"}, {}});
  }
  AddressSet addresses() { return reading().routable; }

  std::unique_ptr<AddressWatch> watch_ = makeSystemAddressWatch();
  std::string error_;
};

// Each change brings news; the set read after it holds only usable
// (neither tentative nor deprecated), routable addresses of interfaces that
// are up and not loopback.
TEST_F(LinuxAddressWatch, EachChangeBringsNewsAndTheSetHoldsTheRoutableAddressesOfInterfacesUp) {
  EXPECT_EQ(addresses(), AddressSet{});
  const int fd = watch_->descriptor();
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  const struct {
    const char* change;
    AddressSet after;
  } steps[] = {
      {"addr add 10.1.0.2/24 dev v0", {"10.1.0.2"}},
      {"-6 addr add 2001:db8::2/64 dev v0 nodad", {"10.1.0.2", "2001:db8::2"}},
      {"addr add 169.254.7.7/16 dev v0", {"10.1.0.2", "2001:db8::2"}},
      {"-6 addr add fe80::1234/64 dev v1 nodad", {"10.1.0.2", "2001:db8::2"}},
      {"addr add 127.0.0.5/8 dev lo", {"10.1.0.2", "2001:db8::2"}},
      // Routable in itself, but on the loopback interface: an admin's
      // alias, never the address the server sees.
      {"addr add 10.9.9.9/32 dev lo", {"10.1.0.2", "2001:db8::2"}},
      // Deprecated: no new connection, the report's included, uses it.
      {"-6 addr add 2001:db8::9/64 dev v0 nodad preferred_lft 0", {"10.1.0.2", "2001:db8::2"}},
      {"addr add 192.0.2.9/32 peer 192.0.2.1 dev v1", {"10.1.0.2", "192.0.2.9", "2001:db8::2"}},
      {"-6 addr change 2001:db8::2/64 dev v0 preferred_lft 0", {"10.1.0.2", "192.0.2.9"}},
      // Down, v0's IPv4 address stays on it but no longer counts; the
      // kernel drops its IPv6 ones.
      {"link set v0 down", {"192.0.2.9"}},
      {"link set v0 up", {"10.1.0.2", "192.0.2.9"}},
      {"addr del 10.1.0.2/24 dev v0", {"192.0.2.9"}},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(ip(step.change)) << step.change;
    EXPECT_TRUE(turnsReadable(fd, 5s)) << step.change;
    EXPECT_TRUE(watch_->takeNews()) << step.change;
    EXPECT_FALSE(turnsReadable(fd, 0ms)) << step.change << ": not all news taken";
    EXPECT_EQ(addresses(), step.after) << step.change;
  }
  EXPECT_EQ(watch_->descriptor(), fd);
}

// News of a link alone: an interface with IPv4 addresses only (no IPv6
// link-local address, whose removal would bring news of an address) goes
// down and up; the kernel keeps its addresses, and tells only of the link.
TEST_F(LinuxAddressWatch, ALinkGoingDownOrUpWithItsAddressesKeptBringsNews) {
  ASSERT_TRUE(ip("link set v1 down"));
  ASSERT_TRUE(ip("link set v1 addrgenmode none"));
  ASSERT_TRUE(ip("-6 addr flush dev v1"));
  ASSERT_TRUE(ip("addr add 10.2.0.2/24 dev v1"));
  ASSERT_TRUE(ip("link set v1 up"));
  const int fd = watch_->descriptor();
  watch_->takeNews();
  ASSERT_EQ(addresses(), AddressSet{"10.2.0.2"});
  const struct {
    const char* change;
    AddressSet after;
  } steps[] = {
      {"link set v1 down", {}},
      {"link set v1 up", {"10.2.0.2"}},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(ip(step.change)) << step.change;
    EXPECT_TRUE(turnsReadable(fd, 5s)) << step.change;
    EXPECT_TRUE(watch_->takeNews()) << step.change;
    EXPECT_EQ(addresses(), step.after) << step.change;
    EXPECT_NE(ipOutput("-4 addr show dev v1").find("10.2.0.2/24"), std::string::npos) << step.change;
  }
}

// Any process may send a netlink datagram to the watch's socket; only the
// kernel's is news. One made to look like news of an address, from a
// socket of this process, is read and dropped.
TEST_F(LinuxAddressWatch, AMessageFromAProcessIsNotNews) {
  const int fd = watch_->descriptor();
  sockaddr_nl watch{};
  socklen_t size = sizeof watch;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&watch), &size), 0);
  ASSERT_NE(watch.nl_pid, 0u);
  UniqueFd forger(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  ASSERT_TRUE(forger.valid());
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } forged{};
  forged.header.nlmsg_len = sizeof forged;
  forged.header.nlmsg_type = RTM_NEWADDR;
  forged.body.ifa_family = AF_INET;
  forged.body.ifa_index = ::if_nametoindex("v0");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::sendto(forger.get(), &forged, sizeof forged, 0, reinterpret_cast<sockaddr*>(&watch), sizeof watch),
              static_cast<ssize_t>(sizeof forged))
        << errno;
  }
  ASSERT_TRUE(turnsReadable(fd, 5s)) << "the forged datagrams never came";
  EXPECT_FALSE(watch_->takeNews());
  EXPECT_FALSE(turnsReadable(fd, 0ms)) << "not all datagrams taken";
  EXPECT_EQ(watch_->descriptor(), fd);
}

// An IPv6 address is left out while duplicate address detection runs on
// it, and the reading names it; it counts once that is done, and news of
// that comes. Left out for any other reason, it is not waited for.
TEST_F(LinuxAddressWatch, TentativeIpv6AddressCountsOnceUsable) {
  ASSERT_TRUE(ip("-6 addr add 2001:db8::5/64 dev v0"));
  const std::string listed = ipOutput("-6 addr show dev v0");
  if (listed.find("2001:db8::5/64 scope global tentative") == std::string::npos) {
    GTEST_SKIP() << "the address was usable at once (no duplicate address detection here): " << listed;
  }
  watch_->takeNews();  // the address's coming
  const AddressReading tentative = reading();
  EXPECT_EQ(tentative.routable, AddressSet{});
  EXPECT_EQ(tentative.beingChecked, AddressSet{"2001:db8::5"});
  // The end of the check is news of its own, so a wait can wait for it:
  // news comes after the last reading that found the address tentative
  // (the link's own link-local address brings news of its check too).
  bool newsSinceTentative = false;
  EXPECT_TRUE(testing::eventually(
      [&] {
        const bool news = watch_->takeNews();
        const AddressReading now = reading();
        if (!now.beingChecked.empty()) {
          newsSinceTentative = false;
          return false;
        }
        newsSinceTentative = newsSinceTentative || news;
        return now.routable == AddressSet{"2001:db8::5"};
      },
      10s));
  if (!newsSinceTentative) newsSinceTentative = turnsReadable(watch_->descriptor(), 5000ms) && watch_->takeNews();
  EXPECT_TRUE(newsSinceTentative) << "no news of the check's end";
  EXPECT_EQ(reading().beingChecked, AddressSet{});
}

// The kernel marks an address found to be a duplicate on the link failed,
// and leaves it tentative too: it is out for good, nothing to wait for.
TEST_F(LinuxAddressWatch, AFailedDuplicateIsNotWaitedFor) {
  ASSERT_TRUE(ip("-6 addr add 2001:db8::6/64 dev v1 nodad"));
  ASSERT_TRUE(ip("-6 addr add 2001:db8::6/64 dev v0"));
  if (!testing::eventually([] { return ipOutput("-6 addr show dev v0").find("dadfailed") != std::string::npos; },
                           10s)) {
    GTEST_SKIP() << "no duplicate address detection here: " << ipOutput("-6 addr show dev v0");
  }
  const AddressReading failed = reading();
  EXPECT_EQ(failed.routable, AddressSet{"2001:db8::6"});  // v1's
  EXPECT_EQ(failed.beingChecked, AddressSet{});
}

// The kernel drops news when the socket's buffer is full, and says so
// (ENOBUFS): that counts as news, and the watch goes on.
TEST_F(LinuxAddressWatch, NewsLostToAFullBufferStillCountsAndTheWatchGoesOn) {
  const int fd = watch_->descriptor();
  std::ostringstream batch;
  for (int i = 0; i < 2000; ++i) batch << "addr add 10.7." << i / 200 << "." << i % 200 + 1 << "/32 dev v0\n";
  // A folder of its own: another copy of the suite may run this test at the same time.
  testing::TempFolder folder("dorvane-watch-test");
  ASSERT_FALSE(folder.path().empty());
  const std::string batchFile = folder.path() + "/batch.txt";
  testing::writeFile(batchFile, batch.str());
  ASSERT_TRUE(ip("-batch " + batchFile));
  // /proc/net/netlink counts each socket's drops (the ninth column), by inode (the tenth).
  const std::string inode = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
  long drops = -1;
  std::istringstream table(testing::readFile("/proc/net/netlink"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string field[10];
    for (auto& f : field) fields >> f;
    if ("socket:[" + field[9] + "]" == inode) drops = std::atol(field[8].c_str());
  }
  if (drops <= 0) GTEST_SKIP() << "the buffer never overflowed (drops: " << drops << ")";

  EXPECT_TRUE(watch_->takeNews());
  EXPECT_EQ(watch_->descriptor(), fd);
  EXPECT_FALSE(turnsReadable(fd, 0ms)) << "not all news taken";
  EXPECT_EQ(addresses().size(), 2000u);
  ASSERT_TRUE(ip("addr add 10.8.0.1/32 dev v0"));
  EXPECT_TRUE(turnsReadable(fd, 5s));
  EXPECT_TRUE(watch_->takeNews());
}

// Answers to dumps, made up to the rtnetlink layouts: each request gets the
// next answer in line, its messages numbered as the request was.
class ScriptedDumps final : public DumpChannel {
 public:
  struct Message {
    uint16_t type;
    uint16_t flags;
    std::string body;
    bool ofAnotherDump = false;
  };
  using Answer = std::vector<Message>;  // one datagram

  explicit ScriptedDumps(std::vector<Answer> answers) : answers_(answers.begin(), answers.end()) {}

  bool request(uint16_t type, uint32_t sequence, std::string* error) override {
    requests.push_back(type);
    if (answers_.empty()) {
      *error = "no answer left";
      return false;
    }
    datagram_.clear();
    for (const Message& message : answers_.front()) {
      nlmsghdr header{};
      header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(message.body.size()));
      header.nlmsg_type = message.type;
      header.nlmsg_flags = static_cast<uint16_t>(NLM_F_MULTI | message.flags);
      header.nlmsg_seq = message.ofAnotherDump ? sequence + 1000 : sequence;
      std::string bytes(NLMSG_ALIGN(header.nlmsg_len), '\0');
      std::memcpy(bytes.data(), &header, sizeof header);
      std::memcpy(bytes.data() + NLMSG_HDRLEN, message.body.data(), message.body.size());
      datagram_ += bytes;
    }
    answers_.pop_front();
    return true;
  }

  ssize_t receive(char* buffer, size_t size, bool* truncated) override {
    *truncated = datagram_.size() > size;
    const size_t length = std::min(size, datagram_.size());
    std::memcpy(buffer, datagram_.data(), length);
    datagram_.clear();
    return static_cast<ssize_t>(length);
  }

  std::vector<uint16_t> requests;

 private:
  std::deque<Answer> answers_;
  std::string datagram_;
};

template <typename T>
std::string bytesOf(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

ScriptedDumps::Message linkMessage(int index, unsigned flags = IFF_UP) {
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  body.ifi_index = index;
  body.ifi_flags = flags;
  return {RTM_NEWLINK, 0, bytesOf(body)};
}

ScriptedDumps::Message addressMessage(int index, const char* text, uint16_t flags = 0) {
  ifaddrmsg body{};
  body.ifa_family = AF_INET;
  body.ifa_prefixlen = 24;
  body.ifa_index = static_cast<uint32_t>(index);
  in_addr address{};
  ::inet_pton(AF_INET, text, &address);
  rtattr attribute{};
  attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof address));
  attribute.rta_type = IFA_LOCAL;
  return {RTM_NEWADDR, flags, bytesOf(body) + bytesOf(attribute) + bytesOf(address)};
}

ScriptedDumps::Message doneMessage(uint16_t flags = 0) { return {NLMSG_DONE, flags, bytesOf(0)}; }

// A dump the kernel marks interrupted may hold a mix of the tables before
// and after a change (here: an address missing): it is read again, and
// when it is interrupted every time there is no reading rather than a
// wrong one. The mark may come on any message, the last (NLMSG_DONE) too.
TEST(LinuxAddressDumps, AnInterruptedDumpIsReadAgainAndNeverTakenAsTheSet) {
  const ScriptedDumps::Answer links = {linkMessage(2), doneMessage()};
  const ScriptedDumps::Answer whole = {addressMessage(2, "10.0.0.1"), addressMessage(2, "10.0.0.2"), doneMessage()};
  const ScriptedDumps::Answer cutOnAnAddress = {addressMessage(2, "10.0.0.1", NLM_F_DUMP_INTR), doneMessage(NLM_F_DUMP_INTR)};
  const ScriptedDumps::Answer cutOnDone = {addressMessage(2, "10.0.0.1"), doneMessage(NLM_F_DUMP_INTR)};
  const ScriptedDumps::Answer linksCut = {linkMessage(2), doneMessage(NLM_F_DUMP_INTR)};
  const struct {
    const char* what;
    std::vector<ScriptedDumps::Answer> answers;
    std::optional<AddressSet> read;
    size_t requests;
  } cases[] = {
      {"whole", {links, whole}, AddressSet{"10.0.0.1", "10.0.0.2"}, 2},
      {"addresses interrupted once", {links, cutOnAnAddress, links, whole}, AddressSet{"10.0.0.1", "10.0.0.2"}, 4},
      {"the mark on NLMSG_DONE alone", {links, cutOnDone, links, whole}, AddressSet{"10.0.0.1", "10.0.0.2"}, 4},
      {"links interrupted once", {linksCut, whole, links, whole}, AddressSet{"10.0.0.1", "10.0.0.2"}, 4},
      {"interrupted every time", {links, cutOnAnAddress, links, cutOnDone, linksCut, whole}, std::nullopt, 6},
  };
  for (const auto& c : cases) {
    ScriptedDumps channel(c.answers);
    uint32_t sequence = 7;
    std::string error;
    const std::optional<AddressReading> reading = readAddressDumps(channel, &sequence, &error);
    ASSERT_EQ(reading.has_value(), c.read.has_value()) << c.what << ": " << error;
    if (reading) {
      EXPECT_EQ(reading->routable, *c.read) << c.what;
    } else {
      EXPECT_EQ(error, "netlink dump: interrupted 3 times (the addresses kept changing)") << c.what;
    }
    EXPECT_EQ(channel.requests.size(), c.requests) << c.what;
    EXPECT_EQ(sequence, 7 + c.requests) << c.what;
  }
}

// Messages of another dump (another number) are not this one's; the
// kernel's refusal ends the reading with its reason.
TEST(LinuxAddressDumps, MessagesOfAnotherDumpAreSkippedAndARefusalEndsTheReading) {
  nlmsgerr refusal{};
  refusal.error = -EPERM;
  ScriptedDumps::Message stray = addressMessage(2, "10.9.9.9");
  stray.ofAnotherDump = true;
  ScriptedDumps channel({{linkMessage(2), doneMessage()}, {addressMessage(2, "10.0.0.1"), stray, doneMessage()}});
  uint32_t sequence = 0;
  std::string error;
  std::optional<AddressReading> reading = readAddressDumps(channel, &sequence, &error);
  ASSERT_TRUE(reading) << error;
  EXPECT_EQ(reading->routable, AddressSet{"10.0.0.1"});

  ScriptedDumps refused({{linkMessage(2), doneMessage()}, {{NLMSG_ERROR, 0, bytesOf(refusal)}}});
  EXPECT_FALSE(readAddressDumps(refused, &sequence, &error));
  EXPECT_EQ(error, "netlink dump: Operation not permitted");
}

TEST(LinuxAddressWatchStart, RefusedWhenOutOfDescriptorsAndStartsLater) {
  std::unique_ptr<AddressWatch> watch = makeSystemAddressWatch();
  std::string error;
  // Called once before the descriptors run out: UndefinedBehaviorSanitizer
  // checks a virtual call's object on its first call through a type, with
  // a pipe, and takes a pipe it cannot make for a bad object.
  EXPECT_EQ(watch->descriptor(), -1);
  {
    testing::OutOfDescriptors exhausted;
    ASSERT_TRUE(exhausted.inForce());
    EXPECT_FALSE(watch->start(&error));
    EXPECT_EQ(watch->descriptor(), -1);
    EXPECT_EQ(error, "netlink socket: Too many open files");
    EXPECT_FALSE(watch->routableAddresses(&error));
  }
  EXPECT_TRUE(watch->start(&error)) << error;
  EXPECT_GE(watch->descriptor(), 0);
}

}  // namespace
}  // namespace dorvane
