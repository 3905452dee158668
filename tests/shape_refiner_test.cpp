// The shape refiner's section and its place in the tracker model file: a
// refiner reads back exactly as written and refines alike; a model without
// the section loads with an empty refiner that leaves shapes as they are;
// a damaged section is a malformed model file. And the shipped refiner moves
// perturbed shapes on held-out photos back towards their annotation.
#include "ErrorLines.h"
#include "track/FrameTracker.h"
#include "FaceData.h"
#include "IO.h"
#include "fit/LandmarkFitter.h"
#include "track/LandmarkTracker.h"
#include "PerturbedShapes.h"
#include "refine/ShapeRefiner.h"
#include "SyntheticRefiner.h"
#include "SyntheticTracker.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kShippedModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";

const std::string kUnit = "src/lib/refine/ShapeRefiner.cpp";

// Compares refiners by what would be stored: equal text means equal sections. prepareOutput must
// come before the write because it sets the stream up for model output, and the ModelSection tests
// prepare their streams the same way, so the texts can be compared character by character.
std::string sectionText(const ShapeRefiner& refiner)
{
    std::ostringstream out;
    IO::prepareOutput(out);
    refiner.writeSection(out);
    return out.str();
}

// The classic locale fixes the decimal point as a dot, whatever global locale the test program
// runs under. A ModelError from readSection passes straight through to the caller, which is what
// the damage tests catch.
ShapeRefiner readRefiner(const std::string& text)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    ShapeRefiner refiner;
    refiner.readSection(in);
    return refiner;
}

// Loads into the caller's object and returns that same object, so the reference lives as long as
// the argument. Tests that expect an error ignore the tracker's state afterwards.
LandmarkTracker& loadTracker(LandmarkTracker& tracker, const std::string& fileText)
{
    std::istringstream in(fileText);
    in.imbue(std::locale::classic());
    tracker.readSection(in);
    return tracker;
}

// The extension record goes behind the complete core model. Its payload is written as given,
// without being checked here, so damaged sections can be put into an otherwise good file.
std::string withRefinerRecord(const std::string& model, const std::string& payload)
{
    std::ostringstream out;
    out << model;
    writeModelExtension(out, {kShapeRefinerSection, payload});
    return out.str();
}

} // namespace

TEST(ShapeRefiner, SectionReadsBackAsWrittenAndRefinesAlike)
{
    SyntheticRefinerOptions options;
    options.levels = 3;
    const ShapeRefiner built = makeSyntheticRefiner(options);
    const std::string text = sectionText(built);
    ShapeRefiner read = readRefiner(text);
    // Writing the refiner again and comparing texts covers every stored number at once, with no
    // field-by-field comparison to extend when the section grows.
    EXPECT_EQ(sectionText(read), text);
    ASSERT_EQ(read.levels.size(), 3u);
    EXPECT_EQ(read.pointCount(), options.points);

    ShapeRefiner original = built;
    const cv::Mat grey = texture(cv::Size(120, 100), 3);
    const cv::Mat start = placedShape(built, 30.0, 60.0, 50.0);
    // refine changes the shape in place and cv::Mat assignment shares pixels. Without the clones,
    // a, b and start would be one buffer and both norms below would be 0 whatever refine did.
    cv::Mat a = start.clone(), b = start.clone();
    original.refine(grey, a);
    read.refine(grey, b);
    // The tolerance is exactly 0: the stored numbers must restore the refiner without any rounding
    // that shows in its result.
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    // Guards the check above, which two refiners that do nothing would also pass.
    EXPECT_GT(cv::norm(a, start, cv::NORM_INF), 0.0) << "the synthetic refiner moves shapes";
}

