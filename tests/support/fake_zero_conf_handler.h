// An IZeroConfHandler for tests: keeps the registered browsers and lets the test play a browse pass,
// calling the success functions on a thread of their own as the real handler's worker does.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/izero_conf_handler.h"

namespace qel::test {

class FakeZeroConfHandler : public core::IZeroConfHandler {
public:
    struct Browser {
        std::string key;
        std::string type;
        BrowseSuccess success;
        BrowseFailure failure;
    };

    void Start() override { ++startCount; }
    void Stop() override { ++stopCount; }
    void ReloadConfigs() override { ++reloadCount; }
    void AddConfigEntry(const core::ZeroConfHandlerConfigEntry& entry) override { entries.push_back(entry); }
    // Like the real handler: a second registration of a key and type that is still registered is dropped.
    void AddServiceBrowser(const std::string& key, const std::string& type, BrowseSuccess success,
                           BrowseFailure failure) override {
        std::lock_guard<std::mutex> lock(_mutex);
        ++addCount;
        for (const Browser& browser : _browsers) {
            if (browser.key == key && browser.type == type) {
                return;
            }
        }
        _browsers.push_back({key, type, std::move(success), std::move(failure)});
    }

    // One browse pass that resolves these instances for every browser, on a worker thread. A browser
    // whose success function returned Stop for the last instance is removed after the pass. Returns
    // the results of the success functions in call order.
    std::vector<core::BrowseContinuation> Resolve(const std::vector<core::BrowseServiceResult>& results) {
        std::vector<core::BrowseContinuation> continuations;
        std::thread worker([&] {
            std::lock_guard<std::mutex> lock(_mutex);
            for (auto it = _browsers.begin(); it != _browsers.end();) {
                core::BrowseContinuation last = core::BrowseContinuation::Continue;
                for (const core::BrowseServiceResult& result : results) {
                    last = it->success(result);
                    continuations.push_back(last);
                }
                it = last == core::BrowseContinuation::Stop ? _browsers.erase(it) : it + 1;
            }
        });
        worker.join();
        return continuations;
    }
    // Calls every browser's failure function on a worker thread.
    void Fail(const std::string& text) {
        std::thread worker([&] {
            std::lock_guard<std::mutex> lock(_mutex);
            for (const Browser& browser : _browsers) {
                browser.failure(text);
            }
        });
        worker.join();
    }

    std::vector<Browser> Browsers() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _browsers;
    }

    int startCount = 0;
    int stopCount = 0;
    int reloadCount = 0;
    std::vector<core::ZeroConfHandlerConfigEntry> entries;
    int addCount = 0;  // every AddServiceBrowser call, also the dropped ones

private:
    mutable std::mutex _mutex;
    std::vector<Browser> _browsers;
};

}  // namespace qel::test
