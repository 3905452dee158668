/*
 * Builds tables of program runs, with the arguments of each run and a piece of the text it should
 * print, and writes the input files they need. writeMalformedCases derives damaged files from one
 * good set and points a run at one bad file while the other two stay good. writeBoundaryCases
 * makes that good set and a short clip, takes over the malformed cases with result 3, and adds
 * fuzz inputs, impossible options and a good run. Nothing is run here; a file that cannot be
 * prepared throws, so a case is not returned without its input.
 */
#include "MalformedFiles.h"

#include "model/ModelExtensions.h"
#include "refine/ShapeRefiner.h"
#include "SyntheticTracker.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Takes the file in binary mode, so the damage is applied to the exact bytes of the good model.
std::string readAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    // Inserting an empty buffer sets the fail bit of text, but str() still returns the empty
    // string, so an empty file reads as "".
    text << file.rdbuf();
    return text.str();
}

// Replaces a file left by an earlier run. An empty text still creates the file, which the
// empty-file cases and the sparse file below need.
void writeAll(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary);
    file << text;
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

// The text with its whitespace-separated token `index` replaced. Only the
// leading tokens are addressed (all numbers: section tags, the view count,
// the first matrix header), where no byte element can stand.
std::string replaceToken(const std::string& text, int index, const std::string& token)
{
    // Walks from token to token and splices the new one in by position, leaving the whitespace
    // around it as it was. In "30\n6 2" token 1 spans positions 3 to 4, so replacing it with "9"
    // gives "30\n9 2".
    size_t pos = 0;
    for (int i = 0;; ++i) {
        pos = text.find_first_not_of(" \t\r\n\v\f", pos);
        // Asking for a token past the end throws, so a model that is too short cannot turn into an
        // undamaged case.
        if (pos == std::string::npos)
            throw std::runtime_error("model text too short");
        // A token that ends the text has no whitespace after it; the search then gives npos, which
        // min turns into the text's size.
        const size_t end = std::min(text.find_first_of(" \t\r\n\v\f", pos), text.size());
        if (i == index)
            return text.substr(0, pos) + token + text.substr(end);
        pos = end;
    }
}

// Expected wherever the content of a file is rejected as such. Cases with a more specific message,
// or with indices outside the model, spell out their own text.
const char* const kMalformed = "Malformed or truncated model file";

} // namespace

