// The HOG detector's placement section (round trip, a file without it,
// damaged sections), the placement formula with a roll, and the staged HOG
// search on a real photo (upright, rolled, and a frame size that must not
// change the cost of the first scan).
#include "detect/DetectorBuilder.h"
#include "ErrorLines.h"
#include "FaceData.h"
#include "detect/FaceSearch.h"
#include "track/LandmarkTracker.h"
#include "detect/ShapePlacement.h"
#include "SyntheticTracker.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads a model text into the tracker. A new stream takes the global locale, so the classic one is
// set to have numbers read with a decimal point whatever the program's locale is.
void readInto(LandmarkTracker& tracker, const std::string& text)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    tracker.readSection(in);
}

// The counterpart of readInto, with the same locale, so that a text read and written again can be
// compared as a string.
std::string textOf(const LandmarkTracker& tracker)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    tracker.writeSection(out);
    return out.str();
}

// A placement for the synthetic model's landmarks, with values that only
// survive the round trip if every digit is kept.
ShapePlacement samplePlacement(int landmarks)
{
    // The shape is a 2n x 1 column of doubles, x values before y values. 100/3, 1/7 and -2/9 have
    // no finite binary or decimal form, and -0.0 equals 0.0, so a lost sign shows only through
    // signbit.
    ShapePlacement placement;
    placement.initialShape.create(2 * landmarks, 1, CV_64F);
    for (int i = 0; i < 2 * landmarks; ++i)
        placement.initialShape.at<double>(i) = std::sin(1.0 + i) / 3.0;
    placement.values[0] = 100.0 / 3.0;
    placement.values[1] = -0.0;
    placement.values[2] = 1.0 / 7.0;
    placement.values[3] = -2.0 / 9.0;
    return placement;
}

std::string withSection(const std::string& core, const std::string& payload)
{
    // Writes the payload as a hog-placement section behind the core model text, so that a damaged
    // payload follows a core that loads.
    std::ostringstream out;
    writeModelExtension(out, {kHogPlacementSection, payload});
    return core + out.str();
}

cv::Rect boundingBox(const cv::Mat& shape)
{
    const int n = shape.rows / 2;
    // The x and y halves of the column are searched separately. The casts cut off fractions, which
    // is enough here because the box only appears in failure messages.
    double minX, maxX, minY, maxY;
    cv::minMaxLoc(shape.rowRange(0, n), &minX, &maxX);
    cv::minMaxLoc(shape.rowRange(n, 2 * n), &minY, &maxY);
    return cv::Rect(cv::Point(static_cast<int>(minX), static_cast<int>(minY)),
                    cv::Point(static_cast<int>(maxX), static_cast<int>(maxY)));
}

} // namespace

TEST(HogPlacementSection, RoundTripsBitForBitAndSelectsTheHogDetector)
{
    LandmarkTracker source;
    readInto(source, syntheticTrackerModelText());
    const int n = source.shape.rows / 2;
    std::vector<ShapePlacement> placements = {samplePlacement(n), samplePlacement(n)};
    placements[1].initialShape *= -1.5;
    placements[1].values[2] = 0.3;
    source.extensions.push_back(placementSection(kHogPlacementSection, placements));
    const std::string text = textOf(source);

    LandmarkTracker loaded;
    readInto(loaded, text);
    ASSERT_EQ(loaded.starts.hogPlacements.size(), 2u);
    for (size_t p = 0; p < placements.size(); ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(cv::norm(loaded.starts.hogPlacements[p].initialShape, placements[p].initialShape, cv::NORM_INF), 0.0);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(loaded.starts.hogPlacements[p].values[k], placements[p].values[k]) << "value " << k;
            EXPECT_EQ(std::signbit(loaded.starts.hogPlacements[p].values[k]), std::signbit(placements[p].values[k]));
        }
    }
    EXPECT_TRUE(loaded.usesHogDetector());
    loaded.detectorChoice = DetectorChoice::Cascade;
    EXPECT_FALSE(loaded.usesHogDetector());
    EXPECT_EQ(textOf(loaded), text) << "written back unchanged";

    // A filter's own placement, the first for a filter the section has none for.
    EXPECT_EQ(&placementFor(loaded.starts.hogPlacements, 1), &loaded.starts.hogPlacements[1]);
    EXPECT_EQ(&placementFor(loaded.starts.hogPlacements, 4), &loaded.starts.hogPlacements[0]);
    EXPECT_EQ(&placementFor(loaded.starts.hogPlacements, -1), &loaded.starts.hogPlacements[0]);
    FoundFace face;
    face.rect = cv::Rect(20, 30, 90, 90);
    face.filter = 1;
    face.source = FoundFace::Source::Hog;
    cv::Mat placed, expected;
    loaded.starts.placedShape(face, placed);
    placements[1].place(face.rect, 0.0, expected);
    EXPECT_EQ(cv::norm(placed, expected, cv::NORM_INF), 0.0);
}

