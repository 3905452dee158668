#pragma once
// The boosted Haar cascade of the face detector, as the tracker model file
// stores it, and its conversion to the XML that OpenCV's cascade classifier
// reads. Node and leaf indices follow OpenCV's convention: a value > 0 is a
// node index, a value <= 0 is minus a leaf index.

#include <string>
#include <vector>

struct HaarRect {
    float weight = 0.0f;
    int x = 0, y = 0, width = 0, height = 0;
};

struct HaarNode {
    float threshold = 0.0f;
    int left = 0;
    int right = 0;
    float alpha = 0.0f; // leaf value of this node
    int tilted = 0;
    HaarRect rects[3];
};

struct HaarTree {
    std::vector<HaarNode> nodes;
    float lastAlpha = 0.0f; // leaf value N of a tree with N nodes
};

struct HaarStage {
    int parent = -1;
    int next = -1;
    int child = -1;
    float threshold = 0.0f;
    std::vector<HaarTree> trees;
};

struct HaarCascade {
    int windowWidth = 0;
    int windowHeight = 0;
    std::vector<HaarStage> stages;
};

// The cascade in OpenCV's current layout as XML text, for cv::FileStorage
// with FileStorage::MEMORY; its first top-level node is what
// cv::CascadeClassifier::read takes. Stage links are not expressed in that
// layout: the stages are written as a chain, so callers must only pass
// chains (FaceDetector::prepareCascade checks this).
std::string toOpenCvXml(const HaarCascade& cascade);
