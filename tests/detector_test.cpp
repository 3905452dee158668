/*
 * Checks the Haar cascade face detector on its whole way: a cascade file is imported into a
 * HaarCascade, combined with the search settings, written as a text section, read back and run on
 * images. Small hand-made cascades cover the geometry, the section's checks and the numbering of
 * leaves, while OpenCV's frontal face cascade covers real detection. The frontal face tests build
 * their detector through the written section, so they exercise the values that were read and not
 * those that were imported. Rejections are checked through standard output, which has to be
 * captured before the failing call. Tests that need the shared photos skip without them.
 */
#include "detect/CascadeImport.h"
#include "DetectorSupport.h"
#include "ErrorLines.h"
#include "FaceData.h"
#include "detect/FaceDetector.h"
#include "ModelError.h"

#include <gtest/gtest.h>
#include <opencv2/core/utils/filesystem.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The round trip and rejection tests work on this text: it feeds readSection, can be cut short,
// and can be compared with a second writing.
std::string sectionText(const FaceDetector& detector)
{
    std::ostringstream out;
    detector.writeSection(out);
    return out.str();
}

// Floats are compared exactly, with no tolerance, because the text section and the import have to
// keep each value to the last bit. A NaN on both sides would count as a difference.
bool sameCascade(const HaarCascade& a, const HaarCascade& b)
{
    // The stage counts are compared before the loop, so an index taken from a is also valid in b.
    // The tree and node counts below are checked ahead of their loops for the same reason.
    if (a.windowWidth != b.windowWidth || a.windowHeight != b.windowHeight ||
        a.stages.size() != b.stages.size())
        return false;
    for (size_t s = 0; s < a.stages.size(); ++s) {
        const HaarStage& p = a.stages[s];
        const HaarStage& q = b.stages[s];
        if (p.parent != q.parent || p.next != q.next || p.child != q.child ||
            p.threshold != q.threshold || p.trees.size() != q.trees.size())
            return false;
        for (size_t t = 0; t < p.trees.size(); ++t) {
            const HaarTree& u = p.trees[t];
            const HaarTree& v = q.trees[t];
            if (u.lastAlpha != v.lastAlpha || u.nodes.size() != v.nodes.size())
                return false;
            for (size_t k = 0; k < u.nodes.size(); ++k) {
                const HaarNode& m = u.nodes[k];
                const HaarNode& n = v.nodes[k];
                if (m.threshold != n.threshold || m.left != n.left || m.right != n.right ||
                    m.alpha != n.alpha || m.tilted != n.tilted)
                    return false;
                // All three rectangle slots count, even for a feature that has two rectangles, so
                // an unused slot has to hold the same values on both sides as well.
                for (int r = 0; r < 3; ++r)
                    if (m.rects[r].weight != n.rects[r].weight || m.rects[r].x != n.rects[r].x ||
                        m.rects[r].y != n.rects[r].y || m.rects[r].width != n.rects[r].width ||
                        m.rects[r].height != n.rects[r].height)
                        return false;
            }
        }
    }
    return true;
}

// Reads a section, expecting ModelError; returns the printed error line.
std::string rejectionOf(const std::string& text)
{
    std::istringstream in(text);
    FaceDetector detector;
    // The capture starts before the read because the error line goes to standard output. Both ways
    // out below have to end it, since googletest allows one capture of a stream at a time and the
    // next call would abort.
    testing::internal::CaptureStdout();
    try {
        detector.readSection(in);
    } catch (const ModelError& error) {
        const std::string printed = testing::internal::GetCapturedStdout();
        // The printed text has to be the exception's own text and nothing else, so a message
        // printed twice or with additions fails here.
        EXPECT_EQ(printed, error.what());
        return printed;
    }
    testing::internal::GetCapturedStdout();
    // This word stands for a section that was read without an error; callers compare against it
    // when a section should be valid.
    return "accepted";
}

