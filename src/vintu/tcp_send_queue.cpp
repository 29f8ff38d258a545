// The kernel's own structure, which the C library's <netinet/tcp.h> gives
// without the two counters used here; it is kept to this file, as the two
// headers cannot be included together.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "vintu/tcp_send_queue.hpp"

namespace vintu {

std::optional<TcpSendQueue> tcp_send_queue(int fd) noexcept {
  if (fd < 0) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // A kernel older than the two counters fills less of the structure.
  if (len < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) return std::nullopt;
  return TcpSendQueue{info.tcpi_bytes_acked, info.tcpi_notsent_bytes};
}

}  // namespace vintu
