/*
 * Decodes a net-list acknowledgement and passes it on to the core as a NetListAck. Execute copies
 * the fields one by one and keeps no state between calls apart from the weak adapter pointer.
 */
#include "core/n2k/configuration/net_list_acknowledgement_command.h"

#include "base/gateway/net_list_ack.h"
#include "core/gateway/iqel_core_api_adapter.h"

namespace qel::core::n2k {

namespace msg = base::gateway::messages;

NetListAcknowledgementCommand::NetListAcknowledgementCommand(
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter)
    : _coreAdapter(std::move(coreAdapter)) {}

void NetListAcknowledgementCommand::Execute(const CanRawMessage& raw) {
    const std::unique_ptr<NetListAcknowledgement> acknowledgement = GetMessage(raw);
    auto posted = std::make_shared<msg::NetListAck>();
    auto& out = posted->netListAcknowledgment;
    // The arvsa and arvda fields hold the unit bytes, while the bus address goes into
    // sourceaddress.
    out.set_arvsa(acknowledgement->sourceUnit);
    out.set_arvda(acknowledgement->destinationUnit);
    out.set_groupfunctionselector(acknowledgement->groupFunctionSelector);
    out.set_packagenumberid(acknowledgement->packageNumberId);
    out.set_acknowledgementcode(acknowledgement->acknowledgementCode);
    out.set_numberoferror(acknowledgement->numberOfError);
    out.set_sourceaddress(acknowledgement->sourceAddress);
    // The adapter is locked only for the sending, so this command does not keep it alive between
    // messages.
    if (const std::shared_ptr<::qel::core::gateway::IQelCoreApiAdapter> adapter = _coreAdapter.lock()) {
        adapter->SendToCore(std::move(posted));
    }
}

}  // namespace qel::core::n2k
