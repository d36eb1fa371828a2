// The client of the networked display's settings service, against a real service on loopback and a
// zero-conf handler that plays the browse passes on a worker thread.
#include "core/external_settings_reader.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/uv/loop.h"
#include "support/fake_settings_service.h"
#include "support/fake_zero_conf_handler.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/loop_runner.h"

namespace qel::core {
namespace {

using test::FakeSettingsService;
using test::FakeZeroConfHandler;
using test::RunUntil;

const std::string kDocument =
    R"({"Language":"de-DE","Units":{"Altitude":"m","Atmospheric Pressure":"hPa","Depth":"m","Distance":"km"}})";
const std::string kOtherDocument = R"({"Language":"fr-FR"})";
constexpr const char* kKey = "a31fdef7-e782-25c1-64c4-a4f49f234642";

class ExternalSettingsReaderTest : public ::testing::Test {
protected:
    void TearDown() override {
        reader.reset();
        EXPECT_EQ(loop->CloseAll(), 0);
    }

    // One browse pass that finds the service, and the fetch it leads to, until the reader has
    // closed the connection again.
    void Fetch(FakeSettingsService& service, const std::string& document) {
        service.Serve(document);
        const int closed = service.Closed();
        EXPECT_EQ(zeroConf->Resolve({service.Result()}), std::vector<BrowseContinuation>{BrowseContinuation::Continue});
        ASSERT_TRUE(RunUntil(*loop, [&] { return service.Closed() == closed + 1; }));
    }

