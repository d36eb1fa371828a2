#include "core/mfd_channel_collection.h"

#include <cmath>

#include <easylogging++.h>

#include "base/gateway/channel_configuration_reply.h"

namespace qel::core {

namespace {

constexpr char kChannelOutOfRangeLog[] = "MFD CHANNEL OVER 500!";
constexpr char kSignalInfoErrorLog[] = "Json error reading signal info for channel.";

// A value of an entry that cannot be read: the rest of the entry is passed over.
struct SignalInfoEntryError {};

// The channel id named by "signalId", or nothing when the number is negative or above 500 (such
// entries are passed over). Fractions are cut toward zero, booleans read as 0 and 1. The whole
// number is compared, so that a large id is never taken for a small one modulo 2^32.
std::optional<uint32_t> ReadSignalId(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1u : 0u;
    }
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        return number <= MfdChannelCollection::kChannelCount ? std::optional<uint32_t>(static_cast<uint32_t>(number))
                                                             : std::nullopt;
    }
    if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        return number >= 0 && number <= MfdChannelCollection::kChannelCount
                   ? std::optional<uint32_t>(static_cast<uint32_t>(number))
                   : std::nullopt;
    }
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        return number >= 0.0 && number <= MfdChannelCollection::kChannelCount
                   ? std::optional<uint32_t>(static_cast<uint32_t>(number))
                   : std::nullopt;
    }
    throw SignalInfoEntryError{};
}

// A kind number as an unsigned 32-bit value: integers modulo 2^32, fractions cut toward zero,
// booleans 0 and 1. A fraction beyond the 64-bit range has no defined conversion: an error.
uint32_t ReadKindNumber(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1u : 0u;
    }
    if (value.is_number_unsigned()) {
        return static_cast<uint32_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<uint32_t>(static_cast<uint64_t>(value.get<int64_t>()));
    }
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        constexpr double kTwoTo63 = 9223372036854775808.0;
        if (number >= -kTwoTo63 && number < kTwoTo63) {
            return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(number)));
        }
    }
    throw SignalInfoEntryError{};
}

}  // namespace

void MfdChannelCollection::_LogOutOfRange() const {
    // A page may ask for any channel number at will: one line per 10 s at most, counting the others.
    if (const size_t times = _outOfRangeLines.Add()) {
        LOG(ERROR) << kChannelOutOfRangeLog << " (" << times << " such since the last such line)";
    }
}

MfdChannelCollection::MfdChannelCollection() {
    _channels.reserve(kChannelCount);
    for (uint32_t id = 1; id <= kChannelCount; ++id) {
        _channels.emplace_back(id);
    }
}

std::optional<std::reference_wrapper<MfdChannel>> MfdChannelCollection::GetMfdChannel(uint32_t id) {
    if (id < 1 || id > kChannelCount) {
        _LogOutOfRange();
        return std::nullopt;
    }
    return std::ref(_channels[id - 1]);
}

std::optional<std::reference_wrapper<const MfdChannel>> MfdChannelCollection::GetMfdChannel(uint32_t id) const {
    if (id < 1 || id > kChannelCount) {
        _LogOutOfRange();
        return std::nullopt;
    }
    return std::cref(_channels[id - 1]);
}

void MfdChannelCollection::LoadSignalInfo(const base::IJsonReader& reader) {
    for (MfdChannel& channel : _channels) {
        channel.ClearStatus();
    }
    const nlohmann::json document = reader.GetJson();
    if (document.is_null()) {
        return;  // the reader has logged why
    }
    if (document.is_array() || document.is_object()) {
        // An object's member values are read as entries, in key order.
        for (const nlohmann::json& entry : document) {
            _ApplySignalInfoEntry(entry);
        }
    } else {
        _ApplySignalInfoEntry(document);
    }
}

void MfdChannelCollection::_ApplySignalInfoEntry(const nlohmann::json& entry) {
    try {
        if (!entry.is_object()) {
            throw SignalInfoEntryError{};
        }
        const auto signalId = entry.find("signalId");
        const std::optional<uint32_t> id = ReadSignalId(signalId == entry.end() ? nlohmann::json() : *signalId);
        if (!id) {
            return;
        }
        const auto channel = GetMfdChannel(*id);
        if (!channel) {
            return;
        }
        MfdChannel& record = channel->get();
        const auto description = entry.find("description");
        if (description == entry.end() || !description->is_string()) {
            throw SignalInfoEntryError{};
        }
        record.description = description->get<std::string>();
        // In this order: what was stored before a bad key stays, the keys after it are not read.
        for (const auto& [key, field] : {std::make_pair("channelType", &MfdChannel::channelType),
                                         std::make_pair("dataType", &MfdChannel::dataType),
                                         std::make_pair("channelSettingType", &MfdChannel::channelSettingType)}) {
            const auto number = entry.find(key);
            if (number != entry.end()) {
                record.*field = static_cast<int32_t>(ReadKindNumber(*number));
            }
        }
    } catch (const SignalInfoEntryError&) {
        LOG(ERROR) << kSignalInfoErrorLog;
    }
}

void MfdChannelCollection::SetAllUnavailable() {
    for (MfdChannel& channel : _channels) {
        channel.SetUnavailable();
    }
}

std::shared_ptr<base::gateway::messages::ChannelConfigurationReply>
MfdChannelCollection::CreateChannelConfigurationReply() const {
    auto reply = std::make_shared<base::gateway::messages::ChannelConfigurationReply>();
    reply->channels.reserve(_channels.size());
    for (const MfdChannel& channel : _channels) {
        base::gateway::messages::ChannelConfigurationEntry entry;
        entry.name = channel.description;
        entry.channelId = channel.id;
        entry.description = channel.description;
        entry.channelType = static_cast<uint32_t>(channel.channelType);
        entry.channelSettingType = static_cast<uint32_t>(channel.channelSettingType);
        entry.dataType = static_cast<uint32_t>(channel.dataType);
        reply->channels.push_back(std::move(entry));
    }
    return reply;
}

}  // namespace qel::core
