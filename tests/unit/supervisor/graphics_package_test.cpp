#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/fake_admin_context.h"
#include "support/fake_qel_client.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"
#include "support/test_scripts.h"
#include "support/zip_builder.h"
#include "supervisor/graphics_package.h"
#include "supervisor/zip_package_rewrite.h"

namespace qel::supervisor {
namespace {

namespace fs = std::filesystem;
using test::BuildZip;
using test::FakeAdminContext;
using test::FakeQelClient;
using test::TempDirectory;
using test::TestScripts;
using test::ZipEntry;

std::vector<uint8_t> GoodPackage(const std::string& page = "<html/>") {
    return BuildZip({{"web/", "", 040755}, {"web/index.html", page}, {"web/projectinfo.json", "{}"}});
}

// The archive the supervisor stores for the script: `package` as the check read it, written anew.
std::string Stored(const std::vector<uint8_t>& package) {
    const ZipPackageReading reading = ReadZipPackage(package.data(), package.size());
    EXPECT_EQ(reading.fault, "");
    std::string stored;
    RewriteZipPackage(package.data(), reading.entries, [&stored](const uint8_t* bytes, size_t size) {
        stored.append(reinterpret_cast<const char*>(bytes), size);
        return true;
    });
    return stored;
}

// Everything below `root` with its content ("" for directories and links).
std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        tree[entry.path().string()] =
            entry.is_regular_file() && !entry.is_symlink() ? TempDirectory::Read(entry.path().string()).value_or("") : "";
    }
    return tree;
}

class GraphicsPackageTest : public ::testing::Test {
protected:
    GraphicsPackageTest() : _scripts(_directory.Path() + "/scripts") {
        fs::create_directories(_directory.Path() + "/scripts");
        fs::create_directories(_directory.Path() + "/graphics/web");
        TempDirectory::Write(_directory.Path() + "/graphics/web/index.html", "installed");
        _paths.uploadFolder = _directory.Path() + "/upload/";
        // The stand-in installs by copying the package next to the installed pages.
        _paths.updateScript = _scripts.Add("updateqelgraphics.sh", "if [ \"$1\" = upload ]; then cp \"$2\" '" +
                                                                       _directory.Path() + "/graphics/package.zip'; fi");
        _context.graphicsInfo = {{"projectTitle", "Boat"}};
    }

