#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_directory.h"
#include "support/zip_builder.h"
#include "supervisor/script_runner.h"
#include "supervisor/zip_package_check.h"

namespace qel::supervisor {
namespace {

using test::BuildZip;

std::string Fault(const std::vector<uint8_t>& archive, const ZipLimits& limits = ZipLimits()) {
    return FindZipFault(archive.data(), archive.size(), limits);
}

// An archive written by Python's zipfile module to standard output, which it cannot seek, so
// that every entry carries a data descriptor; `entries` is Python code that fills `z`.
std::vector<uint8_t> PythonZip(const std::string& entries) {
    const std::string program = "import sys, zipfile\n"
                                "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z:\n" +
                                entries;
    const ScriptRunner::Output output = ScriptRunner().Capture({"/usr/bin/python3", "-c", program});
    EXPECT_EQ(output.status, 0);
    return std::vector<uint8_t>(output.text.begin(), output.text.end());
}

TEST(ZipPackageCheckTest, ArchivesOfOrdinaryToolsPass) {
    const struct {
        const char* name;
        std::vector<uint8_t> archive;
    } cases[] = {
        {"package written by zipfile",
         PythonZip("    z.writestr('web/', '')\n"
                   "    z.writestr('web/index.html', '<html>' * 1000)\n"
                   "    z.writestr('web/img/logo..png', 'png')\n"
                   "    z.writestr('web/projectinfo.json', '{}')\n"
                   "    z.comment = b'made for the boat'\n")},
        {"names with dots", BuildZip({{"web/..hidden", "x"}, {"web/a..b", "x"}, {"./web/index.html", "x"}})},
        {"entries without a file mode", BuildZip({{"web/index.html", "x", 0}})},
        {"Unicode path of a name with an accent",
         BuildZip({{"web/caf\x82.html", "x", 0100644, "", 0, test::UnicodePathField("web/caf\xc3\xa9.html", "web/caf\x82.html")}})},
        {"deflated entries", BuildZip({{"web/index.html", std::string(5000, 'a'), 0100644, "", 0, "", true}, {"web/b", "", 0100644, "", 0, "", true}})},
        {"empty archive", BuildZip({})},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(Fault(each.archive), "") << each.name;
    }
}

TEST(ZipPackageCheckTest, HostileArchivesAreNamed) {
    std::vector<uint8_t> withTail = BuildZip({{"web/index.html", "x"}});
    withTail.push_back(0);
    const struct {
        const char* name;
        std::vector<uint8_t> archive;
        std::string fault;
    } cases[] = {
        {"link written by zipfile",
         PythonZip("    i = zipfile.ZipInfo('web/link')\n"
                   "    i.create_system = 3\n"
                   "    i.external_attr = 0o120777 << 16\n"
                   "    z.writestr(i, '/etc/shadow')\n"),
         "an entry that is a symbolic link or special file"},
        {"climbing name written by zipfile", PythonZip("    z.writestr('web/../../x', 'x')\n"),
         "an entry name that climbs out of the package"},
        {"absolute name", BuildZip({{"/x", "x"}}), "an absolute entry name"},
        {"empty name", BuildZip({{"", "x"}}), "an entry without a name"},
        {"NUL in the name", BuildZip({{std::string("web/a\0b", 7), "x"}}), "an entry name with a NUL or backslash"},
        {"something after the end record", withTail, "a truncated zip archive (no end record)"},
        {"too short", {'P', 'K'}, "not a zip archive"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(Fault(each.archive), each.fault) << each.name;
    }
}

TEST(ZipPackageCheckTest, Limits) {
    const std::vector<uint8_t> archive = BuildZip({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
    ZipLimits limits;
    limits.maxUnpackedSize = 1200;
    EXPECT_EQ(Fault(archive, limits), "");
    limits.maxUnpackedSize = 1199;
    EXPECT_EQ(Fault(archive, limits), "an unpacked size above the limit");
    limits = ZipLimits();
    limits.maxEntries = 1;
    EXPECT_EQ(Fault(archive, limits), "too many entries");
}

// Archives that Debian's unzip or busybox's unzip would unpack otherwise than their central
// directory says: a name in a Unicode path field, an entry only the headers in file order show,
// records that understate what the data unpacks to.
TEST(ZipPackageCheckTest, ArchivesThatUnzipUnpacksOtherwiseAreRefused) {
    using test::UnicodePathField;
    const std::string zeros(2 << 20, '\0');
    ZipLimits limits;
    limits.maxUnpackedSize = 1 << 20;
    const struct {
        const char* name;
        std::vector<uint8_t> archive;
        std::string fault;
    } cases[] = {
        {"Unicode path that climbs out",
         BuildZip({{"web/index.html", "x", 0100644, "", 0, UnicodePathField("../../etc/profile", "web/index.html")}}),
         "an entry name that climbs out of the package (in its Unicode path field)"},
        {"absolute Unicode path",
         BuildZip({{"web/index.html", "x", 0100644, "", 0, UnicodePathField("/etc/profile", "web/index.html")}}),
         "an absolute entry name (in its Unicode path field)"},
        {"extra field that overruns its block",
         BuildZip({{"web/index.html", "x", 0100644, "", 0, std::string("\x75\x70\x09\x00\x01", 5)}}),
         "a damaged extra field"},
        {"PKWARE Unix field with a link target",
         BuildZip({{"web/index.html", "x", 0100644, "", 0, std::string("\x0d\x00\x0b\x00", 4) + std::string(12, '\0') + "/etc"}}),
         "an entry with a PKWARE Unix extra field"},
        {"entry the central directory does not list",
         BuildZip({{"web/hidden.html", "<script/>", 0100644, "", 0, "", false, false}, {"web/index.html", "x"}}),
         "data that no listed entry takes"},
        {"unlisted entry after the last listed one",
         BuildZip({{"web/index.html", "x"}, {"web/hidden.html", "<script/>", 0100644, "", 0, "", false, false}}),
         "data that no listed entry takes"},
        {"records that claim 1 KB of 2 MiB of zeros", BuildZip({{"web/zeros", zeros, 0100644, "", 1024, "", true}}),
         "an unpacked size above the limit"},
        {"records that understate within the limit",
         BuildZip({{"web/zeros", zeros.substr(0, 4096), 0100644, "", 1024, "", true}}),
         "an entry whose unpacked size differs from its records"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(Fault(each.archive, limits), each.fault) << each.name;
    }
    // A deflate stream cut short is damaged, whatever its records say.
    std::vector<uint8_t> cut = BuildZip({{"web/index.html", std::string(3000, 'q') + zeros.substr(0, 100), 0100644, "", 0, "", true}});
    ASSERT_EQ(Fault(cut), "");
    const size_t dataAt = 30 + std::string("web/index.html").size();
    cut[dataAt] = 0xff;  // an invalid block type
    EXPECT_NE(Fault(cut), "");
}

// Every cut and every damaged byte of a package is looked at without reading outside it (the
// sanitizer build checks that), and no cut-off package passes.
TEST(ZipPackageCheckTest, DamagedArchivesAreReadSafely) {
    const std::vector<uint8_t> archive =
        BuildZip({{"web/", "", 040755}, {"web/index.html", "<html/>"}, {"web/projectinfo.json", "{}"}});
    ASSERT_EQ(Fault(archive), "");
    for (size_t size = 0; size < archive.size(); ++size) {
        const std::vector<uint8_t> cut(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_NE(Fault(cut), "") << size;
    }
    for (size_t at = 0; at < archive.size(); ++at) {
        for (const uint8_t value : {0x00, 0x7f, 0xff}) {
            std::vector<uint8_t> damaged = archive;
            damaged[at] = value;
            Fault(damaged);
        }
    }
}

}  // namespace
}  // namespace qel::supervisor
