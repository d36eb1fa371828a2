// The ISO transport protocol messages (ISO 11783-3), each one CAN frame: connection management on
// PGN 60416 (request to send, clear to send, end-of-message acknowledgement, broadcast announcement,
// abort), told apart by the control byte, and data packets on PGN 60160. The link layer builds them
// when it sends a long message and reassembles long messages from them.
#pragma once

#include "core/n2k/can_base_message.h"

#include <array>
#include <cstdint>

namespace qel::core::n2k {

inline constexpr uint32_t kIsoTransportConnectionManagementPgn = 60416;
inline constexpr uint32_t kIsoTransportDataTransferPgn = 60160;

// Base of the connection-management messages: the PGN of the message being transported.
class IsoTransportProtocolConnectionManagement : public CanBaseMessage {
public:
    uint32_t GetPgn() const override { return kIsoTransportConnectionManagementPgn; }

    uint32_t pgn = 0;  // 24 bits on the wire
};

// Request to send, end-of-message acknowledgement and broadcast announcement share one layout.
class IsoTransportProtocolSizedConnectionManagement : public IsoTransportProtocolConnectionManagement {
public:
    uint16_t totalMessageSize = 0;  // bytes
    uint8_t totalPackets = 0;
};

class IsoTransportProtocolConnectionManagementRTS : public IsoTransportProtocolSizedConnectionManagement {
public:
    static constexpr uint8_t kControlByte = 16;

    // The most packets one clear-to-send may ask for; 0xFF: no limit.
    uint8_t maxPacketsPerClearToSend = 0xFF;
};

class IsoTransportProtocolConnectionManagementCTS : public IsoTransportProtocolConnectionManagement {
public:
    static constexpr uint8_t kControlByte = 17;

    uint8_t numberOfPackets = 0;  // packets that may be sent now
    uint8_t nextPacketNumber = 0;
};

class IsoTransportProtocolConnectionManagementEOM : public IsoTransportProtocolSizedConnectionManagement {
public:
    static constexpr uint8_t kControlByte = 19;
};

class IsoTransportProtocolConnectionManagementBAM : public IsoTransportProtocolSizedConnectionManagement {
public:
    static constexpr uint8_t kControlByte = 32;
};

// Sent with the reason byte 0xFF unless a reason is given; a received reason is not kept.
class IsoTransportProtocolConnectionManagementAbort : public IsoTransportProtocolConnectionManagement {
public:
    static constexpr uint8_t kControlByte = 255;
    // The reason a session that timed out is ended with.
    static constexpr uint8_t kReasonTimeout = 3;
    // The reason a session whose receiver asked again for packets too often is ended with.
    static constexpr uint8_t kReasonRetransmitLimit = 5;

    uint8_t reason = 0xFF;
};

class IsoTransportProtocolDataTransfer : public CanBaseMessage {
public:
    static constexpr size_t kDataBytes = 7;

    uint32_t GetPgn() const override { return kIsoTransportDataTransferPgn; }

    uint8_t sequenceNumber = 0;  // 1 for the first packet
    std::array<uint8_t, kDataBytes> data{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
};

}  // namespace qel::core::n2k
