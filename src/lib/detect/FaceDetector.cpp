#include "detect/FaceDetector.h"

#include "IO.h"
#include "ModelError.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <istream>
#include <limits>
#include <ostream>

namespace {

// Tag written in front of a detector section; readers ignore it.
const int kSectionTag = 8;

// Smallest stream space of the counted records (one digit per value plus a
// separator): a stage record has 5 values, a tree record at least 2 (count
// and last leaf), a node record 20.
const std::uint64_t kStageBytes = 9;
const std::uint64_t kTreeBytes = 3;
const std::uint64_t kNodeBytes = 39;

// Relative size difference up to which cv::CascadeClassifier::detectMultiScale
// merges windows into one face.
const double kGroupingEps = 0.2;

[[noreturn]] void reportBadDetector(SourceLine where, const std::string& detail)
{
    raiseModelError(where, "ERROR(%s,%d) : Malformed face detector section: %s\n",
                    detail.c_str());
}

std::string position(size_t stage, size_t tree, size_t node)
{
    return formatText("stage %zu, tree %zu, node %zu", stage, tree, node);
}

HaarRect readRect(std::istream& stream)
{
    HaarRect rect;
    rect.weight = IO::readFloat(stream);
    rect.x = IO::readInt(stream);
    rect.y = IO::readInt(stream);
    rect.width = IO::readInt(stream);
    rect.height = IO::readInt(stream);
    return rect;
}

void writeRect(std::ostream& stream, const HaarRect& rect)
{
    stream << rect.weight << ' ' << rect.x << ' ' << rect.y << ' ' << rect.width << ' '
           << rect.height;
}

// A node index (> 0) must name a node of the tree, a leaf index (<= 0) one
// of its N + 1 leaves; and following the links from the root must never come
// back to a node, or the evaluation would not end.
void checkTree(const HaarTree& tree, size_t s, size_t t)
{
    const int count = static_cast<int>(tree.nodes.size());
    if (count < 1)
        reportBadDetector(LQ_HERE, formatText("stage %zu, tree %zu has no nodes", s, t));
    for (int k = 0; k < count; ++k) {
        const HaarNode& node = tree.nodes[static_cast<size_t>(k)];
        for (const int link : {node.left, node.right})
            if (link >= count || link < -count)
                reportBadDetector(LQ_HERE, position(s, t, static_cast<size_t>(k)) +
                                                formatText(" links to %d outside the tree", link));
    }
    std::vector<char> reached(static_cast<size_t>(count), 0);
    std::vector<int> pending{0};
    reached[0] = 1;
    while (!pending.empty()) {
        const HaarNode& node = tree.nodes[static_cast<size_t>(pending.back())];
        pending.pop_back();
        for (const int link : {node.left, node.right}) {
            if (link <= 0)
                continue;
            if (reached[static_cast<size_t>(link)])
                reportBadDetector(LQ_HERE, formatText("stage %zu, tree %zu: node %d is reached twice",
                                                       s, t, link));
            reached[static_cast<size_t>(link)] = 1;
            pending.push_back(link);
        }
    }
}

// The rectangles that take part (those before the first of zero width) must
// lie inside the training window; an upright rectangle spans x .. x + w and
// y .. y + h, a tilted one (45 degrees) x - h .. x + w and y .. y + w + h.
void checkRects(const HaarNode& node, const HaarCascade& cascade, size_t s, size_t t, size_t k)
{
    for (const HaarRect& r : node.rects) {
        if (r.width == 0)
            break;
        bool inside = r.x >= 0 && r.y >= 0 && r.width > 0 && r.height >= 0;
        if (inside) {
            const long long x = r.x, y = r.y, w = r.width, h = r.height;
            if (node.tilted)
                inside = x - h >= 0 && x + w <= cascade.windowWidth &&
                         y + w + h <= cascade.windowHeight;
            else
                inside = x + w <= cascade.windowWidth && y + h <= cascade.windowHeight;
        }
        if (!inside)
            reportBadDetector(LQ_HERE, position(s, t, k) +
                                            formatText(": rectangle %d %d %d %d lies outside the "
                                                       "%d x %d window",
                                                       r.x, r.y, r.width, r.height,
                                                       cascade.windowWidth, cascade.windowHeight));
    }
}

} // namespace

