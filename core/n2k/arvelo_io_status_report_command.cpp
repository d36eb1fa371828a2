/*
 * Stores a module's channel report in the device records and passes each stored channel on to the
 * module-status service. The sender's bus address selects the device, then the report's unit byte
 * selects the module itself or one of its sub-units. A report whose unit is not found changes no
 * channel. The service is told channel by channel, after the values are in place.
 */
#include "core/n2k/arvelo_io_status_report_command.h"

#include "core/arvelo_device.h"
#include "core/nmea_device.h"
#include "core/service_provider.h"
#include "core/ws/iarvelo_io_status_service.h"

#include <easylogging++.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace qel::core::n2k {

ArveloIoStatusReportCommand::ArveloIoStatusReportCommand(std::weak_ptr<ServiceProvider> serviceProvider,
                                                         std::weak_ptr<ws::IWebsocket> websocket,
                                                         std::weak_ptr<ws::IArveloIoStatusService> ioStatusService)
    : _serviceProvider(std::move(serviceProvider)),
      _websocket(std::move(websocket)),
      _ioStatusService(std::move(ioStatusService)) {}

void ArveloIoStatusReportCommand::Execute(const CanRawMessage& raw) {
    const std::unique_ptr<ArveloIoStatusReport> report = GetMessage(raw);
    const std::shared_ptr<ServiceProvider> serviceProvider = _serviceProvider.lock();
    if (!serviceProvider) {
        return;
    }

    NmeaDevice& device = serviceProvider->GetOrCreateDevice(report->sourceAddress);
    device.address = report->sourceAddress;
    // The first report from an address creates the module record. Its unit id is not filled in
    // here, so the lookup below still decides whether the report can be stored.
    if (!device.arveloDevice) {
        device.arveloDevice = std::make_shared<ArveloDevice>();
        device.arveloDevice->timeStamp = std::chrono::steady_clock::now();
    }

    const uint8_t unitId = report->sourceUnit;
    const std::shared_ptr<ArveloDevice> unit = _FindUnit(device.arveloDevice, unitId);
    if (!unit) {
        LOG(ERROR) << "No bootloader message was received for arvId " << static_cast<int>(unitId);
        return;
    }
    // Only the matched record is refreshed; for a sub-unit the parent module keeps its older time
    // stamp.
    unit->timeStamp = std::chrono::steady_clock::now();

    for (const ArveloIoChannelReport& channel : report->channels) {
        LOG(DEBUG) << "ArvSA: " << static_cast<int>(unitId) << " Channel:" << channel.channelNumber;
        // Must come before the indexing below, because the number comes straight from the bus and
        // can be as high as 255.
        if (channel.channelNumber >= ArveloDevice::kChannelCount) {
            LOG(WARNING) << "Status report of arvId " << static_cast<int>(unitId) << " names channel "
                         << channel.channelNumber << ", beyond the module's " << ArveloDevice::kChannelCount
                         << " channels; channel skipped";
            // Only this entry is dropped; the remaining channels of the report are still stored.
            continue;
        }
        ArveloDeviceChannel& stored = unit->channels[channel.channelNumber];
        stored.status = channel.status;
        stored.channelNumber = channel.channelNumber;
        // Cleared first so that a report with fewer value bytes leaves none of the previous
        // report's bytes behind, which would also end up in the combined value.
        stored.valueBytes.fill(0);
        // No length check here: the copy relies on the parser keeping at most kMaxValueBytes
        // bytes, so valueBytes must hold at least that many.
        std::copy(channel.values.begin(), channel.values.end(), stored.valueBytes.begin());
        // Little-endian: the bytes 0x34 0x12 0x00 0x00 give 0x1234, or 4660. Bytes that were not
        // sent count as 0 after the fill.
        stored.value = static_cast<uint32_t>(stored.valueBytes[0]) | static_cast<uint32_t>(stored.valueBytes[1]) << 8 |
                       static_cast<uint32_t>(stored.valueBytes[2]) << 16 |
                       static_cast<uint32_t>(stored.valueBytes[3]) << 24;
        // Called once the channel is completely stored, since the service receives the record and
        // an index rather than the values. If the service is gone, the data is stored all the
        // same.
        if (const std::shared_ptr<ws::IArveloIoStatusService> service = _ioStatusService.lock()) {
            service->ProcessIoStatusReport(unit, static_cast<uint8_t>(channel.channelNumber));
        }
    }
}

std::shared_ptr<ArveloDevice> ArveloIoStatusReportCommand::_FindUnit(const std::shared_ptr<ArveloDevice>& module,
                                                                     uint8_t unitId) const {
    // The module is compared before its sub-units, so it wins if both carry the same unit id.
    if (module->unitId == unitId) {
        LOG(DEBUG) << "arvelo ID: " << static_cast<int>(unitId) << " IS parent";
        return module;
    }
    std::shared_ptr<ArveloDevice> child = FindSubUnit(*module, unitId);
    if (child) {
        LOG(DEBUG) << "arvelo ID: " << static_cast<int>(unitId) << " Is Child";
    }
    return child;
}

}  // namespace qel::core::n2k
