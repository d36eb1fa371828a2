// What a node says about itself on the bus: its heartbeat (PGN 126993), its product information
// (PGN 126996) and its configuration information (PGN 126998). The link layer sends all three for
// the daemon's own node; the core records the product information of the other nodes.
#pragma once

#include "core/n2k/can_base_message.h"

#include <array>
#include <cstdint>

namespace qel::core::n2k {

class NmeaHeartbeat : public CanBaseMessage {
public:
    static constexpr uint32_t kPgn = 126993;

    uint32_t GetPgn() const override { return kPgn; }

    // The frame's source address when parsed; not used when built.
    uint8_t senderAddress = 0;
    uint16_t transmitInterval = 0;  // milliseconds
    uint8_t sequenceCounter = 0;
    // 2 bits each.
    uint8_t class1CanState = 0;
    uint8_t class2CanState = 0;
    uint8_t equipmentStatus = 0;
};

class NmeaProductInformation : public CanBaseMessage {
public:
    static constexpr uint32_t kPgn = 126996;
    static constexpr size_t kTextSize = 32;
    // Fixed 32-byte fields, kept byte for byte with the sender's padding; no terminating zero needed.
    using Text = std::array<uint8_t, kTextSize>;

    uint32_t GetPgn() const override { return kPgn; }

    uint16_t nmea2000Version = 0;
    uint16_t productCode = 0;
    Text modelId{};
    Text softwareVersionCode{};
    Text modelVersion{};
    Text modelSerialCode{};
    uint8_t certificationLevel = 0;
    uint8_t loadEquivalency = 0;
};

// Fixed texts, written by the builder.
class NmeaConfigurationInformation : public CanBaseMessage {
public:
    static constexpr uint32_t kPgn = 126998;

    uint32_t GetPgn() const override { return kPgn; }
};

}  // namespace qel::core::n2k