    GraphicsPackage Package() const {
        return GraphicsPackage(_paths, std::make_shared<ScriptRunner>(), _client, GraphicsPackage::Limits(),
                               [this] { return _now; });
    }
    std::vector<std::string> Uploads() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(_paths.uploadFolder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    nlohmann::json Info() const {
        const auto infos = _context.OfType(0x11);
        return infos.empty() ? nlohmann::json() : infos.back().message.payload;
    }

    TempDirectory _directory;
    TestScripts _scripts;
    GraphicsPackage::Paths _paths;
    std::shared_ptr<FakeQelClient> _client = std::make_shared<FakeQelClient>();
    FakeAdminContext _context;
    std::time_t _now = 1700000000;
    test::LogCapture _log;
};

TEST_F(GraphicsPackageTest, AcceptedUploadIsInstalledAndAnnounced) {
    const std::vector<uint8_t> package = GoodPackage();
    Package().Install(_context, package);

    const std::string path = Package().UploadPath(_now);
    EXPECT_EQ(_scripts.Calls(), (std::vector<std::string>{"updateqelgraphics.sh upload " + path + " 0.0.0-2.999.999"}));
    // What the script is handed holds the same entries, written anew (the zip check's tests show how).
    const std::string stored = Stored(package);
    EXPECT_NE(stored, std::string(package.begin(), package.end()));
    EXPECT_EQ(TempDirectory::Read(_directory.Path() + "/graphics/package.zip"), stored);
    EXPECT_EQ(fs::path(path).filename().string().substr(0, 16), "graphics_upload_");
    ASSERT_EQ(_context.Types(), (std::vector<int>{0x10, 0x11, 0x40, 0x10}));
    for (const auto& sent : _context.sent) {
        EXPECT_TRUE(sent.broadcast);
    }
    EXPECT_EQ(_context.modes, (std::vector<SupervisorMode>{SupervisorMode::UPGRADING_GRAPHICS, SupervisorMode::DEFAULT}));
    EXPECT_EQ(Info(), (nlohmann::json{{"infoMessage", 0x10}, {"payload", "Upload successful."}, {"payloadAdditional", ""}}));
    EXPECT_EQ(_context.sent[2].message.payload, (nlohmann::json{{"graphicsInfo", _context.graphicsInfo}}));
    EXPECT_EQ(_client->calls, (std::vector<std::string>{"ReloadGraphics", "ReloadMdns", "ReloadClients"}));
    EXPECT_TRUE(_log.Contains("Return value from updateqelgraphics.sh upload: 0", "INFO"));
}

TEST_F(GraphicsPackageTest, UploadScriptExitCodes) {
    const std::string corrupted = "Graphics upload failed. Graphics package is corrupted.";
    const struct {
        int code;
        std::string version;
        uint8_t info;
        std::string payload;
        std::string additional;
    } cases[] = {
        {0, "", 0x10, "Upload successful.", ""},
        {1, "", 0x11, "Upload failed.", ""},
        {2, "", 0x11, "Upload failed.", ""},
        {3, "", 0x11, corrupted, ""},
        {4, "", 0x11, corrupted, "Missing folder web."},
        {5, "", 0x11, corrupted, "Missing file web/projectinfo.json."},
        {6, "", 0x11, corrupted, "Missing file web/index.html."},
        {7, "", 0x11, corrupted, "Unzip failed."},
        {8, "", 0x11, "Graphics upload failed. Target platform not supported.", ""},
        {9, "1.7.3\n", 0x11, "Graphics upload failed. Target Platform Version is not supported.",
         "The uploaded graphics package is using Target Platform Version 1 while this system supports Target "
         "Platform Version 2."},
        {9, "", 0x11, "Graphics upload failed. Target Platform Version is not supported.",
         "The uploaded graphics package is using Target Platform Version 0 while this system supports Target "
         "Platform Version 2."},
        {10, "", 0x11, "Upload failed.", ""},
        {127, "", 0x11, "Upload failed.", ""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.code);
        _scripts.SetExitCode("updateqelgraphics.sh", "upload", each.code);
        _scripts.SetOutput("updateqelgraphics.sh", "get_target_platform_version", each.version);
        _context.sent.clear();
        _client->calls.clear();

        Package().Install(_context, GoodPackage());

        EXPECT_EQ(Info(), (nlohmann::json{{"infoMessage", each.info}, {"payload", each.payload},
                                          {"payloadAdditional", each.additional}}));
        // Reloads, clean-up and the package information follow whatever the result.
        EXPECT_EQ(_client->calls.size(), 3u);
        EXPECT_EQ(_context.Types(), (std::vector<int>{0x10, 0x11, 0x40, 0x10}));
    }
}

TEST_F(GraphicsPackageTest, HostileUploadsAreRefusedBeforeAnythingIsWritten) {
    // An earlier upload, which must stay the stored one.
    Package().Install(_context, GoodPackage("first"));
    const std::string outside = _directory.Path() + "/outside.html";
    std::vector<uint8_t> truncated = GoodPackage();
    truncated.resize(truncated.size() - 10);
    std::vector<uint8_t> halved = GoodPackage();
    halved.resize(halved.size() / 2);
    const std::vector<uint8_t> notZip = {'<', 'h', 't', 'm', 'l', '>'};

    const struct {
        const char* name;
        std::vector<uint8_t> package;
    } cases[] = {
        {"parent directory", BuildZip({{"../outside.html", "x"}})},
        {"parent directory deeper", BuildZip({{"web/../../outside.html", "x"}})},
        {"parent directory alone", BuildZip({{"web/..", ""}})},
        {"absolute path", BuildZip({{outside, "x"}})},
        {"drive letter", BuildZip({{"C:/outside.html", "x"}})},
        {"backslashes", BuildZip({{"web\\..\\..\\outside.html", "x"}})},
        {"symbolic link", BuildZip({{"web/", "", 040755}, {"web/link", outside, 0120777}})},
        {"device", BuildZip({{"web/dev", "", 020644}})},
        {"names that disagree", BuildZip({{"web/index.html", "x", 0100644, "../outside.html"}})},
        {"oversize when unpacked", BuildZip({{"web/index.html", "x", 0100644, "", 0xfffffff0}})},
        {"truncated", truncated},
        {"half an archive", halved},
        {"not a zip file", notZip},
        {"empty", {}},
    };
    const std::map<std::string, std::string> before = Tree(_directory.Path());
    const std::vector<std::string> callsBefore = _scripts.Calls();
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        _context.sent.clear();
        _now += 10;

        Package().Install(_context, each.package);

        EXPECT_EQ(Info(), (nlohmann::json{{"infoMessage", 0x11},
                                          {"payload", "Graphics upload failed. Graphics package is corrupted."},
                                          {"payloadAdditional", "Unzip failed."}}));
        EXPECT_EQ(_context.mode, SupervisorMode::DEFAULT);
    }
    // Nothing was written anywhere, the script never ran and the installed package is the old one.
    EXPECT_EQ(Tree(_directory.Path()), before);
    EXPECT_EQ(_scripts.Calls(), callsBefore);
    EXPECT_EQ(_log.Count("Refusing the uploaded graphics package: ", "ERROR"), std::size(cases));
}

