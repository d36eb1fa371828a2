// The standard data messages that feed the graphics package's data items: Fluid Level (PGN 127505)
// and Battery Status (PGN 127508). Received only, as single frames; the values are held already
// converted to the units of the data items.
#pragma once

#include "core/n2k/can_base_message.h"

#include <cstddef>
#include <cstdint>

namespace qel::core::n2k {

// A value field that holds one of the top three codes of its width (not available, out of range,
// reserved: 0xFFFF, 0xFFFE, 0xFFFD for an unsigned 16-bit field, 0x7FFF to 0x7FFD for a signed one,
// and so on) carries no value. Such a value is still converted like any other; its `...Available`
// flag is false.
//
// Fluid Level: byte 0 bits 0-3 instance, bits 4-7 fluid type; bytes 1-2 level (signed, 0.004 %);
// bytes 3-6 capacity (0.1 litre); byte 7 not read.
class NmeaFluidLevel : public CanBaseMessage {
public:
    static constexpr uint32_t kPgn = 127505;
    static constexpr size_t kMinimumSize = 7;

    uint32_t GetPgn() const override { return kPgn; }

    uint8_t instance = 0;   // 4 bits
    uint8_t fluidType = 0;  // 4 bits
    int32_t level = 0;      // thousandths of a percent
    uint32_t capacity = 0;  // whole litres, rounded down
    bool levelAvailable = true;
    bool capacityAvailable = true;
};

// Battery Status: byte 0 battery instance; bytes 1-2 voltage (signed, 0.01 V); bytes 3-4 current
// (signed, 0.1 A); bytes 5-6 temperature (0.01 K); byte 7 sequence id.
class NmeaBatteryStatus : public CanBaseMessage {
public:
    static constexpr uint32_t kPgn = 127508;
    static constexpr size_t kMinimumSize = 8;

    uint32_t GetPgn() const override { return kPgn; }

    uint8_t batteryInstance = 0;
    int32_t voltage = 0;       // millivolts
    int32_t current = 0;       // milliamperes
    uint32_t temperature = 0;  // millikelvin
    uint8_t sequenceId = 0;
    bool voltageAvailable = true;
    bool currentAvailable = true;
    bool temperatureAvailable = true;
};

}  // namespace qel::core::n2k
