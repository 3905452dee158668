/*
 * Reads and writes the tracker's model parts as one stream in a fixed order, which the reader and
 * the writer have to change together. The optional sections are kept as named payloads in
 * tracker.extensions, and the writer emits those payloads, not the refiner objects. A newly
 * trained refiner is therefore first serialised into its payload and then parsed back by
 * readRefinerSections(), the function that reading a file also uses. The refiners in memory thus
 * follow from the payloads, and changing one directly would not reach a written file.
 */
#include "track/TrackerSection.h"

#include "IO.h"
#include "ModelError.h"
#include "track/LandmarkTracker.h"

#include <algorithm>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Tag written in front of the tracker section (readers ignore it).
const int kTrackerTag = 12;

// Replaces the extension of this name by `payload`; none where it is empty.
void replaceExtension(std::vector<ModelExtension>& extensions, const char* name, const std::string& payload)
{
    // Removes every entry of this name, so at most one is left afterwards. The new payload goes to
    // the end, whatever place the old one had.
    extensions.erase(std::remove_if(extensions.begin(), extensions.end(),
                                    [&](const ModelExtension& e) { return e.name == name; }),
                     extensions.end());
    if (!payload.empty())
        extensions.push_back({name, payload});
}

} // namespace

// Reads straight into `tracker`, so a ModelError leaves it partly replaced and the caller has to
// discard it.
int readTrackerSection(std::istream& stream, LandmarkTracker& tracker)
{
    IO::readInt(stream); // section tag, not used
    tracker.fitter.readSection(stream);
    tracker.detector.readSection(stream);
    tracker.checker.readSection(stream);
    IO::readMatrix(stream, tracker.starts.initialShape);
    for (double& p : tracker.starts.placement)
        p = IO::readDouble(stream);
    tracker.extensions = readModelExtensions(stream);

    // Sizes the per-frame code indexes with; a file that breaks them is
    // rejected here rather than failing in the middle of a run.
    const int n = tracker.fitter.shapeModel.pointCount();
    if (n < 1)
        IO::reportMalformed(LQ_HERE);
    const cv::Mat& initialShape = tracker.starts.initialShape;
    // For 66 landmarks this must be a 132 x 1 matrix of doubles.
    if (initialShape.rows != 2 * n || initialShape.cols != 1 || initialShape.type() != CV_64F)
        IO::reportMalformed(LQ_HERE);
    if (tracker.checker.checkers.size() != tracker.fitter.patchExperts.size())
        IO::reportMalformed(LQ_HERE);
    for (const FailureChecker& c : tracker.checker.checkers)
        if (c.warp.referenceShape.rows != 2 * n)
            IO::reportMalformed(LQ_HERE);
    // Needs tracker.extensions filled, since it looks its sections up there.
    readRefinerSections(tracker, n);

    tracker.starts.hogPlacements = readPlacementSection(tracker.extensions, kHogPlacementSection, n);
    tracker.starts.keypointCorrection = readKeypointStartSection(tracker.extensions);
    tracker.starts.forgetStarts();
    tracker.starts.shapeMean = tracker.fitter.shapeModel.mean;
    return n;
}

void writeTrackerSection(std::ostream& stream, const LandmarkTracker& tracker)
{
    stream << kTrackerTag << '\n';
    tracker.fitter.writeSection(stream);
    tracker.detector.writeSection(stream);
    tracker.checker.writeSection(stream);
    IO::writeMatrix(stream, tracker.starts.initialShape);
    const std::streamsize precision = stream.precision();
    // 17 significant digits for a double, enough to read back exactly the same value. The caller's
    // precision is restored below.
    stream.precision(std::numeric_limits<double>::max_digits10);
    const double* placement = tracker.starts.placement;
    stream << placement[0] << ' ' << placement[1] << ' ' << placement[2] << ' ' << placement[3]
           << '\n';
    stream.precision(precision);
    for (const ModelExtension& extension : tracker.extensions)
        writeModelExtension(stream, extension);
}

void readRefinerSections(LandmarkTracker& tracker, int n)
{
    // Read into locals and assigned only at the end: a malformed section leaves the tracker's
    // refiners as they were, and an absent one empties its refiner.
    ShapeRefiner read, turned;
    double from = 0.0;
    if (const ModelExtension* section = findModelExtension(tracker.extensions, kShapeRefinerSection)) {
        IO::ModelText payload(section->payload);
        read.readSection(payload);
        if (read.pointCount() != n)
            IO::reportMalformed(LQ_HERE);
    }
    if (const ModelExtension* section = findModelExtension(tracker.extensions, kTurnedRefinerSection)) {
        IO::ModelText payload(section->payload);
        from = IO::readDouble(payload);
        // Written as a negated range so that NaN is rejected too; 0 is out and 90 is in.
        if (!(from > 0.0 && from <= 90.0))
            IO::reportMalformed(LQ_HERE);
        turned.readSection(payload);
        if (turned.pointCount() != n)
            IO::reportMalformed(LQ_HERE);
    }
    tracker.refiner = read;
    tracker.turnedRefiner = turned;
    // The payload holds degrees and the tracker radians: 30 becomes about 0.524.
    tracker.turnedRefinerFrom = from * CV_PI / 180.0;
}

void replaceRefinerSection(LandmarkTracker& tracker, const ShapeRefiner& trained)
{
    std::ostringstream payload;
    IO::prepareOutput(payload);
    trained.writeSection(payload);
    replaceExtension(tracker.extensions, kShapeRefinerSection, trained.empty() ? std::string() : payload.str());
    // As a reader of the file will have it.
    readRefinerSections(tracker, tracker.fitter.shapeModel.pointCount());
}

void replaceTurnedRefinerSection(LandmarkTracker& tracker, const ShapeRefiner& trained, double fromDegrees)
{
    // The same range as the reader's, asserted before the section is replaced. It applies even
    // when an empty refiner only removes the section.
    CV_Assert(fromDegrees > 0.0 && fromDegrees <= 90.0);
    std::ostringstream payload;
    IO::prepareOutput(payload);
    // The angle goes before the refiner, the order in which readRefinerSections() takes them.
    payload << fromDegrees << '\n';
    trained.writeSection(payload);
    replaceExtension(tracker.extensions, kTurnedRefinerSection, trained.empty() ? std::string() : payload.str());
    readRefinerSections(tracker, tracker.fitter.shapeModel.pointCount());
}
