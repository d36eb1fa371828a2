#include "core/n2k/nmea_data_item_parsers.h"

#include "base/message_parsing_not_implemented_exception.h"
#include "core/n2k/frame_fields.h"

#include <cstddef>
#include <vector>

namespace qel::core::n2k {

namespace {

int16_t ReadS16(const std::vector<uint8_t>& data, size_t offset) {
    return static_cast<int16_t>(ReadU16(data, offset));
}

}  // namespace

std::unique_ptr<NmeaFluidLevel> NmeaFluidLevelParser::GetMessage(const CanRawMessage& raw) const {
    RequireFrameSize(raw, NmeaFluidLevel::kMinimumSize, "fluid level");
    const std::vector<uint8_t>& data = raw.data;
    auto message = std::make_unique<NmeaFluidLevel>();
    CopyAddressing(raw, *message);
    message->instance = data[0] & 0x0F;
    message->fluidType = static_cast<uint8_t>(data[0] >> 4);
    message->level = static_cast<int32_t>(ReadS16(data, 1)) * 4;
    message->capacity = ReadU32(data, 3) / 10;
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
    message->voltage = static_cast<int32_t>(ReadS16(data, 1)) * 10;
    message->current = static_cast<int32_t>(ReadS16(data, 3)) * 100;
    message->temperature = static_cast<uint32_t>(ReadU16(data, 5)) * 10;
    message->sequenceId = data[7];
    return message;
}

std::unique_ptr<CanRawMessage> NmeaBatteryStatusParser::GetRawMessage(const NmeaBatteryStatus&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

}  // namespace qel::core::n2k
