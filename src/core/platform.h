#pragma once
// What differs between operating systems, each behind one small function.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace varnodel::platform {

// Raises the soft limit of open descriptors to the hard limit, so that many
// idle peers cannot use up the default. The error text when that fails.
std::optional<std::string> raiseDescriptorLimit();

// Has the allocator give large blocks back to the system when they are
// freed, instead of keeping them for later: a rare large message must not
// leave the process at its size. Blocks of `threshold` bytes and more.
void returnLargeBlocks(std::size_t threshold);

// TCP keep-alive on `socket`: after `idle` without traffic the system probes
// the peer every `interval`, and a peer that answers `probes` probes in a
// row with nothing is taken for gone: the next read fails. Unacknowledged
// data in flight counts the same way. The error text when that fails.
std::optional<std::string> keepAlive(int socket, std::chrono::seconds idle, std::chrono::seconds interval,
                                     int probes);

}  // namespace varnodel::platform
