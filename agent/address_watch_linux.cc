// The address watch on Linux: rtnetlink. One socket stays open, joined to
// the groups that tell of addresses and links; the addresses themselves are
// read through a dump on a second, short-lived socket, which also shows
// what getifaddrs does not: an IPv6 address's own flags (tentative,
// deprecated).
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "address_watch_linux.h"
#include "errno_text.h"
#include "unique_fd.h"

namespace dorvane {
namespace {

// Large enough for any one message of news (the kernel sends each in a
// datagram of its own, NLMSG_GOODSIZE: a page, at most 8 KiB); a longer
// one, cut short, still counts as news.
constexpr size_t kNewsBufferSize = 8192;
// Reads per takeNews, so that a kernel that never runs dry cannot hold the
// agent's thread; what is left keeps the descriptor readable for the next
// wait.
constexpr int kMostNewsReads = 4096;
// A dump's datagrams grow with the reader's buffer, up to 32 KiB; one of
// that size takes any link's message whole.
constexpr size_t kDumpBufferSize = 32768;

// A dump the kernel reports as interrupted (NLM_F_DUMP_INTR: the table
// changed while it was read) is read again, a few times at most; the
// tables still changing, the next news reads them once more.
constexpr int kDumpAttempts = 3;

UniqueFd openRouteSocket(int extraFlags, std::string* error) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | extraFlags, NETLINK_ROUTE));
  if (!fd) *error = "netlink socket: " + errnoText(errno);
  return fd;
}

// One datagram from the kernel (messages from anyone else are dropped);
// its length, 0 for a datagram dropped, -1 with errno set on failure.
ssize_t receiveFromKernel(int fd, char* buffer, size_t size, int flags, bool* truncated) {
  sockaddr_nl sender{};
  iovec part{buffer, size};
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  const ssize_t received = ::recvmsg(fd, &message, flags);
  if (received < 0) return received;
  *truncated = (message.msg_flags & MSG_TRUNC) != 0;
  return sender.nl_pid == 0 ? received : 0;
}

// Asks for one dump of `type` (RTM_GETLINK, RTM_GETADDR) and hands each
// answering message to `each`. NLM_F_DUMP_INTR on any of them sets
// `*interrupted`.
template <typename Each>
bool dump(DumpChannel& channel, uint16_t type, uint32_t sequence, Each each, bool* interrupted,
          std::string* error) {
  if (!channel.request(type, sequence, error)) return false;
  alignas(nlmsghdr) char buffer[kDumpBufferSize];
  for (;;) {
    bool truncated = false;
    const ssize_t received = channel.receive(buffer, sizeof buffer, &truncated);
    if (received < 0) {
      if (errno == EINTR) continue;
      *error = "netlink dump: " + errnoText(errno);
      return false;
    }
    if (truncated) {
      *error = "netlink dump: message too long";
      return false;
    }
    size_t left = static_cast<size_t>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_seq != sequence) continue;
      if (header->nlmsg_flags & NLM_F_DUMP_INTR) *interrupted = true;
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        *error = "netlink dump: " + errnoText(-failure->error);
        return false;
      }
      each(header);
    }
  }
}

// Dumps through a netlink socket of their own.
class SocketDumpChannel final : public DumpChannel {
 public:
  explicit SocketDumpChannel(int fd) : fd_(fd) {}

  bool request(uint16_t type, uint32_t sequence, std::string* error) override {
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.rtgen_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    while (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      if (errno == EINTR) continue;
      *error = "netlink request: " + errnoText(errno);
      return false;
    }
    return true;
  }

  ssize_t receive(char* buffer, size_t size, bool* truncated) override {
    return receiveFromKernel(fd_, buffer, size, 0, truncated);
  }

 private:
  int fd_;
};

