/*
 * Converts OpenCV's parsed cascade XML into a HaarCascade and checks its structure on the way.
 * Both entry points pass through readCascadeNode, which picks a layout reader by the keys present.
 * The two readers find features, leaves and stage links in different places but fill the same tree
 * form: N nodes with N + 1 leaf values, the first N in the nodes' alpha and the last in lastAlpha.
 * Structural errors end in reportBadCascade, and a cv::Exception thrown while values are read
 * becomes the same kind of error at the entry points.
 */
#include "detect/CascadeImport.h"

#include "ModelError.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Being noreturn, it can end a function that returns a value, as in readCascadeNode and readNode.
// The first two fields of the format are filled from `where`, so callers pass LQ_HERE to have
// their own position reported.
[[noreturn]] void reportBadCascade(SourceLine where, const std::string& source,
                                   const std::string& detail)
{
    raiseModelError(where, "ERROR(%s,%d) : Not a usable OpenCV Haar cascade (%s): %s\n",
                    source.c_str(), detail.c_str());
}

// One rectangle "x y width height weight" as OpenCV stores it.
HaarRect readRect(const cv::FileNode& node, const std::string& source)
{
    // The text "2 3 4 2 -1." passes as five values and gives x 2, y 3, width 4, height 2 and
    // weight -1.
    if (!node.isSeq() || node.size() != 5)
        reportBadCascade(LQ_HERE, source, "a feature rectangle does not hold 5 values");
    HaarRect rect;
    rect.x = static_cast<int>(node[0]);
    rect.y = static_cast<int>(node[1]);
    rect.width = static_cast<int>(node[2]);
    rect.height = static_cast<int>(node[3]);
    rect.weight = static_cast<float>(node[4]);
    return rect;
}

// A feature ("rects" with 1 to 3 rectangles, optional "tilted") into `node`.
void readFeature(const cv::FileNode& feature, HaarNode& node, const std::string& source)
{
    const cv::FileNode rects = feature["rects"];
    // The bounds are checked before the loop writes to node.rects. With fewer than three
    // rectangles the remaining entries are left as HaarNode created them.
    if (!rects.isSeq() || rects.size() < 1 || rects.size() > 3)
        reportBadCascade(LQ_HERE, source, "a feature does not hold 1 to 3 rectangles");
    for (size_t r = 0; r < rects.size(); ++r)
        node.rects[r] = readRect(rects[static_cast<int>(r)], source);
    const cv::FileNode tilted = feature["tilted"];
    // A missing "tilted" means an upright feature, and any non-zero value is stored as 1.
    node.tilted = tilted.empty() ? 0 : (static_cast<int>(tilted) != 0 ? 1 : 0);
}

// Keeps the order of the file, which matters because leaves are addressed by position. An empty
// node gives an empty vector, which the caller's leaf count check then refuses.
std::vector<float> readReals(const cv::FileNode& node)
{
    std::vector<float> values;
    for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it)
        values.push_back(static_cast<float>(static_cast<double>(*it)));
    return values;
}

