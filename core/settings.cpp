/*
 * Holds the settings as one JSON document in memory, mirrors it to the local file and merges in
 * values published by a networked display. User writes, reverts and the merge all go through
 * SetSettings, which checks permissions row by row, changes the document, marks the writer as
 * changed and notifies the web clients. The file is written by _WriteFile, which the coalescing
 * writer calls. A file stamp shared by reading and writing tells a file replaced from outside from
 * one written here. Init has to run first, since it supplies the collaborators and loads the file.
 */
#include "core/settings.h"

#include <easylogging++.h>

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/json_input.h"
#include "base/safe_file_reader.h"
#include "base/safe_file_writer.h"
#include "base/scope_time_logger.h"
#include "core/external_settings_reader.h"
#include "core/language_table.h"
#include "core/ws/iwebsocket.h"
#include "core/ws/settings_updated_notification.h"

namespace qel::core {

namespace {

// The members of the external document's "Units", in the order the merge reads them (every one
// must be present as text), with the local title each one sets, if any.
struct ExternalUnit {
    const char* member;
    const char* title;
};
// The title is the local row's name and may differ from the member: "Distance" sets the row
// "DistanceUnit". An entry without a title is only checked for presence.
constexpr std::array<ExternalUnit, 11> kExternalUnits{{
    {"Altitude", nullptr},
    {"Atmospheric Pressure", nullptr},
    {"Depth", "Depth"},
    {"Distance", "DistanceUnit"},
    {"Flow Rate", nullptr},
    {"Fuel Economy", "FuelEconomyUnit"},
    {"Gauge Pressure", nullptr},
    {"Speed", nullptr},
    {"Temperature", "Temperature"},
    {"Volume", nullptr},
    {"Wind Speed", nullptr},
}};

constexpr const char* kExternalLanguage = "Language";
constexpr const char* kExternalUnitsGroup = "Units";

// A flag of "currentSetting": a member that is missing is added as null; null reads as false.
// Anything else but a boolean makes the JSON library throw its type error.
bool ReadOrAddFlag(nlohmann::json& currentSetting, const char* name) {
    nlohmann::json& flag = currentSetting[name];
    return flag.is_null() ? false : flag.get<bool>();
}

// The contains test has to come first: on a const object, operator[] with a missing key is
// undefined behaviour. A title that is not a string simply compares unequal.
bool IsRowOf(const nlohmann::json& row, const std::string& key) {
    return row.is_object() && row.contains("title") && row["title"] == key;
}

}  // namespace

// Applies one write to a row if the row's flags permit it. A plain write (all three arguments
// false) passes only when neither flag is set. A row with only isOverridden set refuses an
// external write without override or force, but accepts an override. Even a refusal may add
// missing members to the row, so a caller that must keep the row intact passes a copy.
bool SetJsonSetting(nlohmann::json& row, const std::string& key, const std::string& value, bool external,
                    bool override, bool force) {
    // A missing "currentSetting" appears here as null and turns into an object when the first flag
    // is looked up.
    nlohmann::json& currentSetting = row["currentSetting"];
    const bool isExternal = ReadOrAddFlag(currentSetting, "isExternalSetting");
    const bool isOverridden = ReadOrAddFlag(currentSetting, "isOverridden");
    const bool allowed = (!isExternal && !isOverridden) || (isOverridden && override) ||
                         (isExternal && (external || override)) || force;
    if (!allowed) {
        return false;
    }
    currentSetting["symbol"] = value;
    // May add a null "possibleChoices" to the row. The currentSetting reference survives that
    // because the library's default object type is a std::map, whose elements do not move on
    // insertion.
    nlohmann::json& choices = row["possibleChoices"];
    if (choices.is_array()) {
        for (const nlohmann::json& choice : choices) {
            // The first choice with this symbol supplies the description. Without a match the
            // symbol is still stored and the old description stays.
            if (choice.is_object() && choice.contains("symbol") && choice["symbol"] == value) {
                if (choice.contains("description")) {
                    currentSetting["description"] = choice["description"];
                }
                break;
            }
        }
    }
    // The flags record the origin of this write and decide who may make the next one: after an
    // override, the external merge is refused until a forced write clears isOverridden.
    currentSetting["isExternalSetting"] = external;
    currentSetting["isOverridden"] = override;
    LOG(TRACE) << "Updating setting " << key << " to " << value << " isExternalSetting:" << (external ? 1 : 0)
               << " isOverridden:" << (override ? 1 : 0);
    return true;
}

namespace {

base::CoalescedWriter::Options WriterOptions(const std::string& file, std::shared_ptr<base::uv::Loop> loop,
                                             std::shared_ptr<const base::ISystemTime> clock,
                                             std::unique_ptr<base::CoalescedWriter::ITimer> timer) {
    base::CoalescedWriter::Options options;
    options.what = "settings file " + file;
    options.spacing = Settings::kWriteSpacing;
    options.clock = std::move(clock);
    // A timer handed in takes precedence; the loop is used only when there is none.
    options.timer = timer ? std::move(timer) : base::CoalescedWriter::LoopTimer(std::move(loop));
    return options;
}

int64_t Nanoseconds(const struct timespec& time) {
    // The cast comes before the multiplication so that the product is computed in 64 bits: 2 s and
    // 5 ns give 2000000005.
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

// Reads no file yet; that is left to Init. The writer's callback captures this, so the object must
// stay at its address for as long as the writer exists.
Settings::Settings(const std::string& localSettingsFile, const std::string& externalSettingsFile,
                   std::shared_ptr<base::uv::Loop> loop, std::shared_ptr<const base::ISystemTime> clock,
                   std::unique_ptr<base::CoalescedWriter::ITimer> writeTimer)
    : _localSettingsFile(localSettingsFile),
      _externalSettingsFile(externalSettingsFile),
      _reader(std::make_unique<ExternalSettingsReader>(kExternalSettingsBrowseKey, loop)),
      _writer([this] { return _WriteFile(); },
              WriterOptions(localSettingsFile, loop, std::move(clock), std::move(writeTimer))) {}

Settings::~Settings() {
    // Has to happen in the destructor body, while the document and the stamp that _WriteFile uses
    // are still alive.
    _writer.Flush();
}

bool Settings::FileStamp::operator==(const FileStamp& other) const {
    // Several fields are compared because a replacement can leave some of them alike: a copy that
    // preserves the modification time still differs in its change time.
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

Settings::FileStamp Settings::_StampOfFile() const {
    FileStamp stamp;
    struct stat status {};
    // Any failure of stat, not just a missing file, ends in the stamp as it was constructed.
    if (::stat(_localSettingsFile.c_str(), &status) != 0) {
        return stamp;
    }
    stamp.exists = true;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modifiedNs = Nanoseconds(status.st_mtim);
    stamp.changedNs = Nanoseconds(status.st_ctim);
    return stamp;
}

bool Settings::Flush() {
    return _writer.Flush();
}

void Settings::Init(std::weak_ptr<ws::IWebsocket> websocket, std::weak_ptr<IZeroConfHandler> zeroConfHandler) {
    _websocket = std::move(websocket);
    _zeroConfHandler = std::move(zeroConfHandler);
    _reader->SetZeroConfHandler(_zeroConfHandler);
    _ReadSettingsFromFile();
}

void Settings::_ReadSettingsFromFile() {
    // Stamped before reading: a file replaced between the two steps then differs from the stamp
    // and is taken up later. The other order would hide the replacement.
    _stamp = _StampOfFile();
    base::SafeFileReader reader(_localSettingsFile);
    if (!reader.Read()) {
        LOG(ERROR) << "Failed loading settings file " << _localSettingsFile;
        return;
    }
    _values.clear();
    try {
        // The parser throws before the assignment, so a malformed file leaves the previous
        // document in place, though _values is already empty.
        _document = base::ParseJson(reader.GetText());
        const nlohmann::json& document = _document;
        if (document.is_object() && document.contains("Settings") && document["Settings"].is_array()) {
            for (const nlohmann::json& row : document["Settings"]) {
                // Only the language goes from the file into _values; other titles enter when
                // SetSettings accepts them. With duplicate language rows the last one wins.
                if (IsRowOf(row, kLanguageTitle)) {
                    _values[kLanguageTitle] = row.at("currentSetting").at("symbol").get<std::string>();
                }
            }
        }
    } catch (const std::exception&) {
        LOG(ERROR) << "Failed parsing settings file " << _localSettingsFile;
    }
}

// Returns true only when the document in memory was exchanged for the file's content.
bool Settings::_TakeUpReplacedFile() {
    const FileStamp stamp = _StampOfFile();
    if (stamp == _stamp) {
        return false;
    }
    // Stored before the content is known to be good, so an unreadable or malformed file is not
    // tried again until its stamp changes.
    _stamp = stamp;
    base::SafeFileReader reader(_localSettingsFile);
    if (!reader.Read()) {
        return false;
    }
    std::optional<nlohmann::json> fromFile = base::TryParseJson(reader.GetText());
    if (!fromFile) {
        LOG(ERROR) << "Failed parsing settings file " << _localSettingsFile;
        return false;
    }
    _document = std::move(*fromFile);
    return true;
}

// Returns true once memory holds the value, which does not mean that the file has been saved.
// False means an oversized text, a row that refused the write, or a full list; exceptions also
// reach the caller.
bool Settings::SetSettings(const std::string& key, const std::string& value, bool external, bool override,
                           bool force) {
    if (key.size() > kMaxSettingText || value.size() > kMaxSettingText) {
        if (const size_t times = _tooLongLines.Add()) {
            LOG(WARNING) << "Setting write refused: title of " << key.size() << " bytes and value of " << value.size()
                         << " bytes, more than " << kMaxSettingText << " allowed (title starts \""
                         << key.substr(0, 32) << "\") (" << times << " writes refused since the last such line)";
        }
        return false;
    }
    // A newly installed graphics package is taken up; a file missing or unreadable leaves the
    // document in memory, which the next write puts back.
    _TakeUpReplacedFile();
    // Throws when a text is not valid UTF-8; nothing has been changed then.
    static_cast<void>(nlohmann::json(key).dump());
    // An invalid byte let in here would make later dumps of the whole document in _WriteFile
    // throw.
    static_cast<void>(nlohmann::json(value).dump());

    // The rows change only once every row of the title has taken the write: a refused write leaves
    // memory as it was.
    nlohmann::json fresh = nlohmann::json::object();
    // With no document yet, the write is built in fresh, so an exception on the way leaves
    // _document null.
    nlohmann::json& document = _document.is_null() ? fresh : _document;
    nlohmann::json& rows = document["Settings"];  // throws for a document that is not an object
    std::vector<std::pair<nlohmann::json*, nlohmann::json>> updates;
    if (rows.is_array()) {
        for (nlohmann::json& row : rows) {
            if (!IsRowOf(row, key)) {
                continue;
            }
            // Works on a copy because SetJsonSetting can alter even a row it refuses. If the
            // second of two rows with the same title refuses, the first stays unchanged too.
            nlohmann::json updated = row;
            if (!SetJsonSetting(updated, key, value, external, override, force)) {
                return false;
            }
            // The pointer into rows stays valid because the array does not grow between here and
            // the assignment below.
            updates.emplace_back(&row, std::move(updated));
        }
    }
    if (updates.empty()) {
        // The limit stops new titles only; existing rows can still be changed when the list is
        // full.
        if (rows.is_array() && rows.size() >= kMaxSettingRows) {
            if (const size_t times = _tooManyRowsLines.Add()) {
                LOG(WARNING) << "Setting write refused: no new setting \"" << key << "\" beyond " << kMaxSettingRows
                             << " settings (" << times << " writes refused since the last such line)";
            }
            return false;
        }
        nlohmann::json row = {{"title", key}};
        // The result can be ignored: a new row has no flags, both read as false, and the write is
        // permitted.
        SetJsonSetting(row, key, value, external, override, force);
        rows.push_back(std::move(row));  // throws when "Settings" is neither an array nor missing
    } else {
        for (auto& [row, updated] : updates) {
            *row = std::move(updated);
        }
    }
    if (&document == &fresh) {
        _document = std::move(fresh);
    }
    _values[key] = value;
    _writer.Changed();
    _NotifyWebClients();
    return true;
}

bool Settings::_WriteFile() {
    // A file replaced since it was last read or written (a graphics package installed meanwhile)
    // wins over the writes that wait: they would have been overwritten had they gone at once.
    if (_StampOfFile() != _stamp && _TakeUpReplacedFile()) {
        LOG(INFO) << "Settings file " << _localSettingsFile << " was replaced; taken up instead of the waiting writes";
        return true;
    }
    std::string text;
    try {
        text = _document.dump();
    } catch (const std::exception& e) {
        // Not expected: every text a write brings is checked first. Retried like a failed save.
        LOG(ERROR) << "Settings document cannot be written: " << e.what();
        return false;
    }
    LOG(DEBUG) << "The setting file content";
    LOG(DEBUG) << text;
    base::SafeFileWriter writer(_localSettingsFile, text);
    const bool saved = writer.Save();
    // Stamped after saving, so that the next comparison does not mistake this write for a
    // replacement from outside.
    _stamp = _StampOfFile();
    return saved;
}

void Settings::_NotifyWebClients() {
    const std::shared_ptr<ws::IWebsocket> websocket = _websocket.lock();
    // A websocket that is gone or has no parsing handler is skipped. The setting itself has
    // already been stored by then.
    if (websocket && websocket->GetParsingHandler()) {
        websocket->SendMessage(ws::SettingsUpdatedNotification{});
    }
}

std::string Settings::GetSetting(const std::string& key) const {
    try {
        return _values.at(key);
    } catch (const std::out_of_range& e) {
        LOG(ERROR) << "Unknown setting: " << e.what();
        return {};
    }
}

uint8_t Settings::GetLanguageIndex() {
    const std::string language = GetSetting(kLanguageTitle);
    for (const LanguageEntry& entry : kLanguageTable) {
        if (language == entry.locale) {
            return entry.index;
        }
    }
    // An unknown or empty language falls back to the table's first entry, so the table must not be
    // empty.
    return kLanguageTable.front().index;
}

const nlohmann::json& Settings::GetSettingsJson() {
    // This is the live document, not a copy: later writes and a replaced file show through the
    // reference.
    return _document;
}

// Takes the value from the saved external file, not from the text last received. For
// "FuelEconomyUnit" it looks up "Fuel Economy" under "Units".
void Settings::RevertSettingToExternal(const std::string& key) {
    LOG(TRACE) << "Reverting setting " << key;
    const char* unit = nullptr;
    if (key != kLanguageTitle) {
        for (const ExternalUnit& candidate : kExternalUnits) {
            // The null test must come first, since comparing a std::string with a null pointer is
            // undefined behaviour.
            if (candidate.title != nullptr && key == candidate.title) {
                unit = candidate.member;
                break;
            }
        }
        if (unit == nullptr) {
            // The networked display publishes no value for it; the current value is kept.
            if (const size_t times = _notRevertedLines.Add()) {
                LOG(WARNING) << "Setting " << key << " has no external value; not reverted (" << times
                             << " such since the last such line)";
            }
            return;
        }
    }
    // An unreadable or malformed external settings file throws to the caller.
    base::SafeFileReader reader(_externalSettingsFile);
    reader.Read();
    const nlohmann::json external = base::ParseJson(reader.GetText());
    const std::string value = unit == nullptr ? external.at(kExternalLanguage).get<std::string>()
                                              : external.at(kExternalUnitsGroup).at(unit).get<std::string>();
    // Force gets past a row the user overrode, and override=false clears that mark, so later
    // merges can update the row again.
    SetSettings(key, value, true, false, true);
}

void Settings::CheckGlobalSettings() {
    base::ScopeTimeLogger timer("CheckGlobalSettings", 1);
    const std::string text = _reader->GetReceivedSettings();
    // Equal hashes normally skip the file comparison, but at counter 0 it runs anyway and so
    // notices a saved file that was altered or removed.
    if (!text.empty() && (_reader->GetReceivedSettingsHash() != _externalHash || _checkCounter == 0)) {
        if (_SaveIncomingSettingsFile(text)) {
            LOG(TRACE) << "External settings: Change detected. Processing.";
            _ProcessExternalSettings(text);
            LOG(TRACE) << "External settings: Updated.";
        } else {
            LOG(TRACE) << "External settings: No change detected. Continuing without processing.";
        }
    }
    // The counter runs from 0 to kMaxCheckCounter and back; with a maximum of 3, the values would
    // be 0, 1, 2, 3, 0. It advances even when nothing was received.
    _checkCounter = _checkCounter >= kMaxCheckCounter ? 0 : _checkCounter + 1;
}

bool Settings::_SaveIncomingSettingsFile(const std::string& text) {
    base::SafeFileReader reader(_externalSettingsFile);
    const std::string fileText = reader.Read() ? reader.GetText() : std::string();
    // This hashes the text found on disk, not the new text about to be saved. After a change the
    // hash therefore catches up only when a later comparison reads the new file back.
    _externalHash = fileText.empty() ? 0 : std::hash<std::string>{}(fileText);
    _checkCounter = 0;
    if (fileText == text) {
        LOG(TRACE) << "External settings have not been changed.";
        return false;
    }
    base::SafeFileWriter writer(_externalSettingsFile, text);
    writer.Save();
    // Reports a change even if saving failed, so the merge still uses the text in memory.
    return true;
}

void Settings::_ProcessExternalSettings(const std::string& text) {
    if (text.empty()) {
        return;
    }
    LOG(TRACE) << "Parsing settings json. (" << text << ")";
    try {
        const nlohmann::json external = base::ParseJson(text);
        // Applied before "Units" is looked up, so a document without that group still sets the
        // language.
        SetSettings(kLanguageTitle, external.at(kExternalLanguage).get<std::string>(), true, false, false);
        const nlohmann::json& units = external.at(kExternalUnitsGroup);
        for (const ExternalUnit& unit : kExternalUnits) {
            // A missing or non-text unit ends the merge here, but values already set remain. If
            // "Volume" is missing, the four titled units before it have already been offered to
            // SetSettings.
            const std::string value = units.at(unit.member).get<std::string>();
            if (unit.title != nullptr) {
                // A refused write (a row a user overrode) leaves that row alone; the merge goes on.
                SetSettings(unit.title, value, true, false, false);
            }
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << "Error parsing settings json file: " << e.what();
    }
}

}  // namespace qel::core
