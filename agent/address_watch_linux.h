// The Linux address watch's reading of the addresses, apart from its socket,
// so that what it makes of the kernel's answers can be shown with answers
// made up to the rtnetlink layouts.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "address_watch.h"

namespace dorvane {

// Where rtnetlink dumps are asked for and their answers read: a netlink
// socket of its own in the agent.
class DumpChannel {
 public:
  virtual ~DumpChannel() = default;
  // Asks for a dump of `type` (RTM_GETLINK, RTM_GETADDR) numbered
  // `sequence`. False, with the reason in `*error`, when it cannot.
  // REQUIRES: error != nullptr.
  virtual bool request(uint16_t type, uint32_t sequence, std::string* error) = 0;
  // One datagram of the answer into `buffer` (aligned for nlmsghdr): its
  // length, 0 for one dropped (not from the kernel), -1 with errno set on
  // failure. `*truncated` tells whether it was cut short.
  // REQUIRES: buffer != nullptr, truncated != nullptr.
  virtual ssize_t receive(char* buffer, size_t size, bool* truncated) = 0;
};

// The machine's addresses, as a dump of the links and one of the addresses
// tell them, numbered on from `*sequence`. A dump the kernel marks
// interrupted (NLM_F_DUMP_INTR: the tables changed while they were read)
// is a partial or mixed set and is read again; when every attempt is
// interrupted there is no reading, and `*error` says so.
// REQUIRES: sequence != nullptr, error != nullptr.
std::optional<AddressReading> readAddressDumps(DumpChannel& channel, uint32_t* sequence, std::string* error);

}  // namespace dorvane
