/*
 * Unpacks a status report into a list of channel reports of varying length. The header's sub-id
 * byte gives the number of reports, and each report's own length byte leads to the next one. Reads
 * of the reports go through FrameReader, which ends the parse with an exception when a report runs
 * past the frame.
 */
#include "core/n2k/arvelo_io_status_report_parser.h"

#include "base/message_parsing_not_implemented_exception.h"
#include "core/n2k/frame_bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qel::core::n2k {

namespace {

constexpr uint64_t kFirstReportOffset = 11;
constexpr uint64_t kReportHeaderSize = 4;  // length, channel number, second header byte, status byte
// The four header bytes plus the last byte of the report, which is not read.
constexpr uint64_t kBytesAroundValues = 5;

}  // namespace

std::unique_ptr<ArveloIoStatusReport> ArveloIoStatusReportParser::GetMessage(const CanRawMessage& raw) const {
    const FrameReader reader(raw, "module status report");
    const ProprietaryHeader header = reader.Header();
    auto message = std::make_unique<ArveloIoStatusReport>();
    CopyAddressing(raw, *message);
    message->sourceUnit = header.sourceUnit;
    message->destinationUnit = header.destinationUnit;

    // A count of 0 gives a message without channels.
    const uint8_t count = header.subId;
    message->channels.reserve(count);
    uint64_t offset = kFirstReportOffset;
    for (uint8_t index = 0; index < count; ++index) {
        reader.Require(offset, kReportHeaderSize, "the header of a channel report");
        const uint64_t length = reader.U8(offset, "a channel report");
        ArveloIoChannelReport report;
        report.channelNumber = reader.U8(offset + 1, "a channel number");
        report.secondHeaderByte = reader.U8(offset + 2, "a second header byte");
        report.status = reader.U8(offset + 3, "a status byte");
        // A length of 9 keeps 4 value bytes, and 20 keeps 10 of its 15. Lengths up to 5 keep none;
        // the comparison stops the unsigned subtraction from wrapping to a huge number.
        const uint64_t kept =
            length > kBytesAroundValues
                ? std::min<uint64_t>(length - kBytesAroundValues, ArveloIoChannelReport::kMaxValueBytes)
                : 0;
        report.values = reader.Bytes(offset + kReportHeaderSize, kept, "the value bytes of a channel report");
        message->channels.push_back(std::move(report));
        // Advances by the announced length, not by the bytes kept: with a length of 20 the next
        // report starts at offset + 20, although reading stopped after offset + 13.
        offset += length;
    }
    return message;
}

std::unique_ptr<CanRawMessage> ArveloIoStatusReportParser::GetRawMessage(const ArveloIoStatusReport&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

}  // namespace qel::core::n2k
