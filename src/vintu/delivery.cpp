#include "vintu/delivery.hpp"

#include "logging/log.hpp"

namespace vintu {

void insert_missing_range(std::map<std::uint64_t, Clock::time_point>& missing, std::uint64_t from,
                          std::uint64_t to, Clock::time_point now) {
  for (std::uint64_t n = from; n <= to && n >= from; ++n) {
    missing.insert_or_assign(n, now);
    if (n == to) break;
  }
}

std::vector<std::uint64_t> apply_peer_ack(SendState& s, const Ack& ack) {
  auto end = s.history.upper_bound(ack.rx_contig);
  s.history.erase(s.history.begin(), end);
  std::vector<std::uint64_t> resend;
  for (auto n : ack.missing) {
    if (s.history.contains(n))
      resend.push_back(n);
    else
      logging::trace("vintu", "missing {} not found in history", n);
  }
  return resend;
}

}  // namespace vintu
