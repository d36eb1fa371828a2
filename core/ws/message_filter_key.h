// The key of the server's filter rule table: a message type, and a command unless the rule applies
// to every command of the type.
#pragma once

#include <cstdint>

namespace qel::core::ws {

struct MessageFilterKey {
    uint8_t messagetype = 0;
    uint8_t messagecmd = 0;
    // False: the rule applies to every command of the type and messagecmd is ignored.
    bool hasCmd = false;
};

// Keys order by type; within a type the key without a command comes first, then the keys with a
// command by command. All keys of one type without a command are equivalent.
inline bool operator<(const MessageFilterKey& a, const MessageFilterKey& b) {
    if (a.messagetype != b.messagetype) {
        return a.messagetype < b.messagetype;
    }
    if (!b.hasCmd) {
        return false;
    }
    return !a.hasCmd || a.messagecmd < b.messagecmd;
}

}  // namespace qel::core::ws