// Each interface's flags (IFF_UP, IFF_LOOPBACK, ...), by index.
void noteInterface(const nlmsghdr* header, std::map<int, unsigned>* interfaceFlags) {
  if (header->nlmsg_type != RTM_NEWLINK || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
  (*interfaceFlags)[link->ifi_index] = link->ifi_flags;
}

// An address's own flags, told as the rule in address_watch.h has them.
// A failed duplicate keeps its tentative flag: it is unusable, not waiting.
AddressState stateOf(uint32_t flags) {
  if (flags & (IFA_F_DADFAILED | IFA_F_DEPRECATED)) return AddressState::unusable;
  if (flags & IFA_F_TENTATIVE) return AddressState::tentative;
  return AddressState::usable;
}

// One address from the dump, handed to `addresses` with what the kernel
// says of it and of its interface.
void noteAddress(const nlmsghdr* header, const std::map<int, unsigned>& interfaceFlags,
                 AddressCollector* addresses) {
  if (header->nlmsg_type != RTM_NEWADDR || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
  if (address->ifa_family != AF_INET && address->ifa_family != AF_INET6) return;
  const auto interface = interfaceFlags.find(static_cast<int>(address->ifa_index));
  if (interface == interfaceFlags.end()) return;  // a link that came after the dump of links
  uint32_t flags = address->ifa_flags;  // the first 8 bits; IFA_FLAGS has them all
  const void* local = nullptr;
  const void* peer = nullptr;
  int length = static_cast<int>(IFA_PAYLOAD(header));
  for (const rtattr* attribute = IFA_RTA(address); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == IFA_FLAGS && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
      std::memcpy(&flags, RTA_DATA(attribute), sizeof flags);
    }
    // On a point-to-point link IFA_ADDRESS is the far end and IFA_LOCAL
    // this one; elsewhere IFA_ADDRESS is this one and IFA_LOCAL, if there,
    // the same.
    if (attribute->rta_type == IFA_LOCAL) local = RTA_DATA(attribute);
    if (attribute->rta_type == IFA_ADDRESS) peer = RTA_DATA(attribute);
  }
  const void* bytes = local != nullptr ? local : peer;
  if (bytes == nullptr) return;
  sockaddr_storage storage{};
  if (address->ifa_family == AF_INET) {
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
    ipv4->sin_family = AF_INET;
    std::memcpy(&ipv4->sin_addr, bytes, sizeof ipv4->sin_addr);
  } else {
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
    ipv6->sin6_family = AF_INET6;
    std::memcpy(&ipv6->sin6_addr, bytes, sizeof ipv6->sin6_addr);
  }
  addresses->add(reinterpret_cast<const sockaddr*>(&storage), interface->second, stateOf(flags));
}

class NetlinkAddressWatch final : public AddressWatch {
 public:
  bool start(std::string* error) override {
    if (socket_) return true;
    UniqueFd fd = openRouteSocket(SOCK_NONBLOCK, error);
    if (!fd) return false;
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    // Links too: an interface that goes down takes its addresses out of
    // the set without news of the addresses themselves.
    groups.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
      *error = "netlink bind: " + errnoText(errno);
      return false;
    }
    socket_ = std::move(fd);
    return true;
  }

  int descriptor() const override { return socket_.get(); }

  bool takeNews() override {
    if (!socket_) return false;
    bool news = false;
    alignas(nlmsghdr) char buffer[kNewsBufferSize];
    for (int reads = 0; reads < kMostNewsReads; ++reads) {
      bool truncated = false;
      const ssize_t received = receiveFromKernel(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT, &truncated);
      if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return news;
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {  // the socket's buffer overflowed: news was lost
          news = true;
          continue;
        }
        socket_.reset();  // broken: the next wait starts a new watch
        return true;
      }
      news = news || truncated;
      size_t left = static_cast<size_t>(received);
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
           header = NLMSG_NEXT(header, left)) {
        const uint16_t type = header->nlmsg_type;
        if (type == RTM_NEWADDR || type == RTM_DELADDR || type == RTM_NEWLINK || type == RTM_DELLINK) news = true;
      }
    }
    return news;
  }

  std::optional<AddressReading> routableAddresses(std::string* error) override {
    UniqueFd fd = openRouteSocket(0, error);
    if (!fd) return std::nullopt;
    SocketDumpChannel channel(fd.get());
    return readAddressDumps(channel, &sequence_, error);
  }

 private:
  UniqueFd socket_;
  uint32_t sequence_ = 0;
};

}  // namespace

std::optional<AddressReading> readAddressDumps(DumpChannel& channel, uint32_t* sequence, std::string* error) {
  for (int attempt = 1; attempt <= kDumpAttempts; ++attempt) {
    bool interrupted = false;
    std::map<int, unsigned> interfaceFlags;
    AddressCollector addresses;
    if (!dump(channel, RTM_GETLINK, ++*sequence, [&](const nlmsghdr* h) { noteInterface(h, &interfaceFlags); },
              &interrupted, error) ||
        !dump(channel, RTM_GETADDR, ++*sequence,
              [&](const nlmsghdr* h) { noteAddress(h, interfaceFlags, &addresses); }, &interrupted, error)) {
      return std::nullopt;
    }
    if (!interrupted) return addresses.take();
  }
  *error = "netlink dump: interrupted " + std::to_string(kDumpAttempts) + " times (the addresses kept changing)";
  return std::nullopt;
}

std::unique_ptr<AddressWatch> makeSystemAddressWatch() { return std::make_unique<NetlinkAddressWatch>(); }

}  // namespace dorvane
