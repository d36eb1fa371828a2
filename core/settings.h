// The unit's store of user-visible settings: the local settings file of the graphics package, kept
// in step with the language and units that a networked display publishes.
//
// Once read, the document in memory is the truth: a write changes it, tells the pages, and the file
// follows through a base::CoalescedWriter (at once when it was last written 5 s ago or more,
// otherwise 5 s after that last write, always the latest document; at Flush, which the core's stop
// calls). A file replaced by someone else (a newly installed graphics package: another inode, size
// or modification time) is read again at the next write, which then applies to it; one replaced
// while a write waits wins over the waiting write, as it would have if the write had gone at once.
#pragma once

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/coalesced_writer.h"
#include "base/isystem_time.h"
#include "base/log_throttle.h"
#include "core/isettings.h"

namespace qel::base::uv {
class Loop;
}  // namespace qel::base::uv

namespace qel::core {

class ExternalSettingsReader;

// Writes one row of the settings document, if the row's flags allow it:
// a row neither external nor overridden takes every write; an overridden row only a write with the
// override flag; an external row a write with the external or the override flag; the force flag
// overrules the row. Sets the symbol, the description of the matching choice and both flags.
// Returns false, leaving the value alone, when the row refuses.
bool SetJsonSetting(nlohmann::json& row, const std::string& key, const std::string& value, bool external,
                    bool override, bool force);

class Settings : public ISettings {
public:
    static constexpr const char* kExternalSettingsBrowseKey = "a31fdef7-e782-25c1-64c4-a4f49f234642";
    static constexpr const char* kLanguageTitle = "Language";
    // The check timer compares with the external settings file at least every this many calls + 1.
    static constexpr int kMaxCheckCounter = 50;
    // Bounds of what a write may add, far above what a graphics package declares (a few dozen
    // settings with short symbols): the pages write without a log-in, and every write rewrites the
    // whole file. A write beyond them is refused like one the row's flags refuse.
    static constexpr size_t kMaxSettingRows = 128;   // rows of "Settings" when a new title is added
    static constexpr size_t kMaxSettingText = 256;   // bytes of a title or a value

    // The least time between two writes of the local file.
    static constexpr std::chrono::seconds kWriteSpacing = base::CoalescedWriter::kDefaultSpacing;

    // Reads no file and starts nothing. The external settings reader connects on `loop` (the
    // default loop when none is given), where the write timer runs too. `clock` times the writes
    // (the steady clock when null); `writeTimer` replaces the loop's timer (tests).
    Settings(const std::string& localSettingsFile, const std::string& externalSettingsFile,
             std::shared_ptr<base::uv::Loop> loop = nullptr, std::shared_ptr<const base::ISystemTime> clock = nullptr,
             std::unique_ptr<base::CoalescedWriter::ITimer> writeTimer = nullptr);
    // Writes a waiting change.
    ~Settings() override;

    void CheckGlobalSettings() override;
    bool SetSettings(const std::string& key, const std::string& value, bool external, bool override,
                     bool force) override;
    std::string GetSetting(const std::string& key) const override;
    uint8_t GetLanguageIndex() override;
    void RevertSettingToExternal(const std::string& key) override;
    const nlohmann::json& GetSettingsJson() override;
    void Init(std::weak_ptr<ws::IWebsocket> websocket, std::weak_ptr<IZeroConfHandler> zeroConfHandler) override;
    bool Flush() override;

    // Whether a change waits to be written, and the writes of the local file so far (tests).
    bool WritePending() const { return _writer.Pending(); }
    uint64_t FileWrites() const { return _writer.Writes(); }

private:
    // What identifies the local file's version on disk without reading it.
    struct FileStamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        int64_t modifiedNs = 0;
        int64_t changedNs = 0;
        bool operator==(const FileStamp& other) const;
        bool operator!=(const FileStamp& other) const { return !(*this == other); }
    };
    FileStamp _StampOfFile() const;
    void _ReadSettingsFromFile();
    // Reads the local file again when it is not the one last read or written; the document stays
    // when the file is missing or unreadable. True when a document was taken from the file.
    bool _TakeUpReplacedFile();
    // The coalesced writer's write: the document as it is now.
    bool _WriteFile();
    // Compares the received text with the external settings file and saves it there when it
    // differs; true when it was saved.
    bool _SaveIncomingSettingsFile(const std::string& text);
    // Merges the language and the four unit settings of an external settings document.
    void _ProcessExternalSettings(const std::string& text);
    void _NotifyWebClients();

    size_t _externalHash = 0;
    int _checkCounter = 0;
    std::map<std::string, std::string> _values;
    nlohmann::json _document;
    std::string _localSettingsFile;
    std::string _externalSettingsFile;
    std::unique_ptr<ExternalSettingsReader> _reader;
    std::weak_ptr<ws::IWebsocket> _websocket;
    std::weak_ptr<IZeroConfHandler> _zeroConfHandler;
    FileStamp _stamp;  // of the local file as last read or written
    base::LogThrottle _tooLongLines{std::chrono::seconds{10}};
    base::LogThrottle _tooManyRowsLines{std::chrono::seconds{10}};
    base::LogThrottle _notRevertedLines{std::chrono::seconds{10}};
    base::CoalescedWriter _writer;
};

}  // namespace qel::core
