#include "core/n2k/nmea_data_item_commands.h"

#include "core/nmea_data_item_collection.h"

namespace qel::core::n2k {

void NmeaFluidLevelCommand::Feed(const NmeaFluidLevel& fluid, NmeaDataItemCollection& collection) {
    const auto update = [&](int32_t dataObject, uint16_t format, int32_t value) {
        collection.UpdateNmeaItem(fluid.sourceAddress, NmeaFluidLevel::kPgn, fluid.instance, fluid.fluidType,
                                  dataObject, format, value);
    };
    update(0, kLevelFormat, fluid.level);
    update(1, kCapacityFormat, static_cast<int32_t>(fluid.capacity));
}

void NmeaBatteryStatusCommand::Feed(const NmeaBatteryStatus& battery, NmeaDataItemCollection& collection) {
    const auto update = [&](int32_t dataObject, uint16_t format, int32_t value) {
        collection.UpdateNmeaItem(battery.sourceAddress, NmeaBatteryStatus::kPgn, battery.batteryInstance,
                                  kSecondaryInstance, dataObject, format, value);
    };
    update(0, kVoltageFormat, battery.voltage);
    update(1, kCurrentFormat, battery.current);
    update(2, kTemperatureFormat, static_cast<int32_t>(battery.temperature));
}

}  // namespace qel::core::n2k
