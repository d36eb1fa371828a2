/*
 * Decodes fluid level and battery status frames into messages scaled to the units of the data
 * items. Each GetMessage checks the frame size first, copies the addressing, reads the raw fields
 * at fixed offsets, then derives both the scaled value and its availability flag from the same raw
 * number.
 */
#include "core/n2k/nmea_data_item_parsers.h"

#include "base/message_parsing_not_implemented_exception.h"
#include "core/n2k/frame_fields.h"

#include <cstddef>
#include <limits>
#include <vector>

namespace qel::core::n2k {

namespace {

// Reinterprets the 16 bits as two's complement, so 0xFFFF reads as -1, an ordinary value, while
// 0x7FFF stays the highest code.
int16_t ReadS16(const std::vector<uint8_t>& data, size_t offset) {
    return static_cast<int16_t>(ReadU16(data, offset));
}

// Whether a field's raw value is one of the codes for no value: not available (the highest value
// of the field's type), out of range (one below) or reserved (two below).
template <typename T>
bool HoldsAValue(T raw) {
    // True means a usable value. For int16_t the limit is 32765 (0x7FFD), so 32764 passes and
    // 32765 to 32767 do not.
    return raw < std::numeric_limits<T>::max() - 2;
}

}  // namespace

std::unique_ptr<NmeaFluidLevel> NmeaFluidLevelParser::GetMessage(const CanRawMessage& raw) const {
    // Must stay ahead of the reads below, which index the payload at fixed offsets.
    RequireFrameSize(raw, NmeaFluidLevel::kMinimumSize, "fluid level");
    const std::vector<uint8_t>& data = raw.data;
    auto message = std::make_unique<NmeaFluidLevel>();
    CopyAddressing(raw, *message);
    message->instance = data[0] & 0x0F;
    message->fluidType = static_cast<uint8_t>(data[0] >> 4);
    const int16_t level = ReadS16(data, 1);
    const uint32_t capacity = ReadU32(data, 3);
    // From 0.004 % to 0.001 % steps: raw 12500 becomes 50000, which is 50 %. Widening first leaves
    // room for results beyond 16 bits.
    message->level = static_cast<int32_t>(level) * 4;
    message->capacity = capacity / 10;
    // Tested on the raw number, because scaling hides the codes: 0x7FFF has already become 131068
    // in the message.
    message->levelAvailable = HoldsAValue(level);
    message->capacityAvailable = HoldsAValue(capacity);
    return message;
}

std::unique_ptr<CanRawMessage> NmeaFluidLevelParser::GetRawMessage(const NmeaFluidLevel&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

std::unique_ptr<NmeaBatteryStatus> NmeaBatteryStatusParser::GetMessage(const CanRawMessage& raw) const {
    RequireFrameSize(raw, NmeaBatteryStatus::kMinimumSize, "battery status");
    const std::vector<uint8_t>& data = raw.data;
    auto message = std::make_unique<NmeaBatteryStatus>();
    CopyAddressing(raw, *message);
    message->batteryInstance = data[0];
    const int16_t voltage = ReadS16(data, 1);
    const int16_t current = ReadS16(data, 3);
    const uint16_t temperature = ReadU16(data, 5);
    message->voltage = static_cast<int32_t>(voltage) * 10;
    // From 0.1 A steps to milliamperes, sign kept: raw -55 becomes -5500.
    message->current = static_cast<int32_t>(current) * 100;
    message->temperature = static_cast<uint32_t>(temperature) * 10;
    message->sequenceId = data[7];
    message->voltageAvailable = HoldsAValue(voltage);
    message->currentAvailable = HoldsAValue(current);
    message->temperatureAvailable = HoldsAValue(temperature);
    return message;
}

std::unique_ptr<CanRawMessage> NmeaBatteryStatusParser::GetRawMessage(const NmeaBatteryStatus&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

}  // namespace qel::core::n2k
