#pragma once
// The small fixed answers of the maintenance endpoints.
#include <string>
#include <tuple>

#include "json/json.h"

namespace varnodel::maintenance {

// {"status":"..."}: sent without a Content-Type, so the HTTP layer labels it
// text/plain.
struct StatusReply {
  std::string Status;

  static constexpr auto jsonFields() { return std::make_tuple(json::field("status", &StatusReply::Status)); }
};

// {"message":"..."}: sent as application/json.
struct MessageReply {
  std::string Message;

  static constexpr auto jsonFields() { return std::make_tuple(json::field("message", &MessageReply::Message)); }
};

}  // namespace varnodel::maintenance
