// The bus alert messages (PGNs 126983 to 126986). The alert service's provider broadcasts each
// alert's state (Alert), its texts (Alert Text) and its configuration (Alert Configuration); a
// node answers an alert with an Alert Response. The first three are received only, the response is
// sent only.
//
// All four start with the same 16 bytes (multi-byte values little-endian):
//   0 bits 0-3 alert type, bits 4-7 alert category; 1 alert system; 2 alert sub-system;
//   3-4 alert id; 5-12 data source network NAME; 13 data source instance;
//   14 data source index-source; 15 alert occurrence number.
#pragma once

#include "core/n2k/can_base_message.h"
#include "core/n2k/iso_name_codec.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::core::n2k {

// Field numbers of the alert PGNs in group functions.
constexpr uint8_t kAlertIdField = 5;
constexpr uint8_t kAlertControlField = 10;

// The fields of the common head after byte 0, which the received messages and the response share.
struct NmeaAlertHead {
    static constexpr size_t kSize = 16;

    uint8_t alertSystem = 0;
    uint8_t alertSubSystem = 0;
    uint16_t alertId = 0;
    IsoNameBytes dataSourceNetworkName{};
    uint8_t dataSourceInstance = 0;
    uint8_t dataSourceIndexSource = 0;
    uint8_t alertOccurrenceNumber = 0;
};

// The head of a received alert message, with byte 0 split into its two 4-bit fields.
struct NmeaReceivedAlertHead : NmeaAlertHead {
    uint8_t alertType = 0;
    uint8_t alertCategory = 0;
};

// Alert (PGN 126983): the state of one alert.
class NmeaAlert : public CanBaseMessage, public NmeaReceivedAlertHead {
public:
    static constexpr uint32_t kPgn = 126983;
    static constexpr size_t kMinimumSize = 28;

    uint32_t GetPgn() const override { return kPgn; }

    // Byte 16, bits 0 to 5; each 0 or 1.
    uint8_t temporarySilenceStatus = 0;
    uint8_t acknowledgeStatus = 0;
    uint8_t escalationStatus = 0;
    uint8_t temporarySilenceSupport = 0;
    uint8_t acknowledgeSupport = 0;
    uint8_t escalationSupport = 0;
    // Always zero: the acknowledge source NAME of bytes 17-24 is not decoded.
    std::array<uint8_t, 16> reservedBytes{};
    uint8_t triggerConditionThresholdStatus = 0;  // byte 25, both 4-bit fields together
    uint8_t alertPriority = 0;                    // byte 26
    uint8_t alertState = 0;                       // byte 27
};

// Alert Text (PGN 126985): one language's texts of an alert.
class NmeaAlertText : public CanBaseMessage, public NmeaReceivedAlertHead {
public:
    static constexpr uint32_t kPgn = 126985;
    static constexpr size_t kMinimumSize = 18;

    uint32_t GetPgn() const override { return kPgn; }

    uint8_t languageId = 0;  // byte 16
    // Each the whole variable-length text field as received: its length byte (counting the whole
    // field), its encoding byte and its characters. Empty when the frame carries no text.
    std::vector<uint8_t> alertText;
    std::vector<uint8_t> alertLocationText;
};

// Alert Configuration (PGN 126986): whether an alert is enabled, and its thresholds.
//
// What the node uses of it (the head and byte 16) is all a frame must hold: senders differ in what
// follows (20-byte frames with three one-byte periods are common on the bus), so the three 32-bit
// values are read only from a frame that holds them all and are zero otherwise.
class NmeaAlertConfiguration : public CanBaseMessage, public NmeaReceivedAlertHead {
public:
    static constexpr uint32_t kPgn = 126986;
    static constexpr size_t kMinimumSize = 17;
    static constexpr size_t kSizeWithValues = 29;

    uint32_t GetPgn() const override { return kPgn; }

    uint8_t alertControl = 0;   // byte 16 bits 0-1
    uint8_t secondControl = 0;  // byte 16 bits 2-3
    uint32_t value1 = 0;        // bytes 17-20
    uint32_t value2 = 0;        // bytes 21-24
    uint32_t value3 = 0;        // bytes 25-28
};

// Alert Response (PGN 126984): acknowledges (response command 0) or silences an alert at its sender.
class NmeaAlertResponse : public CanBaseMessage, public NmeaAlertHead {
public:
    static constexpr uint32_t kPgn = 126984;
    static constexpr size_t kSize = 25;
    static constexpr uint32_t kPriority = 2;  // the NMEA 2000 default of the PGN

    uint32_t GetPgn() const override { return kPgn; }

    // Byte 0 as sent: alert type in bits 0-3, alert category in bits 4-7.
    uint8_t typeAndCategory = 0;
    // Bytes 16-23: the NAME of the node that answers, the sending node's own.
    IsoNameBytes acknowledgeSourceName{};
    uint8_t responseCommand = 0;  // 4 bits written
};

}  // namespace qel::core::n2k
