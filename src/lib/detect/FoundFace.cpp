#include "detect/FoundFace.h"

#include <algorithm>
#include <cmath>

namespace {

// A face of a scan below this share of the strongest one's score is not
// started from when a stronger one is there.
const double kStrengthShare = 0.5;

// How near to the smallest box its stage finds a box lies at that smallest size.
const double kAtSmallestBox = 1.1;

} // namespace

std::vector<FoundFace> cnnFoundFaces(const std::vector<CnnFace>& faces)
{
    std::vector<FoundFace> found;
    for (const CnnFace& face : faces) {
        FoundFace f;
        f.rect = cv::Rect(static_cast<int>(std::lround(face.box.x)), static_cast<int>(std::lround(face.box.y)),
                          static_cast<int>(std::lround(face.box.width)), static_cast<int>(std::lround(face.box.height)));
        f.confidence = face.score;
        f.keypoints = face.keypoints;
        f.source = FoundFace::Source::Cnn;
        found.push_back(f);
    }
    return found;
}

std::vector<FoundFace> foundFaces(const std::vector<FaceBox>& boxes)
{
    std::vector<FoundFace> faces;
    for (const FaceBox& box : boxes) {
        FoundFace face;
        face.rect = box.rect;
        face.roll = box.roll;
        face.filter = box.filter;
        face.confidence = box.confidence;
        face.source = FoundFace::Source::Hog;
        faces.push_back(face);
    }
    return faces;
}

std::vector<FoundFace> strongFaces(const std::vector<FoundFace>& faces)
{
    double strongest = -HUGE_VAL;
    for (const FoundFace& face : faces)
        strongest = std::max(strongest, face.confidence);
    std::vector<FoundFace> strong;
    for (const FoundFace& face : faces)
        if (face.found() && face.confidence >= kStrengthShare * strongest)
            strong.push_back(face);
    // The largest first; of equal areas the earliest.
    std::stable_sort(strong.begin(), strong.end(), [](const FoundFace& a, const FoundFace& b) {
        return static_cast<long long>(a.rect.width) * a.rect.height >
               static_cast<long long>(b.rect.width) * b.rect.height;
    });
    return strong;
}

bool boxesShare(const cv::Rect2d& a, const cv::Rect2d& b, double share)
{
    const double smaller = std::min(a.area(), b.area());
    return smaller > 0.0 && (a & b).area() >= share * smaller;
}

FoundFace chosenFace(const std::vector<FoundFace>& faces)
{
    const std::vector<FoundFace> strong = strongFaces(faces);
    return strong.empty() ? FoundFace() : strong.front();
}

void addStageFaces(const std::vector<FoundFace>& stageFaces, double stageSmallest, std::size_t wanted,
                   const NewFaceTest& isNew, std::vector<FoundFace>& found, std::vector<double>& smallest)
{
    std::vector<FoundFace> fresh;
    for (const FoundFace& face : stageFaces) {
        if (isNew && !isNew(face))
            continue;
        // A face that two stages find is one face: the centre of the
        // later box lies in the earlier one. A box at the smallest its
        // stage finds is often a smaller face's: a smaller box of a
        // later stage takes its place.
        const cv::Point centre(face.rect.x + face.rect.width / 2, face.rect.y + face.rect.height / 2);
        size_t k = 0;
        while (k < found.size() && !found[k].rect.contains(centre))
            ++k;
        if (k == found.size()) {
            fresh.push_back(face);
        } else if (smallest[k] > 0.0 && found[k].rect.width <= kAtSmallestBox * smallest[k] &&
                   face.rect.width < found[k].rect.width) {
            found[k] = face;
            smallest[k] = stageSmallest;
        }
    }
    for (const FoundFace& face : strongFaces(fresh))
        if (found.size() < wanted) {
            found.push_back(face);
            smallest.push_back(stageSmallest);
        }
}
