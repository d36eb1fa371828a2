"""The two gRPC schemas as other makers' apps and the supervisor see them: services, methods, key fields."""
import grpc
import pytest

import grpc_gen

V1 = "protocol.qel.api.v1."
INT = "protocol.qel.api.internal."
EMPTY = "google.protobuf.Empty"

# proto file -> (service full name, [(method, request, response, server streaming)] in method-index order)
SERVICES = {
    grpc_gen.PUBLIC_PROTO: (V1 + "ChannelApi", [
        ("GetApiKey", V1 + "ApiKeyRequest", V1 + "ApiKeyComposition", False),
        ("GetConfiguration", V1 + "ApiKeyComposition", V1 + "ChannelConfigurationReply", False),
        ("GetNotificationStream", V1 + "ChannelSubscriptionRequest", V1 + "MessageWrapper", True),
        ("GetChannelStatusPulse", V1 + "ChannelStatusRequest", V1 + "ChannelStatusUpdatePulse", False),
        ("GetChannelStatusMomentary", V1 + "ChannelStatusRequest", V1 + "ChannelStatusUpdateMomentary", False),
        ("GetChannelStatusSignalValue", V1 + "ChannelStatusRequest", V1 + "ChannelStatusUpdateSignalValue", False),
        ("GetChannelStatusDimmerValue", V1 + "ChannelStatusRequest", V1 + "ChannelStatusUpdateDimmer", False),
        ("SetChannelPulse", V1 + "ChannelControlPulseRequest", EMPTY, False),
        ("SetChannelMomentary", V1 + "ChannelControlMomentaryRequest", EMPTY, False),
        ("SetChannelDimmer", V1 + "ChannelControlDimmerRequest", EMPTY, False),
        ("SetKeepAlive", V1 + "KeepAliveRequest", EMPTY, False),
        ("GetSettings", V1 + "ApiKeyComposition", V1 + "Settings", False),
        ("SetAlertAcknowledge", V1 + "AlertAcknowledgeRequest", EMPTY, False),
        ("SetAlertEnableDisable", V1 + "AlertEnableDisableRequest", EMPTY, False),
    ]),
    grpc_gen.INTERNAL_PROTO: (INT + "QelInternalApi", [
        ("SetUnitId", INT + "Unit", EMPTY, False),
        ("SetNetListSetup", INT + "NetListSetup", INT + "MessageWrapper", True),
        ("SetNetListPropertiesData", INT + "NetListPropertiesData", INT + "MessageWrapper", True),
        ("SetNetListSignalData", INT + "NetListSignalData", INT + "MessageWrapper", True),
        ("SetNetListComplete", INT + "NetListComplete", INT + "MessageWrapper", True),
        ("GetBootloaderInformation", INT + "Request", INT + "MessageWrapper", True),
        ("ControlReloadMdnsCommand", EMPTY, EMPTY, False),
        ("ControlForceReloadAllClientsCommand", EMPTY, EMPTY, False),
        ("ControlReloadGraphicsPackageCommand", EMPTY, EMPTY, False),
        ("SetQelLogLevel", INT + "LogLevel", EMPTY, False),
    ]),
}

# Fields whose number differs from their place in the message: (proto, message, field, number, repeated).
FIELDS = [
    (grpc_gen.PUBLIC_PROTO, "MessageWrapper", "message", 5, False),
    (grpc_gen.PUBLIC_PROTO, "ChannelDescriptor", "displayName", 3, True),
    (grpc_gen.PUBLIC_PROTO, "ChannelDescriptor", "channelIdentifier", 2, False),
    (grpc_gen.PUBLIC_PROTO, "Status", "on", 10, False),
    (grpc_gen.INTERNAL_PROTO, "NetListAcknowledgment", "sourceAddress", 8, False),
    (grpc_gen.INTERNAL_PROTO, "NetListPropertiesData", "destination", 18, False),
    (grpc_gen.INTERNAL_PROTO, "NetListSignalData", "destination", 12, False),
    (grpc_gen.INTERNAL_PROTO, "BootloadingReply", "sourceAddress", 19, False),
    (grpc_gen.INTERNAL_PROTO, "BootloadingReply.HardwareArmamentsPart", "UnitArmament", 6, True),
]