    std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::Create();
    test::LogCapture log;
    std::shared_ptr<FakeZeroConfHandler> zeroConf = std::make_shared<FakeZeroConfHandler>();
    std::unique_ptr<ExternalSettingsReader> reader = std::make_unique<ExternalSettingsReader>(kKey, loop);
};

TEST_F(ExternalSettingsReaderTest, FetchesTheDocumentResetsTheConnectionAndBrowsesAgain) {
    FakeSettingsService service(loop);
    reader->SetZeroConfHandler(zeroConf);
    const std::vector<FakeZeroConfHandler::Browser> browsers = zeroConf->Browsers();
    ASSERT_EQ(browsers.size(), 1u);
    EXPECT_EQ(browsers[0].key, kKey);
    EXPECT_EQ(browsers[0].type, "_ostrel-mrn-stng._tcp");

    Fetch(service, kDocument);
    EXPECT_EQ(reader->GetReceivedSettings(), kDocument);
    EXPECT_EQ(reader->GetReceivedSettingsHash(), std::hash<std::string>{}(kDocument));
    EXPECT_EQ(service.Reset(), 1);
    EXPECT_EQ(zeroConf->addCount, 2);  // the browse is asked for again when the service has closed
    ASSERT_TRUE(RunUntil(*loop, [&] { return log.Contains("ExternalSettingsReader - Close event."); }));
    EXPECT_TRUE(log.Contains("Browse MDNS Service Success  for service Display settings with ip: 127.0.0.1 port: " +
                                 std::to_string(service.Port()) + " type: _ostrel-mrn-stng._tcp",
                             "DEBUG"));
    EXPECT_TRUE(log.Contains("ExternalSettingsReader - Connected to socket", "DEBUG"));
    EXPECT_TRUE(log.Contains("External settings reader: Incoming data (length:" + std::to_string(kDocument.size()) +
                                 ").",
                             "TRACE"));
    EXPECT_TRUE(log.Contains("ExternalSettingsReader - Done reading socket.", "DEBUG"));
    EXPECT_EQ(log.Count("", "ERROR"), 0u);

    // The next pass that finds the service fetches the document again.
    Fetch(service, kOtherDocument);
    EXPECT_EQ(reader->GetReceivedSettings(), kOtherDocument);
    EXPECT_EQ(reader->GetReceivedSettingsHash(), std::hash<std::string>{}(kOtherDocument));
    EXPECT_EQ(service.Accepted(), 2);
}

TEST_F(ExternalSettingsReaderTest, KeepsADocumentThatArrivesInSeveralReadsWhole) {
    FakeSettingsService service(loop);
    reader->SetZeroConfHandler(zeroConf);
    zeroConf->Resolve({service.Result()});
    ASSERT_TRUE(RunUntil(*loop, [&] { return service.Accepted() == 1; }));

    const std::vector<std::string> parts{kDocument.substr(0, 20), kDocument.substr(20, 30), kDocument.substr(50)};
    for (size_t i = 0; i < parts.size(); ++i) {
        service.Send(parts[i]);
        ASSERT_TRUE(RunUntil(*loop, [&] { return log.Count("Incoming data (length:") == i + 1; }));
        EXPECT_EQ(reader->GetReceivedSettings(), "");  // nothing is handed out before the service has closed
    }
    service.Finish();
    ASSERT_TRUE(RunUntil(*loop, [&] { return service.Closed() == 1; }));
    EXPECT_EQ(reader->GetReceivedSettings(), kDocument);
    EXPECT_EQ(reader->GetReceivedSettingsHash(), std::hash<std::string>{}(kDocument));
}

TEST_F(ExternalSettingsReaderTest, ConnectsToTheFirstInstanceOfAPass) {
    FakeSettingsService first(loop);
    FakeSettingsService second(loop);
    first.Serve(kDocument);
    second.Serve(kOtherDocument);
    reader->SetZeroConfHandler(zeroConf);
    EXPECT_EQ(zeroConf->Resolve({first.Result("one"), second.Result("two")}),
              (std::vector<BrowseContinuation>{BrowseContinuation::Continue, BrowseContinuation::Continue}));
    ASSERT_TRUE(RunUntil(*loop, [&] { return first.Closed() == 1; }));
    EXPECT_EQ(second.Accepted(), 0);
    EXPECT_EQ(reader->GetReceivedSettings(), kDocument);
}

TEST_F(ExternalSettingsReaderTest, AResultThatCannotBeConnectedToResumesBrowsing) {
    struct Case {
        const char* what;
        std::function<void(BrowseServiceResult&)> spoil;
        const char* warning;
    };
    const std::vector<Case> cases{
        {"port 0", [](BrowseServiceResult& r) { r.port = 0; }, nullptr},
        {"no address", [](BrowseServiceResult& r) { r.address.clear(); }, nullptr},
        {"IPv6 on an interface that does not exist",
         [](BrowseServiceResult& r) {
             r.address = "fe80::1";
             r.isIpv6 = true;
             r.interface = 999999;
         },
         "External settings reader: no network interface with index 999999 for fe80::1"},
    };
    FakeSettingsService service(loop);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        zeroConf = std::make_shared<FakeZeroConfHandler>();
        reader = std::make_unique<ExternalSettingsReader>(kKey, loop);
        reader->SetZeroConfHandler(zeroConf);
        BrowseServiceResult result = service.Result();
        c.spoil(result);
        zeroConf->Resolve({result});
        ASSERT_TRUE(RunUntil(*loop, [&] { return zeroConf->addCount == 2; }));
        EXPECT_EQ(log.Count("", "ERROR"), 0u);
        EXPECT_EQ(log.Messages("WARNING"), c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});

        // The failed attempt left no connection pending: the next result is connected to.
        const int accepted = service.Accepted();
        Fetch(service, kDocument);
        EXPECT_EQ(service.Accepted(), accepted + 1);
        EXPECT_EQ(reader->GetReceivedSettings(), kDocument);
    }
}

TEST_F(ExternalSettingsReaderTest, ReachesAnIpv6ServiceWithTheScopeOfItsInterface) {
    if (!::qel::test::Ipv6LoopbackAvailable()) {
        GTEST_SKIP() << ::qel::test::kNoIpv6Loopback;
    }
    auto service = std::make_unique<FakeSettingsService>(loop, true);
    reader->SetZeroConfHandler(zeroConf);
    service->Serve(kDocument);
    BrowseServiceResult result = service->Result();
    result.interface = static_cast<int>(::if_nametoindex("lo"));
    zeroConf->Resolve({result});
    ASSERT_TRUE(RunUntil(*loop, [&] { return service->Closed() == 1; }));
    EXPECT_EQ(reader->GetReceivedSettings(), kDocument);
}