TEST(HogPlacementSection, FileWithoutItLoadsAndDetectsWithTheCascadeAlone)
{
    LandmarkTracker tracker;
    readInto(tracker, syntheticTrackerModelText());
    EXPECT_TRUE(tracker.starts.hogPlacements.empty());
    EXPECT_FALSE(tracker.usesHogDetector()) << "the HOG detector needs its placement";

    const cv::Rect face(200, 150, 120, 120);
    const cv::Mat frame = syntheticFaceFrame(cv::Size(640, 480), face);
    const cv::Rect expected = tracker.detector.detect(frame);
    ASSERT_GT(expected.area(), 0);
    const FoundFace found = tracker.findFace(frame);
    EXPECT_EQ(found.source, FoundFace::Source::Cascade);
    EXPECT_EQ(found.rect, expected);
    EXPECT_EQ(found.roll, 0.0);

    // The cascade's placement is the tracker section's, bit for bit.
    cv::Mat placed;
    placeShape(tracker.starts.initialShape, tracker.starts.placement, found.rect, 0.0, placed);
    tracker.placeFoundFace(found);
    EXPECT_EQ(cv::norm(tracker.shape, placed, cv::NORM_INF), 0.0);
}

TEST(HogPlacementSection, DamagedSectionIsAMalformedModelFile)
{
    const std::string core = syntheticTrackerModelText();
    LandmarkTracker probe;
    readInto(probe, core);
    const int n = probe.shape.rows / 2;
    const std::string good = placementSection(kHogPlacementSection, {samplePlacement(n)}).payload;
    std::string tooFewRows = good;
    tooFewRows.replace(2, tooFewRows.find(' ') - 2, std::to_string(2 * n - 2));
    std::string tooMany = good;
    tooMany.replace(0, 1, "17");
    std::string notANumber = good;
    notANumber.replace(notANumber.rfind(' ') + 1, std::string::npos, "inf\n");

    struct Case {
        const char* name;
        std::string payload;
        const char* unit;
        const char* text;
    };
    const Case cases[] = {
        {"shape with the wrong number of rows", tooFewRows, "src/lib/detect/ShapePlacement.cpp",
         "Malformed model section hog-placement: an initial shape is not a 2n x 1 matrix of type code 6"},
        {"more placements than filters", tooMany, "src/lib/detect/ShapePlacement.cpp",
         "Malformed model section hog-placement: the count of placements is not 1 to 16"},
        {"fewer placements than counted", "2\n" + good.substr(2), "src/lib/IO.cpp",
         "Malformed or truncated model file"},
        {"placement value that is no finite number", notANumber, "src/lib/IO.cpp",
         "Malformed or truncated model file"},
        {"cut after the shape", good.substr(0, good.rfind('\n', good.size() - 2) + 1), "src/lib/IO.cpp",
         "Malformed or truncated model file"},
        {"empty payload", "", "src/lib/IO.cpp", "Malformed or truncated model file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = modelErrorOf([&] {
            LandmarkTracker tracker;
            readInto(tracker, withSection(core, c.payload));
        });
        EXPECT_TRUE(isErrorLine(message, c.unit, c.text)) << message;
    }
}

