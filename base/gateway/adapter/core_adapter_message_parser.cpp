#include "base/gateway/adapter/core_adapter_message_parser.h"

#include <easylogging++.h>

#include <exception>

namespace qel::core::gateway {

CoreAdapterMessageParser::CoreAdapterMessageParser() {
    LOG(DEBUG) << "Creating message processor";
}

void CoreAdapterMessageParser::AddProcessor(base::gateway::TypeName type,
                                            std::shared_ptr<IQelCoreAdapterProcessor> processor) {
    if (!processor) {
        return;
    }
    _processors.emplace(type, std::move(processor));
}

void CoreAdapterMessageParser::ProcessMessage(
    const std::shared_ptr<base::gateway::messages::IQelCoreMessage>& message) {
    if (!message) {
        return;
    }
    const auto found = _processors.find(message->GetTypeName());
    if (found == _processors.end()) {
        LOG(ERROR) << "No message processor found!" << message->GetTypeNameString();
        return;
    }
    // A failing processor costs its message, never the loop.
    try {
        found->second->Execute(message);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Adapter processor failed on " << message->GetTypeNameString() << ", message dropped: "
                   << e.what();
    } catch (...) {
        LOG(ERROR) << "Adapter processor failed on " << message->GetTypeNameString()
                   << ", message dropped: unknown exception";
    }
}

}  // namespace qel::core::gateway