TEST_F(ExternalSettingsReaderTest, ARefusedConnectionClearsTheTextAndIsTriedAgainAtTheNextPass) {
    FakeSettingsService service(loop);
    FakeSettingsService refusing(loop, false, false);
    reader->SetZeroConfHandler(zeroConf);
    Fetch(service, kDocument);
    const int registrations = zeroConf->addCount;

    zeroConf->Resolve({refusing.Result()});
    ASSERT_TRUE(RunUntil(*loop, [&] { return log.Contains("ExternalSettingsReader - Closed connection."); }));
    EXPECT_EQ(log.Messages("ERROR"),
              std::vector<std::string>{"External settings reader: Error on TCP socket. Error name: ECONNREFUSED   - "
                                       "Error message: connection refused   - Error Code: -111"});
    EXPECT_EQ(reader->GetReceivedSettings(), "");
    EXPECT_EQ(reader->GetReceivedSettingsHash(), 0u);
    EXPECT_EQ(zeroConf->addCount, registrations + 1);

    Fetch(service, kOtherDocument);
    EXPECT_EQ(reader->GetReceivedSettings(), kOtherDocument);
}

TEST_F(ExternalSettingsReaderTest, TheFailureFunctionClearsTheReceivedText) {
    FakeSettingsService service(loop);
    reader->SetZeroConfHandler(zeroConf);
    Fetch(service, kDocument);
    zeroConf->Fail("_ostrel-mrn-stng._tcp");
    ASSERT_TRUE(RunUntil(*loop, [&] { return reader->GetReceivedSettings().empty(); }));
    EXPECT_EQ(reader->GetReceivedSettingsHash(), 0u);
    EXPECT_TRUE(log.Contains("Browse MDNS Service Failed for service _ostrel-mrn-stng._tcp", "DEBUG"));
}

TEST_F(ExternalSettingsReaderTest, AServiceThatSendsTooMuchIsCutOff) {
    FakeSettingsService service(loop);
    reader->SetZeroConfHandler(zeroConf);
    Fetch(service, kDocument);

    service.ServeByHand();
    zeroConf->Resolve({service.Result()});
    ASSERT_TRUE(RunUntil(*loop, [&] { return service.Accepted() == 2; }));
    const std::string chunk(8000, ' ');
    for (int i = 0; i < 10 && !log.Contains("connection dropped"); ++i) {
        const size_t reads = log.Count("Incoming data (length:");
        service.Send(chunk);
        ASSERT_TRUE(RunUntil(*loop, [&] { return log.Count("Incoming data (length:") > reads; }));
    }
    ASSERT_TRUE(RunUntil(*loop, [&] { return service.Closed() == 2; }));
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"External settings reader: the service sent more than "
                                                              "65536 bytes; connection dropped."});
    EXPECT_EQ(service.Reset(), 2);
    EXPECT_EQ(reader->GetReceivedSettings(), kDocument);  // the last complete document stays

    Fetch(service, kOtherDocument);
    EXPECT_EQ(reader->GetReceivedSettings(), kOtherDocument);
}

TEST_F(ExternalSettingsReaderTest, AReaderDestroyedWhileConnectedLeavesNothingBehind) {
    FakeSettingsService service(loop);
    reader->SetZeroConfHandler(zeroConf);
    zeroConf->Resolve({service.Result()});
    ASSERT_TRUE(RunUntil(*loop, [&] { return service.Accepted() == 1; }));
    reader.reset();
    ASSERT_TRUE(RunUntil(*loop, [&] { return service.Closed() == 1; }));
    // The handler still holds the browse functions; they find the reader gone.
    EXPECT_EQ(zeroConf->Resolve({service.Result()}), std::vector<BrowseContinuation>{BrowseContinuation::Stop});
    loop->RunNoWait();
    EXPECT_EQ(service.Accepted(), 1);
}

}  // namespace
}  // namespace qel::core