# Enum values with gaps before them: (proto, enum, value name, number).
ENUM_VALUES = [
    (grpc_gen.PUBLIC_PROTO, "MessageType", "MESSAGE_TYPE_CHANNEL_STATUS_SIGNAL_VALUE", 0),
    (grpc_gen.PUBLIC_PROTO, "MessageType", "MESSAGE_TYPE_CHANNEL_STATUS_MOMENTARY", 3),
    (grpc_gen.PUBLIC_PROTO, "AlertState", "ALERT_STATE_DATA_NOT_AVAILABLE", 255),
    (grpc_gen.PUBLIC_PROTO, "AlertType", "ALERT_TYPE_RESERVED_13", 13),
    (grpc_gen.PUBLIC_PROTO, "ChannelType", "CHANNEL_TYPE_SIGNAL_VALUE", 5),
    (grpc_gen.INTERNAL_PROTO, "MessageType", "NET_LIST_ACKNOWLEDGMENT", 10),
    (grpc_gen.INTERNAL_PROTO, "ConfigurationStatusType", "ERROR", 99),
]


@pytest.fixture(scope="module")
def apis(tmp_path_factory):
    return grpc_gen.generate(tmp_path_factory.mktemp("api"))


@pytest.mark.parametrize("proto", sorted(SERVICES))
def test_service_methods(apis, proto):
    pb2, pb2_grpc = apis[proto]
    full_name, methods = SERVICES[proto]
    short_name = full_name.rsplit(".", 1)[1]
    service = pb2.DESCRIPTOR.services_by_name[short_name]
    assert service.full_name == full_name
    got = [(m.name, m.input_type.full_name, m.output_type.full_name, m.server_streaming)
           for m in service.methods]
    assert got == methods
    assert not any(m.client_streaming for m in service.methods)
    # The generated stub offers every method on a channel (no connection is made).
    with grpc.insecure_channel("127.0.0.1:1") as channel:
        stub = getattr(pb2_grpc, short_name + "Stub")(channel)
        for name, *_ in methods:
            assert callable(getattr(stub, name))


@pytest.mark.parametrize("proto,message,field,number,repeated", FIELDS)
def test_field_numbers(apis, proto, message, field, number, repeated):
    pb2 = apis[proto][0]
    descriptor = pb2.DESCRIPTOR.message_types_by_name[message.split(".")[0]]
    for nested in message.split(".")[1:]:
        descriptor = descriptor.nested_types_by_name[nested]
    f = descriptor.fields_by_name[field]
    assert f.number == number
    assert (f.label == f.LABEL_REPEATED) == repeated


@pytest.mark.parametrize("proto,enum,name,number", ENUM_VALUES)
def test_enum_values(apis, proto, enum, name, number):
    pb2 = apis[proto][0]
    assert pb2.DESCRIPTOR.enum_types_by_name[enum].values_by_name[name].number == number


def test_wrapper_round_trip_keeps_any_and_zero_type(apis):
    pb2 = apis[grpc_gen.PUBLIC_PROTO][0]
    wrapper = pb2.MessageWrapper(messageType=pb2.MESSAGE_TYPE_CHANNEL_STATUS_SIGNAL_VALUE)
    wrapper.message.Pack(pb2.ChannelStatusUpdateSignalValue(channelIdentifier=7, value=-3))
    data = wrapper.SerializeToString()
    assert data[0] == 0x2A  # field 5, length-delimited: messageType 0 is not written
    decoded = pb2.MessageWrapper.FromString(data)
    inner = pb2.ChannelStatusUpdateSignalValue()
    assert decoded.message.Unpack(inner)
    assert (decoded.messageType, inner.channelIdentifier, inner.value) == (0, 7, -3)
