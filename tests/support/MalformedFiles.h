#pragma once
// Damaged versions of a good set of model files, for runs that must end with
// an error line and the model-file result instead of a crash.

#include <string>
#include <vector>

struct MalformedRunCase {
    std::string name;
    std::vector<std::string> args; // -m, -c and -t of the run
    std::string expected;           // part of the error line the run prints
};

// Writes the damaged files into dir (created) from the good model,
// connectivity and triangulation files, and returns one case per damage:
// truncated and empty files, an unsupported type code, huge and negative
// stored sizes and counts, text where a number belongs, broken mesh files,
// landmark indices outside the model, a damaged optional refiner section,
// missing files (one with a path of more
// than 255 characters), files that are no regular files (a FIFO, devices)
// and mesh files beyond the mesh bounds.
std::vector<MalformedRunCase> writeMalformedCases(const std::string& dir, const std::string& model,
                                                  const std::string& connectivity,
                                                  const std::string& triangulation);

// What a host run must survive, written into dir (created): every malformed
// case above on synthetic model files (result 3), options that make the run
// impossible (numbers out of range, frames beyond the size limit, a landmarks
// file that is an input: result 1), and last a good run on the same files
// (result 0).
// Every run plays a short image sequence without a window (--video CLIP
// --nodisplay), so none of them needs a camera or a display.
struct BoundaryCase {
    std::string name;
    std::vector<std::string> args;
    int result;
    std::string expected; // part of what the run prints
};
std::vector<BoundaryCase> writeBoundaryCases(const std::string& dir);
