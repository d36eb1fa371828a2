// Versions written back: a text that reads as a version is written as a text that reads the same,
// also for texts made as long as a version may be, whose written form adds what they leave out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/semantic_version.h"

namespace qel::base {
namespace {

TEST(SemanticVersionRoundTripTest, EveryVersionReadIsWrittenAsATextThatReadsTheSame) {
    const size_t limit = kMaxVersionTextLength;
    // Texts whose written form is longer than the text: missing patch, empty numbers.
    const std::vector<std::string> texts = {
        "1.2-" + std::string(limit - 4, 'a'),          // written with ".0": 2 longer
        "1.2+" + std::string(limit - 4, 'b'),          //
        ".-" + std::string(limit - 2, 'c'),            // written 0.0.0-...: 4 longer
        "1.2-" + std::string(limit - 6, 'a'),          // written form exactly at the limit
        "1.2.3-" + std::string(limit - 6, 'a'),        // nothing added
        "007.2.3-x",                                   // shorter once written
        "99999999999.1-" + std::string(limit - 14, 'd'),  // the number read as 0: shorter
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 20) + "... (" + std::to_string(text.size()) + ")");
        const SemanticVersion read = SemanticVersion::Parse(text);
        const std::string written = read.ToString();
        EXPECT_LE(written.size(), limit);
        const SemanticVersion again = SemanticVersion::Parse(written);
        EXPECT_EQ(again.major, read.major);
        EXPECT_EQ(again.minor, read.minor);
        EXPECT_EQ(again.patch, read.patch);
        EXPECT_EQ(again.preRelease, read.preRelease);
        EXPECT_EQ(again.build, read.build);
        EXPECT_EQ(again.ToString(), written);
    }
    // A text that fits but whose written form would not is refused as a whole.
    const SemanticVersion refused = SemanticVersion::Parse("1.2-" + std::string(limit - 4, 'a'));
    EXPECT_EQ(refused.ToString(), "0.0.0");
    // One that still fits once written keeps its parts.
    const SemanticVersion kept = SemanticVersion::Parse("1.2-" + std::string(limit - 6, 'a'));
    EXPECT_EQ(kept.ToString(), "1.2.0-" + std::string(limit - 6, 'a'));
}

}  // namespace
}  // namespace qel::base
