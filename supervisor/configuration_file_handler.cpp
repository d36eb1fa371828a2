/*
 * Writes a configuration as one XML file and reads it back into a ConfigurationObject.
 * GetConfigurationXML checks the root, the net list and the format version, then _ReadNetList
 * fills in the checksum, the units and the two packet queues. Packet data goes through
 * _DecodeBase64 and the length check in _Packets before _SignalPacket or _PropertiesPacket splits
 * it into fields by fixed positions. The helpers report unusable input by throwing _ReadError,
 * which GetConfigurationXML turns into kFailed.
 */
#include "supervisor/configuration_file_handler.h"

#include <easylogging++.h>
#include <openssl/evp.h>
#include <tinyxml2.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/semantic_version.h"

namespace qel::supervisor {

namespace {

using protocol::qel::api::internal::NetListPropertiesData;
using protocol::qel::api::internal::NetListSignalData;

constexpr const char* kFormatVersion = "1.0.0";
// Bytes 0 to 7 are fixed fields. _Packets refuses shorter data, which keeps the indexes in
// _SignalPacket within range.
constexpr size_t kSignalHeaderSize = 8;
// Likewise bytes 0 to 13 for _PropertiesPacket.
constexpr size_t kPropertiesHeaderSize = 14;

// A file the reader cannot take; ends the reading with a failure.
class _ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool _IsBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Base64 of RFC 4648: standard alphabet, padding required, no white space.
std::vector<uint8_t> _DecodeBase64(const std::string& text) {
    if (text.size() % 4 != 0) {
        throw _ReadError("base64 length");
    }
    size_t padding = 0;
    if (!text.empty() && text[text.size() - 1] == '=') {
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    // Needed besides the decoder, because EVP_DecodeBlock skips white space at the ends of the
    // text. It also refuses a '=' that stands before the counted padding.
    for (size_t i = 0; i < text.size() - padding; ++i) {
        if (!_IsBase64Character(text[i])) {
            throw _ReadError("base64 character");
        }
    }
    std::vector<uint8_t> bytes(text.size() / 4 * 3);
    // An empty text never reaches the decoder; its empty result is then refused by the minimum
    // size in _Packets.
    if (text.empty()) {
        return bytes;
    }
    const int count = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
    if (count < 0 || static_cast<size_t>(count) != bytes.size()) {
        throw _ReadError("base64");
    }
    // EVP_DecodeBlock counts padding as zero bytes, which are cut off here: "AAEC/w==" decodes to
    // 6 bytes, and without the last 2 it is 00 01 02 FF.
    bytes.resize(bytes.size() - padding);
    return bytes;
}

// The returned text belongs to the XML document and is valid only as long as that lives.
const char* _RequiredAttribute(const tinyxml2::XMLElement& element, const char* name) {
    const char* value = element.Attribute(name);
    if (value == nullptr) {
        throw _ReadError(std::string("missing attribute ") + name);
    }
    return value;
}

const tinyxml2::XMLElement& _RequiredChild(const tinyxml2::XMLElement& parent, const char* name) {
    const tinyxml2::XMLElement* child = parent.FirstChildElement(name);
    if (child == nullptr) {
        throw _ReadError(std::string("missing element ") + name);
    }
    return *child;
}

// The decoded `data` of every netListTransferPacket of `series`, in order.
std::vector<std::vector<uint8_t>> _Packets(const tinyxml2::XMLElement& series, size_t minimumSize) {
    // A series without packet elements gives an empty list and is no error; only the enclosing
    // element is required.
    std::vector<std::vector<uint8_t>> packets;
    for (const tinyxml2::XMLElement* packet = series.FirstChildElement("netListTransferPacket"); packet != nullptr;
         packet = packet->NextSiblingElement("netListTransferPacket")) {
        std::vector<uint8_t> bytes = _DecodeBase64(_RequiredAttribute(*packet, "data"));
        if (bytes.size() < minimumSize) {
            throw _ReadError("short packet");
        }
        packets.push_back(std::move(bytes));
    }
    return packets;
}

std::shared_ptr<Unit> _ReadUnit(const tinyxml2::XMLElement& element) {
    auto unit = std::make_shared<Unit>();
    // The Query calls leave their variable alone when the attribute is missing, so each default
    // set beforehand stands: 0 for the numbers, false for isMaster.
    int id = 0;
    element.QueryIntAttribute("id", &id);
    // Keeps the low 8 bits, as for the type below: 300 becomes 44.
    unit->unitId = static_cast<uint8_t>(id);
    unsigned serial = 0;
    element.QueryUnsignedAttribute("serial", &serial);
    unit->serialNumber = serial;
    bool isMaster = false;
    element.QueryBoolAttribute("isMaster", &isMaster);
    unit->isMaster = isMaster;
    int type = 0;
    element.QueryIntAttribute("type", &type);
    unit->productCode = static_cast<uint8_t>(type);
    // The one attribute a unit must have; without it the whole reading fails. Only the major and
    // minor numbers are kept.
    const base::SemanticVersion version = base::SemanticVersion::Parse(_RequiredAttribute(element, "userApplicationVersion"));
    unit->userApplicationVersionMajor = static_cast<uint8_t>(version.major);
    unit->userApplicationVersionMinor = static_cast<uint8_t>(version.minor);
    return unit;
}

NetListSignalData _SignalPacket(const std::vector<uint8_t>& bytes) {
    NetListSignalData packet;
    packet.set_sequencenumberbyte1(bytes[0]);
    packet.set_sequencenumberbyte2(bytes[1]);
    packet.set_totalnumberofentriesbyte1(bytes[2]);
    packet.set_totalnumberofentriesbyte2(bytes[3]);
    packet.set_recordcomponentidbyte1(bytes[4]);
    packet.set_recordcomponentidbyte2(bytes[5]);
    packet.set_recordcomponentidbyte3(bytes[6]);
    packet.set_recordcomponentidbyte4(bytes[7]);
    // What follows the header becomes components: a packet of 10 bytes has two, one of 8 bytes
    // none.
    for (size_t i = kSignalHeaderSize; i < bytes.size(); ++i) {
        packet.add_components(bytes[i]);
    }
    return packet;
}

NetListPropertiesData _PropertiesPacket(const std::vector<uint8_t>& bytes) {
    NetListPropertiesData packet;
    packet.set_datatransferpackagenumberbyte1(bytes[0]);
    packet.set_datatransferpackagenumberbyte2(bytes[1]);
    packet.set_totalofentriesinthisdatatransferbyte1(bytes[2]);
    packet.set_totalofentriesinthisdatatransferbyte2(bytes[3]);
    packet.set_netlistrecordnumberbyte1(bytes[4]);
    packet.set_netlistrecordnumberbyte2(bytes[5]);
    packet.set_netlistrecordnumberbyte3(bytes[6]);
    packet.set_netlistrecordnumberbyte4(bytes[7]);
    packet.set_reserved(bytes[8]);
    packet.set_numberofpropertiestofollow(bytes[9]);
    packet.set_componentpropertyidbyte1(bytes[10]);
    packet.set_componentpropertyidbyte2(bytes[11]);
    packet.set_componentpropertyidbyte3(bytes[12]);
    packet.set_componentpropertyidbyte4(bytes[13]);
    // All bytes from index 14 on are property values, so a packet of exactly 14 bytes has none.
    for (size_t i = kPropertiesHeaderSize; i < bytes.size(); ++i) {
        packet.add_componentpropertyvalues(bytes[i]);
    }
    return packet;
}

// Adds to the object as it goes, so the object should come in empty. When a later part throws, the
// units and packets already added stay in it, and a caller must not use it after a failure.
void _ReadNetList(const tinyxml2::XMLElement& netList, ConfigurationObject& configuration) {
    unsigned checkSum = 0;
    netList.QueryUnsignedAttribute("checkSum", &checkSum);
    configuration.checkSum = checkSum;

    const tinyxml2::XMLElement& units = _RequiredChild(netList, "units");
    for (const tinyxml2::XMLElement* unit = units.FirstChildElement("unit"); unit != nullptr;
         unit = unit->NextSiblingElement("unit")) {
        configuration.units.push_back(_ReadUnit(*unit));
    }
    for (const std::vector<uint8_t>& bytes :
         _Packets(_RequiredChild(netList, "signalsDataTransferPackets"), kSignalHeaderSize)) {
        configuration.signalPackets.push(_SignalPacket(bytes));
    }
    for (const std::vector<uint8_t>& bytes :
         _Packets(_RequiredChild(netList, "propertiesDataTransferPackets"), kPropertiesHeaderSize)) {
        configuration.propertiesPackets.push(_PropertiesPacket(bytes));
    }
}

}  // namespace

std::string ConfigurationFileHandler::FilePath(const std::string& directory) {
    // Both "/data" and "/data/" lead to the same path; an empty directory gives the bare file
    // name, relative to the working directory.
    if (!directory.empty() && directory.back() != '/') {
        return directory + "/" + kFileName;
    }
    return directory + kFileName;
}

int ConfigurationFileHandler::WriteConfigurationFile(const char* data, size_t size, const std::string& directory) {
    const std::string path = FilePath(directory);
    std::error_code ignored;
    // The error can be ignored because a directory that could not be made shows up when the file
    // is opened.
    std::filesystem::create_directories(directory, ignored);
    LOG(INFO) << "Writing configuration file to disk.";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) {
        file.write(data, static_cast<std::streamsize>(size));
        // Closed before the stream is tested, so that an error in writing out the buffered rest is
        // caught too.
        file.close();
    }
    if (!file) {
        LOG(ERROR) << "Error writing configuration file: " << path;
        return kFailed;
    }
    return 0;
}

int ConfigurationFileHandler::GetConfigurationXML(const std::shared_ptr<ConfigurationObject>& configuration,
                                                  const std::string& directory) {
    if (!configuration) {
        return kFailed;
    }
    tinyxml2::XMLDocument document;
    document.LoadFile(FilePath(directory).c_str());
    // A file that cannot be loaded or parsed takes the same path as one without the root element.
    const tinyxml2::XMLElement* project = document.Error() ? nullptr : document.FirstChildElement("project");
    if (project == nullptr) {
        LOG(ERROR) << "File doesn't contain root <project>";
        return kFailed;
    }
    const tinyxml2::XMLElement* netList = project->FirstChildElement("netList");
    if (netList == nullptr) {
        LOG(ERROR) << "Configuration file doesn't contain netlist node.";
        return kUnsupported;
    }
    const char* formatVersion = netList->Attribute("formatVersion");
    if (formatVersion == nullptr) {
        return kFailed;
    }
    // The text must match exactly: "1.0" and "1.0.1" are both refused. This comes before anything
    // is stored in the configuration.
    if (std::strcmp(formatVersion, kFormatVersion) != 0) {
        LOG(ERROR) << "Format version not supported! ";
        return kUnsupported;
    }
    // A new check in the helpers has to throw _ReadError to end as kFailed here.
    try {
        _ReadNetList(*netList, *configuration);
    } catch (const _ReadError&) {
        return kFailed;
    }
    return 0;
}

// The reader does not set sourceAddress or matched; a transfer fills them in for the master once
// it is found on the bus. The 8-bit fields come out as JSON numbers, not characters.
nlohmann::json UnitToJson(const Unit& unit) {
    return nlohmann::json{
        {"unitId", unit.unitId},
        {"serialNumber", unit.serialNumber},
        {"productCode", unit.productCode},
        {"sourceAddress", unit.sourceAddress},
        {"userApplicationVersionMajor", unit.userApplicationVersionMajor},
        {"userApplicationVersionMinor", unit.userApplicationVersionMinor},
        {"isMaster", unit.isMaster},
        {"isMatched", unit.matched},
    };
}

}  // namespace qel::supervisor