TEST(ShapeRefiner, LeavesShapesItCannotRefineAsTheyAre)
{
    const cv::Mat grey = texture(cv::Size(80, 80), 5);
    ShapeRefiner empty;
    cv::Mat shape = (cv::Mat_<double>(4, 1) << 10, 20, 30, 40);
    const cv::Mat before = shape.clone();
    empty.refine(grey, shape);
    EXPECT_EQ(cv::norm(shape, before, cv::NORM_INF), 0.0) << "an empty refiner";

    ShapeRefiner refiner = makeSyntheticRefiner();
    // Each case breaks one precondition of refine, either in the shape or in the image, and keeps
    // the other argument usable, so that a failure points to a single check.
    struct Case {
        const char* name;
        cv::Mat shape;
        cv::Mat image;
    };
    cv::Mat nonFinite = placedShape(refiner, 20, 40, 40);
    // One bad coordinate is enough: the whole shape must stay untouched, not just the NaN entry.
    nonFinite.at<double>(2) = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"shape of another size", cv::Mat::ones(4, 1, CV_64F) * 30.0, grey},
        {"shape of another type", [&] {
             cv::Mat f;
             placedShape(refiner, 20, 40, 40).convertTo(f, CV_32F);
             return f;
         }(), grey},
        {"non-finite coordinate", nonFinite, grey},
        {"empty picture", placedShape(refiner, 20, 40, 40), cv::Mat()},
        {"colour picture", placedShape(refiner, 20, 40, 40), cv::Mat(80, 80, CV_8UC3, cv::Scalar::all(9))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat s = c.shape.clone();
        refiner.refine(c.image, s);
        // Bytes are compared instead of a norm because NaN never equals itself, and because the
        // cases differ in element type. The clone is continuous, so total() * elemSize() covers
        // its whole data.
        EXPECT_EQ(std::memcmp(s.data, c.shape.data, s.total() * s.elemSize()), 0);
    }
}

TEST(ShapeRefiner, FeaturesOutsideThePictureReadItsBorder)
{
    // The picture is 40 wide and 30 high, so the last pixel is row 29, column 39. The point (100,
    // 200) must be clamped in x and y separately to reach it.
    const cv::Mat grey = texture(cv::Size(40, 30), 7);
    EXPECT_EQ(sampleGrey(grey, -5.0, -3.0), grey.at<unsigned char>(0, 0));
    EXPECT_EQ(sampleGrey(grey, 100.0, 200.0), grey.at<unsigned char>(29, 39));
    // sampleGrey takes x before y while cv::Mat::at takes the row first, hence (3, 4) against
    // at(4, 3). A position on whole coordinates returns that pixel unblended.
    EXPECT_EQ(sampleGrey(grey, 3.0, 4.0), grey.at<unsigned char>(4, 3));
    // x = 3.5 lies halfway between columns 3 and 4 of row 4, so both weigh one half; with values
    // 10 and 20 the result would be 15.
    const float between = sampleGrey(grey, 3.5, 4.0);
    EXPECT_FLOAT_EQ(between, 0.5f * (grey.at<unsigned char>(4, 3) + grey.at<unsigned char>(4, 4)));
}

