/*
 * Builds small detector fixtures and prepares or compares their data. The hand-written cascade can
 * be passed to makeDetector, which copies the parameters in and prepares the cascade last, while
 * the picture and overlap helpers work on their arguments alone and keep no state.
 */
#include "DetectorSupport.h"

#include "Metrics.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

std::string openCvFrontalFaceCascadePath()
{
    return "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml";
}

HaarCascade tinyHaarCascade()
{
    HaarCascade cascade;
    cascade.windowWidth = 4;
    cascade.windowHeight = 4;
    HaarStage stage;
    stage.threshold = -0.5f;
    HaarTree tree;
    tree.nodes.resize(2);
    // Node 0 compares the top half with the whole window: leaf 0 or node 1.
    tree.nodes[0].threshold = 0.25f;
    // A positive child is a node index; zero or a negative one is a leaf, negated. Leaf 0 yields
    // -1.0, below the stage threshold of -0.5; leaves 1 and 2 yield 0.5 and 1.0, above it.
    tree.nodes[0].left = 0;
    tree.nodes[0].right = 1;
    tree.nodes[0].alpha = -1.0f;
    tree.nodes[0].rects[0] = {-1.0f, 0, 0, 4, 4};
    tree.nodes[0].rects[1] = {2.0f, 0, 0, 4, 2};
    // Node 1 compares the left half with the whole window: leaf 1 or leaf 2.
    tree.nodes[1].threshold = -0.125f;
    tree.nodes[1].left = -1;
    tree.nodes[1].right = -2;
    tree.nodes[1].alpha = 0.5f;
    tree.nodes[1].rects[0] = {-1.0f, 0, 0, 4, 4};
    tree.nodes[1].rects[1] = {2.0f, 0, 0, 2, 4};
    tree.lastAlpha = 1.0f;
    stage.trees.push_back(tree);
    cascade.stages.push_back(stage);
    return cascade;
}

FaceDetector makeDetector(const HaarCascade& cascade, int requiredNeighbours, int smallestFace,
                          double reduction, double pyramidStep)
{
    FaceDetector detector;
    detector.requiredNeighbours = requiredNeighbours;
    detector.smallestFace = smallestFace;
    detector.reduction = reduction;
    detector.pyramidStep = pyramidStep;
    detector.cascade = cascade;
    // Must follow the assignment of the cascade, which it prepares.
    detector.prepareCascade();
    return detector;
}

cv::Mat padToWebcamFrame(const cv::Mat& frame)
{
    const cv::Size target(640, 480);
    // The smaller ratio makes both sides fit: a 400 x 600 frame gets min(1.6, 0.8) = 0.8, becomes
    // 320 x 480 and starts at x = 160.
    const double scale = std::min(static_cast<double>(target.width) / frame.cols,
                                  static_cast<double>(target.height) / frame.rows);
    cv::Mat scaled;
    cv::resize(frame, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::Mat picture(target, frame.type(), cv::Scalar::all(0));
    const int x = (target.width - scaled.cols) / 2;
    const int y = (target.height - scaled.rows) / 2;
    scaled.copyTo(picture(cv::Rect(x, y, scaled.cols, scaled.rows)));
    return picture;
}

double shapeBoxOverlap(const cv::Mat& a, const cv::Mat& b)
{
    const cv::Rect2d p = shapeBounds(a), q = shapeBounds(b);
    const double common = (p & q).area();
    // The common area is counted in both boxes, so it is subtracted once.
    return common / (p.area() + q.area() - common);
}
