// Core commands for Fluid Level and Battery Status: each value of a received message goes to the
// data-item collection, tagged with the value's data object and format code.
//
//   PGN     data object  value                  format code
//   127505  0            level (0.001 %)        14
//   127505  1            capacity (litres)      28
//   127508  0            voltage (mV)           27
//   127508  1            current (mA)           6
//   127508  2            temperature (mK)       22
//
// Fluid values are keyed by the fluid instance and the fluid type, battery values by the battery
// instance and 255. The battery's sequence id is not passed on. A value the sender marks as not
// available (or out of range) goes to the collection as a value-less update of its data object.
#pragma once

#include "base/base_message_command.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/nmea_data_item_messages.h"

#include <memory>

namespace qel::core {
class NmeaDataItemCollection;
}  // namespace qel::core

namespace qel::core::n2k {

// What both commands share: parse, then hand the values to the collection while it is there.
template <typename TMessage, typename TDerived>
class NmeaDataItemCommandBase : public base::BaseMessageCommand<TMessage, CanRawMessage> {
public:
    using ParsingHandler = typename base::BaseMessageCommand<TMessage, CanRawMessage>::ParsingHandler;

    explicit NmeaDataItemCommandBase(std::weak_ptr<NmeaDataItemCollection> dataItemCollection)
        : _dataItemCollection(std::move(dataItemCollection)) {}
    NmeaDataItemCommandBase(std::weak_ptr<ParsingHandler> parsingHandler,
                            std::weak_ptr<NmeaDataItemCollection> dataItemCollection)
        : base::BaseMessageCommand<TMessage, CanRawMessage>(std::move(parsingHandler)),
          _dataItemCollection(std::move(dataItemCollection)) {}

    void Execute(const CanRawMessage& raw) override {
        const std::unique_ptr<TMessage> message = this->GetMessage(raw);
        if (const std::shared_ptr<NmeaDataItemCollection> collection = _dataItemCollection.lock()) {
            TDerived::Feed(*message, *collection);
        }
    }

private:
    std::weak_ptr<NmeaDataItemCollection> _dataItemCollection;
};

class NmeaFluidLevelCommand : public NmeaDataItemCommandBase<NmeaFluidLevel, NmeaFluidLevelCommand> {
public:
    using NmeaDataItemCommandBase::NmeaDataItemCommandBase;

    static constexpr uint16_t kLevelFormat = 14;
    static constexpr uint16_t kCapacityFormat = 28;

    static void Feed(const NmeaFluidLevel& fluid, NmeaDataItemCollection& collection);
};

class NmeaBatteryStatusCommand : public NmeaDataItemCommandBase<NmeaBatteryStatus, NmeaBatteryStatusCommand> {
public:
    using NmeaDataItemCommandBase::NmeaDataItemCommandBase;

    static constexpr uint8_t kSecondaryInstance = 255;
    static constexpr uint16_t kVoltageFormat = 27;
    static constexpr uint16_t kCurrentFormat = 6;
    static constexpr uint16_t kTemperatureFormat = 22;

    static void Feed(const NmeaBatteryStatus& battery, NmeaDataItemCollection& collection);
};

}  // namespace qel::core::n2k