// Works on its own copy and orders by width, height, y and x. All four fields take part, so two
// lists with the same rectangles become equal vectors: of two 10 x 10 squares at (5, 0) and (0,
// 5), the one with y = 0 comes first.
std::vector<cv::Rect> inScanOrder(std::vector<cv::Rect> rects)
{
    std::sort(rects.begin(), rects.end(), [](const cv::Rect& a, const cv::Rect& b) {
        return std::make_tuple(a.width, a.height, a.y, a.x) <
               std::make_tuple(b.width, b.height, b.y, b.x);
    });
    return rects;
}

std::string writeTempFile(const std::string& name, const std::string& text)
{
    const std::string path = testing::TempDir() + name;
    // The stream is a temporary that is closed at the end of this statement, so the text is on
    // disk before the path is handed out. A file left under the same name is overwritten.
    std::ofstream(path) << text;
    return path;
}

bool haveFaceData() { return cv::utils::fs::exists(std::string(LQ_DATA_DIR) + "/faces"); }

// A few photos spread over both folders, in name order.
std::vector<std::string> samplePhotos(size_t perFolder)
{
    std::vector<std::string> photos;
    for (const char* folder : {"/faces/helen-train/*.jpg", "/faces/afw/*.jpg"}) {
        std::vector<cv::String> names;
        cv::glob(std::string(LQ_DATA_DIR) + folder, names, false);
        // Ten names and three wanted give a step of 3: indices 0, 3 and 6 are taken, and index 9
        // stops the loop because 9 / 3 is no longer below 3. With fewer names than wanted the step
        // is 1 and all are taken. perFolder must not be 0, as it is the divisor.
        const size_t step = std::max<size_t>(1, names.size() / perFolder);
        for (size_t i = 0; i < names.size() && i / step < perFolder; i += step)
            photos.push_back(names[i]);
    }
    return photos;
}

const HaarCascade& frontalFaceCascade()
{
    // Read on the first call and kept for the rest of the process, so the tests share one import.
    // If the read throws, the static stays uninitialised and the next call tries again.
    static const HaarCascade cascade = CascadeImport::readFile(openCvFrontalFaceCascadePath());
    return cascade;
}

// OpenCV's frontal face cascade converted by our code, passed through a
// model section and read back.
FaceDetector frontalFaceDetector(int neighbours, int smallestFace, double reduction, double step)
{
    const FaceDetector built =
        makeDetector(frontalFaceCascade(), neighbours, smallestFace, reduction, step);
    std::istringstream in(sectionText(built));
    FaceDetector detector;
    // A rejected section throws ModelError here, so a test that gets a detector back has also
    // shown that the section was accepted.
    detector.readSection(in);
    return detector;
}

} // namespace