std::vector<MalformedRunCase> writeMalformedCases(const std::string& dir, const std::string& model,
                                                  const std::string& connectivity,
                                                  const std::string& triangulation)
{
    std::filesystem::create_directories(dir);
    // Read once and never changed: the damages below work on copies, so they do not add up.
    const std::string modelText = readAll(model);
    std::vector<MalformedRunCase> cases;
    // Writes the damaged model and pairs it with the good mesh files, so the model is the one
    // thing the run can object to. The case name is also the file name and must be unique, or a
    // later case would overwrite the file of an earlier one.
    auto withModel = [&](const std::string& name, const std::string& text, const std::string& expected) {
        const std::string path = dir + "/" + name + ".tracker.data";
        writeAll(path, text);
        cases.push_back({name, {"-m", path, "-c", connectivity, "-t", triangulation}, expected});
    };
    // The same for a mesh file: isTriangulation chooses which of the two paths is swapped for the
    // damaged file, and the model stays good.
    auto withMesh = [&](const std::string& name, bool isTriangulation, const std::string& text,
                        const std::string& expected) {
        const std::string path = dir + "/" + name + (isTriangulation ? ".tri.data" : ".con.data");
        writeAll(path, text);
        cases.push_back({name,
                         {"-m", model, "-c", isTriangulation ? connectivity : path, "-t",
                          isTriangulation ? path : triangulation},
                         expected});
    };

    // Tokens 0 to 6 of a tracker model: tracker tag, fitter tag, view count,
    // shape model tag, then rows, cols and type of the shape model's basis.
    withModel("empty-model", "", kMalformed);
    // Half the text leaves the header whole and ends somewhere in the data, while the next case
    // ends after five characters.
    withModel("truncated-model", modelText.substr(0, modelText.size() / 2), kMalformed);
    withModel("model-cut-in-header", modelText.substr(0, 5), kMalformed);
    withModel("unsupported-type", replaceToken(modelText, 6, "3"), "Unsupported Matrix type 3!");
    // OpenCV adds 8 to a type code for a second channel, so 14 is 6 (CV_64F) with two channels.
    withModel("two-channel-type", replaceToken(modelText, 6, "14"), "Unsupported Matrix type 14!");
    // 2000000000 still fits a 32-bit int, so the number itself can be parsed and it is the size
    // that has to be refused.
    withModel("huge-rows", replaceToken(modelText, 4, "2000000000"), kMalformed);
    // One token replaces one token, so index 5 still means the columns after the rows were
    // changed. The product, 4 * 10^18 elements, fits 64 bits, but at 8 bytes each the byte count
    // does not.
    withModel("huge-rows-and-cols",
              replaceToken(replaceToken(modelText, 4, "2000000000"), 5, "2000000000"), kMalformed);
    withModel("negative-rows", replaceToken(modelText, 4, "-3"), kMalformed);
    withModel("negative-view-count", replaceToken(modelText, 2, "-1"), kMalformed);
    // The largest 32-bit int: adding one to it, or multiplying it, would overflow.
    withModel("huge-view-count", replaceToken(modelText, 2, "2147483647"), kMalformed);
    withModel("rows-not-a-number", replaceToken(modelText, 4, "rows"), kMalformed);
    withModel("rows-beyond-int", replaceToken(modelText, 4, "99999999999"), kMalformed);
    // The optional refiner section, cut short after its header and damaged in
    // its sizes: the file is malformed like any other.
    const auto withRefiner = [&](const std::string& payload) {
        std::ostringstream record;
        writeModelExtension(record, {kShapeRefinerSection, payload});
        return modelText + record.str();
    };
    withModel("refiner-cut-short", withRefiner("30\n6 2 1\n0 0 0\n12 1 6\n"), kMalformed);
    withModel("refiner-huge-level-count", withRefiner("30\n6 2 2000000000\n0 0 0\n"), kMalformed);
    withModel("refiner-of-no-landmarks", withRefiner("30\n0 2 1\n0 0 0\n"), kMalformed);
    {
        // Built by hand because withRefiner is tied to the other section's tag.
        std::ostringstream record;
        writeModelExtension(record, {kTurnedRefinerSection, "120\n30\n6 2 0\n0 0 0\n"});
        withModel("turned-refiner-yaw-beyond-90", modelText + record.str(), kMalformed);
    }

    withMesh("empty-connectivity", false, "", kMalformed);
    withMesh("connectivity-without-header", false, "connections 2 { 0 1 1 2 }", kMalformed);
    // Three pairs need six numbers; five are given and the closing brace is missing. The truncated
    // triangulation below likewise has five of its six.
    withMesh("connectivity-truncated", false, "n_connections: 3 { 0 1 1 2 2", kMalformed);
    withMesh("connectivity-negative-count", false, "n_connections: -2 { }", kMalformed);
    withMesh("connectivity-huge-count", false, "n_connections: 2000000000 { 0 1 }", kMalformed);
    withMesh("connectivity-without-brace", false, "n_connections: 1 0 1", kMalformed);
    // The syntax and the count are right here, and just an index lies outside the model. That is
    // why the start of an error line is expected instead of the malformed-file text.
    withMesh("connectivity-index-too-large", false, "n_connections: 2 { 0 1 1 100000 }", "ERROR(");
    withMesh("connectivity-negative-index", false, "n_connections: 1 { -1 0 }", "ERROR(");
    withMesh("empty-triangulation", true, "", kMalformed);
    withMesh("triangulation-truncated", true, "n_tri: 2 { 0 1 2 1 2", kMalformed);
    withMesh("triangulation-negative-count", true, "n_tri: -1 { 0 1 2 }", kMalformed);
    withMesh("triangulation-huge-count", true, "n_tri: 999999999 { 0 1 2 }", kMalformed);
    withMesh("triangulation-not-a-number", true, "n_tri: 1 { 0 one 2 }", kMalformed);
    withMesh("triangulation-index-too-large", true, "n_tri: 1 { 0 1 100000 }", "ERROR(");
    withMesh("triangulation-negative-index", true, "n_tri: 1 { 0 -7 1 }", "ERROR(");

    const std::string missing = dir + "/no-such-file.data";
    // A directory name long enough to take the path past 255 characters: the
    // error line must name the whole path.
    const std::string longMissing = dir + "/" + std::string(200, 'd') + "/" + std::string(80, 'f') + ".data";
    cases.push_back({"missing-model", {"-m", missing, "-c", connectivity, "-t", triangulation},
                     "Failed opening file " + missing + " for reading"});
    cases.push_back({"missing-model-long-path", {"-m", longMissing, "-c", connectivity, "-t", triangulation},
                     "Failed opening file " + longMissing + " for reading"});
    // The source position in brackets is part of the literal text, so this string has to change
    // whenever the printed position does.
    cases.push_back({"missing-connectivity", {"-m", model, "-c", missing, "-t", triangulation},
                     "ERROR(src/lib/IO.cpp,111) : Failed opening file " + missing + " for reading"});
    cases.push_back({"missing-triangulation", {"-m", model, "-c", connectivity, "-t", missing},
                     "ERROR(src/lib/IO.cpp,125) : Failed opening file " + missing + " for reading"});
    cases.push_back({"model-is-a-directory", {"-m", dir, "-c", connectivity, "-t", triangulation}, "ERROR("});

    // Files that are no regular files would block the open (a FIFO without a
    // writer) or never end (devices); a mesh file beyond the mesh bounds
    // would take seconds and gigabytes to read.
    const std::string fifo = dir + "/model-fifo";
    // mkfifo fails when the path exists, so a FIFO left by an earlier run has to go first.
    std::filesystem::remove(fifo);
    if (mkfifo(fifo.c_str(), 0600) != 0)
        throw std::runtime_error("cannot make a FIFO in " + dir);
    const std::string notRegular = " is not a regular file";
    cases.push_back({"model-is-a-fifo", {"-m", fifo, "-c", connectivity, "-t", triangulation},
                     "File " + fifo + notRegular});
    cases.push_back({"connectivity-is-a-fifo", {"-m", model, "-c", fifo, "-t", triangulation},
                     "File " + fifo + notRegular});
    cases.push_back({"triangulation-is-a-fifo", {"-m", model, "-c", connectivity, "-t", fifo},
                     "File " + fifo + notRegular});
    // The device is named directly, so no file is written for this case.
    cases.push_back({"model-is-dev-zero", {"-m", "/dev/zero", "-c", connectivity, "-t", triangulation},
                     "File /dev/zero" + notRegular});
    cases.push_back({"connectivity-is-dev-urandom", {"-m", model, "-c", "/dev/urandom", "-t", triangulation},
                     "File /dev/urandom" + notRegular});
    cases.push_back({"triangulation-is-dev-zero", {"-m", model, "-c", connectivity, "-t", "/dev/zero"},
                     "File /dev/zero" + notRegular});
    const std::string zeros = dir + "/zeros.tri.data";
    writeAll(zeros, "");
    // The cast comes before the shift because 2 << 30 is 2147483648, one more than a 32-bit int
    // can hold.
    if (truncate(zeros.c_str(), off_t(2) << 30) != 0) // sparse: takes no disk space
        throw std::runtime_error("cannot size " + zeros);
    cases.push_back({"triangulation-of-2-gib-zeros", {"-m", model, "-c", connectivity, "-t", zeros},
                     "Mesh file " + zeros + " is larger than"});
    // The count agrees with the rows and the indices are small, so size is all there is to object
    // to: a million rows of 6 bytes make about 6 MB.
    std::string million = "n_tri: 1000000\n{\n";
    for (int i = 0; i < 1000000; ++i)
        million += "0 1 2\n";
    withMesh("triangulation-of-a-million-triangles", true, million + "}\n", " is larger than");
    // The braces hold 80000 spaces, four bytes for each announced pair, and no numbers. The
    // expected text is about the count, not about the missing pairs.
    withMesh("connectivity-of-20000-pairs", false,
             "n_connections: 20000\n{\n" + std::string(20000 * 4, ' ') + "}\n", "lists 20000 entries");
    return cases;
}