TEST(ShapePlacementFormula, RollTurnsThePlacedShapeAboutTheBoxCentre)
{
    ShapePlacement placement = samplePlacement(12);
    placement.values[1] = 0.1;
    // The odd width matters: 91 / 2 is 45 in whole numbers, so the centre is (85, 105). A centre
    // at 85.5 would miss the expected points by far more than 1e-9.
    const cv::Rect box(40, 60, 91, 90);
    cv::Mat upright, rolled;
    placement.place(box, 0.0, upright);
    const double roll = 25.0 * CV_PI / 180.0;
    placement.place(box, roll, rolled);
    // The 1 that the formula adds to a moves point i by (u, v) and is not
    // turned; the rest of the upright shape turns about the box centre.
    const double cx = box.x + box.width / 2, cy = box.y + box.height / 2;
    const double c = std::cos(roll), s = std::sin(roll);
    const int n = upright.rows / 2;
    for (int i = 0; i < n; ++i) {
        const double u = placement.initialShape.at<double>(i), v = placement.initialShape.at<double>(n + i);
        // Takes the unturned part (u, v) and the centre off the upright point. What is left is
        // turned by the roll, and both are added back below.
        const double x = upright.at<double>(i) - u - cx, y = upright.at<double>(n + i) - v - cy;
        // Since y grows downwards, a positive roll is clockwise on the screen: a point right of
        // the centre moves down.
        EXPECT_NEAR(rolled.at<double>(i), c * x - s * y + cx + u, 1e-9) << i;
        EXPECT_NEAR(rolled.at<double>(n + i), s * x + c * y + cy + v, 1e-9) << i;
    }
}

TEST(FaceSearchPlan, WholeScanSizeDoesNotGrowWithTheResolution)
{
    FaceSearch search;
    const double budget = search.settings().wholePixels;
    // 4:3 frames and frames up to 640 x 480 pixels: the whole scan's pixels;
    // wider camera frames: its height, 240 (a face of a quarter of the height
    // is as large in the scan as in a 4:3 frame's).
    const struct {
        cv::Size frame;
        double pixels;
    } cases[] = {{{640, 480}, budget},       {{640, 360}, budget},        {{1024, 768}, budget},
                 {{1280, 720}, 427.0 * 240}, {{1920, 1080}, 427.0 * 240}, {{3840, 2160}, 427.0 * 240},
                 {{1080, 1920}, budget}};
    for (const auto& c : cases) {
        const cv::Size frame = c.frame;
        SCOPED_TRACE(frame);
        const HogScan whole = search.scanOf(FaceSearch::Stage::Whole, frame);
        const double pixels = whole.scale * frame.width * whole.scale * frame.height;
        EXPECT_NEAR(pixels, c.pixels, 0.01 * c.pixels);
        EXPECT_TRUE(whole.region.empty());
        const HogScan finer = search.scanOf(FaceSearch::Stage::Finer, frame);
        EXPECT_DOUBLE_EQ(finer.scale, 2.0 * whole.scale);
    }
    // A frame below the budget is scanned as it is, not enlarged.
    EXPECT_EQ(search.scanOf(FaceSearch::Stage::Whole, cv::Size(200, 150)).scale, 1.0);

    // The near scan only while a last face is known, first, around it.
    EXPECT_EQ(search.stages().front(), FaceSearch::Stage::Whole);
    search.setLastFace(cv::Rect(500, 300, 100, 100));
    ASSERT_EQ(search.stages().front(), FaceSearch::Stage::NearLastFace);
    const HogScan near = search.scanOf(FaceSearch::Stage::NearLastFace, cv::Size(640, 480));
    EXPECT_TRUE((near.region & cv::Rect(500, 300, 100, 100)) == cv::Rect(500, 300, 100, 100));
    EXPECT_LE(near.region.br().x, 640);
    EXPECT_LE(near.region.br().y, 480);
    search.forgetLastFace();
    EXPECT_EQ(search.stages().front(), FaceSearch::Stage::Whole);
}

