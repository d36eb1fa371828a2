// The asynchronous service of the internal API: all ten methods of QelInternalApi served through the
// completion queue, in the order of the schema.
#pragma once

#include <memory>
#include <utility>

#include "ProtocolSupervisor.grpc.pb.h"

namespace qel::core::api {

class IApiEndPoint;

class InternalApiService : public protocol::qel::api::internal::QelInternalApi::AsyncService {
public:
    // Held weakly: the end point owns the service.
    void SetEndPoint(std::weak_ptr<IApiEndPoint> endPoint) { _endPoint = std::move(endPoint); }
    std::weak_ptr<IApiEndPoint> GetEndPoint() const { return _endPoint; }

private:
    std::weak_ptr<IApiEndPoint> _endPoint;
};

}  // namespace qel::core::api
