// The graphics package's service files: which files count, what is read from them, and that
// broken ones are skipped without harming the others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/zero_conf_handler_config.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

namespace qel::test {
namespace {

using core::ZeroConfHandlerConfigEntry;
using ::testing::ElementsAre;

// The values go into the XML unescaped, so a caller must pass text that is already valid there:
// "Boat &amp; Pages" in the file is what the reader returns as "Boat & Pages". Records are written
// in the order given, which lets a test check that the order survives.
std::string ServiceFile(const std::string& name, const std::string& type, const std::string& port,
                        const std::vector<std::string>& txt = {}) {
    std::string xml = "<?xml version=\"1.0\" standalone='no'?>\n<service-group>\n  <name>" + name +
                      "</name>\n  <service>\n    <type>" + type + "</type>\n    <port>" + port + "</port>\n";
    for (const std::string& record : txt) {
        xml += "    <txt-record>" + record + "</txt-record>\n";
    }
    return xml + "  </service>\n</service-group>\n";
}

class ZeroConfHandlerConfigTest : public ::testing::Test {
protected:
    // The slash is added here because the reader is handed the directory with its closing slash,
    // as the other direct calls below also do.
    std::vector<ZeroConfHandlerConfigEntry> Read() { return core::GetZeroConfHandlerConfig(_dir.Path() + "/"); }
    void Write(const std::string& file, const std::string& content) { TempDirectory::Write(_dir.File(file), content); }

