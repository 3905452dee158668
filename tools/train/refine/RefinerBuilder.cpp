/*
 * Trains a landmark refiner on the fits a written tracker model makes of its training faces, and
 * stores it in that model's file. The file is read twice: as text, from which the fitting code
 * rebuilds its trackers, and as a LandmarkTracker, which receives the refiner and is written back.
 * Fits become samples, samples train the refiner, and the file is overwritten last.
 */
#include "refine/RefinerBuilder.h"

#include "IO.h"
#include "track/LandmarkTracker.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

void buildModelRefiner(const std::string& modelPath, const std::vector<AnnotatedFace>& faces,
                       const std::vector<int>& group, const RefinerBuildOptions& options, std::ostream& progress)
{
    const auto start = std::chrono::steady_clock::now();
    std::string modelText;
    {
        std::ifstream in(modelPath, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in)
            throw std::runtime_error("cannot read " + modelPath);
        modelText = text.str();
    }
    LandmarkTracker model(modelPath);

    const std::vector<cv::Mat> fits =
        refinerTrainingFits(modelText, faces, group, options.data, options.patches, progress);
    const std::vector<RefinerSample> samples = refinerSamples(faces, group, fits, options.data);
    progress << "  " << samples.size() << " training starts from the model's fits of " << faces.size() << " faces"
             << std::endl;
    std::vector<cv::Mat> annotations;
    for (const AnnotatedFace& f : faces)
        annotations.push_back(f.shape);
    const ShapeRefiner trained = trainShapeRefiner(samples, refinerReferenceShape(annotations), options.training, progress);
    if (options.turnedFromDegrees > 0.0)
        model.setTurnedRefiner(trained, options.turnedFromDegrees);
    else
        model.setRefiner(trained);

    // Opening truncates the file, so it comes after training: an exception before this line leaves
    // the old model on disk.
    std::ofstream out(modelPath, std::ios::binary | std::ios::trunc);
    IO::prepareOutput(out);
    model.writeSection(out);
    out.close();
    // close() has flushed the buffer by now, so a late write error shows in the stream state.
    if (!out)
        throw std::runtime_error("cannot write " + modelPath);
    progress << "  done (" << cv::format("%.1f", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())
             << " s)" << std::endl;
}
