#pragma once
// Multi-view constrained local model: a shape model, one MultiPatch expert
// per landmark and view, and the regularised mean-shift fit that moves the
// shape model's parameters towards the peaks of the experts' response maps.

#include "fit/Patch.h"
#include "model/ShapeModel.h"

#include <opencv2/core.hpp>

#include <iosfwd>
#include <vector>

// Image-plane similarity: (x, y) -> (a x - b y + tx, b x + a y + ty).
struct Similarity {
    double a = 1.0;
    double b = 0.0;
    double tx = 0.0;
    double ty = 0.0;
};

// Least-squares similarity mapping the 2D shape source onto target.
Similarity estimateSimilarity(const cv::Mat& source, const cv::Mat& target);
Similarity invertSimilarity(const Similarity& s);
// Applies s to every point of a 2D shape in place.
void transformShape(cv::Mat& shape, const Similarity& s);

class LandmarkFitter {
public:
    // Section: tag, view count V, shape model section, reference shape,
    // V view centres, V visibility vectors, then V x n multi-patch sections.
    void readSection(std::istream& stream);
    void writeSection(std::ostream& stream) const;

    // Fits the parameters to a CV_8U grey image, coarse to fine over windowSizes.
    void fit(const cv::Mat& image, const std::vector<int>& windowSizes, int iterations,
             double clamp, double tolerance);
    // How well the patch experts of the current view agree with the shape of
    // the current parameters: the mean over the view's landmarks of the
    // experts' own (logistic) response at the landmark, in (0, 1).
    double alignmentScore(const cv::Mat& image);
    // View whose centre is nearest to the pose angles of globalParams (lowest index on ties).
    int selectView() const;
    // One rigid or non-rigid regularised mean-shift pass at window size w.
    void optimize(int view, int w, int iterations, bool rigid, double tolerance, double clamp);

    ShapeModel shapeModel;
    cv::Mat localParams;  // m x 1
    cv::Mat globalParams; // 6 x 1
    cv::Mat referenceShape;
    std::vector<cv::Mat> viewCentres;                   // 3 x 1 CV_64F each
    std::vector<cv::Mat> visibility;                    // n x 1 CV_32S each
    std::vector<std::vector<MultiPatch>> patchExperts;  // [view][landmark]

    cv::Mat currentShape;
    cv::Mat sampledShape;
    cv::Mat previousShape;
    cv::Mat meanShift;
    cv::Mat paramUpdate;
    cv::Mat gradient;
    cv::Mat jacobian;
    cv::Mat hessian;
    std::vector<cv::Mat> responseMaps;
    std::vector<cv::Mat> responseBuffers;
    std::vector<cv::Mat> windowBuffers;

private:
    ResponseWorkspace responseWork_; // shared by all experts' response computations

    void allocateWorkMatrices();
    // True when landmark i takes part in view v (a visibility vector whose
    // length is not n makes every landmark active).
    bool isActive(int view, int landmark) const;
    // Asks for what landmark i + 1's and i + 2's responses read (their
    // experts, buffers and windows): after the frame's pictures were made
    // they are mostly out of the cache, and asked for ahead their reads
    // overlap with the responses before them (docs/benchmarks.md, "Camera
    // size, face size and start-up").
    void askForExperts(const std::vector<MultiPatch>& experts, int i) const;
    // Samples the window of landmark i around (x, y) of currentShape.
    void sampleWindow(const cv::Mat& image, int landmark, const Similarity& toImage,
                      int width, int height);
};
