/*
 * Checks how licence entries from three sources are gathered into one list, and how the licence
 * text of a single package is fetched. Each test writes the source files it needs below a
 * temporary root and then calls the loader, which reads them anew on each call. Graphics entries
 * come first in the list, then those of the notices file, then the manifest's packages. For a
 * manifest package the list names the licence files, while a request for that one package returns
 * their contents.
 */
#include "supervisor/license_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"

namespace qel::supervisor {
namespace {

const std::string kSeparator(80, '-');

nlohmann::json Entry(const std::string& name, const std::string& type, const std::string& text, bool full) {
    return {{"packageName", name}, {"licenseType", type}, {"licenseText", text}, {"fullLicenseLoaded", full}};
}

// The unit's licence sources below a temporary root; each test writes the ones it needs.
class LicenseLoaderTest : public ::testing::Test {
protected:
    void Write(const std::string& path, const std::string& contents) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        test::TempDirectory::Write(path, contents);
    }
    void WritePackageFile(const std::string& package, const std::string& file, const std::string& contents) {
        Write(sources.commonLicenses + package + "/" + file, contents);
    }
    nlohmann::json Licenses() { return LicenseLoader::GetLicenseInfo(sources).at("licenses"); }

    // root has to stay declared before sources, whose initializer takes its path.
    test::TempDirectory root;
    LicenseSources sources = LicenseSources::Under(root.Path());
    // Without a notices file the list still holds its one empty entry, always the last but the
    // manifest's.
    const nlohmann::json emptyNotice = Entry("", "", "", true);
};

TEST_F(LicenseLoaderTest, NoticesFileIsReadSectionBySection) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        nlohmann::json expected;
    };
    // The first word after an opening separator is the name, and the lines from there to the next
    // separator are skipped. The first filled line after that is the type, and text follows until
    // another separator. In the first row this gives libfoo and MIT, and the blank text line turns
    // into two breaks. An entry is added even when the input stops inside it, as with libbar.
    const std::vector<Case> cases = {
        {"two entries, the last cut short by the end of the file",
         {"preamble", kSeparator, "libfoo 1.2 (c) someone", "more", "and more", kSeparator, "", "MIT",
          "Permission is granted", "", "Provided as is", kSeparator, "libbar"},
         {Entry("libfoo", "MIT", "Permission is granted<br /><br />Provided as is", true),
          Entry("libbar", "", "", true)}},
        {"ends right after a separator",
         {kSeparator, "libfoo", kSeparator, "MIT", "text", kSeparator},
         {Entry("libfoo", "MIT", "text", true), Entry("", "", "", true)}},
        {"a name line beginning with a space leaves the name to the next line",
         {kSeparator, " indented", "libbaz x", kSeparator, "BSD", "t", kSeparator},
         {Entry("libbaz", "BSD", "t", true), Entry("", "", "", true)}},
        {"two separators in a row: empty name, type next",
         {kSeparator, kSeparator, kSeparator, "", "Apache-2.0", "t"},
         {Entry("", "Apache-2.0", "t", true)}},
        {"a carriage return makes a line no separator",
         {kSeparator, "libcr", kSeparator, "MIT", kSeparator + "\r", "end"},
         {Entry("libcr", "MIT", kSeparator + "\rend", true)}},
        {"only a preamble", {"nothing", "here"}, {Entry("", "", "", true)}},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const std::string& line : c.lines) {
            text += line + "\n";
        }
        Write(sources.thirdPartyNotices, text);
        EXPECT_EQ(Licenses(), c.expected) << c.name;
    }
}

TEST_F(LicenseLoaderTest, MissingSourcesLeaveOnlyTheEmptyNotice) {
    // array() makes this a list of one; bare braces around a single JSON value may just copy it.
    EXPECT_EQ(Licenses(), nlohmann::json::array({emptyNotice}));
}

