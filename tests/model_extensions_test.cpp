// Optional sections after the tracker section: read, kept and written back;
// a file without them loads as the tracker section alone; a damaged record
// is a malformed model file.
#include "ErrorLines.h"
#include "track/LandmarkTracker.h"
#include "model/ModelExtensions.h"
#include "SyntheticTracker.h"

#include <gtest/gtest.h>

#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Joins a synthetic tracker section and extension records into model text in memory, then passes
// it through LandmarkTracker's readSection and writeSection. Intact text has to come back byte for
// byte, while a damaged tail has to end in an error message, which is matched against this source
// path.
const std::string kUnit = "src/lib/model/ModelExtensions.cpp";

std::string record(const std::string& name, const std::string& payload)
{
    std::ostringstream out;
    writeModelExtension(out, {name, payload});
    return out.str();
}

// An error from readSection passes straight through to the caller, which the damaged cases rely
// on.
std::vector<ModelExtension> loadExtensions(const std::string& fileText)
{
    std::istringstream in(fileText);
    in.imbue(std::locale::classic());
    LandmarkTracker tracker;
    tracker.readSection(in);
    return tracker.extensions;
}

std::string writtenBack(const std::string& fileText)
{
    std::istringstream in(fileText);
    // A new stream takes the global locale, whose digit grouping or decimal sign could change how
    // numbers are read; the classic one rules that out.
    in.imbue(std::locale::classic());
    LandmarkTracker tracker;
    tracker.readSection(in);
    std::ostringstream out;
    out.imbue(std::locale::classic());
    tracker.writeSection(out);
    return out.str();
}

} // namespace

TEST(ModelExtensions, FileWithoutRecordsLoadsAndWritesBackUnchanged)
{
    const std::string core = syntheticTrackerModelText();
    EXPECT_TRUE(loadExtensions(core).empty());
    EXPECT_EQ(writtenBack(core), core);
    // Text after the tracker section that is no record is not read.
    EXPECT_TRUE(loadExtensions(core + "trailing notes 1 2 3\n").empty());
}

TEST(ModelExtensions, RecordsRoundTripInOrderWhateverTheirBytes)
{
    // The length is given because the first byte is NUL, where a plain C string would end. The
    // payload also holds a line that looks like a record header, so only a reader that goes by the
    // byte count gets past it.
    const std::string binary("\0\n extension x 3\n\xff\r", 19);
    const std::string text = syntheticTrackerModelText() + record("detector-placement", "1 2 3 4") +
                             record("opaque_2", binary) + record("empty", "");
    const std::vector<ModelExtension> read = loadExtensions(text);
    // Stops the test here on a wrong count, since the lines below index three elements.
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].name, "detector-placement");
    EXPECT_EQ(read[0].payload, "1 2 3 4");
    EXPECT_EQ(read[1].payload, binary);
    EXPECT_EQ(read[2].payload, "");
    ASSERT_NE(findModelExtension(read, "opaque_2"), nullptr);
    EXPECT_EQ(findModelExtension(read, "missing"), nullptr);
    // Records nobody here knows are written back as they came.
    EXPECT_EQ(writtenBack(text), text);
}

TEST(ModelExtensions, DamagedRecordsAreMalformedFiles)
{
    const std::string core = syntheticTrackerModelText();
    const std::string tooMany = [] {
        std::string all;
        // The inclusive bound makes one record more than the limit, and the numbered names (r0,
        // r1, ...) keep the repeated-name check from being the cause.
        for (std::size_t k = 0; k <= kMaxExtensions; ++k)
            all += record("r" + std::to_string(k), "");
        return all;
    }();
    // Each tail breaks one rule of the form "extension name count", line end, payload: "a 10"
    // followed by "short", for example, promises ten bytes and has five.
    const struct {
        const char* what;
        std::string tail;
    } cases[] = {
        {"no name", "extension"},
        {"name with a bad character", "extension a/b 0\n"},
        {"name too long", "extension " + std::string(65, 'a') + " 0\n"},
        {"no count", "extension a\n"},
        {"count not a number", "extension a 1x\n1"},
        {"negative count", "extension a -1\n"},
        {"count beyond the limit", "extension a 99999999999\n"},
        {"count beyond the file", "extension a 10\nshort"},
        {"no line end before the payload", "extension a 1 x"},
        {"name repeated", record("a", "1") + record("a", "2")},
        {"too many records", tooMany},
    };
    for (const auto& c : cases) {
        const std::string message = modelErrorOf([&] { loadExtensions(core + c.tail); });
        EXPECT_TRUE(isMalformedLine(message, kUnit)) << c.what << ": " << message;
    }
}

TEST(ModelExtensions, InvalidNamesAreNotWritten)
{
    std::ostringstream out;
    EXPECT_THROW(writeModelExtension(out, {"", "x"}), std::invalid_argument);
    EXPECT_THROW(writeModelExtension(out, {"two words", "x"}), std::invalid_argument);
    // Both names have to be refused before the first byte goes out, or a partial header would be
    // left in the stream.
    EXPECT_TRUE(out.str().empty());
}
