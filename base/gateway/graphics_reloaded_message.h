#pragma once

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// The graphics package was replaced; the public API resets its channel configuration.
class GraphicsReloadedMessage : public IQelCoreMessage {
public:
    GraphicsReloadedMessage() = default;
    GraphicsReloadedMessage(const GraphicsReloadedMessage&) = default;
    GraphicsReloadedMessage(GraphicsReloadedMessage&&) = default;
    GraphicsReloadedMessage& operator=(const GraphicsReloadedMessage&) = default;
    GraphicsReloadedMessage& operator=(GraphicsReloadedMessage&&) = default;
    ~GraphicsReloadedMessage() override;
};

}  // namespace qel::base::gateway::messages
