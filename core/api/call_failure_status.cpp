#include "core/api/call_failure_status.h"

namespace qel::core::api {

grpc::Status MakeChecksumMismatchStatus() {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        "System checksum mismatch. System master checksum does not match Api master checksum. "
                        "Ether System master is not yet available or configuration is faulty. ");
}

grpc::Status MakeDeadlineTooBigStatus() {
    return grpc::Status(grpc::StatusCode::CANCELLED, "Deadline is too big. Allowed is max 5000ms");
}

grpc::Status MakeTooManyRequestsStatus() {
    return grpc::Status(grpc::StatusCode::CANCELLED, "Too many requests per second.");
}

grpc::Status MakeConfigurationReloadedStatus() {
    return grpc::Status(grpc::StatusCode::CANCELLED, "Master not available or api configuration was reloaded.");
}

grpc::Status MakeStreamReplacedStatus() {
    return grpc::Status(grpc::StatusCode::CANCELLED, "Stream was cancelled because another stream was opened.");
}

grpc::Status MakeKeepAliveLapsedStatus() {
    return grpc::Status(grpc::StatusCode::CANCELLED, "Keep alive ACK not received for 10 seconds.");
}

}  // namespace qel::core::api
