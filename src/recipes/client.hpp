// get_client and the VelmoraClient class.
#pragma once

#include <memory>
#include <string>

#include "recipes/py/python.hpp"
#include "recipes/runtime.hpp"
#include "tolvasen_shared/client.hpp"

namespace velmora_client {

// What a VelmoraClient shares with everything made from it. The last share
// cancels the session, then lets the runtime go.
struct ClientAndRT {
  std::unique_ptr<tolvasen_shared::client::Client> client;
  std::string project;
  std::shared_ptr<Runtime> rt;

  ~ClientAndRT() {
    client.reset();
    rt.reset();
  }
};

struct VelmoraClient {
  std::shared_ptr<ClientAndRT> inner;
};

// Registers the class VelmoraClient, and the function get_client.
bool register_client(PyObject* module);
bool register_get_client(PyObject* module);

}  // namespace velmora_client