void FaceDetector::readSection(std::istream& stream)
{
    IO::readInt(stream); // section tag, not checked
    requiredNeighbours = IO::readInt(stream);
    smallestFace = IO::readInt(stream);
    reduction = IO::readDouble(stream);
    pyramidStep = IO::readDouble(stream);
    if (!(std::isfinite(reduction) && reduction > 0.0))
        reportBadDetector(LQ_HERE, "the reduction must be a positive number");
    if (!(std::isfinite(pyramidStep) && pyramidStep > 1.0))
        reportBadDetector(LQ_HERE, "the pyramid step must be greater than 1");

    HaarCascade read;
    const int stageCount = IO::readCount(stream, kStageBytes);
    read.windowWidth = IO::readInt(stream);
    read.windowHeight = IO::readInt(stream);
    read.stages.resize(static_cast<size_t>(stageCount));
    for (HaarStage& stage : read.stages) {
        stage.parent = IO::readInt(stream);
        stage.next = IO::readInt(stream);
        stage.child = IO::readInt(stream);
        stage.threshold = IO::readFloat(stream);
        stage.trees.resize(static_cast<size_t>(IO::readCount(stream, kTreeBytes)));
        for (HaarTree& tree : stage.trees) {
            tree.nodes.resize(static_cast<size_t>(IO::readCount(stream, kNodeBytes)));
            for (HaarNode& node : tree.nodes) {
                node.threshold = IO::readFloat(stream);
                node.left = IO::readInt(stream);
                node.right = IO::readInt(stream);
                node.alpha = IO::readFloat(stream);
                node.tilted = IO::readInt(stream);
                for (HaarRect& rect : node.rects)
                    rect = readRect(stream);
            }
            tree.lastAlpha = IO::readFloat(stream);
        }
    }
    cascade = std::move(read);
    prepareCascade();
}

void FaceDetector::writeSection(std::ostream& stream) const
{
    const std::streamsize precision = stream.precision();
    stream.precision(std::numeric_limits<double>::max_digits10);
    stream << kSectionTag << '\n'
           << requiredNeighbours << ' ' << smallestFace << '\n'
           << reduction << ' ' << pyramidStep << '\n'
           << cascade.stages.size() << ' ' << cascade.windowWidth << ' ' << cascade.windowHeight
           << '\n';
    // Floats with 9 significant digits read back to the same value.
    stream.precision(std::numeric_limits<float>::max_digits10);
    for (const HaarStage& stage : cascade.stages) {
        stream << stage.parent << ' ' << stage.next << ' ' << stage.child << ' ' << stage.threshold
               << ' ' << stage.trees.size() << '\n';
        for (const HaarTree& tree : stage.trees) {
            stream << tree.nodes.size() << '\n';
            for (const HaarNode& node : tree.nodes) {
                stream << node.threshold << ' ' << node.left << ' ' << node.right << ' '
                       << node.alpha << ' ' << node.tilted;
                for (const HaarRect& rect : node.rects) {
                    stream << ' ';
                    writeRect(stream, rect);
                }
                stream << '\n';
            }
            stream << tree.lastAlpha << '\n';
        }
    }
    stream.precision(precision);
}

