/*
 * Applies a page's choice of source to the live data item. The frame is decoded into a temporary
 * record, the item with the same id is looked up in the collection, and its binding is changed in
 * place. The collection and the service provider are held weakly and locked for each message, so
 * work stops quietly when one is gone.
 */
#include "core/ws/nmea_data_items_modify_match_table_command.h"

#include <easylogging++.h>

#include "core/inmea_data_item_collection.h"
#include "core/nmea_data_item_collection.h"
#include "core/service_provider.h"

namespace qel::core::ws {

NmeaDataItemsModifyMatchTableCommand::NmeaDataItemsModifyMatchTableCommand(
    std::weak_ptr<INmeaDataItemCollection> dataItemCollection, std::weak_ptr<ServiceProvider> serviceProvider)
    : _dataItemCollection(std::move(dataItemCollection)), _serviceProvider(std::move(serviceProvider)) {}

void NmeaDataItemsModifyMatchTableCommand::Execute(const WsRawMessage& raw) {
    const std::unique_ptr<NmeaDataItemsModifyMatchTable> message = GetMessage(raw);
    _ModifyItem(*message);
}

void NmeaDataItemsModifyMatchTableCommand::_ModifyItem(const NmeaDataItemsModifyMatchTable& message) {
    if (!message.item) {
        return;
    }
    const NMEADataItem& received = *message.item;
    const std::shared_ptr<INmeaDataItemCollection> collection = _dataItemCollection.lock();
    if (!collection) {
        return;
    }
    const std::shared_ptr<NMEADataItem> item = collection->FindItem(received.id);
    if (!item) {
        return;
    }
    if (!received.boundToDevice) {
        // Only the flag is cleared; source and boundName keep their earlier values.
        item->boundToDevice = false;
        return;
    }
    item->boundToDevice = true;
    item->source = received.source;
    LOG(TRACE) << "N2K Source SelectRecv;" << item->id << ":" << 1 << ":" << static_cast<unsigned>(item->source);

    const std::shared_ptr<ServiceProvider> serviceProvider = _serviceProvider.lock();
    if (!serviceProvider) {
        return;
    }
    // A device not seen yet gets an empty record: the item is then bound to a zero NAME until the
    // page chooses again.
    NmeaDevice& device = serviceProvider->GetOrCreateDevice(received.source);
    // The record may have been created by the call above, so its address is filled in before the
    // NAME is taken from it.
    device.address = received.source;
    item->boundName = DeviceNameOf(device);
}

}  // namespace qel::core::ws