TEST(FaceSearchOnPhotos, FindsUprightAndRolledFacesWhereTheyAre)
{
    const std::string folder = std::string(LQ_DATA_DIR) + "/faces/helen-train";
    const std::vector<AnnotatedFace> faces = loadFaceFolder(folder);
    if (faces.size() < 5)
        GTEST_SKIP() << "no annotated photos in " << folder;
    const AnnotatedFace& face = faces[4]; // a validation face
    const cv::Mat framed = padInto640x480(face.grey);
    cv::Mat shape = face.shape.clone();
    const int n = shape.rows / 2;
    shape.rowRange(0, n) += (framed.cols - face.grey.cols) / 2;
    shape.rowRange(n, 2 * n) += (framed.rows - face.grey.rows) / 2;

    FaceSearch::Settings settings;
    settings.cascadeFallback = false;
    settings.cnnNetwork.clear(); // the HOG scans' boxes and rolls
    FaceSearch search(settings);
    const FoundFace upright = search.find(framed, nullptr);
    ASSERT_TRUE(upright.found());
    EXPECT_EQ(upright.source, FoundFace::Source::Hog);
    EXPECT_TRUE(detectionMatches(upright.rect, shape)) << upright.rect << " for " << boundingBox(shape);
    EXPECT_EQ(upright.roll, 0.0);

    // The same photo turned by 35 degrees: the clockwise turned scans find
    // it, with their roll, and the box centre on the face's centre (the
    // search by the slightly rolled one, which comes first).
    const double degrees = 35.0;
    const cv::Point2f centre(0.5f * (framed.cols - 1), 0.5f * (framed.rows - 1));
    const cv::Mat turn = cv::getRotationMatrix2D(centre, -degrees, 1.0); // clockwise on the screen
    cv::Mat turned;
    cv::warpAffine(framed, turned, turn, framed.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::Mat turnedShape = shape.clone();
    for (int i = 0; i < n; ++i) {
        const double x = shape.at<double>(i), y = shape.at<double>(n + i);
        turnedShape.at<double>(i) = turn.at<double>(0, 0) * x + turn.at<double>(0, 1) * y + turn.at<double>(0, 2);
        turnedShape.at<double>(n + i) = turn.at<double>(1, 0) * x + turn.at<double>(1, 1) * y + turn.at<double>(1, 2);
    }
    const FoundFace searched = search.find(turned, nullptr);
    ASSERT_TRUE(searched.found());
    EXPECT_NEAR(searched.roll, settings.slightRollDegrees * CV_PI / 180.0, 1e-12)
        << "found by the slightly rolled clockwise scan";
    EXPECT_TRUE(detectionMatches(searched.rect, turnedShape)) << searched.rect << " for " << boundingBox(turnedShape);
    const FoundFace rolled = search.run(FaceSearch::Stage::RolledClockwise, turned, nullptr);
    ASSERT_TRUE(rolled.found());
    EXPECT_NEAR(rolled.roll, settings.rollDegrees * CV_PI / 180.0, 1e-12) << "found by the clockwise scan";
    EXPECT_TRUE(detectionMatches(rolled.rect, turnedShape)) << rolled.rect << " for " << boundingBox(turnedShape);
}

namespace {

using Stage = FaceSearch::Stage;

// The scan pixels of the stages a search ran.
double pixelsOf(const FaceSearch& search, const std::vector<Stage>& stages, cv::Size frame)
{
    double pixels = 0.0;
    for (const Stage stage : stages)
        pixels += search.scanPixels(stage, frame);
    return pixels;
}

bool contains(const std::vector<Stage>& stages, Stage stage)
{
    return std::find(stages.begin(), stages.end(), stage) != stages.end();
}

} // namespace

TEST(FaceSearchSchedule, ScanPixelsAreThoseTheDetectorResamplesTo)
{
    FaceSearch search;
    const cv::Size frame(640, 480);
    EXPECT_EQ(search.scanPixels(Stage::Whole, frame), 320.0 * 240.0);
    EXPECT_EQ(search.scanPixels(Stage::Finer, frame), 640.0 * 480.0);
    EXPECT_EQ(search.scanPixels(Stage::Between, frame), 292.0 * 219.0); // sqrt(5/6) of 320 x 240, rounded
    EXPECT_EQ(search.scanPixels(Stage::SlightlyRolledClockwise, frame), 384.0 * 288.0);
    EXPECT_EQ(search.scanPixels(Stage::RolledClockwise, frame), 448.0 * 336.0);
    EXPECT_EQ(search.scanPixels(Stage::NearLastFace, frame), 0.0) << "no last face: no near scan";
    EXPECT_EQ(search.scanPixels(Stage::Cascade, frame), 0.0) << "the cascade fallback is off";
    // Around the last face: its square, or the part of it in the frame.
    for (const cv::Rect face : {cv::Rect(300, 200, 100, 100), cv::Rect(600, 440, 100, 100)}) {
        SCOPED_TRACE(face);
        search.setLastFace(face);
        const HogScan near = search.scanOf(Stage::NearLastFace, frame);
        EXPECT_EQ(search.scanPixels(Stage::NearLastFace, frame),
                  std::lround(near.region.width * near.scale) * std::lround(near.region.height * near.scale));
        EXPECT_NEAR(search.scanPixels(Stage::NearLastFace, frame), face.x < 500 ? 220.0 * 220.0 : 100.0 * 100.0,
                    2.0 * 221.0);
    }
    // A frame smaller than the whole scan's pixels is scanned as it is.
    EXPECT_EQ(search.scanPixels(Stage::Whole, cv::Size(200, 150)), 200.0 * 150.0);
}

// Searches of a face-free frame: the first runs every stage; the later ones
// run the whole scan in every quickEvery-th, with the near scan for a
// while, and the others in turn within the budget. Checked over a stretch
// long enough for every other stage to come round twice.
TEST(FaceSearchSchedule, FaceFreeSearchesKeepTheWholeScanFrequentAndTheBudget)
{
    struct Case {
        const char* name;
        cv::Size frame;
        cv::Rect lastFace; // empty: none
    };
    const Case cases[] = {
        {"640 x 480, no last face", cv::Size(640, 480), cv::Rect()},
        {"640 x 480, a last face", cv::Size(640, 480), cv::Rect(300, 200, 100, 100)},
        {"320 x 240, no last face", cv::Size(320, 240), cv::Rect()},
        {"1280 x 720, a last face", cv::Size(1280, 720), cv::Rect(600, 300, 200, 200)},
        {"640 x 360, no last face", cv::Size(640, 360), cv::Rect()},
    };
    const int searches = 250;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceSearch search;
        if (!c.lastFace.empty())
            search.setLastFace(c.lastFace);
        const cv::Mat blank(c.frame, CV_8U, cv::Scalar(90));
        const FaceSearch::Settings::Schedule& schedule = search.settings().schedule;
        const std::vector<Stage> fallbacks = search.fallbackStages();
        double largestFallback = 0.0;
        for (const Stage stage : fallbacks)
            largestFallback = std::max(largestFallback, search.scanPixels(stage, c.frame));
        const double quickPixels = pixelsOf(search, search.quickStages(), c.frame);
        // The credit of a search: more for a wide frame above 640 x 480, whose whole scan is larger.
        const double perSearch =
            schedule.pixelsPerSearch *
            std::max(1.0, search.scanPixels(Stage::Whole, c.frame) / search.settings().wholePixels);

        ASSERT_FALSE(search.search(blank, nullptr).found());
        EXPECT_EQ(search.lastStages(), search.stages()) << "the first search runs every stage";
        for (const Stage slight : {Stage::SlightlyRolledClockwise, Stage::SlightlyRolledAnticlockwise})
            EXPECT_TRUE(contains(search.stages(), slight) && !contains(fallbacks, slight))
                << "the slightly rolled scans run in the search of every stage alone";
        double spent = 0.0;
        std::vector<Stage> turns; // the other stages in the order they ran
        for (int k = 1; k <= searches; ++k) {
            SCOPED_TRACE(k);
            ASSERT_FALSE(search.search(blank, nullptr).found());
            std::vector<Stage> ran = search.lastStages();
            const bool quickDue = k % schedule.quickEvery == 0;
            EXPECT_EQ(contains(ran, Stage::Whole), quickDue);
            const bool nearDue = quickDue && !c.lastFace.empty() && k <= schedule.nearSearches;
            EXPECT_EQ(contains(ran, Stage::NearLastFace), nearDue) << "near the last face for a while";
            std::vector<Stage> quick;
            if (quickDue) {
                for (const Stage stage : search.quickStages())
                    if (stage != Stage::NearLastFace || nearDue)
                        quick.push_back(stage);
                ASSERT_GE(ran.size(), quick.size());
                EXPECT_TRUE(std::equal(quick.begin(), quick.end(), ran.begin())) << "the quick stages first";
                ran.erase(ran.begin(), ran.begin() + static_cast<long>(quick.size()));
            }
            ASSERT_LE(ran.size(), 1u) << "at most one other stage";
            turns.insert(turns.end(), ran.begin(), ran.end());
            spent += pixelsOf(search, search.lastStages(), c.frame);
            // The due scans may run into debt; the others only on credit.
            if (!ran.empty()) {
                EXPECT_LE(spent, k * perSearch) << "an other stage within the budget";
            }
        }
        EXPECT_LE(spent, searches * perSearch + quickPixels) << "within the budget";
        EXPECT_GE(spent, searches * perSearch - largestFallback - perSearch)
            << "the budget is spent";
        // In turn, and each of them at least twice.
        ASSERT_GE(turns.size(), 2 * fallbacks.size());
        for (size_t t = 0; t < turns.size(); ++t)
            EXPECT_EQ(turns[t], fallbacks[t % fallbacks.size()]) << "turn " << t;
    }
}

