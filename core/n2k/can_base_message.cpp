/*
 * Carries the addressing between typed and raw messages in both directions, so that builders and
 * parsers need not repeat it.
 */
#include "core/n2k/can_base_message.h"

namespace qel::core::n2k {

std::unique_ptr<CanRawMessage> CreateRawMessage(const CanBaseMessage& message) {
    auto raw = std::make_unique<CanRawMessage>();
    raw->pgn = message.GetPgn();
    raw->sourceAddress = message.sourceAddress;
    raw->destinationAddress = message.destinationAddress;
    raw->transferMethod = message.transferMethod;
    return raw;
}

// The PGN is not copied, since the typed class supplies its own through GetPgn.
void CopyAddressing(const CanRawMessage& raw, CanBaseMessage& message) {
    message.sourceAddress = raw.sourceAddress;
    message.destinationAddress = raw.destinationAddress;
    message.transferMethod = raw.transferMethod;
}

}  // namespace qel::core::n2k