TEST(DetectorGeometry, ReducedSizeRoundsToNearestWithTiesToEven)
{
    // The other rows show plain rounding: 100 x 50 by 1.5 is 66.67 and 33.33, hence 67 x 33. A 1 x
    // 1 frame by 4 is 0.25 each way and becomes 0 x 0; the result is not raised to one pixel.
    const struct {
        cv::Size frame;
        double reduction;
        cv::Size reduced;
    } cases[] = {
        {{641, 481}, 2.0, {320, 240}}, // 320.5 and 240.5 go to the even neighbour
        {{643, 483}, 2.0, {322, 242}}, // 321.5 and 241.5 likewise, upwards
        {{640, 480}, 2.0, {320, 240}},
        {{100, 50}, 1.5, {67, 33}},
        {{352, 288}, 1.0, {352, 288}},
        {{1, 1}, 4.0, {0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FaceDetector::reducedSize(c.frame, c.reduction), c.reduced)
            << c.frame << " / " << c.reduction;
}

TEST(DetectorGeometry, LargestDetectionIsScaledBackAndTruncated)
{
    using Rects = std::vector<cv::Rect>;
    // Scaling back multiplies and cuts off the fraction: 51 * 1.5 = 76.5 gives 76, and 3, 5, 7, 9
    // by 0.5 give 1, 2, 3, 4 where rounding would differ. The choice goes by area before scaling,
    // so 30 x 3 = 90 loses to 10 x 10 = 100, and a later rectangle has to be strictly larger to
    // win: 20 x 5, 10 x 10 and 4 x 25 all have area 100, so the first stays.
    const struct {
        const char* what;
        Rects detections;
        double reduction;
        cv::Rect result;
    } cases[] = {
        {"76.5 truncated", {{10, 12, 51, 51}}, 1.5, {15, 18, 76, 76}},
        {"none", {}, 2.0, {0, 0, 0, 0}},
        {"equal areas keep the earlier", {{0, 0, 10, 10}, {5, 5, 10, 10}}, 1.0, {0, 0, 10, 10}},
        {"equal areas of other shapes", {{1, 1, 20, 5}, {2, 2, 10, 10}, {3, 3, 4, 25}}, 1.0,
         {1, 1, 20, 5}},
        {"a larger later one wins", {{0, 0, 10, 10}, {1, 1, 11, 11}, {2, 2, 11, 11}}, 1.0,
         {1, 1, 11, 11}},
        {"area, not width", {{0, 0, 30, 3}, {7, 8, 10, 10}}, 2.0, {14, 16, 20, 20}},
        {"reduction below 1", {{3, 5, 7, 9}}, 0.5, {1, 2, 3, 4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FaceDetector::selectLargest(c.detections, c.reduction), c.result) << c.what;
}

TEST(DetectorDetect, ReducedImageHasTheRoundedSizeAndIsReused)
{
    FaceDetector detector = makeDetector(tinyHaarCascade(), 2, 4, 2.0);
    // cv::Mat takes rows first, so this frame is 641 wide and 481 high. Halved, that is 320.5 x
    // 240.5, which rounds to the even 320 x 240.
    const cv::Mat frame(481, 641, CV_8U, cv::Scalar(77));
    detector.detect(frame);
    EXPECT_EQ(detector.reducedImage.size(), cv::Size(320, 240));
    EXPECT_EQ(detector.reducedImage.type(), CV_8UC1);
    const uchar* buffer = detector.reducedImage.data;
    detector.detect(frame);
    // The same data pointer after a second frame of equal size shows that the reduced image was
    // written into the existing buffer and not allocated anew.
    EXPECT_EQ(detector.reducedImage.data, buffer);
}

TEST(DetectorDetect, WithoutCascadeOrAfterReleaseNothingIsFound)
{
    const cv::Mat frame(48, 64, CV_8U, cv::Scalar(77));
    FaceDetector empty;
    EXPECT_EQ(empty.detect(frame), cv::Rect());
    FaceDetector detector = makeDetector(tinyHaarCascade(), 0, 4);
    // This detection fills the reduced image first; without it the check for an empty image after
    // release would hold trivially.
    detector.detect(frame);
    detector.release();
    EXPECT_TRUE(detector.reducedImage.empty());
    EXPECT_EQ(detector.detect(frame), cv::Rect());
}

TEST(DetectorSection, RoundTripKeepsEveryValue)
{
    HaarCascade cascade = tinyHaarCascade();
    // These values are hard to carry through text: 0.1f and a third have no exact short decimal
    // form, 1e-7f is tiny, and the negative denormal is the float closest to zero. Too few digits,
    // or a reader that flushes denormals, would change them.
    cascade.stages[0].threshold = 0.1f;
    cascade.stages[0].trees[0].nodes[1].alpha = 1.0f / 3.0f;
    cascade.stages[0].trees[0].nodes[0].rects[1].weight = 1e-7f;
    cascade.stages[0].trees[0].lastAlpha = -std::numeric_limits<float>::denorm_min();
    // The copy is made before the links are set. Made afterwards, the second stage would also have
    // child 1 and so point to itself, which the section's reader rejects.
    cascade.stages.push_back(cascade.stages[0]);
    cascade.stages[0].child = 1;
    cascade.stages[1].parent = 0;
    const FaceDetector written = makeDetector(cascade, 3, 25, 1.0 / 3.0, 1.05);
    const std::string text = sectionText(written);
    std::istringstream in(text);
    FaceDetector read;
    read.readSection(in);
    EXPECT_EQ(read.requiredNeighbours, 3);
    EXPECT_EQ(read.smallestFace, 25);
    EXPECT_EQ(read.reduction, 1.0 / 3.0);
    EXPECT_EQ(read.pyramidStep, 1.05);
    EXPECT_TRUE(sameCascade(read.cascade, cascade));
    // Writing what was read has to give the same text again, which also covers anything written
    // that the checks above do not name.
    EXPECT_EQ(sectionText(read), text);
}

TEST(DetectorSection, DamagedSectionsAreReportedAsMalformed)
{
    struct Case {
        const char* what;
        std::function<void(FaceDetector&)> damage;
        const char* unit;
    };
    // The explicit reference return type matters: without it the lambda would return a copy, the
    // damage would be lost and the section would be accepted.
    const auto node = [](FaceDetector& d, int k) -> HaarNode& {
        return d.cascade.stages[0].trees[0].nodes[static_cast<size_t>(k)];
    };
    // The tree has N = 2 nodes and so three leaves. A positive link is a node index and 0 or below
    // is a leaf, which makes 1 the highest valid node link and -2 the last leaf; 2 and -3 are one
    // step too far. A node linking to itself would keep an evaluation from reaching a leaf.
    const Case cases[] = {
        {"pyramid step 1", [](FaceDetector& d) { d.pyramidStep = 1.0; }, "FaceDetector"},
        {"reduction 0", [](FaceDetector& d) { d.reduction = 0.0; }, "FaceDetector"},
        {"negative reduction", [](FaceDetector& d) { d.reduction = -2.0; }, "FaceDetector"},
        {"window 0 wide", [](FaceDetector& d) { d.cascade.windowWidth = 0; }, "FaceDetector"},
        {"no stages", [](FaceDetector& d) { d.cascade.stages.clear(); }, "FaceDetector"},
        {"stage without trees", [](FaceDetector& d) { d.cascade.stages[0].trees.clear(); },
         "FaceDetector"},
        {"tree without nodes", [](FaceDetector& d) { d.cascade.stages[0].trees[0].nodes.clear(); },
         "FaceDetector"},
        {"node index not below N", [&](FaceDetector& d) { node(d, 0).right = 2; }, "FaceDetector"},
        {"leaf index above N", [&](FaceDetector& d) { node(d, 1).left = -3; }, "FaceDetector"},
        {"node linking back to itself", [&](FaceDetector& d) { node(d, 1).right = 1; },
         "FaceDetector"},
        {"rectangle past the window", [&](FaceDetector& d) { node(d, 0).rects[0].x = 1; },
         "FaceDetector"},
        {"negative rectangle height", [&](FaceDetector& d) { node(d, 0).rects[1].height = -1; },
         "FaceDetector"},
        {"tilted rectangle past the window", [&](FaceDetector& d) { node(d, 1).tilted = 1; },
         "FaceDetector"},
    };
    for (const Case& c : cases) {
        // Every case starts from a new, undamaged detector, so one rejection cannot come from the
        // damage of an earlier case.
        FaceDetector detector = makeDetector(tinyHaarCascade());
        c.damage(detector);
        // The damage is in the fields before the section is written, so the text is well formed
        // and it is the reader's check of the values that has to refuse it.
        const std::string printed = rejectionOf(sectionText(detector));
        EXPECT_TRUE(namesCheckIn(printed, std::string("src/lib/detect/") + c.unit + ".cpp"))
            << c.what << ": " << printed;
    }

    const std::string good = sectionText(makeDetector(tinyHaarCascade()));
    EXPECT_NE(rejectionOf(good.substr(0, good.size() / 2)).find("Malformed or truncated"),
              std::string::npos);
    // A stage count far beyond what the stream holds fails at once.
    EXPECT_NE(rejectionOf("8 2 20 1 1.1 2000000000 20 20 -1 -1 -1 0.5 1").find(
                  "ERROR(src/lib/IO.cpp,"),
              std::string::npos);
    // The undamaged text is accepted, which ties the rejections above to the damage and not to the
    // section the cases start from.
    EXPECT_EQ(rejectionOf(good), "accepted");
}

TEST(DetectorSection, OnlyChainsOfStagesAreEvaluated)
{
    struct Links {
        int parent, next, child;
    };
    // The accepted form is a plain chain: the first stage has parent -1, the second has parent 0,
    // and neither has a next link. Child links may lead to the following stage or be -1
    // throughout; a child that points to its own stage or past the last one is refused.
    const struct {
        const char* what;
        Links first, second;
        bool accepted;
    } cases[] = {
        {"chain with children", {-1, -1, 1}, {0, -1, -1}, true},
        {"chain without children", {-1, -1, -1}, {0, -1, -1}, true},
        {"second stage as a sibling", {-1, 1, -1}, {-1, -1, -1}, false},
        {"two roots", {-1, -1, -1}, {-1, -1, -1}, false},
        {"next link in a chain", {-1, -1, 1}, {0, 0, -1}, false},
        {"child pointing to itself", {-1, -1, 0}, {0, -1, -1}, false},
        {"child past the last stage", {-1, -1, 1}, {0, -1, 2}, false},
    };
    for (const auto& c : cases) {
        HaarCascade cascade = tinyHaarCascade();
        cascade.stages.push_back(cascade.stages[0]);
        const Links* links[] = {&c.first, &c.second};
        for (size_t s = 0; s < 2; ++s) {
            cascade.stages[s].parent = links[s]->parent;
            cascade.stages[s].next = links[s]->next;
            cascade.stages[s].child = links[s]->child;
        }
        FaceDetector detector;
        // The cascade is put in directly and the other settings keep their defaults. The accepted
        // rows show that those defaults pass the reader, so a refusal comes from the links.
        detector.cascade = cascade;
        const std::string printed = rejectionOf(sectionText(detector));
        if (c.accepted) {
            EXPECT_EQ(printed, "accepted") << c.what;
        } else {
            EXPECT_TRUE(namesCheckIn(printed, "src/lib/detect/FaceDetector.cpp")) << c.what;
            // The message is checked along with the file name, because other checks in the same
            // source file would satisfy the line above.
            EXPECT_NE(printed.find("linked as a tree"), std::string::npos) << c.what << printed;
        }
    }
}

TEST(CascadeImport, OlderLayoutNumbersLeavesAsOpenCvDoes)
{
    // One stage of a three-node tree (both children are nodes) and a
    // two-node tree (left leaf, right node).
    const std::string rect = "<feature><rects><_>0 0 4 4 -1.</_><_>0 0 2 4 2.</_></rects>"
                             "<tilted>0</tilted></feature>";
    // In this layout a node holds its leaf values itself (left_val, right_val) or names a child
    // (left_node, right_node), so the importer has to number the leaves. Both stages give a parent
    // and a next link but no child.
    const std::string text =
        "<?xml version=\"1.0\"?>\n<opencv_storage>\n<test type_id=\"opencv-haar-classifier\">"
        "<size>4 4</size><stages><_><trees>"
        "<_><_>" + rect + "<threshold>0.5</threshold><left_node>1</left_node><right_node>2</right_node></_>"
        "<_>" + rect + "<threshold>0.25</threshold><left_val>-1.</left_val><right_val>1.</right_val></_>"
        "<_>" + rect + "<threshold>-0.25</threshold><left_val>-2.</left_val><right_val>2.</right_val></_></_>"
        "<_><_>" + rect + "<threshold>0.125</threshold><left_val>-3.</left_val><right_node>1</right_node></_>"
        "<_>" + rect + "<threshold>0.0625</threshold><left_val>-4.</left_val><right_val>4.</right_val></_></_>"
        "</trees><stage_threshold>-0.5</stage_threshold><parent>-1</parent><next>-1</next></_>"
        "<_><trees><_><_>" + rect + "<threshold>0.5</threshold><left_val>1.</left_val><right_val>2.</right_val></_></_>"
        "</trees><stage_threshold>0.5</stage_threshold><parent>0</parent><next>-1</next></_>"
        "</stages></test>\n</opencv_storage>\n";
    const std::string path = writeTempFile("older_layout.xml", text);
    const HaarCascade cascade = CascadeImport::readFile(path);
    ASSERT_EQ(cascade.stages.size(), 2u);
    // The child link is worked out by the importer: the second stage names stage 0 as its parent,
    // so stage 0 gets child 1.
    EXPECT_EQ(cascade.stages[0].child, 1);
    EXPECT_EQ(cascade.stages[1].parent, 0);
    const HaarTree& three = cascade.stages[0].trees[0];
    const HaarTree& two = cascade.stages[0].trees[1];
    // Leaves are numbered node by node, left before right, and leaf k is stored as -k. Node 0
    // leads to nodes 1 and 2, node 1 holds leaves 0 and 1, and node 2 holds leaves 2 and 3, hence
    // {1, 2}, {0, -1}, {-2, -3}.
    const int expectedThree[3][2] = {{1, 2}, {0, -1}, {-2, -3}};
    const float leavesThree[4] = {-1, 1, -2, 2};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(three.nodes[k].left, expectedThree[k][0]);
        EXPECT_EQ(three.nodes[k].right, expectedThree[k][1]);
        EXPECT_EQ(three.nodes[k].alpha, leavesThree[k]);
    }
    // A tree of N nodes has N + 1 leaves. The first N values sit in the nodes' alpha, whichever
    // node the leaf belongs to, and the last one goes here.
    EXPECT_EQ(three.lastAlpha, leavesThree[3]);
    // A link of 0 means leaf 0 and not the root, which is no node's child. In this tree the left
    // side of node 0 is leaf 0 with value -3, and node 1 holds leaves 1 and 2 with -4 and 4.
    EXPECT_EQ(two.nodes[0].left, 0);
    EXPECT_EQ(two.nodes[0].right, 1);
    EXPECT_EQ(two.nodes[1].left, -1);
    EXPECT_EQ(two.nodes[1].right, -2);
    EXPECT_EQ(two.lastAlpha, 4.0f);

    // OpenCV's own conversion to the current layout describes the same cascade.
    const std::string converted = testing::TempDir() + "older_layout_converted.xml";
    ASSERT_TRUE(cv::CascadeClassifier::convert(path, converted));
    // This compares the importer's numbering with an independent one, and at the same time its
    // reading of the older layout with its reading of the current one.
    EXPECT_TRUE(sameCascade(CascadeImport::readFile(converted), cascade));
    // And our evaluator takes it.
    EXPECT_NO_THROW(makeDetector(cascade, 0, 4));
}

TEST(CascadeImport, UnusableFilesAreReported)
{
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"not XML", "this is not a cascade"},
        {"no cascade node", "<?xml version=\"1.0\"?>\n<opencv_storage><a>1</a></opencv_storage>\n"},
        {"LBP cascade",
         "<?xml version=\"1.0\"?>\n<opencv_storage><cascade><stageType>BOOST</stageType>"
         "<featureType>LBP</featureType><height>4</height><width>4</width><stages></stages>"
         "<features></features></cascade></opencv_storage>\n"},
    };
    for (const auto& c : cases) {
        // The cases reuse one file name; each write replaces the previous text.
        const std::string path = writeTempFile("unusable.xml", c.text);
        testing::internal::CaptureStdout();
        EXPECT_THROW(CascadeImport::readFile(path), ModelError) << c.what;
        // Fetching the output also ends the capture, which has to happen before the next case
        // starts another.
        EXPECT_TRUE(namesCheckIn(testing::internal::GetCapturedStdout(),
                                 "tools/train/detect/CascadeImport.cpp"))
            << c.what;
    }
    testing::internal::CaptureStdout();
    // A missing file is told apart from an unusable one by its own message.
    EXPECT_THROW(CascadeImport::readFile(testing::TempDir() + "no/such/file.xml"), ModelError);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed opening file"), std::string::npos);
}

TEST(FrontalFaceCascade, ConvertsAndSurvivesTheModelSection)
{
    // Asserted before the first use, so that a missing file ends the test with this explanation
    // and not with an exception from the import. Unlike the shared photos, the cascade is
    // required: its absence is a failure and not a skip.
    ASSERT_TRUE(cv::utils::fs::exists(openCvFrontalFaceCascadePath()))
        << "OpenCV's cascades (Debian package opencv-data) are missing";
    const HaarCascade& cascade = frontalFaceCascade();
    EXPECT_EQ(cascade.windowWidth, 20);
    EXPECT_EQ(cascade.windowHeight, 20);
    EXPECT_EQ(cascade.stages.size(), 20u);
    EXPECT_EQ(cascade.stages[0].trees[0].nodes.size(), 2u);
    const FaceDetector detector = frontalFaceDetector(2, 20, 1.0, 1.1);
    // Exact equality after the text section, here on a full-size cascade with real thresholds and
    // weights.
    EXPECT_TRUE(sameCascade(detector.cascade, cascade));
}

TEST(FrontalFaceCascade, FindsTheAnnotatedFaceAndNothingOnABlankFrame)
{
    if (!haveFaceData())
        GTEST_SKIP() << "shared face data not found at " << LQ_DATA_DIR;
    FaceDetector detector = frontalFaceDetector(2, 20, 1.0, 1.1);
    const std::string photo = std::string(LQ_DATA_DIR) + "/faces/helen-train/100032540_1.jpg";
    const cv::Mat colour = cv::imread(photo, cv::IMREAD_COLOR);
    // Dropping the last four characters removes ".jpg"; the annotation lies beside the photo under
    // the same name.
    const cv::Mat points = readPointsFile(photo.substr(0, photo.size() - 4) + ".pts");
    ASSERT_FALSE(colour.empty());
    // 68 points are stored as 68 x values followed by 68 y values, which is why the ranges below
    // split at row 68.
    ASSERT_EQ(points.rows, 136);
    double minX, maxX, minY, maxY;
    cv::minMaxLoc(points.rowRange(0, 68), &minX, &maxX);
    cv::minMaxLoc(points.rowRange(68, 136), &minY, &maxY);
    const cv::Point2d centre((minX + maxX) / 2, (minY + maxY) / 2);

    const cv::Rect face = detector.detect(colour);
    EXPECT_TRUE(face.contains(cv::Point(centre))) << face << " centre " << centre;
    // The box and the landmarks' extent are different measures of a face, so the width is bounded
    // loosely, between half and twice the landmarks' width. Together with the centre check this
    // rules out a hit on a single feature or on a much larger area.
    EXPECT_GT(face.width, 0.5 * (maxX - minX));
    EXPECT_LT(face.width, 2.0 * (maxX - minX));

    // The same grey content as a grey frame gives the same detections.
    const std::vector<cv::Rect> fromColour = detector.detections();
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(detector.detect(grey), face);
    EXPECT_EQ(detector.detections(), fromColour);

    // The same detector has just found a face, so an empty result here also shows that nothing of
    // the previous frame is carried over. One blank frame is grey and one is coloured, to cover
    // both kinds of input.
    EXPECT_EQ(detector.detect(cv::Mat(480, 640, CV_8U, cv::Scalar(128))), cv::Rect());
    EXPECT_EQ(detector.detect(cv::Mat(480, 640, CV_8UC3, cv::Scalar(20, 200, 90))), cv::Rect());
}

// Equal areas are decided by order, so the order must not depend on how
// OpenCV's workers happened to finish.
TEST(FrontalFaceCascade, RepeatedDetectionGivesTheSameOrder)
{
    if (!haveFaceData())
        GTEST_SKIP() << "shared face data not found at " << LQ_DATA_DIR;
    const cv::Mat photo =
        cv::imread(std::string(LQ_DATA_DIR) + "/faces/helen-train/100032540_1.jpg");
    ASSERT_FALSE(photo.empty());
    // With 0 neighbours OpenCV returns the raw hits ungrouped, and with 3 it returns grouped ones;
    // both lists have to keep their order.
    for (const int neighbours : {0, 3}) {
        FaceDetector detector = frontalFaceDetector(neighbours, 20, 1.0, 1.1);
        detector.detect(photo);
        const std::vector<cv::Rect> first = detector.detections();
        // Two empty lists would compare equal, so the repeated runs mean something only when there
        // are detections.
        EXPECT_GT(first.size(), 0u);
        for (int run = 0; run < 4; ++run) {
            detector.detect(photo);
            EXPECT_EQ(detector.detections(), first) << neighbours;
        }
    }
}

// The cascade converted by our code and read from a model section finds
// exactly what OpenCV finds with the cascade file itself, on the same
// reduced, equalised image with the same parameters.
TEST(FrontalFaceCascade, DetectsExactlyWhatOpenCvDetectsWithTheFile)
{
    if (!haveFaceData())
        GTEST_SKIP() << "shared face data not found at " << LQ_DATA_DIR;
    cv::CascadeClassifier reference(openCvFrontalFaceCascadePath());
    ASSERT_FALSE(reference.empty());

    std::vector<cv::Mat> frames;
    for (const std::string& photo : samplePhotos(3))
        frames.push_back(cv::imread(photo, cv::IMREAD_COLOR));
    cv::VideoCapture video(std::string(LQ_DATA_DIR) + "/video/face-d0.mp4");
    cv::Mat videoFrame;
    if (video.isOpened() && video.read(videoFrame))
        frames.push_back(padToWebcamFrame(videoFrame));
    // At most three photos from each of the two folders and one video frame make seven, so this
    // fails if a folder yields fewer or the video cannot be read.
    ASSERT_GE(frames.size(), 7u);

    const struct {
        int neighbours, smallestFace;
        double reduction, step;
    } settings[] = {{2, 20, 1.0, 1.1}, {0, 24, 2.0, 1.2}, {3, 30, 1.5, 1.05}};
    // These totals guard against an empty comparison: lists with no detections on either side
    // would agree in every setting. Seven frames in three settings give 21 results, of which at
    // least 14 have to show a face.
    size_t compared = 0, faces = 0;
    for (const auto& s : settings) {
        FaceDetector detector = frontalFaceDetector(s.neighbours, s.smallestFace, s.reduction, s.step);
        for (const cv::Mat& frame : frames) {
            const cv::Rect face = detector.detect(frame);
            std::vector<cv::Rect> expected;
            // The reference runs on the image that detect has just reduced and equalised, so it
            // has to come after that call. Flags of 0 and an empty maximum size leave the search
            // otherwise unrestricted, and a difference can then come only from the cascade or its
            // evaluation.
            reference.detectMultiScale(detector.reducedImage, expected, s.step, s.neighbours, 0,
                                       cv::Size(s.smallestFace, s.smallestFace), cv::Size());
            // OpenCV's order varies from run to run; the faces found must not.
            EXPECT_EQ(inScanOrder(detector.detections()), inScanOrder(expected))
                << frame.size() << " step " << s.step;
            if (!expected.empty()) {
                // Areas are compared and not rectangles, because among equal areas the earlier one
                // wins and the order of the reference list is not fixed.
                EXPECT_EQ(face.area(), FaceDetector::selectLargest(expected, s.reduction).area());
            }
            compared += expected.size();
            faces += face.width > 0;
        }
        std::printf("neighbours %d, smallest %d, reduction %.1f, step %.2f: %zu detections so far\n",
                    s.neighbours, s.smallestFace, s.reduction, s.step, compared);
    }
    // Most sample frames show one clear face.
    EXPECT_GE(faces, 2 * frames.size());
    RecordProperty("detections_compared", static_cast<int>(compared));
    RecordProperty("frames_with_face", static_cast<int>(faces));
    std::printf("compared %zu detections on %zu frames x %zu settings; %zu results with a face\n",
                compared, frames.size(), sizeof(settings) / sizeof(settings[0]), faces);
}
