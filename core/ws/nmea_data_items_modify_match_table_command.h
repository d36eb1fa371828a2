// NmeaDataItemsModifyMatchTable (0x52, command 2) from a page: the user chooses the bus device that
// feeds a data item (or lets any device feed it again). A chosen device is remembered by its ISO
// NAME, so that the item follows the device when its bus address changes.
#pragma once

#include <memory>

#include "base/base_message_command.h"
#include "core/ws/nmea_data_items_modify_match_table.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core {
class INmeaDataItemCollection;
class ServiceProvider;
}  // namespace qel::core

namespace qel::core::ws {

class NmeaDataItemsModifyMatchTableCommand
    : public base::BaseMessageCommand<NmeaDataItemsModifyMatchTable, WsRawMessage> {
public:
    NmeaDataItemsModifyMatchTableCommand(std::weak_ptr<INmeaDataItemCollection> dataItemCollection,
                                         std::weak_ptr<ServiceProvider> serviceProvider);

    void Execute(const WsRawMessage& raw) override;

private:
    void _ModifyItem(const NmeaDataItemsModifyMatchTable& message);

    std::weak_ptr<INmeaDataItemCollection> _dataItemCollection;
    std::weak_ptr<ServiceProvider> _serviceProvider;
};

}  // namespace qel::core::ws
