// Parser of the switching modules' status report (id 100600, any byte 10); received only.
#pragma once

#include "core/n2k/arvelo_io_status_report.h"
#include "core/n2k/proprietary_header.h"

#include <memory>

namespace qel::core::n2k {

class ArveloIoStatusReportParser : public ProprietaryMessageParser<ArveloIoStatusReport> {
public:
    ArveloIoStatusReportParser() : ProprietaryMessageParser(ArveloIoStatusReport::kMessageId, std::nullopt) {}

    // Reads the number of reports announced in byte 10. A report at offset o is
    //   o: its length L, o+1: channel number, o+2: second header byte, o+3: status byte,
    //   o+4 on: the value bytes (L - 5 of them, the first 10 kept), o+L-1: not read;
    // the next report starts at o + L, whatever L is. Throws BadRawMessageException when a report's
    // four header bytes or its kept value bytes lie past the end of the frame.
    std::unique_ptr<ArveloIoStatusReport> GetMessage(const CanRawMessage& raw) const override;
    // Not built: throws MessageParsingNotImplementedException.
    std::unique_ptr<CanRawMessage> GetRawMessage(const ArveloIoStatusReport& message) const override;
};

}  // namespace qel::core::n2k