void FaceDetector::prepareCascade()
{
    classifier_.reset();
    if (cascade.windowWidth <= 0 || cascade.windowHeight <= 0)
        reportBadDetector(LQ_HERE, formatText("window size %d x %d", cascade.windowWidth,
                                               cascade.windowHeight));
    if (cascade.stages.empty())
        reportBadDetector(LQ_HERE, "the cascade has no stages");
    const size_t stageCount = cascade.stages.size();
    for (size_t s = 0; s < stageCount; ++s) {
        const HaarStage& stage = cascade.stages[s];
        // OpenCV's evaluator runs the stages one after the other; stages
        // linked as a tree would need another evaluation order.
        const long long i = static_cast<long long>(s);
        const bool lastStage = s + 1 == stageCount;
        const bool chained = stage.parent == i - 1 && stage.next == -1 &&
                             (stage.child == -1 || (!lastStage && stage.child == i + 1));
        if (!chained)
            raiseModelError(
                LQ_HERE,
                "ERROR(%s,%d) : Unsupported face detector cascade: stage %zu is linked as a tree "
                "(parent %d, next %d, child %d); only a chain of stages can be evaluated\n",
                s, stage.parent, stage.next, stage.child);
        if (stage.trees.empty())
            reportBadDetector(LQ_HERE, formatText("stage %zu has no trees", s));
        for (size_t t = 0; t < stage.trees.size(); ++t) {
            const HaarTree& tree = stage.trees[t];
            checkTree(tree, s, t);
            for (size_t k = 0; k < tree.nodes.size(); ++k)
                checkRects(tree.nodes[k], cascade, s, t, k);
        }
    }

    cv::Ptr<cv::CascadeClassifier> classifier = cv::makePtr<cv::CascadeClassifier>();
    bool built = false;
    try {
        const cv::FileStorage storage(toOpenCvXml(cascade),
                                      cv::FileStorage::READ | cv::FileStorage::MEMORY);
        built = classifier->read(storage.getFirstTopLevelNode()) && !classifier->empty();
    } catch (const cv::Exception&) {
        built = false;
    }
    if (!built)
        reportBadDetector(LQ_HERE, "OpenCV's cascade classifier does not accept the cascade");
    classifier_ = classifier;
}

cv::Size FaceDetector::reducedSize(cv::Size frame, double reduction)
{
    // Rounds in the default mode, to nearest with ties to even; values beyond
    // the int range (a tiny reduction) are clamped rather than overflowing.
    const auto side = [reduction](int length) {
        const double value = std::nearbyint(length / reduction);
        if (!(value > 0.0))
            return 0;
        return value >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(value);
    };
    return cv::Size(side(frame.width), side(frame.height));
}

cv::Rect FaceDetector::selectLargest(const std::vector<cv::Rect>& detections, double reduction)
{
    if (detections.empty())
        return cv::Rect();
    const cv::Rect* chosen = &detections.front();
    for (const cv::Rect& candidate : detections)
        if (static_cast<long long>(candidate.width) * candidate.height >
            static_cast<long long>(chosen->width) * chosen->height)
            chosen = &candidate;
    return cv::Rect(static_cast<int>(chosen->x * reduction), static_cast<int>(chosen->y * reduction),
                    static_cast<int>(chosen->width * reduction),
                    static_cast<int>(chosen->height * reduction));
}

cv::Rect FaceDetector::detect(const cv::Mat& image)
{
    if (!classifier_ || image.empty())
        return cv::Rect();
    CV_Assert(image.depth() == CV_8U && (image.channels() == 1 || image.channels() == 3));
    const cv::Size size = reducedSize(image.size(), reduction);
    if (size.width < 1 || size.height < 1)
        return cv::Rect();
    reducedImage.create(size, CV_8UC1);

    const cv::Mat* grey = &image;
    if (image.channels() > 1) {
        cv::cvtColor(image, grey_, cv::COLOR_BGR2GRAY);
        grey = &grey_;
    }
    cv::resize(*grey, reducedImage, size, 0, 0, cv::INTER_LINEAR);
    cv::equalizeHist(reducedImage, reducedImage);

    // OpenCV collects the windows that pass the cascade from parallel
    // workers, so their order, and with it the order of the grouped faces,
    // changes from call to call. The raw windows are therefore taken
    // ungrouped, put in scan order (window size, then row, then column) and
    // grouped here the way detectMultiScale groups them, which makes the
    // choice among faces of equal area repeatable.
    candidates_.clear();
    classifier_->detectMultiScale(reducedImage, candidates_, pyramidStep, 0, 0,
                                  cv::Size(smallestFace, smallestFace), cv::Size());
    std::sort(candidates_.begin(), candidates_.end(), [](const cv::Rect& a, const cv::Rect& b) {
        if (a.width != b.width)
            return a.width < b.width;
        if (a.height != b.height)
            return a.height < b.height;
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    detections_ = candidates_;
    cv::groupRectangles(detections_, requiredNeighbours, kGroupingEps);
    return selectLargest(detections_, reduction);
}

void FaceDetector::release()
{
    classifier_.reset();
    reducedImage.release();
    grey_.release();
    candidates_ = {};
    detections_ = {};
}