TEST_F(GraphicsPackageTest, UploadIsNeverWrittenThroughALink) {
    // Someone has put a link where the next upload is stored.
    fs::create_directories(_paths.uploadFolder);
    const std::string victim = _directory.Path() + "/victim";
    TempDirectory::Write(victim, "keep");
    fs::create_symlink(victim, Package().UploadPath(_now));

    Package().Install(_context, GoodPackage());

    EXPECT_EQ(TempDirectory::Read(victim), "keep");
    EXPECT_TRUE(_scripts.Calls().empty());
    EXPECT_EQ(Info()["payload"], "Upload failed.");
}

TEST_F(GraphicsPackageTest, OnlyTheNewestUploadStays) {
    Package().Install(_context, GoodPackage("one"));
    _now += 1;
    Package().Install(_context, GoodPackage("two"));
    EXPECT_EQ(Uploads(), (std::vector<std::string>{fs::path(Package().UploadPath(_now)).filename().string()}));

    // Within one second both share one name; the second overwrites the first.
    const std::vector<uint8_t> three = GoodPackage("three");
    Package().Install(_context, three);
    ASSERT_EQ(Uploads().size(), 1u);
    EXPECT_EQ(TempDirectory::Read(Package().UploadPath(_now)), Stored(three));
}

TEST_F(GraphicsPackageTest, NothingHappensWhileBusy) {
    _context.mode = SupervisorMode::CHANGING_WIFI_SETTINGS;
    Package().Install(_context, GoodPackage());
    TempDirectory::Write(_directory.File("usb.zip"), "zip");
    Package().InstallFromUsb(_context, _directory.File("usb.zip"));
    EXPECT_EQ(Package().Reset(_context), 1);
    EXPECT_TRUE(_context.sent.empty());
    EXPECT_TRUE(_scripts.Calls().empty());
    EXPECT_TRUE(_client->calls.empty());
    EXPECT_EQ(_context.mode, SupervisorMode::CHANGING_WIFI_SETTINGS);
}

TEST_F(GraphicsPackageTest, Reset) {
    const struct {
        int code;
        int status;
        uint8_t info;
        const char* payload;
    } cases[] = {{0, 0, 0x10, "Upgrade successful."}, {1, 256, 0x11, "Upgrade failed."}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.code);
        _scripts.SetExitCode("updateqelgraphics.sh", "reset", each.code);
        _context.sent.clear();
        _client->calls.clear();

        EXPECT_EQ(Package().Reset(_context), each.status);

        ASSERT_EQ(_context.Types(), (std::vector<int>{0x10, 0x11, 0x40, 0x10}));
        EXPECT_FALSE(_context.sent[1].broadcast);
        EXPECT_EQ(_context.sent[1].message.payload,
                  (nlohmann::json{{"infoMessage", each.info}, {"payload", each.payload}, {"payloadAdditional", ""}}));
        EXPECT_TRUE(_context.sent[2].broadcast);
        EXPECT_EQ(_client->calls, (std::vector<std::string>{"ReloadGraphics", "ReloadMdns", "ReloadClients"}));
        EXPECT_TRUE(_log.Contains("Return value from updateqelgraphics.sh reset : " + std::to_string(each.status), "INFO"));
    }
}

TEST_F(GraphicsPackageTest, WithoutTheMainDaemonNothingIsReloaded) {
    _client.reset();
    Package().Install(_context, GoodPackage());
    EXPECT_EQ(Package().Reset(_context), 0);
    EXPECT_EQ(_context.OfType(0x40).size(), 2u);
    EXPECT_FALSE(_log.Contains("Sending RELOAD_GRAPHICS_PACKAGE to QEL daemon."));
}

