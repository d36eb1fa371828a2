/*
 * Splits a control message into separate bus updates, one for each entry of a supported kind, sent
 * in the order of the entries. The entry's kind decides whether its state or its dimmer level is
 * copied. Entries are handled independently, so one that is skipped does not stop those behind it.
 */
#include "core/n2k/gateway/processors/mfd_control_processor.h"

#include "base/gateway/channel_kinds.h"
#include "base/gateway/mfd_control_message.h"
#include "core/icommunicator.h"
#include "core/n2k/arvelo_mfd_control_update.h"

#include <easylogging++.h>

namespace qel::core::n2k::gateway::processors {

namespace msg = base::gateway::messages;

std::string MfdControlProcessor::GetName() const {
    return "NMEA2000 MFD Control message";
}

void MfdControlProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    const auto control = std::dynamic_pointer_cast<msg::MfdControlMessage>(message);
    if (!control) {
        return;
    }
    // The release-all flag is the core's bookkeeping of momentary presses; by the time the message
    // reaches the bus side it carries the releases as ordinary entries.
    for (const msg::MfdControlEntry& entry : control->entries) {
        // Locked anew for each entry, so if the bus interface disappears midway, the remaining
        // entries are skipped while those already sent stand.
        const std::shared_ptr<ICommunicator> communicator = _communicator.lock();
        if (!communicator) {
            continue;
        }
        auto update = std::make_unique<ArveloMfdControlUpdate>();
        update->channelId = entry.channelId;
        switch (entry.kind) {
            case msg::kChannelKindPulse:
            // Both kinds share this branch, so the type is taken from the entry to keep them
            // distinct on the bus.
            case msg::kChannelKindMomentary:
                update->type = entry.kind;
                update->value = entry.state;
                break;
            case msg::kChannelKindDimmer:
                update->type = msg::kChannelKindDimmer;
                update->level = entry.dimmerLevel;
                break;
            default:
                LOG(DEBUG) << "MFD control of channel " << entry.channelId << " with kind "
                           << static_cast<int>(entry.kind) << " is not sent to the bus";
                // Inside the switch, continue acts on the loop and passes over the Send below; a
                // break would send an update without type or value.
                continue;
        }
        communicator->Send(std::move(update));
    }
}

}  // namespace qel::core::n2k::gateway::processors
