#pragma once
// Head poses of annotated faces and the accuracy measure of turned faces.
//
// A folder may hold poses.tsv beside its photos: a header line
// "name<TAB>yaw<TAB>pitch<TAB>roll", then one line per photo with its name
// (without .jpg) and the three angles in degrees. aflw2000's table comes
// from the set's fitted 3D pose; a positive yaw turns the face towards the
// photo's left, as the tracker's own yaw does. A few of its poses are broken
// (angles of several hundred degrees): a yaw beyond 180 degrees is no pose,
// and such a face falls in no yaw bin.
//
// The measure of turned faces: the eye-corner distance shrinks as the face
// turns and aflw2000's jaw follows another convention there (JawMarkup), so
// the error is the mean distance of points 17-67 (brows, nose, eyes, mouth)
// over the square root of the area of the annotated 68 points' bounding box.

#include "FaceData.h"

#include <string>
#include <vector>

// Reads a folder's poses.tsv into the faces of that folder (matched by the
// photo's name). True when the folder has no table (the faces keep NaN) or
// the table was read; false, with the line that is wrong in `error`, when it
// cannot be read or is malformed. A face the table does not name keeps NaN.
bool readFolderPoses(const std::string& folder, std::vector<AnnotatedFace>& faces, std::string& error);

// Whether the face has a usable yaw (finite, at most 180 degrees either way).
bool hasYaw(const AnnotatedFace& face);

// Bins of the absolute yaw: 0-30, 30-45, 45-60 and beyond 60 degrees.
struct YawBin {
    double from = 0.0; // degrees, inclusive
    double to = 0.0;   // degrees, exclusive (the last bin ends at 180, inclusive)
    const char* label = "";
};
const std::vector<YawBin>& yawBins();
// Index into yawBins() of the face's absolute yaw; -1 without a usable yaw.
int yawBinOf(const AnnotatedFace& face);

// Mean distance of points 17-67 over sqrt(w h) of the annotation's box (68
// points); 1.0 when the shapes cannot be compared or the result is not finite.
double boxNormalisedInnerError(const cv::Mat& predicted, const cv::Mat& annotated);

// The size a fit's error on the face is judged by in training (the failure
// checker's right and wrong fits, the refiner's starts): the outer-eye-corner
// distance for the 300-W markup; for a face in the 3D convention, which may
// be turned so far that the eyes' distance vanishes, the box's (FaceSize::Box
// of Metrics.h).
double fitErrorScale(const AnnotatedFace& face);
// Mean distance of all points over fitErrorScale; 1.0 when the shapes cannot
// be compared or the result is not finite.
double fitError(const cv::Mat& predicted, const AnnotatedFace& face);

// One face as a tracker (or a peer) left it, for the yaw table.
struct TurnedOutcome {
    int bin = -1;       // yawBinOf
    bool found = false; // a shape on the face (its box overlaps the annotation's)
    double error = 1.0; // boxNormalisedInnerError where found
};
TurnedOutcome judgeTurnedFace(const AnnotatedFace& face, bool found, const cv::Mat& shape);

// Markdown table by yaw bin: the faces, the share found and the mean error of
// the faces found, one column pair per tracker.
std::string yawTable(const std::vector<std::string>& who, const std::vector<std::vector<TurnedOutcome>>& outcomes);
