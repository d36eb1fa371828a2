// AlertManagement (type 0x51): alerts in both directions. To the pages (command 1) one alert with
// its texts in the display language; from the pages an acknowledgement (2), a request for all
// alerts (3) or an enable/disable (4).
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>
#include <vector>

namespace qel::core::ws {

class AlertManagement : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x51;
    static constexpr uint8_t kCmdAlertStatus = 1;
    static constexpr uint8_t kCmdAcknowledge = 2;
    static constexpr uint8_t kCmdRequestAll = 3;
    static constexpr uint8_t kCmdEnableDisable = 4;

    uint8_t GetType() const override { return kType; }

    uint8_t messagecmd = 0;
    uint8_t source = 0;
    // Alert type in the low four bits, alert category in the high four bits.
    uint8_t typeAndCategory = 0;
    uint8_t system = 0;
    uint8_t subSystem = 0;
    uint16_t alertId = 0;
    uint8_t state = 0;
    // 1 = enabled.
    uint8_t enabled = 0;
    // The enable flag of a page's enable/disable request.
    uint8_t enable = 0;
    // Texts in the bus's variable-length form: length byte (counting itself and the encoding
    // byte), encoding byte, characters.
    std::vector<uint8_t> alertText;
    std::vector<uint8_t> locationText;
};

}  // namespace qel::core::ws
