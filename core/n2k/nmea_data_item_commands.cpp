/*
 * Splits a decoded fluid level or battery status message into updates of the data-item collection,
 * one for each measured value. Each Feed binds the sender, PGN and instances once in an
 * ItemFeeder, then calls it with the data object number, format code, value and availability flag.
 */
#include "core/n2k/nmea_data_item_commands.h"

#include "core/nmea_data_item_collection.h"

namespace qel::core::n2k {

namespace {

// Hands one value of a message to the collection: as a value, or as a value-less update when the
// sender marked it as not available.
struct ItemFeeder {
    // A reference, not an owner: the feeder lives only within one Feed call, while Execute's
    // locked shared_ptr keeps the collection alive.
    NmeaDataItemCollection& collection;
    uint8_t sourceAddress;
    uint32_t pgn;
    uint8_t instance;
    uint8_t secondaryInstance;

    void operator()(int32_t dataObject, uint16_t format, int32_t value, bool available) const {
        if (available) {
            collection.UpdateNmeaItem(sourceAddress, pgn, instance, secondaryInstance, dataObject, format, value);
        } else {
            collection.UpdateNmeaItemWithoutValue(sourceAddress, pgn, instance, secondaryInstance, dataObject);
        }
    }
};

}  // namespace

void NmeaFluidLevelCommand::Feed(const NmeaFluidLevel& fluid, NmeaDataItemCollection& collection) {
    const ItemFeeder update{collection, fluid.sourceAddress, NmeaFluidLevel::kPgn, fluid.instance, fluid.fluidType};
    update(0, kLevelFormat, fluid.level, fluid.levelAvailable);
    // The cast cannot overflow: the parser divides the 32-bit raw capacity by 10, so even
    // 0xFFFFFFFF arrives as 429496729.
    update(1, kCapacityFormat, static_cast<int32_t>(fluid.capacity), fluid.capacityAvailable);
}

void NmeaBatteryStatusCommand::Feed(const NmeaBatteryStatus& battery, NmeaDataItemCollection& collection) {
    const ItemFeeder update{collection, battery.sourceAddress, NmeaBatteryStatus::kPgn, battery.batteryInstance,
                            kSecondaryInstance};
    update(0, kVoltageFormat, battery.voltage, battery.voltageAvailable);
    update(1, kCurrentFormat, battery.current, battery.currentAvailable);
    update(2, kTemperatureFormat, static_cast<int32_t>(battery.temperature), battery.temperatureAvailable);
}

}  // namespace qel::core::n2k
