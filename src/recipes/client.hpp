// get_client and the VelmoraClient class.
#pragma once

#include <memory>
#include <string>

#include "recipes/errors.hpp"
#include "recipes/py/fork.hpp"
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

  // Whether the session is the parent's, this process a child of fork():
  // nothing may use it here, not even to cancel it.
  bool inherited() const { return rt->inherited(); }

  ~ClientAndRT() {
    // The parent's session stays the parent's to cancel, and its channel
    // lives on the runtime the child leaves alone.
    if (rt && inherited()) velmora::py::abandon(std::move(client));
    client.reset();
    rt.reset();
  }
};

// The error of every use of a session in a child of fork() that it was not
// opened in.
RecipeError inherited_session_error();

struct VelmoraClient {
  std::shared_ptr<ClientAndRT> inner;
};

// Registers the class VelmoraClient, and the function get_client.
bool register_client(PyObject* module);
bool register_get_client(PyObject* module);

}  // namespace velmora_client
