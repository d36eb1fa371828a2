// The statuses with which the call framework refuses or ends a remote call. Each factory returns a
// new status every time; none carries error details, so callers receive only the code and the text.
#pragma once

#include <grpcpp/support/status.h>

namespace qel::core::api {

// The status as it goes on the wire: its text without trailing white space, which HTTP/2 peers that
// follow RFC 9113 strictly (grpc-js among them) would drop with the whole text. Every record sends
// its final status through this.
grpc::Status ForTheWire(const grpc::Status& status);

// UNAVAILABLE: the system and the API configuration's master checksums disagree.
grpc::Status MakeChecksumMismatchStatus();
// CANCELLED: the call's deadline lies more than 5000 ms ahead (or there is none).
grpc::Status MakeDeadlineTooBigStatus();
// CANCELLED: the caller exceeded its request rate.
grpc::Status MakeTooManyRequestsStatus();
// CANCELLED: the end point cancelled its calls (master lost or configuration reloaded).
grpc::Status MakeConfigurationReloadedStatus();
// CANCELLED: the caller opened another notification stream.
grpc::Status MakeStreamReplacedStatus();
// CANCELLED: the caller stopped acknowledging keep-alives.
grpc::Status MakeKeepAliveLapsedStatus();
// RESOURCE_EXHAUSTED: more waited for the caller's stream than it may hold unread.
grpc::Status MakeNotificationsUnreadStatus();

}  // namespace qel::core::api
