/*
 * Records runs of missing receive numbers, and drops acknowledged frames from the send history,
 * returning the reported gaps still held so they can be sent again.
 */
#include "vintu/delivery.hpp"

#include <algorithm>

#include "logging/log.hpp"

namespace vintu {

void insert_missing_range(std::map<u64, Clock::time_point>& missing, u64 from,
                          u64 to, Clock::time_point now) {
  // Breaking at `to` stops ++n from wrapping when `to` is the largest u64, and the `n >= from`
  // test ends the loop if it wraps anyway. When `from > to`, nothing is recorded.
  for (u64 n = from; n <= to && n >= from; ++n) {
    missing.insert_or_assign(n, now);
    if (n == to) break;
  }
}

std::vector<u64> apply_peer_ack(SendState& s, const Ack& ack) {
  s.acked = std::max(s.acked, ack.rx_contig);
  // upper_bound gives the first number above rx_contig, so rx_contig itself is erased too. For
  // example, with rx_contig 4, frames 1 to 4 go.
  auto end = s.history.upper_bound(ack.rx_contig);
  s.history.erase(s.history.begin(), end);
  std::vector<u64> resend;
  for (auto n : ack.missing) {
    if (s.history.contains(n))
      resend.push_back(n);
    else
      logging::trace("vintu", "missing {} not found in history", n);
  }
  return resend;
}

}  // namespace vintu
