// SemanticVersion: parsing, printing, ordering, and the image version read from the image's files.
#include "base/semantic_version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_directory.h"

namespace qel::base {
namespace {

using qel::test::TempDirectory;

// Expected values are spelled out apart from SemanticVersion, so that a row does not rest on that
// class's own ==, which leaves the build text out (see the Order test).
struct Expected {
    uint32_t major, minor, patch;
    std::string preRelease, build;
};

// Compares part by part, so a failure names the part that differs. The EXPECT form goes on after a
// mismatch and reports the other parts too; callers put the input in a SCOPED_TRACE, since the
// line numbers here are the same for every row.
void ExpectVersion(const SemanticVersion& v, const Expected& e) {
    EXPECT_EQ(v.major, e.major);
    EXPECT_EQ(v.minor, e.minor);
    EXPECT_EQ(v.patch, e.patch);
    EXPECT_EQ(v.preRelease, e.preRelease);
    EXPECT_EQ(v.build, e.build);
}

// Parse reports no error of its own: a text that does not match comes back as 0.0.0 with empty
// texts, the same value as a real "0.0.0". At least one dot is needed, so "1" fails where "1."
// reads as 1.0.0. A pre-release part made of digits may not start with 0, so "-01" fails while
// "-0" and "-0a.x-y" pass.
TEST(SemanticVersionTest, Parse) {
    struct Case {
        std::string text;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"1.6.0", {1, 6, 0, "", ""}},
        {"2.0.1-rc.1+exp.sha.5114f85", {2, 0, 1, "rc.1", "exp.sha.5114f85"}},
        {"1.4.18-beta.2+build.7", {1, 4, 18, "beta.2", "build.7"}},
        {"1.2.3+build", {1, 2, 3, "", "build"}},
        {"1.2.3-0", {1, 2, 3, "0", ""}},
        {"1.2.3-0a.x-y", {1, 2, 3, "0a.x-y", ""}},
        // Empty numbers and a missing patch are allowed.
        {"1.2", {1, 2, 0, "", ""}},
        {"1.23", {1, 23, 0, "", ""}},
        {"1.", {1, 0, 0, "", ""}},
        {".", {0, 0, 0, "", ""}},
        {".5.", {0, 5, 0, "", ""}},
        // A number that does not fit a signed 32-bit int is 0 on its own.
        {"99999999999.1.2", {0, 1, 2, "", ""}},
        {"2147483647.2147483648.3", {2147483647, 0, 3, "", ""}},
        // Texts that do not match give 0.0.0.
        {"", {0, 0, 0, "", ""}},
        {"1", {0, 0, 0, "", ""}},
        {"1.2.3-01", {0, 0, 0, "", ""}},
        {"1.2.3.4", {0, 0, 0, "", ""}},
        {"v1.2.3", {0, 0, 0, "", ""}},
        {" 1.2.3", {0, 0, 0, "", ""}},
        {"1.2.3\n", {0, 0, 0, "", ""}},
        {"1.2.3-", {0, 0, 0, "", ""}},
        {"1.2.3+", {0, 0, 0, "", ""}},
        {"1.2.3-a..b", {0, 0, 0, "", ""}},
        {"1.2.3+a_b", {0, 0, 0, "", ""}},
        {"-1.2.3", {0, 0, 0, "", ""}},
    };
    for (const Case& c : cases) {
        // The quotes make a leading space, a trailing newline or an empty text visible in the
        // failure message.
        SCOPED_TRACE("\"" + c.text + "\"");
        ExpectVersion(SemanticVersion::Parse(c.text), c.expected);
    }
}

// Round trip for texts already in full form, so the output must equal the input byte for byte.
TEST(SemanticVersionTest, ToStringPrintsWhatParseReads) {
    for (const std::string text : {"1.6.0", "0.0.0", "1.4.18-beta.2+build.7", "2.0.1-rc.1+exp.sha.5114f85",
                                   "3.0.0+only.build", "2.999.999"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SemanticVersion::Parse(text).ToString(), text);
    }
    // A major this large has to come from the constructor: Parse reads a number above 2147483647
    // as 0, while the field itself is unsigned and must not print as -1.
    EXPECT_EQ(SemanticVersion(4294967295u, 0, 7, "x", "").ToString(), "4294967295.0.7-x");
    EXPECT_EQ(SemanticVersion(1, 2, 0, "", "b").ToString(), "1.2.0+b");
    // The missing patch is written out, so here the printed text is longer than the one read.
    EXPECT_EQ(SemanticVersion::Parse("1.2").ToString(), "1.2.0");
}

TEST(SemanticVersionTest, Order) {
    struct Case {
        SemanticVersion left, right;
        int order;  // -1: left < right, 0: equal, 1: left > right
    };
    // A release ranks above its own pre-release, and build texts play no part. "beta.10" comes
    // before "beta.9" because the byte '1' is below '9', and "B" before "a" because upper-case
    // letters have the lower codes.
    const std::vector<Case> cases = {
        {{1, 6, 0}, {1, 6, 0, "rc.1"}, 1},
        {{1, 6, 0}, {1, 6, 1}, -1},
        {{1, 10, 0}, {1, 9, 0}, 1},
        {{2, 0, 0}, {1, 999, 999}, 1},
        {{1, 2, 3, "", "a"}, {1, 2, 3, "", "b"}, 0},
        {{1, 2, 3, "rc.1", "a"}, {1, 2, 3, "rc.1", "b"}, 0},
        // Pre-releases compare byte by byte, never by number.
        {{1, 0, 0, "beta.10"}, {1, 0, 0, "beta.9"}, -1},
        {{1, 0, 0, "alpha"}, {1, 0, 0, "alpha.1"}, -1},
        {{1, 0, 0, "B"}, {1, 0, 0, "a"}, -1},
        // Numbers compare unsigned.
        {{4294967295u, 0, 0}, {1, 0, 0}, 1},
        {{0, 0, 4294967295u}, {0, 1, 0}, -1},
        {{0, 0, 0}, {0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left.ToString() + " vs " + c.right.ToString());
        // All six operators are held against the one sign in the row, so that none can disagree
        // with the others; order 0 must make <= and >= true and < and > false.
        EXPECT_EQ(c.left < c.right, c.order < 0);
        EXPECT_EQ(c.left > c.right, c.order > 0);
        EXPECT_EQ(c.left == c.right, c.order == 0);
        EXPECT_EQ(c.left != c.right, c.order != 0);
        EXPECT_EQ(c.left <= c.right, c.order <= 0);
        EXPECT_EQ(c.left >= c.right, c.order >= 0);
        // The order is antisymmetric.
        EXPECT_EQ(c.right < c.left, c.order > 0);
    }
}

TEST(SemanticVersionTest, OverlongTextIsRejectedBeforeTheRegex) {
    qel::test::LogCapture log;
    // "1.2.3-" takes 6 characters, so this text is exactly at the limit, which must still be read
    // and without a warning.
    const std::string longest = "1.2.3-" + std::string(kMaxVersionTextLength - 6, 'a');
    ExpectVersion(SemanticVersion::Parse(longest), {1, 2, 3, std::string(kMaxVersionTextLength - 6, 'a'), ""});
    EXPECT_TRUE(log.Messages("WARNING").empty());

    // One character over the limit, then a million characters in the pre-release and a million in
    // the first number: the length alone must decide, wherever the excess sits.
    for (const std::string& text : {longest + "a", "1.2.3-" + std::string(1000000, 'a'),
                                    std::string(1000000, '7') + ".1.1"}) {
        // Clearing here makes the count below cover this text's two calls and nothing from the
        // turn before.
        log.Clear();
        ExpectVersion(SemanticVersion::Parse(text), {0, 0, 0, "", ""});
        ExpectVersion(ParseImageVersion(text), {0, 0, 0, "", ""});
        EXPECT_EQ(log.Messages("WARNING").size(), 2u);
        EXPECT_TRUE(log.Contains("Version text of " + std::to_string(text.size()) + " characters is longer than 256",
                                 "WARNING"));
    }
}

// Differs from Parse: all three numbers must stand at the start, and whatever follows them is
// dropped, so "-r1" does not become a pre-release. A number that is too big spoils the whole
// version: "99999999999.1.2" gives 0.0.0 here but 0.1.2 from Parse.
TEST(SemanticVersionTest, ParseImageVersionReadsTheLeadingNumbers) {
    struct Case {
        std::string text;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"1.4.18-r1", {1, 4, 18, "", ""}},
        {"1.4.18", {1, 4, 18, "", ""}},
        {"1.2.3.4 anything", {1, 2, 3, "", ""}},
        {"0.0.0", {0, 0, 0, "", ""}},
        {"01.2.3", {0, 0, 0, "", ""}},
        {"1.2", {0, 0, 0, "", ""}},
        {"version=1.2.3", {0, 0, 0, "", ""}},
        {" 1.2.3", {0, 0, 0, "", ""}},
        {"99999999999.1.2", {0, 0, 0, "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        ExpectVersion(ParseImageVersion(c.text), c.expected);
    }
}

TEST(SemanticVersionTest, ImageVersionFromTheImageFiles) {
    TempDirectory dir;
    const std::string image = dir.File("image-version");
    const std::string meta = dir.File("version-meta-qel");
    struct Case {
        const char* name;
        std::optional<std::string> image, meta;  // nothing: no file
        Expected expected;
    };
    // The image file is used unless it gives 0.0.0, whether because it is missing, unreadable as a
    // version or really says so; then the first line of the meta file is tried, and 0.0.0 is the
    // final answer when that fails too.
    const std::vector<Case> cases = {
        {"image file wins", std::string("1.5.2\nignored"), std::string("1.4.18"), {1, 5, 2, "", ""}},
        {"image file with pre-release and build", std::string("2.0.0-rc.1+b7"), std::nullopt,
         {2, 0, 0, "rc.1", "b7"}},
        {"image file 0.0.0 falls back", std::string("0.0.0\n"), std::string("1.4.18-r1\nname=qel\n"),
         {1, 4, 18, "", ""}},
        {"unreadable image file falls back", std::string("latest"), std::string("3.1.4"), {3, 1, 4, "", ""}},
        {"no image file", std::nullopt, std::string("1.4.18-r1"), {1, 4, 18, "", ""}},
        {"both missing", std::nullopt, std::nullopt, {0, 0, 0, "", ""}},
        {"version-meta number too big", std::nullopt, std::string("99999999999.1.2"), {0, 0, 0, "", ""}},
        {"only the first meta line counts", std::nullopt, std::string("name=qel\n1.4.18"), {0, 0, 0, "", ""}},
        {"image file of one endless line", std::string(1000000, '1'), std::string("1.0.0"), {1, 0, 0, "", ""}},
    };
    // Captures across all rows, including the million-character line, a length at which Parse
    // would log a warning.
    qel::test::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share two paths, so files left by the row before must go, or "no file" would
        // not hold. Removing a file that does not exist is no error.
        std::filesystem::remove(image);
        std::filesystem::remove(meta);
        if (c.image) TempDirectory::Write(image, *c.image);
        if (c.meta) TempDirectory::Write(meta, *c.meta);
        ExpectVersion(GetImageVersion(image, meta), c.expected);
    }
    // It runs before the loggers are set up, so it never logs.
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace qel::base