TEST(FaceSearchSchedule, EverySearchRunsTheQuickStagesAndTheNextOtherStage)
{
    FaceSearch::Settings settings;
    settings.schedule = FaceSearch::Settings::Schedule::everySearch();
    FaceSearch search(settings);
    search.setLastFace(cv::Rect(300, 200, 100, 100));
    const cv::Mat blank(480, 640, CV_8U, cv::Scalar(90));
    ASSERT_FALSE(search.search(blank, nullptr).found());
    EXPECT_EQ(search.lastStages(), search.stages());
    const std::vector<Stage> fallbacks = search.fallbackStages();
    for (int k = 1; k <= 9; ++k) {
        SCOPED_TRACE(k);
        search.search(blank, nullptr);
        std::vector<Stage> expected = search.quickStages();
        expected.push_back(fallbacks[static_cast<size_t>(k - 1) % fallbacks.size()]);
        EXPECT_EQ(search.lastStages(), expected);
    }
}

TEST(FaceSearchSchedule, SearchingAfreshRunsEveryStageAndStartsTheBudgetAgain)
{
    FaceSearch search;
    const cv::Mat blank(480, 640, CV_8U, cv::Scalar(90));
    std::vector<std::vector<Stage>> first;
    for (int k = 0; k < 12; ++k) {
        search.search(blank, nullptr);
        first.push_back(search.lastStages());
    }
    EXPECT_EQ(search.failedSearches(), 12u);
    search.startSearchesAfresh();
    // The same sequence again, from all stages on.
    for (int k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        search.search(blank, nullptr);
        EXPECT_EQ(search.lastStages(), first[static_cast<size_t>(k)]);
    }
    EXPECT_EQ(first[0], search.stages());
}
