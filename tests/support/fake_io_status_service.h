// A module-status service for unit tests: records the pages asked for all channel information and
// every status-report channel handed over, with a copy of the record's channel at that moment.
#pragma once

#include "core/arvelo_device.h"
#include "core/ws/iarvelo_io_status_service.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qel::test {

class FakeIoStatusService : public core::ws::IArveloIoStatusService {
public:
    struct Report {
        std::shared_ptr<core::ArveloDevice> device;
        uint8_t channelNumber = 0;
        core::ArveloDeviceChannel channel;  // as the record held it when handed over
    };

    void SendAllChannelInfo(std::shared_ptr<core::ws::Subscriber> subscriber) override {
        asked.push_back(std::move(subscriber));
    }

    void ProcessIoStatusReport(std::shared_ptr<core::ArveloDevice> device, uint8_t channelNumber) override {
        Report report{device, channelNumber, {}};
        if (device && channelNumber < core::ArveloDevice::kChannelCount) {
            report.channel = device->channels[channelNumber];
        }
        reports.push_back(std::move(report));
    }

    std::vector<std::shared_ptr<core::ws::Subscriber>> asked;
    std::vector<Report> reports;
};

}  // namespace qel::test
