#include "core/api/call_failure_status.h"

#include <string>

namespace qel::core::api {

grpc::Status ForTheWire(const grpc::Status& status) {
    const std::string& text = status.error_message();
    const auto end = text.find_last_not_of(" \t\r\n\f\v");
    const size_t length = end == std::string::npos ? 0 : end + 1;
    if (length == text.size()) {
        return status;
    }
    return grpc::Status(status.error_code(), text.substr(0, length), status.error_details());
}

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

grpc::Status MakeNotificationsUnreadStatus() {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many messages wait unread on the stream.");
}

}  // namespace qel::core::api
