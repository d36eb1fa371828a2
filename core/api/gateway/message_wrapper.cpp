#include "core/api/gateway/message_wrapper.h"

namespace qel::core::api::gateway {

namespace v1 = protocol::qel::api::v1;

v1::MessageWrapper MakeMessageWrapper(const google::protobuf::Message& message) {
    v1::MessageWrapper wrapper;
    wrapper.mutable_message()->PackFrom(message);
    const google::protobuf::Any& packed = wrapper.message();
    if (packed.Is<v1::ChannelStatusUpdatePulse>()) {
        wrapper.set_messagetype(v1::MESSAGE_TYPE_CHANNEL_STATUS_PULSE);
    } else if (packed.Is<v1::ChannelStatusUpdateDimmer>()) {
        wrapper.set_messagetype(v1::MESSAGE_TYPE_CHANNEL_STATUS_DIMMER);
    } else if (packed.Is<v1::ChannelStatusUpdateSignalValue>()) {
        wrapper.set_messagetype(v1::MESSAGE_TYPE_CHANNEL_STATUS_SIGNAL_VALUE);
    } else if (packed.Is<v1::ChannelStatusUpdateMomentary>()) {
        wrapper.set_messagetype(v1::MESSAGE_TYPE_CHANNEL_STATUS_MOMENTARY);
    } else if (packed.Is<v1::Settings>()) {
        wrapper.set_messagetype(v1::MESSAGE_TYPE_SETTINGS);
    } else if (packed.Is<v1::AlertStatus>()) {
        wrapper.set_messagetype(v1::MESSAGE_TYPE_ALERT_UPDATE);
    }
    return wrapper;
}

google::protobuf::Any PackWrapped(const google::protobuf::Message& message) {
    return Pack(MakeMessageWrapper(message));
}

google::protobuf::Any Pack(const google::protobuf::Message& message) {
    google::protobuf::Any packed;
    packed.PackFrom(message);
    return packed;
}

}  // namespace qel::core::api::gateway
