// What the kernel knows of a TCP socket's sending side.
#pragma once

#include <cstdint>
#include <optional>

namespace vintu {

struct TcpSendQueue {
  std::uint64_t acked = 0;   // bytes the peer has acknowledged since the connection began
  std::uint64_t unsent = 0;  // bytes queued that the kernel has not sent yet (window or congestion bound)
};

// Nothing when the socket is closed or the system does not say.
std::optional<TcpSendQueue> tcp_send_queue(int fd) noexcept;

}  // namespace vintu