TEST_F(LicenseLoaderTest, ManifestPackagesNameTheirLicenceFiles) {
    test::LogCapture log;
    // A package needs a LICENSE line to be listed, so dangling adds nothing. The busybox line ends
    // in a blank and a carriage return, which must not become part of the name.
    Write(sources.manifest,
          "PACKAGE NAME: busybox \r\nPACKAGE VERSION: 1.31\nLICENSE: GPLv2 & bzip2-1.0.6\n\n"
          "PACKAGE NAME: secret\nLICENSE: CLOSED\n"
          "PACKAGE NAME: nofolder\nLICENSE: MIT\n"
          "PACKAGE NAME: dangling\n");
    WritePackageFile("busybox", "GPLv2", "gpl");
    WritePackageFile("busybox", "bzip2-1.0.6", "bzip");
    WritePackageFile("busybox", "recipeinfo", "LICENSE: GPLv2");

    const nlohmann::json licenses = Licenses();
    // The empty notice, busybox, a null for secret and nofolder make four. The size is asserted
    // because the lines below index into the list.
    ASSERT_EQ(licenses.size(), 4u);
    EXPECT_EQ(licenses[0], emptyNotice);
    const nlohmann::json& busybox = licenses[1];
    EXPECT_EQ(busybox.at("packageName"), "busybox");
    EXPECT_EQ(busybox.at("licenseType"), "GPLv2 & bzip2-1.0.6");
    // The flag is false while the text holds only the file names, not the contents gpl and bzip.
    EXPECT_EQ(busybox.at("fullLicenseLoaded"), false);
    // Listing order is the file system's; both files are there, the recipe information is not.
    EXPECT_THAT(busybox.at("licenseText").get<std::string>(),
                ::testing::AnyOf("GPLv2<br />bzip2-1.0.6<br />", "bzip2-1.0.6<br />GPLv2<br />"));
    // A CLOSED package keeps its place as null, so a reader of the list has to expect elements
    // that are not objects.
    EXPECT_TRUE(licenses[2].is_null());
    EXPECT_EQ(licenses[3], Entry("nofolder", "MIT", "", false));
    EXPECT_EQ(log.Count("Failed to load license file(s) for package: nofolder", "ERROR"), 1u);
}

TEST_F(LicenseLoaderTest, GraphicsPackageEntriesComeFirst) {
    Write(sources.graphicsLicenseInfo,
          R"([{"packageName": "chart.js", "licenseType": "MIT", "licenseText": "Permission"},
              {"packageName": "no type", "licenseText": "x"},
              "not an object",
              {"packageName": "shop", "licenseType": "Proprietary licence", "licenseText": "x"}])");
    Write(sources.manifest, "PACKAGE NAME: zlib\nLICENSE: Zlib\n");
    WritePackageFile("zlib", "Zlib", "z");
    // The four graphics elements fill only two places, the chart.js entry and one null; the other
    // two leave no trace.
    EXPECT_EQ(Licenses(), nlohmann::json::array({Entry("chart.js", "MIT", "Permission", true), nullptr, emptyNotice,
                                                 Entry("zlib", "Zlib", "Zlib<br />", false)}));

    // An object is visited by its values in key order.
    Write(sources.graphicsLicenseInfo,
          R"({"b": {"packageName": "two", "licenseType": "BSD", "licenseText": "2"},
              "a": {"packageName": "one", "licenseType": "MIT", "licenseText": "1"}})");
    const nlohmann::json licenses = Licenses();
    EXPECT_EQ(licenses[0].at("packageName"), "one");
    EXPECT_EQ(licenses[1].at("packageName"), "two");
}

TEST_F(LicenseLoaderTest, GraphicsEntryWithANonTextValueEmptiesTheList) {
    test::LogCapture log;
    Write(sources.graphicsLicenseInfo, R"([{"packageName": "x", "licenseType": "MIT", "licenseText": 5}])");
    // One bad value costs the whole list, and licenses turns from an array into an empty string.
    // The extra parentheses keep the macro from splitting the braces at their comma.
    EXPECT_EQ(LicenseLoader::GetLicenseInfo(sources), (nlohmann::json{{"licenses", ""}}));
    EXPECT_EQ(log.Count("Error loading licenses: ", "ERROR"), 1u);
}

TEST_F(LicenseLoaderTest, FullLicenceTextShowsEveryFileUnderItsHeading) {
    WritePackageFile("busybox", "GPLv2", "line one\n\nline three\n");
    WritePackageFile("busybox", "recipeinfo", "never shown");
    // Each line of the file gets a break after it, so the blank second line shows as the second of
    // two breaks in a row.
    EXPECT_EQ(LicenseLoader::GetFullLicenseFromYocto("busybox", sources),
              (nlohmann::json{{"licenseText", "<hr />GPLv2<hr />line one<br /><br />line three<br />"}}));
    EXPECT_EQ(LicenseLoader::GetRequestedLicenseText("busybox", sources),
              "<hr />GPLv2<hr />line one<br /><br />line three<br />");
}

TEST_F(LicenseLoaderTest, RequestedPackageMustBeOnePlainFolderName) {
    test::LogCapture log;
    // A folder beside the licence folders that "../x" would reach.
    Write(root.Path() + "/usr/share/x/secret", "not a licence");
    // This nested folder and the one above both exist and hold a file, so sub/dir and ../x are
    // refused for their names and not because a read failed.
    WritePackageFile("sub/dir", "MIT", "nested");
    for (const char* name : {"../x", "", ".", "..", "sub/dir", "missing"}) {
        EXPECT_EQ(LicenseLoader::GetRequestedLicenseText(name, sources), "failed to load license") << name;
    }
    // A plain name with no folder behind it gives the same answer as a refused one, but the failed
    // read is logged under that name.
    EXPECT_EQ(log.Count("Not possible to read license from package missing error: ", "ERROR"), 1u);
}

}  // namespace
}  // namespace qel::supervisor