// Current layout: stages of weak classifiers whose internal nodes are
// "left right featureIndex threshold" quadruples and whose leaves are listed
// separately; features are shared in one list at the end.
HaarCascade readCurrentLayout(const cv::FileNode& root, const std::string& source)
{
    const std::string stageType = static_cast<std::string>(root["stageType"]);
    const std::string featureType = static_cast<std::string>(root["featureType"]);
    if (stageType != "BOOST" || featureType != "HAAR")
        reportBadCascade(LQ_HERE, source,
                         "stage type '" + stageType + "', feature type '" + featureType +
                             "' (BOOST and HAAR expected)");
    const cv::FileNode featureParams = root["featureParams"];
    // With categories a node would carry a category subset in place of one threshold, which
    // HaarNode's fields as filled below do not cover. A file without featureParams is accepted.
    if (!featureParams.empty() && static_cast<int>(featureParams["maxCatCount"]) != 0)
        reportBadCascade(LQ_HERE, source, "categorical features are not Haar features");

    HaarCascade cascade;
    cascade.windowWidth = static_cast<int>(root["width"]);
    cascade.windowHeight = static_cast<int>(root["height"]);
    const cv::FileNode features = root["features"];
    const cv::FileNode stages = root["stages"];
    if (!stages.isSeq() || !features.isSeq())
        reportBadCascade(LQ_HERE, source, "no stage or feature list");

    const int stageCount = static_cast<int>(stages.size());
    cascade.stages.resize(static_cast<size_t>(stageCount));
    for (int s = 0; s < stageCount; ++s) {
        const cv::FileNode stageNode = stages[s];
        HaarStage& stage = cascade.stages[static_cast<size_t>(s)];
        // This layout stores no links, so the stages form a chain in file order. Three stages get
        // parents -1, 0, 1 and children 1, 2, -1, and none has an alternative in next.
        stage.parent = s - 1;
        stage.next = -1;
        stage.child = s + 1 < stageCount ? s + 1 : -1;
        stage.threshold = static_cast<float>(static_cast<double>(stageNode["stageThreshold"]));
        const cv::FileNode weak = stageNode["weakClassifiers"];
        if (!weak.isSeq())
            reportBadCascade(LQ_HERE, source, "a stage has no weak classifier list");
        for (cv::FileNodeIterator w = weak.begin(); w != weak.end(); ++w) {
            const cv::FileNode internal = (*w)["internalNodes"];
            const std::vector<float> leaves = readReals((*w)["leafValues"]);
            if (!internal.isSeq() || internal.size() == 0 || internal.size() % 4 != 0)
                reportBadCascade(LQ_HERE, source,
                                 "internal nodes are not quadruples (categorical features?)");
            const int nodeCount = static_cast<int>(internal.size() / 4);
            // A binary tree with N inner nodes has N + 1 leaves: 8 internal numbers make 2 nodes
            // and need 3 leaf values. The check also keeps leaves[k] below within bounds.
            if (leaves.size() != static_cast<size_t>(nodeCount) + 1)
                reportBadCascade(LQ_HERE, source, "a tree of N nodes needs N + 1 leaf values");
            HaarTree tree;
            tree.nodes.resize(static_cast<size_t>(nodeCount));
            for (int k = 0; k < nodeCount; ++k) {
                HaarNode& node = tree.nodes[static_cast<size_t>(k)];
                // Links are copied unchanged, as they already follow the convention of node index
                // above 0, minus leaf index otherwise. A single node "0 -1 12 0.004" goes to leaf
                // 0 on the left and leaf 1 on the right, using feature 12 and threshold 0.004.
                node.left = static_cast<int>(internal[4 * k]);
                node.right = static_cast<int>(internal[4 * k + 1]);
                const int featureIndex = static_cast<int>(internal[4 * k + 2]);
                node.threshold = static_cast<float>(static_cast<double>(internal[4 * k + 3]));
                // Storage only: alpha holds leaf k of the tree, which need not be a leaf hanging
                // from node k.
                node.alpha = leaves[static_cast<size_t>(k)];
                // Must come before the lookup in the shared list. Each node then receives its own
                // copy of the feature, so two nodes naming the same index hold equal rectangles.
                if (featureIndex < 0 || static_cast<size_t>(featureIndex) >= features.size())
                    reportBadCascade(LQ_HERE, source, "a node refers to a missing feature");
                readFeature(features[featureIndex], node, source);
            }
            tree.lastAlpha = leaves.back();
            stage.trees.push_back(tree);
        }
    }
    return cascade;
}

