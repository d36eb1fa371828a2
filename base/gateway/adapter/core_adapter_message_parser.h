// An adapter's table of processors, one per message type it accepts from the core.
#pragma once

#include <memory>
#include <utility>

#include "base/gateway/adapter/iqel_core_adapter_processor.h"
#include "base/gateway/iqel_core_message.h"
#include "base/gateway/type_name.h"

namespace qel::core::gateway {

class CoreAdapterMessageParser {
public:
    CoreAdapterMessageParser();

    // Makes a TProcessor from the arguments (its collaborators, held weakly) and registers it for
    // `type`. A type keeps the processor registered first.
    template <typename TProcessor, typename... Args>
    void AddProcessor(base::gateway::TypeName type, Args&&... args) {
        if (_processors.count(type) != 0) {
            return;
        }
        _processors.emplace(type, std::make_shared<TProcessor>(std::forward<Args>(args)...));
    }

    // Registers a processor made by the caller, on the same terms.
    void AddProcessor(base::gateway::TypeName type, std::shared_ptr<IQelCoreAdapterProcessor> processor);

    // Runs the processor of the message's type. A type without a processor is logged and the
    // message dropped; so is a message whose processor throws, which never reaches the loop.
    void ProcessMessage(const std::shared_ptr<base::gateway::messages::IQelCoreMessage>& message);

    bool HasProcessor(base::gateway::TypeName type) const { return _processors.count(type) != 0; }

private:
    base::gateway::TypeNameMap<std::shared_ptr<IQelCoreAdapterProcessor>> _processors;
};

}  // namespace qel::core::gateway
