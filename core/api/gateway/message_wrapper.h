// The public API's stream messages: each carries one message packed in an Any, with its type.
#pragma once

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "qel-api.pb.h"

namespace qel::core::api::gateway {

// Packs the message into a new wrapper whose type names the message's kind (0 for unknown kinds).
protocol::qel::api::v1::MessageWrapper MakeMessageWrapper(const google::protobuf::Message& message);

// The wrapper of the message, itself packed, as the end point's Send and a stream's SetResponse take it.
google::protobuf::Any PackWrapped(const google::protobuf::Message& message);

// The message packed as it is, as a unary call's SetResponse takes it.
google::protobuf::Any Pack(const google::protobuf::Message& message);

}  // namespace qel::core::api::gateway
