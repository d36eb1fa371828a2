// The settings store's document (qelSettings.json, from the graphics package): read when the
// store starts, then read as rows for the settings requests, looked up, changed and reverted.
#include "base/uv/loop.h"
#include "core/settings.h"
#include "core/settings_reader.h"
#include "fuzz/fuzz_support.h"

#include <exception>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string localFile = qel::fuzz::ScratchDirectory() + "/qelSettings.json";
    static const std::string externalFile = qel::fuzz::ScratchDirectory() + "/ostrelsettings.json";
    static const std::shared_ptr<qel::base::uv::Loop> loop = qel::base::uv::Loop::Create();
    qel::fuzz::WriteFile(localFile, data, size);
    {
        auto settings = std::make_shared<qel::core::Settings>(localFile, externalFile, loop);
        settings->Init({}, {});
        qel::core::SettingsReader reader(settings);
        const std::vector<qel::core::SettingsRow> rows = reader.GetSettings();
        (void)reader.GetSetting(qel::core::Settings::kLanguageTitle);
        (void)settings->GetLanguageIndex();
        // Changing a row the document has, and taking it back to the external value, as the page's
        // settings write does: a malformed row or external file throws, which the command catches.
        const std::string title = rows.empty() ? std::string(qel::core::Settings::kLanguageTitle) : rows.back().title;
        try {
            (void)settings->SetSettings(title, "de-DE", false, true, false);
            settings->RevertSettingToExternal(title);
        } catch (const std::exception&) {
        }
        (void)settings->GetSetting(title);
    }
    loop->CloseAll();
    return 0;
}