TEST_F(GraphicsPackageTest, UsbInstallation) {
    const std::vector<uint8_t> package = GoodPackage("usb");
    const std::string usbFile = _directory.File("stick package.zip");
    TempDirectory::Write(usbFile, std::string(package.begin(), package.end()));
    Package().InstallFromUsb(_context, usbFile);
    EXPECT_EQ(Info()["payload"], "Upload successful.");
    EXPECT_EQ(TempDirectory::Read(Package().UploadPath(_now)), Stored(package));
    EXPECT_TRUE(_log.Contains("User uploads graphics from USB.", "INFO"));

    const std::string fifo = _directory.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    GraphicsPackage::Limits small;
    small.maxPackageSize = 10;
    for (const std::string& path : {std::string(), _directory.File("absent.zip"), _directory.Path(), fifo}) {
        SCOPED_TRACE(path);
        _context.sent.clear();
        Package().InstallFromUsb(_context, path);
        ASSERT_EQ(_context.sent.size(), 1u);
        EXPECT_FALSE(_context.sent[0].broadcast);
        EXPECT_EQ(_context.sent[0].message.payload,
                  (nlohmann::json{{"infoMessage", 0x11}, {"payload", "Upgrade failed. Usb file not found."},
                                  {"payloadAdditional", ""}}));
    }
    _context.sent.clear();
    GraphicsPackage(_paths, std::make_shared<ScriptRunner>(), _client, small, [this] { return _now; })
        .InstallFromUsb(_context, usbFile);
    EXPECT_EQ(_context.Types(), (std::vector<int>{0x11}));
    EXPECT_EQ(_context.mode, SupervisorMode::DEFAULT);
}

TEST_F(GraphicsPackageTest, UploadScriptThatDidNotExitWithZeroIsAFailure) {
    // Killed by a signal: its wait status has 0 in bits 8 to 15.
    for (const char* extra : {"kill -9 $$", "kill -TERM $$"}) {
        SCOPED_TRACE(extra);
        _context.sent.clear();
        _paths.updateScript = _scripts.Add("updateqelgraphics.sh", extra);
        Package().Install(_context, GoodPackage());
        EXPECT_EQ(Info(), (nlohmann::json{{"infoMessage", 0x11}, {"payload", "Upload failed."}, {"payloadAdditional", ""}}));
    }
    EXPECT_TRUE(_log.Contains("Return value from updateqelgraphics.sh upload: 137", "INFO"));
    EXPECT_EQ(ScriptRunner::ExitCode(-1), 255);
    EXPECT_EQ(ScriptRunner::ExitCode(0), 0);
    EXPECT_EQ(ScriptRunner::ExitCode(7 << 8), 7);
}

TEST_F(GraphicsPackageTest, UploadThatDoesNotFitOnTheDiskLeavesNothingBehind) {
    // The disk is full after 4096 bytes of the package: a file-size limit in a child process.
    const std::vector<uint8_t> package = GoodPackage(std::string(64 * 1024, 'x'));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Package().Install(_context, package);
        const bool failed = Info().value("payload", "") == "Upload failed.";
        ::_exit(failed && Uploads().empty() && _scripts.Calls().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(Uploads().empty());
}

TEST_F(GraphicsPackageTest, UsbPackageLargerThanAFrameIsInstalledAndATooLargeOneSaysSo) {
    // More than the 16 MiB a frame of the page can carry.
    const std::vector<uint8_t> package = GoodPackage(std::string(17 * 1024 * 1024, 'x'));
    const std::string usbFile = _directory.File("big.zip");
    TempDirectory::Write(usbFile, std::string(package.begin(), package.end()));
    Package().InstallFromUsb(_context, usbFile);
    EXPECT_EQ(Info()["payload"], "Upload successful.");

    _context.sent.clear();
    GraphicsPackage::Limits small;
    small.maxPackageSize = 1000;
    GraphicsPackage(_paths, std::make_shared<ScriptRunner>(), _client, small, [this] { return _now; })
        .InstallFromUsb(_context, usbFile);
    ASSERT_EQ(_context.sent.size(), 1u);
    EXPECT_FALSE(_context.sent[0].broadcast);
    EXPECT_EQ(_context.sent[0].message.payload,
              (nlohmann::json{{"infoMessage", 0x11},
                              {"payload", "Upgrade failed. Usb file too large."},
                              {"payloadAdditional", "The package has " + std::to_string(package.size()) +
                                                        " bytes; at most 1000 are accepted."}}));
}

}  // namespace
}  // namespace qel::supervisor
