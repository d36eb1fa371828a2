// Fakes of the web side's tests: a page's connection, the settings store, the input/output status
// service and the data-item collection, and a recording server with connected pages.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/websocket/iconnection.h"
#include "core/inmea_data_item_collection.h"
#include "core/isettings.h"
#include "core/ws/iarvelo_io_status_service.h"
#include "core/ws/subscriber.h"
#include "core/ws/ws_raw_message.h"
#include "support/fake_io_status_service.h"
#include "support/fake_websocket.h"
#include "unit/ws/ws_test_parsers.h"

namespace qel::core::ws::test {

// A page's connection: records the text frames sent to it.
class FakeConnection : public base::websocket::IConnection {
public:
    explicit FakeConnection(uint64_t id) : _id(id) {}

    uint64_t Id() const override { return _id; }
    const std::string& RemoteAddress() const override { return _address; }
    uint16_t RemotePort() const override { return 4000; }
    bool IsOpen() const override { return open; }
    void Send(std::string_view payload, base::websocket::Opcode) override { frames.emplace_back(payload); }
    void Close(uint16_t, std::string_view) override { open = false; }
    void Terminate() override { open = false; }
    void SetUserData(std::shared_ptr<void> data) override { _userData = std::move(data); }
    std::shared_ptr<void> UserData() const override { return _userData; }
    void SetMessageLimit(size_t) override {}
    void SetEvictable(bool) override {}
    void PauseReceiving(std::chrono::milliseconds) override {}

    bool open = true;
    std::vector<std::string> frames;

private:
    uint64_t _id;
    std::string _address = "192.0.2.10";
    std::shared_ptr<void> _userData;
};

// Records the writes; RevertSettingToExternal throws when told to, like a store whose external
// settings file cannot be read.
class FakeSettings : public ISettings {
public:
    struct Write {
        std::string key;
        std::string value;
        bool external;
        bool override;
        bool force;
    };

    void CheckGlobalSettings() override {}
    bool SetSettings(const std::string& key, const std::string& value, bool external, bool override,
                     bool force) override {
        writes.push_back({key, value, external, override, force});
        return true;
    }
    std::string GetSetting(const std::string&) const override { return {}; }
    uint8_t GetLanguageIndex() override { return languageIndex; }
    const nlohmann::json& GetSettingsJson() override { return document; }
    void RevertSettingToExternal(const std::string& key) override {
        if (revertThrows) {
            throw std::runtime_error("external settings unreadable");
        }
        reverts.push_back(key);
    }
    void Init(std::weak_ptr<IWebsocket>, std::weak_ptr<IZeroConfHandler>) override {}

    uint8_t languageIndex = 0;
    bool revertThrows = false;
    nlohmann::json document;  // null: no settings file loaded
    std::vector<Write> writes;
    std::vector<std::string> reverts;
};

using FakeIoStatusService = qel::test::FakeIoStatusService;

class FakeDataItemCollection : public INmeaDataItemCollection {
public:
    std::shared_ptr<NMEADataItem> FindItem(uint16_t id) const override {
        for (const auto& item : items) {
            if (item->id == id) {
                return item;
            }
        }
        return nullptr;
    }
    void SendMatchTable(std::shared_ptr<Subscriber>) override {}
    void SendDeviceList(std::shared_ptr<Subscriber>) override {}

    std::vector<std::shared_ptr<NMEADataItem>> items;
};

// A recording server with the web parsers, to which pages connect.
class PagesWebsocket : public qel::test::FakeWebsocket {
public:
    PagesWebsocket() { _parsingHandler = MakeWebParsers(); }

    // A connected page: its subscriber (client id "1", "2", ... in connection order).
    std::shared_ptr<Subscriber> Connect() {
        auto connection = std::make_shared<FakeConnection>(_subscribers.size() + 1);
        auto subscriber =
            std::make_shared<Subscriber>(std::to_string(_subscribers.size() + 1), connection, TimePoint{});
        _subscribers.push_back(subscriber);
        return subscriber;
    }

    using TimePoint = std::chrono::steady_clock::time_point;
};

}  // namespace qel::core::ws::test
