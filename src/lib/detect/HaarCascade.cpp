/*
 * Turns a cascade held in memory into the XML text that OpenCV's cascade classifier reads. Two
 * walks over the same nodes do the work: the first writes the stages, whose nodes name their
 * features by number, and the second writes the features in that numbering. Only its position
 * links a feature to its node, so both walks must visit stages, trees and nodes in the same order.
 */
#include "detect/HaarCascade.h"

#include <opencv2/core/persistence.hpp>

#include <algorithm>

std::string toOpenCvXml(const HaarCascade& cascade)
{
    cv::FileStorage fs(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY |
                                   cv::FileStorage::FORMAT_XML);
    // The cascade's maxWeakCount is the largest tree count of its stages; each stage writes its
    // own count as well.
    size_t mostTrees = 0;
    for (const HaarStage& stage : cascade.stages)
        mostTrees = std::max(mostTrees, stage.trees.size());

    fs << "cascade" << "{";
    fs << "stageType" << "BOOST";
    fs << "featureType" << "HAAR";
    fs << "height" << cascade.windowHeight;
    fs << "width" << cascade.windowWidth;
    fs << "stageParams" << "{" << "maxWeakCount" << static_cast<int>(mostTrees) << "}";
    fs << "featureParams" << "{" << "maxCatCount" << 0 << "}";
    fs << "stageNum" << static_cast<int>(cascade.stages.size());

    // Every node has a feature of its own, numbered in stage, tree, node order.
    fs << "stages" << "[";
    int featureIndex = 0;
    for (const HaarStage& stage : cascade.stages) {
        fs << "{";
        fs << "maxWeakCount" << static_cast<int>(stage.trees.size());
        fs << "stageThreshold" << stage.threshold;
        fs << "weakClassifiers" << "[";
        for (const HaarTree& tree : stage.trees) {
            fs << "{" << "internalNodes" << "[:";
            // Four values per node. A tree of one node followed by a tree of two takes feature 0,
            // then 1 and 2.
            for (const HaarNode& node : tree.nodes)
                fs << node.left << node.right << featureIndex++ << node.threshold;
            fs << "]" << "leafValues" << "[:";
            // N nodes give N + 1 leaves: their alphas are leaves 0 to N - 1 and lastAlpha is leaf
            // N, which a child index of -N reaches.
            for (const HaarNode& node : tree.nodes)
                fs << node.alpha;
            fs << tree.lastAlpha << "]" << "}";
        }
        fs << "]" << "}";
    }
    fs << "]";

    // A feature's rectangles end at the first one of zero width, as in
    // OpenCV's older evaluator; such a rectangle adds nothing to the sum.
    fs << "features" << "[";
    for (const HaarStage& stage : cascade.stages)
        for (const HaarTree& tree : stage.trees)
            for (const HaarNode& node : tree.nodes) {
                fs << "{" << "rects" << "[";
                for (const HaarRect& rect : node.rects) {
                    if (rect.width == 0)
                        break;
                    fs << "[:" << rect.x << rect.y << rect.width << rect.height << rect.weight
                       << "]";
                }
                fs << "]" << "tilted" << node.tilted << "}";
            }
    fs << "]";
    fs << "}";
    return fs.releaseAndGetString();
}