TEST(ShapeRefiner, DamagedSectionsAreMalformedModelFiles)
{
    const SyntheticRefinerOptions options;
    // Landmarks are numbered from 0 to n - 1, which makes n itself the smallest anchor that is too
    // large.
    const int n = options.points;
    // Each case damages a good refiner before it is written.
    struct Case {
        const char* name;
        std::function<void(ShapeRefiner&)> damage;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The lambdas that need options, n or nan capture them by reference; all three are declared
    // before this list and so outlive it.
    const std::vector<Case> cases = {
        {"anchor beyond the landmarks", [&](ShapeRefiner& r) { r.levels[0].anchors.at<int>(3) = n; }},
        {"negative anchor", [](ShapeRefiner& r) { r.levels[1].anchors.at<int>(0) = -1; }},
        {"split beyond the features", [&](ShapeRefiner& r) { r.levels[0].splits.at<int>(2, 1) = options.features + 2 * n + 1; }},
        {"negative split feature", [](ShapeRefiner& r) { r.levels[0].splits.at<int>(0, 0) = -2; }},
        {"splits of a partial tree", [](ShapeRefiner& r) { r.levels[0].splits.pop_back(); }},
        {"splits without thresholds", [](ShapeRefiner& r) { r.levels[0].splits = r.levels[0].splits.colRange(0, 2).clone(); }},
        {"offsets of another count", [](ShapeRefiner& r) { r.levels[0].offsets.pop_back(); }},
        {"offset not finite", [&](ShapeRefiner& r) { r.levels[1].offsets.at<float>(1, 1) = nan; }},
        {"basis of another landmark count", [](ShapeRefiner& r) { r.levels[0].basis.pop_back(); }},
        {"basis not finite", [&](ShapeRefiner& r) { r.levels[0].basis.at<float>(0, 0) = nan; }},
        {"basis in doubles", [](ShapeRefiner& r) { r.levels[0].basis.convertTo(r.levels[0].basis, CV_64F); }},
        {"leaves of another tree count", [](ShapeRefiner& r) { r.levels[1].leaves.pop_back(); }},
        {"anchors as floats", [](ShapeRefiner& r) { r.levels[0].anchors.convertTo(r.levels[0].anchors, CV_32F); }},
        {"depth 0", [](ShapeRefiner& r) { r.depth = 0; }},
        {"depth 13", [](ShapeRefiner& r) { r.depth = 13; }},
        {"reference shape of another size", [](ShapeRefiner& r) { r.referenceShape.pop_back(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new refiner for each case keeps the damage separate. Copies of one refiner could share
        // matrix data, since copying a cv::Mat copies just its header, and one case's damage would
        // then show in the next.
        ShapeRefiner refiner = makeSyntheticRefiner(options);
        c.damage(refiner);
        // Writing happens outside modelErrorOf: the damaged refiner must be written without
        // complaint, and the error has to come from reading it.
        const std::string text = sectionText(refiner);
        const std::string error = modelErrorOf([&] { readRefiner(text); });
        // Damage may be noticed while a matrix is being read, by IO.cpp, or afterwards by the
        // refiner's own checks. Either place is accepted, but the line must still name a real
        // check in that unit.
        EXPECT_TRUE(isMalformedLine(error, kUnit) || isMalformedLine(error)) << error;
    }

    // Text damage: the stored numbers themselves.
    const std::string good = syntheticRefinerSection(options);
    // The second text ends before the second line break, so it keeps two of the three header
    // lines. The huge count must be turned down as a ModelError: modelErrorOf catches nothing
    // else, so a failed allocation would escape and fail the test.
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"cut after the header", good.substr(0, good.find('\n', good.find('\n') + 1))},
        {"negative level count", "30\n6 2 -1\n0 0 0\n"},
        {"huge level count", "30\n6 2 2000000000\n0 0 0\n"},
        {"no landmarks", "30\n0 2 0\n0 0 0\n"},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.first);
        const std::string error = modelErrorOf([&] { readRefiner(t.second); });
        EXPECT_TRUE(isMalformedLine(error, kUnit) || isMalformedLine(error)) << error;
    }
    // A leaf step that is not a positive number.
    for (const char* step : {"0", "-1e-5", "nan", "inf"}) {
        SCOPED_TRACE(step);
        std::istringstream in(good);
        std::ostringstream out;
        std::string line;
        // Counts from 0, so the sum of all lines before the step is the step's own index. With n =
        // 6, 8 features, 2 trees and depth 2 it is 3 + 13 + 18 + 7 + 13 = 54; a tree of depth 2
        // has 2^2 - 1 = 3 splits, one row each. The index is that of the first level's step.
        int lineNumber = 0;
        // Header (3 lines), reference shape (header + 2n lines), then per level
        // anchors, offsets, splits, basis (each a header and rows), then the step.
        const int stepLine = 3 + (1 + 2 * n) + (1 + options.features) * 2 +
                             (1 + options.trees * ((1 << options.depth) - 1)) + (1 + 2 * n);
        while (std::getline(in, line)) {
            if (lineNumber == stepLine) {
                // Catches a stepLine that has drifted onto a matrix row of several numbers after a
                // change of the layout. Otherwise the loop would damage some other value and the
                // test could still pass.
                EXPECT_EQ(line.find(' '), std::string::npos) << "the step stands alone: " << line;
            }
            // getline drops the line break, so it is added back; all lines but the step are copied
            // unchanged.
            out << (lineNumber == stepLine ? std::string(step) : line) << '\n';
            ++lineNumber;
        }
        const std::string error = modelErrorOf([&] { readRefiner(out.str()); });
        EXPECT_TRUE(isMalformedLine(error, kUnit) || isMalformedLine(error)) << error;
    }
}

TEST(ShapeRefiner, ModelWithoutTheSectionHasAnEmptyRefiner)
{
    LandmarkTracker tracker;
    loadTracker(tracker, syntheticTrackerModelText());
    EXPECT_TRUE(tracker.refiner.empty());
    EXPECT_EQ(findModelExtension(tracker.extensions, kShapeRefinerSection), nullptr);
}

TEST(ShapeRefiner, ModelSectionLoadsAndWritesBack)
{
    SyntheticTrackerOptions model;
    SyntheticRefinerOptions options;
    // The refiner must have as many landmarks as the model's fitter, or loading reports a
    // malformed file, as the test of damaged model sections shows.
    options.points = model.fitter.points;
    const std::string file = withRefinerRecord(syntheticTrackerModelText(model), syntheticRefinerSection(options));
    LandmarkTracker tracker;
    loadTracker(tracker, file);
    ASSERT_FALSE(tracker.refiner.empty());
    EXPECT_EQ(sectionText(tracker.refiner), syntheticRefinerSection(options));
    std::ostringstream out;
    IO::prepareOutput(out);
    tracker.writeSection(out);
    // Core and extension together must come back character for character, so loading and saving a
    // model does not alter it.
    EXPECT_EQ(out.str(), file);

    // setRefiner replaces the section, and an empty refiner removes it.
    options.seed = 9;
    tracker.setRefiner(makeSyntheticRefiner(options));
    EXPECT_EQ(sectionText(tracker.refiner), syntheticRefinerSection(options));
    // Reading the rewritten file into a second tracker shows that setRefiner changed the stored
    // section too, and not just the refiner held in memory.
    LandmarkTracker again;
    std::ostringstream rewritten;
    IO::prepareOutput(rewritten);
    tracker.writeSection(rewritten);
    loadTracker(again, rewritten.str());
    EXPECT_EQ(sectionText(again.refiner), syntheticRefinerSection(options));
    tracker.setRefiner(ShapeRefiner());
    EXPECT_TRUE(tracker.refiner.empty());
    EXPECT_EQ(findModelExtension(tracker.extensions, kShapeRefinerSection), nullptr);
}

TEST(ShapeRefiner, TurnedHeadsRefinerWritesBackAndRefinesTheTurnedViews)
{
    SyntheticTrackerOptions model;
    model.fitter.views = 3; // yaws 0, 0.6 and 1.2 radians (34 and 69 degrees)
    SyntheticRefinerOptions front, turned;
    // Equal landmark counts keep both refiners loadable; the different seed below gives them
    // different contents, so the comparisons can tell which one a view received.
    front.points = turned.points = model.fitter.points;
    turned.seed = 5;
    LandmarkTracker tracker;
    loadTracker(tracker, withRefinerRecord(syntheticTrackerModelText(model), syntheticRefinerSection(front)));
    // The yaw limit is in degrees. At 50, the views at 0 and 34 degrees keep the ordinary refiner
    // and the one at 69 degrees gets this one.
    tracker.setTurnedRefiner(makeSyntheticRefiner(turned), 50.0);
    // Read back from the file: both refiners, each for its views.
    std::ostringstream file;
    IO::prepareOutput(file);
    tracker.writeSection(file);
    LandmarkTracker again;
    loadTracker(again, file.str());
    EXPECT_EQ(sectionText(again.refinerFor(0)), syntheticRefinerSection(front));
    EXPECT_EQ(sectionText(again.refinerFor(1)), syntheticRefinerSection(front));
    EXPECT_EQ(sectionText(again.refinerFor(2)), syntheticRefinerSection(turned));
    // Views outside 0 to 2 fall back to the ordinary refiner. Addresses are compared to show that
    // the member itself is returned and not an equal copy.
    EXPECT_EQ(&again.refinerFor(-1), &again.refiner);
    EXPECT_EQ(&again.refinerFor(3), &again.refiner);
    // An empty refiner of turned heads removes its section: every view gets the other.
    again.setTurnedRefiner(ShapeRefiner(), 50.0);
    EXPECT_EQ(findModelExtension(again.extensions, kTurnedRefinerSection), nullptr);
    EXPECT_EQ(&again.refinerFor(2), &again.refiner);
}

TEST(ShapeRefiner, DamagedModelSectionIsAMalformedModelFile)
{
    SyntheticTrackerOptions model;
    const std::string core = syntheticTrackerModelText(model);
    SyntheticRefinerOptions otherCount;
    otherCount.points = model.fitter.points + 1;
    SyntheticRefinerOptions good;
    good.points = model.fitter.points;
    const std::string payload = syntheticRefinerSection(good);
    // An empty payload differs from a missing section: without the record the model loads with an
    // empty refiner, but a record that is present must hold a complete one.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"refiner of another landmark count", syntheticRefinerSection(otherCount)},
        {"refiner cut short", payload.substr(0, payload.size() - 40)},
        {"empty payload", ""},
        {"words instead of numbers", "refiner of the published shape\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string file = withRefinerRecord(core, c.second);
        LandmarkTracker tracker;
        const std::string error = modelErrorOf([&] { loadTracker(tracker, file); });
        // A third unit is possible here, because the tracker's section reader also checks the
        // refiner against the model around it.
        EXPECT_TRUE(isMalformedLine(error, kUnit) || isMalformedLine(error) ||
                    isMalformedLine(error, "src/lib/track/TrackerSection.cpp"))
            << error;
    }
    // The refiner of turned heads: its yaw must lie in (0, 90], its refiner be sound.
    const std::vector<std::pair<const char*, std::string>> turned = {
        {"no yaw", payload},
        {"yaw 0", "0\n" + payload},
        {"yaw beyond 90", "95\n" + payload},
        {"yaw not a number", "nan\n" + payload},
        {"refiner of another landmark count", "50\n" + syntheticRefinerSection(otherCount)},
        {"refiner cut short", "50\n" + payload.substr(0, payload.size() - 40)},
    };
    for (const auto& c : turned) {
        SCOPED_TRACE(c.first);
        // The record is added to the bare core, with no ordinary refiner section, so no other
        // refiner's text can be the cause of the error.
        std::ostringstream file;
        file << core;
        writeModelExtension(file, {kTurnedRefinerSection, c.second});
        LandmarkTracker tracker;
        const std::string error = modelErrorOf([&] { loadTracker(tracker, file.str()); });
        EXPECT_TRUE(isMalformedLine(error, kUnit) || isMalformedLine(error) ||
                    isMalformedLine(error, "src/lib/track/TrackerSection.cpp"))
            << error;
    }
}

// The shipped refiner on held-out photos (the validation split, which no
// training sees): the model's fit, moved off the face by a small
// similarity, comes back towards the annotation.
TEST(ShapeRefinerOnData, ShippedRefinerMovesPerturbedShapesBackTowardsTheAnnotation)
{
    const int faces = 8;
    const std::vector<PerturbedFit> fits = perturbedHeldOutFits(kShippedModel, faces, 3);
    if (fits.empty())
        GTEST_SKIP() << "face data not found at " << LQ_DATA_DIR << "/faces/helen-train";
    // The means below divide by faces, so a shorter list would make both errors look smaller than
    // they are.
    ASSERT_EQ(static_cast<int>(fits.size()), faces);
    LandmarkTracker model(kShippedModel);
    if (model.refiner.empty())
        GTEST_SKIP() << "the shipped model has no refiner";
    double before = 0.0, after = 0.0;
    int better = 0;
    for (const PerturbedFit& fit : fits) {
        const AnnotatedFace& face = fit.face;
        // refine works in place; the clone leaves the start shape in fits unchanged.
        cv::Mat shape = fit.start.clone();
        const double e0 = normalisedMeanError(shape, face.shape);
        model.refiner.refine(face.grey, shape);
        const double e1 = normalisedMeanError(shape, face.shape);
        before += e0 / faces;
        after += e1 / faces;
        better += e1 < e0 ? 1 : 0;
    }
    // The mean error must fall by more than a tenth: from 0.050 it has to get below 0.045. The
    // count below allows two of the eight faces not to improve, so one large gain cannot carry the
    // test alone.
    EXPECT_LT(after, 0.9 * before) << "mean NME " << before << " before, " << after << " after";
    EXPECT_GE(better, faces - 2) << better << " of " << faces << " faces come closer";
}
