// The networked display's settings service as a peer on loopback that sends the input as its
// document and closes: the external settings reader takes the stream, and the settings store merges
// the document it received into its own (qelSettings.json, a fixed document here).
#include "base/uv/loop.h"
#include "core/settings.h"
#include "fuzz/fuzz_support.h"
#include "support/fake_settings_service.h"
#include "support/fake_zero_conf_handler.h"
#include "support/loop_runner.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const std::string kLocalDocument =
    R"({"version":"2.1","Settings":[)"
    R"({"title":"Language","currentSetting":{"symbol":"en-US","description":"","isExternalSetting":true,)"
    R"("isOverridden":false},"possibleChoices":[{"symbol":"en-US","description":"English"},)"
    R"({"symbol":"de-DE","description":"Deutsch"}]},)"
    R"({"title":"Depth","currentSetting":{"symbol":"m","description":"Meters","isExternalSetting":true,)"
    R"("isOverridden":false},"possibleChoices":[{"symbol":"m","description":"Meters"},)"
    R"({"symbol":"ft","description":"Feet"}]},)"
    R"({"title":"DistanceUnit","currentSetting":{"symbol":"nm","description":"Nautical miles",)"
    R"("isExternalSetting":false,"isOverridden":true},"possibleChoices":[{"symbol":"km","description":"Km"}]}]})";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string localFile = qel::fuzz::ScratchDirectory() + "/qelSettings.json";
    static const std::string externalFile = qel::fuzz::ScratchDirectory() + "/ostrelsettings.json";
    static const std::shared_ptr<qel::base::uv::Loop> loop = qel::base::uv::Loop::Create();
    qel::fuzz::WriteFile(localFile, reinterpret_cast<const uint8_t*>(kLocalDocument.data()), kLocalDocument.size());
    qel::fuzz::WriteFile(externalFile, nullptr, 0);
    unlink(externalFile.c_str());
    {
        qel::test::FakeSettingsService service(loop);
        service.Serve(std::string(reinterpret_cast<const char*>(data), size));
        auto zeroConf = std::make_shared<qel::test::FakeZeroConfHandler>();
        auto settings = std::make_shared<qel::core::Settings>(localFile, externalFile, loop);
        settings->Init({}, zeroConf);
        zeroConf->Resolve({service.Result()});
        if (!qel::test::RunUntil(*loop, [&] { return service.Closed() >= 1; }, std::chrono::seconds(30))) {
            std::fprintf(stderr, "fuzz: the reader never closed the connection\n");
            std::abort();
        }
        settings->CheckGlobalSettings();
        (void)settings->GetSettingsJson();
    }
    loop->CloseAll();
    return 0;
}
