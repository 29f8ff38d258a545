// Session events of the model-server protocol and the binding of its message
// types to the channel's six roles.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "tolvasen_shared/requests.hpp"
#include "tolvasen_shared/responses.hpp"
#include "wire/wire.hpp"

namespace tolvasen_shared::tolvasen_protocol {

// The job the client asks the server to set up for its session.
struct JobRequest {
  wire::usize num_gpus = 0;

  friend bool operator==(const JobRequest&, const JobRequest&) = default;
};

// Client-sent event.
struct CSE : std::variant<JobRequest> {
  using variant::variant;
};

// Server-sent event: Log(text), SessionId(uuid) or Error(text). Log and Error
// share a payload type, so build them with std::in_place_index or the helpers.
struct SSE : std::variant<std::string, wire::Uuid, std::string> {
  using variant::variant;
  enum Kind : std::size_t { Log, SessionId, Error };
  Kind kind() const { return static_cast<Kind>(index()); }

  static SSE log(std::string text) { return SSE(std::in_place_index<Log>, std::move(text)); }
  static SSE session_id(wire::Uuid id) { return SSE(std::in_place_index<SessionId>, id); }
  static SSE error(std::string text) { return SSE(std::in_place_index<Error>, std::move(text)); }
};

// The model-server session as the channel sees it: which message type plays
// which role. The order of the roles is the order in which the protocol
// fingerprint takes their schemas.
struct TolvasenProtocol {
  using AskRequest = requests::Request;
  using AskReply = wire::Result<responses::Response, std::string>;
  using StreamRequest = requests::Request;
  using StreamItem = wire::Result<responses::Response, std::string>;
  using ClientEvent = CSE;
  using ServerEvent = SSE;

  // What a waiting caller is given when the channel ends under it for good.
  static AskReply channel_failure(std::string cause) { return AskReply(std::in_place_index<1>, std::move(cause)); }
};

}  // namespace tolvasen_shared::tolvasen_protocol

template <>
struct wire::Describe<tolvasen_shared::tolvasen_protocol::JobRequest> {
  using T = tolvasen_shared::tolvasen_protocol::JobRequest;
  static constexpr std::string_view name = "JobRequest";
  static constexpr auto fields = std::tuple{wire::field("num_gpus", &T::num_gpus)};
};

template <>
struct wire::Describe<tolvasen_shared::tolvasen_protocol::CSE> {
  static constexpr std::string_view name = "CSE";
  static constexpr std::array variants{wire::variant("JobRequest")};
};

template <>
struct wire::Describe<tolvasen_shared::tolvasen_protocol::SSE> {
  static constexpr std::string_view name = "SSE";
  static constexpr std::array variants{
      wire::variant("Log"),
      wire::variant("SessionId"),
      wire::variant("Error"),
  };
};
