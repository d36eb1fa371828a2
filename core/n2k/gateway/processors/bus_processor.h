// Common part of the bus side's processors: the bus interface, held weakly; a processor sends
// nothing while the bus interface is gone.
#pragma once

#include "base/gateway/adapter/iqel_core_adapter_processor.h"

#include <memory>
#include <utility>

namespace qel::core {
class ICommunicator;
}  // namespace qel::core

namespace qel::core::n2k::gateway::processors {

class BusProcessor : public ::qel::core::gateway::IQelCoreAdapterProcessor {
protected:
    explicit BusProcessor(std::weak_ptr<ICommunicator> communicator) : _communicator(std::move(communicator)) {}

    std::weak_ptr<ICommunicator> _communicator;
};

}  // namespace qel::core::n2k::gateway::processors