// Older layout: each tree is a list of nodes holding their own feature and,
// per side, either a leaf value ("left_val") or a node index ("left_node").
// Leaves are numbered in the order they are met, left before right, which
// is how OpenCV's own reader numbered them.
HaarCascade readOlderLayout(const cv::FileNode& root, const std::string& source)
{
    const cv::FileNode size = root["size"];
    if (!size.isSeq() || size.size() != 2)
        reportBadCascade(LQ_HERE, source, "no window size");
    HaarCascade cascade;
    cascade.windowWidth = static_cast<int>(size[0]);
    cascade.windowHeight = static_cast<int>(size[1]);

    const cv::FileNode stages = root["stages"];
    const int stageCount = static_cast<int>(stages.size());
    cascade.stages.resize(static_cast<size_t>(stageCount));
    for (int s = 0; s < stageCount; ++s) {
        const cv::FileNode stageNode = stages[s];
        HaarStage& stage = cascade.stages[static_cast<size_t>(s)];
        stage.threshold = static_cast<float>(static_cast<double>(stageNode["stage_threshold"]));
        const cv::FileNode parent = stageNode["parent"];
        const cv::FileNode next = stageNode["next"];
        // Stored links are taken as they are; a stage without them follows the one before it and
        // has no alternative.
        stage.parent = parent.empty() ? s - 1 : static_cast<int>(parent);
        stage.next = next.empty() ? -1 : static_cast<int>(next);
        // Left open here because a child is a later stage that has not been read yet; the loop at
        // the end fills it in.
        stage.child = -1;
        const cv::FileNode trees = stageNode["trees"];
        if (!trees.isSeq())
            reportBadCascade(LQ_HERE, source, "a stage has no tree list");
        for (cv::FileNodeIterator t = trees.begin(); t != trees.end(); ++t) {
            const cv::FileNode nodes = *t;
            if (!nodes.isSeq() || nodes.size() == 0)
                reportBadCascade(LQ_HERE, source, "a tree has no nodes");
            HaarTree tree;
            const int nodeCount = static_cast<int>(nodes.size());
            tree.nodes.resize(static_cast<size_t>(nodeCount));
            std::vector<float> leaves;
            for (int k = 0; k < nodeCount; ++k) {
                const cv::FileNode nodeNode = nodes[k];
                HaarNode& node = tree.nodes[static_cast<size_t>(k)];
                readFeature(nodeNode["feature"], node, source);
                node.threshold = static_cast<float>(static_cast<double>(nodeNode["threshold"]));
                for (int side = 0; side < 2; ++side) {
                    const cv::FileNode link = nodeNode[side == 0 ? "left_node" : "right_node"];
                    const cv::FileNode value = nodeNode[side == 0 ? "left_val" : "right_val"];
                    int& target = side == 0 ? node.left : node.right;
                    if (!link.empty()) {
                        // A node link takes precedence when a side carries both a link and a
                        // value.
                        target = static_cast<int>(link);
                    } else if (!value.empty()) {
                        // The index is taken before the value is appended, so the first leaf gets
                        // 0, the second -1. If the root has a left value and a right link to node
                        // 1, and node 1 has two values, the root holds 0 and 1, node 1 holds -1
                        // and -2, and the tree has three leaves.
                        target = -static_cast<int>(leaves.size());
                        leaves.push_back(static_cast<float>(static_cast<double>(value)));
                    } else {
                        reportBadCascade(LQ_HERE, source, "a node has neither a leaf nor a child");
                    }
                }
            }
            // Checked before leaves are handed to the nodes, since the loop below reads one leaf
            // per node and lastAlpha needs one more.
            if (leaves.size() != static_cast<size_t>(nodeCount) + 1)
                reportBadCascade(LQ_HERE, source, "a tree of N nodes needs N + 1 leaf values");
            for (int k = 0; k < nodeCount; ++k)
                tree.nodes[static_cast<size_t>(k)].alpha = leaves[static_cast<size_t>(k)];
            tree.lastAlpha = leaves.back();
            stage.trees.push_back(tree);
        }
    }
    // The first later stage that names a stage as its parent is that stage's child.
    for (int s = 0; s < stageCount; ++s) {
        const int parent = cascade.stages[static_cast<size_t>(s)].parent;
        // The test for -1 lets the first claim stand: if stages 1 and 2 both name stage 0 as
        // parent, its child is 1. Parents outside the list, such as the -1 of a root, are passed
        // over.
        if (parent >= 0 && parent < stageCount && cascade.stages[static_cast<size_t>(parent)].child == -1)
            cascade.stages[static_cast<size_t>(parent)].child = s;
    }
    return cascade;
}

// Both layouts have a "stages" list, so that key alone cannot decide: "stageType" marks the
// current layout, "size" together with "stages" the older one. The map test comes first because
// the lookups by name need a map.
HaarCascade readCascadeNode(const cv::FileNode& node, const std::string& source)
{
    if (!node.isMap())
        reportBadCascade(LQ_HERE, source, "no cascade node");
    if (!node["stageType"].empty())
        return readCurrentLayout(node, source);
    if (!node["size"].empty() && !node["stages"].empty())
        return readOlderLayout(node, source);
    reportBadCascade(LQ_HERE, source, "neither of OpenCV's cascade layouts");
}

} // namespace

namespace CascadeImport {

HaarCascade readFile(const std::string& path)
{
    // Checked first so that a missing file gives our error line alone.
    if (!std::ifstream(path).good())
        raiseModelError(LQ_HERE, "ERROR(%s,%d) : Failed opening file %s for reading\n",
                        path.c_str());
    cv::FileStorage storage;
    // A file that does not parse makes open throw, while one that cannot be opened leaves the
    // storage closed; the two cases are reported with different messages.
    try {
        storage.open(path, cv::FileStorage::READ);
    } catch (const cv::Exception&) {
        reportBadCascade(LQ_HERE, path, "the file does not parse");
    }
    if (!storage.isOpened())
        raiseModelError(LQ_HERE, "ERROR(%s,%d) : Failed opening file %s for reading\n",
                        path.c_str());
    try {
        // The cascade's top-level key differs from file to file, so the node is taken by position.
        // Nodes refer to `storage`, which therefore has to stay open until the cascade has been
        // built.
        return readCascadeNode(storage.getFirstTopLevelNode(), path);
    } catch (const cv::Exception&) {
        reportBadCascade(LQ_HERE, path, "unexpected value types");
    }
}

// The caller's storage must stay open during the call. As no path is known here, errors name
// "cascade node" as their source.
HaarCascade readNode(const cv::FileNode& node)
{
    try {
        return readCascadeNode(node, "cascade node");
    } catch (const cv::Exception&) {
        reportBadCascade(LQ_HERE, "cascade node", "unexpected value types");
    }
}

} // namespace CascadeImport
