// Core command for a switching module's status report: the reported channels are stored in the
// module record of the sending unit and shown to the web clients through the module-status service.
#pragma once

#include "base/base_message_command.h"
#include "core/n2k/arvelo_io_status_report.h"
#include "core/n2k/can_raw_message.h"

#include <memory>

namespace qel::core {
struct ArveloDevice;
class ServiceProvider;
namespace ws {
class IArveloIoStatusService;
class IWebsocket;
}  // namespace ws
}  // namespace qel::core

namespace qel::core::n2k {

class ArveloIoStatusReportCommand : public base::BaseMessageCommand<ArveloIoStatusReport, CanRawMessage> {
public:
    // The web server is kept for the module-status service's sake; the command itself does not
    // send to it.
    ArveloIoStatusReportCommand(std::weak_ptr<ServiceProvider> serviceProvider, std::weak_ptr<ws::IWebsocket> websocket,
                                std::weak_ptr<ws::IArveloIoStatusService> ioStatusService);

    // The record is the module record of the frame's bus address when the report's unit byte is its
    // unit id, else the sub-unit with that unit id; a unit known by neither is logged and the report
    // dropped. The record's time stamp is refreshed and each channel stored, channel numbers 0 to
    // 31; a channel number the record cannot hold is logged and skipped.
    void Execute(const CanRawMessage& raw) override;

private:
    std::shared_ptr<ArveloDevice> _FindUnit(const std::shared_ptr<ArveloDevice>& module, uint8_t unitId) const;

    std::weak_ptr<ServiceProvider> _serviceProvider;
    std::weak_ptr<ws::IWebsocket> _websocket;
    std::weak_ptr<ws::IArveloIoStatusService> _ioStatusService;
};

}  // namespace qel::core::n2k