std::vector<BoundaryCase> writeBoundaryCases(const std::string& dir)
{
    // Also creates dir itself. The clip, the good files and the malformed ones get directories of
    // their own, so none overwrites another.
    std::filesystem::create_directories(dir + "/clip");
    const cv::Size size(160, 120);
    for (int i = 0; i < 12; ++i) {
        cv::Mat colour;
        // The face box starts at x = 50, 51, 52 and then 50 again, so the face moves slightly
        // between frames. The grey frame is widened to three channels before it is stored.
        cv::cvtColor(syntheticFaceFrame(size, cv::Rect(50 + i % 3, 30, 60, 60)), colour, cv::COLOR_GRAY2BGR);
        char name[32];
        // Gives f000.png to f011.png, the names that the f%03d.png pattern in play stands for.
        std::snprintf(name, sizeof name, "/clip/f%03d.png", i);
        if (!cv::imwrite(dir + name, colour))
            throw std::runtime_error("cannot write the clip");
    }
    const std::vector<std::string> play = {"--video", dir + "/clip/f%03d.png", "--nodisplay"};
    const SyntheticModelFiles good = writeSyntheticModelFiles(dir + "/good");

    std::vector<BoundaryCase> cases;
    for (const MalformedRunCase& c :
         writeMalformedCases(dir + "/malformed", good.model, good.connectivity, good.triangulation)) {
        std::vector<std::string> args = c.args;
        // The malformed cases carry just the three file options; without the clip the run would
        // have no frames to play.
        args.insert(args.end(), play.begin(), play.end());
        cases.push_back({c.name, args, 3, c.expected});
    }
    // Inputs of the fuzz corpus kept in the repository: the samples (one per
    // place where a reader rejects a file) and the inputs the targets once
    // failed on. Each must end as a damaged file.
    namespace fs = std::filesystem;
    for (const char* collection : {"samples", "regressions"}) {
    const fs::path regressions = fs::path(LQ_SOURCE_DIR) / "tests/fuzz" / collection;
    const struct {
        const char* target;
        int slot; // index of the path in -m X -c X -t X
    } kinds[] = {{"tracker", 1}, {"connectivity", 3}, {"triangulation", 5}};
    for (const auto& kind : kinds) {
        const fs::path folder = regressions / kind.target;
        // A collection without a folder for this target adds no cases and is no error.
        if (!fs::is_directory(folder))
            continue;
        // The iteration order is unspecified, so cases are named after their files and not
        // numbered.
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            // Starts from fresh good arguments for each input, so one fuzz file is wrong per run.
            std::vector<std::string> args = good.args();
            args[static_cast<size_t>(kind.slot)] = entry.path().string();
            args.insert(args.end(), play.begin(), play.end());
            cases.push_back({std::string("fuzz-") + collection + "-" + kind.target + "-" +
                                 entry.path().filename().string(),
                             args, 3, "ERROR("});
        }
    }
    }

    const std::string badScale = "Image scaling (-s) must be a number above 0.";
    // "nan" is worth its own case: strtod accepts it as a number, yet any ordering comparison with
    // it is false, so a test for "0 or less" would let it pass.
    for (const char* scale : {"0", "-2", "abc", "nan"}) {
        std::vector<std::string> args = good.args();
        args.insert(args.end(), play.begin(), play.end());
        args.insert(args.end(), {"-s", scale});
        cases.push_back({std::string("scale-") + scale, args, 1, badScale});
    }
    // Numbers that do not fit, frames beyond the size limit, and a landmarks
    // file that would overwrite an input.
    const struct {
        const char* name;
        std::vector<std::string> args;
        // For scale 30 the text follows from the clip: 160 * 30 by 120 * 30 is 4800 x 3600, or
        // 17280000 pixels, above 16777216. Scale 29 would give 16147200 and fit, so a change of
        // the clip's size needs new numbers here.
        std::string expected;
    } impossible[] = {
        {"detection-interval-out-of-range", {"-d", "99999999999"},
         "Frames per detection (-d) 99999999999 is out of range"},
        {"scale-out-of-range", {"-s", "1e999"}, "Image scaling (-s) 1e999 is out of range."},
        {"scale-beyond-the-frame-limit", {"-s", "30"},
         "Image scaling 30 turns the 160x120 frames into 4800x3600 frames, more than the 16777216 pixels"},
        {"landmarks-file-is-the-model", {"--landmarks", good.model},
         "Landmarks file " + good.model + " is the tracker model (-m " + good.model + ")"},
    };
    for (const auto& c : impossible) {
        std::vector<std::string> args = c.args;
        const std::vector<std::string> files = good.args();
        args.insert(args.end(), files.begin(), files.end());
        args.insert(args.end(), play.begin(), play.end());
        cases.push_back({c.name, args, 1, c.expected});
    }
    // The plain good run. It is copied for the HOG case and used unchanged for the last one.
    std::vector<std::string> args = good.args();
    args.insert(args.end(), play.begin(), play.end());
    // The options are checked before any file is opened: a missing model
    // file does not come into it.
    cases.push_back({"scale-0-before-missing-model",
                     {"-m", dir + "/no-such-model.data", "-s", "0", "--video", dir + "/clip/f%03d.png",
                      "--nodisplay"},
                     1, badScale});
    // The HOG detector asked for by name of a model that has no placement
    // for its boxes: a model-file error, not a run with another detector.
    std::vector<std::string> hogArgs = args;
    hogArgs.insert(hogArgs.end(), {"--detector", "hog"});
    cases.push_back({"hog-detector-without-its-section", hogArgs, 3,
                     "has no placement for the HOG detector (section hog-placement); run with --detector cascade"});
    // The counterpart to the failures: it shows that the good files and the clip play through, so
    // the other results come from what was changed.
    cases.push_back({"good-run", args, 0, "Hot keys: "});
    return cases;
}
