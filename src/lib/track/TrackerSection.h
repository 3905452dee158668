#pragma once
// The tracker section of the model file, read into a LandmarkTracker's model
// parts and written back from them: the fitter (shape model, views, patch
// experts), the cascade, the failure checkers, the cascade's initial shape
// and placement, then the optional sections after them (ModelExtensions), of
// which the refiners, the HOG placements and the keypoint-start correction
// are read and all are kept to be written back. Parts that do not fit
// together (the landmark count, a checker per view) raise ModelError as
// they are read. A trained refiner replaces its section as a file written
// and read back would have it.

#include <iosfwd>

class LandmarkTracker;
class ShapeRefiner;

// Reads the section into the tracker's model parts and gives the landmark
// count; the tracker's face is not touched.
int readTrackerSection(std::istream& stream, LandmarkTracker& tracker);
void writeTrackerSection(std::ostream& stream, const LandmarkTracker& tracker);
// Reads the tracker's refiner and its refiner of turned heads from their
// sections, or empties them; n: landmark count.
void readRefinerSections(LandmarkTracker& tracker, int n);
// Makes `trained` the tracker's refiner and its section (an empty refiner
// removes the section).
void replaceRefinerSection(LandmarkTracker& tracker, const ShapeRefiner& trained);
// The same for the refiner of turned heads, which refines the fits of views
// turned at least `fromDegrees` (kTurnedRefinerSection).
void replaceTurnedRefinerSection(LandmarkTracker& tracker, const ShapeRefiner& trained, double fromDegrees);