    // Directory order is not something a test can rely on, so the names are sorted before
    // comparing. The vector is taken by value, so the caller's entries stay as they were.
    static std::vector<std::string> Names(std::vector<ZeroConfHandlerConfigEntry> entries) {
        std::vector<std::string> names;
        for (const auto& entry : entries) {
            names.push_back(entry.name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDirectory _dir;
};

TEST_F(ZeroConfHandlerConfigTest, CompleteFileGivesOneEntryWithItsRecordsInOrder) {
    // The capture has to exist before Read() runs, since the trace line checked at the end is
    // written while the file is being read.
    LogCapture log;
    // "b=2" stands before "a=1" on purpose: a reader that sorted the records would fail the check
    // below.
    Write("web.service", ServiceFile("Boat &amp; Pages", "_http._tcp", "80", {"path=/", "b=2", "a=1"}));

    const auto entries = Read();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "Boat & Pages");
    EXPECT_EQ(entries[0].type, "_http._tcp");
    EXPECT_EQ(entries[0].port, 80);
    EXPECT_THAT(entries[0].txtRecords, ElementsAre("path=/", "b=2", "a=1"));
    EXPECT_THAT(log.Messages("TRACE"), ElementsAre("Complete avahi service entry: Boat & Pages,_http._tcp"));
}

// Each rejected file misses one condition: a port, a type, a name, a service, the right root
// element, well-formed XML, any content, or the exact ".service" ending. A new condition in the
// reader deserves its own file here, so that a failure points at one cause.
TEST_F(ZeroConfHandlerConfigTest, OnlyCompleteServiceFilesCount) {
    LogCapture log;
    Write("good.service", ServiceFile("good", "_a._tcp", "1"));
    Write("noport.service", "<service-group><name>noport</name><service><type>_a._tcp</type></service></service-group>");
    Write("notype.service", "<service-group><name>notype</name><service><port>1</port></service></service-group>");
    Write("noname.service", "<service-group><service><type>_a._tcp</type><port>1</port></service></service-group>");
    Write("noservice.service", "<service-group><name>noservice</name></service-group>");
    Write("nogroup.service", "<group><name>x</name><service><type>_a._tcp</type><port>1</port></service></group>");
    Write("broken.service", "<service-group><name>broken</name><service><type>_a._tcp</type><port>1");
    Write("empty.service", "");
    Write("text.txt", ServiceFile("text", "_a._tcp", "1"));
    Write("trailing.services", ServiceFile("trailing", "_a._tcp", "1"));
    Write("also-good.service", ServiceFile("also-good", "_b._udp", "2"));
    Write(".service", ServiceFile("bare-suffix", "_a._tcp", "1"));  // eight characters: a name of its own

    EXPECT_THAT(Names(Read()), ElementsAre("also-good", "bare-suffix", "good"));
    EXPECT_EQ(log.Count("Complete avahi service entry: ", "TRACE"), 3u);
    // Leaving out an incomplete or malformed file is not reported as an error; only the three
    // accepted files show up in the trace count.
    EXPECT_TRUE(log.Messages("ERROR").empty());
}

TEST_F(ZeroConfHandlerConfigTest, OnlyTheFirstServiceOfAGroupIsUsed) {
    Write("two.service",
          "<service-group><name>two</name>"
          "<service><type>_first._tcp</type><port>10</port><txt-record>one</txt-record></service>"
          "<service><type>_second._tcp</type><port>20</port></service></service-group>");

    const auto entries = Read();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, "_first._tcp");
    EXPECT_EQ(entries[0].port, 10);
    EXPECT_THAT(entries[0].txtRecords, ElementsAre("one"));
}

// The text is read as an int and then cut to 16 bits. 65536 becomes 0, 70000 becomes 70000 - 65536
// = 4464, and -1 becomes 65535. Leading blanks and a plus sign are accepted, trailing letters end
// the number, and text with no number or one too large for an int gives 0.
TEST_F(ZeroConfHandlerConfigTest, PortTextIsConvertedLikeAnInt) {
    struct Case {
        const char* text;
        uint16_t port;
    };
    const Case cases[] = {
        {"50051", 50051}, {"  8080", 8080},   {"+22", 22},  {"65536", 0},   {"70000", 4464},
        {"443abc", 443},  {"-1", 65535},      {"", 0},      {"http", 0},    {"99999999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A directory of its own for each case keeps the entry count at one and the result tied to
        // this port text.
        TempDirectory dir;
        TempDirectory::Write(dir.File("p.service"), ServiceFile("p", "_p._tcp", c.text));
        const auto entries = core::GetZeroConfHandlerConfig(dir.Path() + "/");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].port, c.port);
    }
}

// An element that is present but empty still counts as present. That separates this file from the
// ones lacking an element altogether, which give no entry. An empty txt-record also keeps its
// place in the list.
TEST_F(ZeroConfHandlerConfigTest, ElementsWithoutTextGiveEmptyValues) {
    Write("bare.service",
          "<service-group><name/><service><type></type><port/><txt-record/><txt-record>x=1</txt-record>"
          "</service></service-group>");

    const auto entries = Read();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "");
    EXPECT_EQ(entries[0].type, "");
    EXPECT_EQ(entries[0].port, 0);
    EXPECT_THAT(entries[0].txtRecords, ElementsAre("", "x=1"));
}

// Blanks around and inside the name are kept and "%h" is not replaced, even though the attribute
// asks for it. The neighbouring domain, host and subtype elements must not be mistaken for the
// type.
TEST_F(ZeroConfHandlerConfigTest, NameIsTakenAsWrittenWithoutItsAttributes) {
    Write("wild.service",
          "<service-group><name replace-wildcards=\"yes\"> %h  pages </name>"
          "<service protocol=\"ipv4\"><domain-name>other</domain-name><host-name>h</host-name>"
          "<type>_w._tcp</type><subtype>_s._sub._w._tcp</subtype><port>5</port></service></service-group>");

    const auto entries = Read();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, " %h  pages ");
    EXPECT_EQ(entries[0].type, "_w._tcp");
}

TEST(ZeroConfHandlerConfigDirectoryTest, MissingDirectoryIsLoggedAndGivesNothing) {
    LogCapture log;
    std::string missing;
    {
        TempDirectory dir;
        missing = dir.Path() + "/services/";
    }
    EXPECT_TRUE(core::GetZeroConfHandlerConfig(missing).empty());
    EXPECT_THAT(log.Messages("ERROR"),
                ElementsAre("Not able to open path to Avahi service configs (" + missing + ")."));
}

}  // namespace
}  // namespace qel::test
