// The one-time process set-up that the first session or control-plane client
// runs: trace propagation, logging, then the TLS provider.
#pragma once

#include <string>
#include <vector>

namespace velmora_client {

// Runs the set-up once per process; later calls return at once.
void init_once();

// The headers the installed propagator injects, in order ("traceparent",
// "tracestate", "baggage"), for inspection.
std::vector<std::string> propagator_fields();

}  // namespace velmora_client
