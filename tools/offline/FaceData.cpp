/*
 * Loads annotated faces from folders, divides them into training and validation lists, mirrors
 * them and scores predicted shapes. loadSplitFolders drives the loading: loadFaceFolder pairs
 * photos with point files through readPointsFile, and splitFaces then deals the result out by
 * position. Shapes are one CV_64F column with x of point i at row i and y at row n + i, and the
 * functions here rely on that layout.
 */
#include "FaceData.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/core/core.hpp>

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>

cv::Mat readPointsFile(const std::string& path)
{
    // An empty matrix is the sole failure signal, so callers test empty() and get no reason.
    std::ifstream in(path);
    if (!in)
        return cv::Mat();
    // The classic locale keeps "." as the decimal point whatever the program's global locale is.
    in.imbue(std::locale::classic());
    std::string word;
    int count = -1;
    // Unknown header words are skipped. If "{" never comes, the loop ends with the stream failed,
    // which the check below rejects along with a missing count (still -1).
    while (in >> word) {
        if (word == "n_points:") {
            in >> count;
        } else if (word == "{") {
            break;
        }
    }
    if (count <= 0 || !in)
        return cv::Mat();
    cv::Mat shape(2 * count, 1, CV_64F);
    for (int i = 0; i < count; ++i) {
        double x = 0, y = 0;
        if (!(in >> x >> y))
            return cv::Mat();
        shape.at<double>(i) = x;
        shape.at<double>(count + i) = y;
    }
    return shape;
}

std::vector<AnnotatedFace> loadFaceFolder(const std::string& folder, bool loadImages)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0)
                names.push_back(name.substr(0, name.size() - 4));
        }
        closedir(dir);
    }
    // readdir gives no fixed order; sorting makes a face's index, and so its side of the
    // validation split, repeatable.
    std::sort(names.begin(), names.end());
    std::vector<AnnotatedFace> faces;
    for (const std::string& base : names) {
        AnnotatedFace face;
        face.name = folder + "/" + base + ".jpg";
        face.shape = readPointsFile(folder + "/" + base + ".pts");
        // Skipped faces take no index, so a photo without usable points moves the later ones up by
        // one in the split.
        if (face.shape.empty())
            continue;
        if (loadImages) {
            face.grey = cv::imread(face.name, cv::IMREAD_GRAYSCALE);
            if (face.grey.empty())
                continue;
        }
        faces.push_back(face);
    }
    return faces;
}

// Picks indices 4, 9, 14 and so on; a folder with fewer than five loaded faces adds nothing to
// validation.
bool isValidationIndex(size_t index) { return index % 5 == 4; }

void splitFaces(const std::vector<AnnotatedFace>& faces, std::vector<AnnotatedFace>& training,
                std::vector<AnnotatedFace>& validation)
{
    // Copying a face copies cv::Mat headers, so the lists share pixels and points with `faces`.
    for (size_t i = 0; i < faces.size(); ++i)
        (isValidationIndex(i) ? validation : training).push_back(faces[i]);
}

bool loadSplitFolders(const std::vector<std::string>& folders, const std::string& program,
                      std::vector<AnnotatedFace>& training, std::vector<AnnotatedFace>& validation)
{
    for (const std::string& folder : folders) {
        const std::vector<AnnotatedFace> faces = loadFaceFolder(folder);
        // Faces of earlier folders stay in the output lists when this returns false.
        if (faces.empty()) {
            std::cerr << program << ": no annotated photos in " << folder << "\n";
            return false;
        }
        splitFaces(faces, training, validation);
    }
    return true;
}

const std::vector<int>& mirrorPermutation68()
{
    // The table is its own inverse (36 gives 45 and 45 gives 36), so mirroring twice restores the
    // point order.
    static const std::vector<int> flip = {
        16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,
        26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
        27, 28, 29, 30,
        35, 34, 33, 32, 31,
        45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40,
        54, 53, 52, 51, 50, 49, 48, 59, 58, 57, 56, 55,
        64, 63, 62, 61, 60, 67, 66, 65};
    return flip;
}

AnnotatedFace mirrorFace(const AnnotatedFace& face)
{
    AnnotatedFace mirrored;
    mirrored.name = face.name + "#mirrored";
    mirrored.jaw = face.jaw;
    mirrored.yaw = -face.yaw;
    mirrored.pitch = face.pitch;
    mirrored.roll = -face.roll;
    if (!face.grey.empty())
        cv::flip(face.grey, mirrored.grey, 1);
    const int n = face.shape.rows / 2;
    const std::vector<int>& flip = mirrorPermutation68();
    // The annotations put the origin at the top-left corner of the top-left
    // pixel (pixel j spans [j, j + 1)), so the flip maps x to width - x;
    // (width - 1) - x would shift every mirrored point by one pixel.
    const double width = face.grey.empty() ? 0.0 : face.grey.cols;
    mirrored.shape.create(face.shape.rows, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        // Shapes without 68 points keep their order. In a photo 100 wide, x = 30 becomes 70;
        // without a photo the width is 0 and x becomes -x.
        const int j = (n == 68) ? flip[i] : i;
        mirrored.shape.at<double>(i) = width - face.shape.at<double>(j);
        mirrored.shape.at<double>(n + i) = face.shape.at<double>(n + j);
    }
    return mirrored;
}

double normalisedMeanError(const cv::Mat& predicted, const cv::Mat& annotated)
{
    const int n = annotated.rows / 2;
    // Points 36 and 45 must exist for the scale; 1.0 stands for an error of a whole eye distance.
    if (predicted.rows != annotated.rows || n <= 45)
        return 1.0;
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += std::hypot(predicted.at<double>(i) - annotated.at<double>(i),
                          predicted.at<double>(n + i) - annotated.at<double>(n + i));
    const double eyes = std::hypot(annotated.at<double>(36) - annotated.at<double>(45),
                                   annotated.at<double>(n + 36) - annotated.at<double>(n + 45));
    // Written as a negation so that a NaN distance is caught as well as zero.
    if (!(eyes > 0.0))
        return 1.0;
    return sum / n / eyes;
}
