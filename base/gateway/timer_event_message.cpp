#include "base/gateway/timer_event_message.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
TimerEventMessage::~TimerEventMessage() = default;

}  // namespace qel::base::gateway::messages
