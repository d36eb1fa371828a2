/*
 * Forwards the display bridge's service details from the bus to the core. The frame is parsed into
 * a message, its entries are copied one by one into a gateway message, and the core adapter sends
 * that on. Other sub-ids end here without effect.
 */
#include "core/n2k/arvelo_mfd_network_management_command.h"

#include "base/gateway/soft_switch_details_service_available_info.h"
#include "core/gateway/iqel_core_api_adapter.h"

namespace qel::core::n2k {

namespace msg = base::gateway::messages;

ArveloMfdNetworkManagementCommand::ArveloMfdNetworkManagementCommand(
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter)
    : _coreAdapter(std::move(coreAdapter)) {}

// Hands the parsing handler to the base class; otherwise the same as the constructor above.
ArveloMfdNetworkManagementCommand::ArveloMfdNetworkManagementCommand(
    std::weak_ptr<ParsingHandler> parsingHandler, std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter)
    : BaseMessageCommand(std::move(parsingHandler)), _coreAdapter(std::move(coreAdapter)) {}

void ArveloMfdNetworkManagementCommand::Execute(const CanRawMessage& raw) {
    const std::unique_ptr<ArveloMfdNetworkManagement> message = GetMessage(raw);
    // The sub-id is known only after parsing. The entries belong to sub-id 4, so a heartbeat, for
    // example, must not get past this point.
    if (message->subId != ArveloMfdNetworkManagement::kServiceDetails) {
        return;
    }
    const std::shared_ptr<::qel::core::gateway::IQelCoreApiAdapter> adapter = _coreAdapter.lock();
    // The adapter is held weakly; once it is gone the details are dropped silently.
    if (!adapter) {
        return;
    }
    auto info = std::make_shared<msg::SoftSwitchDetailsServiceAvailableInfo>();
    info->serviceField = message->serviceField;
    info->details.reserve(message->entries.size());
    for (const ArveloMfdServiceDetail& entry : message->entries) {
        msg::SoftSwitchServiceDetail detail;
        detail.id = entry.id;
        detail.length = entry.length;
        detail.entryByte1 = entry.entryByte1;
        detail.entryByte2 = entry.entryByte2;
        detail.entryWord = entry.entryWord;
        detail.entryValue = entry.entryValue;
        // Copied as received rather than recomputed from the text, like the entry length above.
        detail.textLength = entry.textLength;
        detail.text = entry.text;
        info->details.push_back(std::move(detail));
    }
    // Sent even when the frame listed no entries, in which case details is empty. Ownership passes
    // on here, so info must not be used afterwards.
    adapter->SendToCore(std::move(info));
}

}  // namespace qel::core::n2k
