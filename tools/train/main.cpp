// lindquaver-train: builds the tracker model file, the connectivity file and
// the triangulation file from folders of annotated face photos.

#include "check/CheckerTrainer.h"
#include "detect/DetectorBuilder.h"
#include "FaceData.h"
#include "track/LandmarkTracker.h"
#include "model/MeshBuilder.h"
#include "ModelAssembler.h"
#include "Parallel.h"
#include "model/ShapeModelBuilder.h"
#include "TrainingPipeline.h"
#include "model/ViewBuilder.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The defaults in parentheses are plain text. The parser never reads them: an option that is not
// given leaves the TrainingConfig member as it was constructed, so a changed default has to be
// changed here too. The exit codes listed at the end are those main returns.
const char* const kUsage =
    "Usage: lindquaver-train --data DIR [--data DIR ...] --out-dir DIR --seed N [options]\n"
    "\n"
    "Trains the tracker model from folders of NAME.jpg + NAME.pts (68 points) and writes\n"
    "DIR/face2.tracker.data, DIR/face.con.data and DIR/face.tri.data. Every fifth face of\n"
    "each folder (index % 5 == 4 in name order) is held out for validation and not trained on.\n"
    "\n"
    "Folders of faces in the 3D convention (as aflw2000: on faces turned beyond about 30\n"
    "degrees the jaw lies where the hidden jaw would be) come with --data-projected DIR and\n"
    "need the folder's poses.tsv (name, yaw, pitch, roll in degrees); the 300-W-markup\n"
    "faces of --data take part in every stage, these only where the options below say.\n"
    "\n"
    "Options:\n"
    "  --data-projected DIR   a folder in the 3D convention (repeatable)\n"
    "  --projected-shape-from D  its faces turned at least D degrees join the shape model (50;\n"
    "                         negative: none)\n"
    "  --projected-shape-weight W  the weight of each in the shape model's modes, against 1 for\n"
    "                         a 300-W-markup face (0.1)\n"
    "  --projected-views-from D  views turned at least D degrees also learn from its faces the\n"
    "                         shape model puts there: patch experts, failure checker, HOG\n"
    "                         placements (30; negative: none)\n"
    "  --projected-jaw-from D  but their jaw points train the jaw experts only of views turned\n"
    "                         at least D degrees (30; negative: of none)\n"
    "  --projected-refiner-from D  its faces turned at least D degrees join the refiner's\n"
    "                         training (negative: none, the default)\n"
    "  --turned-refiner V,F   a second refiner refines the fits of views turned at least V\n"
    "                         degrees, trained on its faces turned at least F degrees (50,40;\n"
    "                         'none': one refiner for every view)\n"
    "  --max-faces N          train on at most N faces (the first of the training split)\n"
    "  --max-validation N     report on at most N validation faces\n"
    "  --threads N            worker threads (0: all cores; results do not depend on it)\n"
    "  --eye-distance D       outer-eye-corner distance of the reference shape in pixels (25)\n"
    "  --views LIST           view yaws in degrees, frontal first (0,-20,20,-40,40,-60,60,-75,75;\n"
    "                         a view with fewer than 20 training faces is left out)\n"
    "  --hidden-jaw N         far-side jaw points (from the ear) hidden in turned views (6)\n"
    "  --hidden-jaw-far N     the same in views turned 50 degrees or more (6)\n"
    "  --patch-size N         patch template side in reference pixels (9)\n"
    "  --jaw-patch-size N     template side of the jaw-line points (0: as --patch-size)\n"
    "  --search-size N        search window side used in training (11)\n"
    "  --features LIST        patch feature types: 0 intensity, 1 gradient, 2 binary pattern\n"
    "                         (0,1,2)\n"
    "  --prior-scale F        factor on the stored shape variances: below 1 the fit trusts\n"
    "                         the shape model more (0.25)\n"
    "  --patch-classifier N   0 logistic regression, 1 ridge regression onto a Gaussian (0)\n"
    "  --max-modes N          most shape modes (30)\n"
    "  --variance F           share of the shape variance the modes explain (0.95)\n"
    "  --checker-eye-distance D  eye distance of the failure checker's texture frame (16)\n"
    "  --cascade PATH         OpenCV Haar cascade XML\n"
    "                         (/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml)\n"
    "  --detector R,S,N,M     reduction, pyramid step, minimum neighbours, smallest face;\n"
    "                         'auto' chooses them by measurement on the training faces\n"
    "                         (default 1.5,1.05,1,20)\n"
    "  --evaluate N           track N validation photos with the written files and report (100)\n"
    "  --checker-near-misses 0|1  the failure checker also learns from fits of near-miss starts\n"
    "                         (shifted up or down, the detector's start scaled; 0)\n"
    "  --checker-yaws LIST    the failure checker also learns from fits of starts with the head\n"
    "                         turned to these yaws in degrees (-35,35,-65,65,-80,80; none: no\n"
    "                         such fits)\n"
    "  --negatives DIR        photos without a human face (e.g. animal faces): the failure\n"
    "                         checker learns to reject the fits the tracker ends in on them;\n"
    "                         every fifth photo in name order is held out (repeatable)\n"
    "  --negative-copies N    each of their fits counts N times in the checker's training (1)\n"
    "  --refiner 0|1          train the refiner of the published landmarks on the model's own\n"
    "                         fits of the training faces (1)\n"
    "  --refiner-levels N     its cascade levels (10)\n"
    "  --refiner-trees N      regression trees per level (300)\n"
    "  --refiner-starts N     fits per training face it starts from (6)\n"
    "  --refiner-transplants N  starts per face moved by another face's fitter error (6)\n"
    "  --refiner-folds K      fits by patch experts trained on the other K-1 folds (0: the model's own)\n"
    "  --refiner-copies N     copies of every training face (and mirror image) the refiner also\n"
    "                         trains on, each with fit starts of its own (1)\n"
    "  --refiner-only         train only the refiner of DIR/face2.tracker.data and write the file\n"
    "                         again with it (the other files are not touched)\n"
    "  --help                 this text\n"
    "\n"
    "Exit codes: 0 done, 1 bad arguments, 2 missing or unusable data (folder, cascade),\n"
    "3 training or writing failed.\n";

// Accepts a text only when the whole of it is one decimal number that fits an int. value is
// written on success alone, so a caller's initial value survives a refused text. Leading blanks
// pass, because strtol skips them; trailing ones do not.
bool parseInt(const std::string& text, int& value)
{
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // For "12px" strtol stops at the 'p', so *end is not the terminator and the text is refused.
    // An empty text would leave end on the terminator and look like a complete number, hence the
    // separate test. The bounds are checked on the long before it is narrowed; being symmetric,
    // they also refuse -2147483648.
    if (text.empty() || *end != '\0' || v < -2147483647L || v > 2147483647L)
        return false;
    value = static_cast<int>(v);
    return true;
}

// Unlike parseInt, this writes value even when it returns false: "abc" gives 0 and "1.5x" gives
// 1.5. A caller must look at the result before using the number. strtod also reads "inf" and "nan"
// as complete numbers, so range and finiteness are left to the callers.
bool parseDouble(const std::string& text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0';
}

// Splits at commas and refuses the whole list at the first item that is not a number. values is
// emptied first, so a default list is replaced and not extended, and after a failure it holds the
// items read so far: "1,x,3" leaves just 1.
bool parseDoubleList(const std::string& text, std::vector<double>& values)
{
    values.clear();
    std::stringstream in(text);
    std::string item;
    // An empty item in the middle, as in "1,,2", reaches parseDouble and is refused. A single
    // trailing comma passes, since getline yields nothing after it: "1,2," gives two values.
    while (std::getline(in, item, ',')) {
        double v = 0;
        if (!parseDouble(item, v))
            return false;
        values.push_back(v);
    }
    // An empty text gives no items at all, so the loop never runs and this is what refuses it.
    return !values.empty();
}

// A missing path and one that stat cannot reach both count as no directory, so the caller's
// message is the same for them. stat follows symbolic links, so a link to a folder is accepted.
bool isDirectory(const std::string& path)
{
    // The keyword struct is needed here, because the function of the same name hides the type.
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Returns the exit code for bad arguments, so that main can print the message and leave in one
// return statement.
int usageError(const std::string& message)
{
    std::cerr << "lindquaver-train: " << message << "\n"
              << "Run 'lindquaver-train --help' for the options.\n";
    return 1;
}

} // namespace

// Reads all arguments in one pass, then checks the required options, then the folders, and only
// then starts the training, so a mistyped call ends before any long work. Options may come in any
// order. The folder options add to their lists when repeated; for a repeated value option the last
// one counts.
int main(int argc, char** argv)
{
    TrainingConfig config;
    // The seed needs a flag of its own because 0 is a valid seed, so its value cannot tell whether
    // it was given.
    bool haveOut = false, haveSeed = false, refinerOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and advances i, so that the loop does not read it
        // again as an option. It is taken as it stands, even with a leading dash; without that,
        // negative angles and lists such as -35,35 could not be passed. It returns false when the
        // option is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        // Acts as soon as it is reached, so help needs none of the required options. An argument
        // in error before it still ends the run first.
        if (arg == "--help" || arg == "-h" || arg == "-?") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--refiner-only") {
            refinerOnly = true;
        } else if (arg == "--data") {
            if (!value(v))
                return usageError("--data needs a folder");
            config.dataFolders.push_back(v);
        } else if (arg == "--data-projected") {
            if (!value(v))
                return usageError("--data-projected needs a folder");
            config.projectedFolders.push_back(v);
        } else if (arg == "--projected-shape-from" || arg == "--projected-views-from" ||
                   arg == "--projected-jaw-from" || arg == "--projected-refiner-from") {
            double d = 0;
            // Negative numbers pass on purpose, as they mean "none" for these four options. The
            // finiteness test is needed because parseDouble accepts "inf" and "nan".
            if (!value(v) || !parseDouble(v, d) || !std::isfinite(d))
                return usageError(arg + " needs a number of degrees");
            (arg == "--projected-shape-from"   ? config.projected.shapeFrom
             : arg == "--projected-views-from" ? config.projected.viewsFrom
             : arg == "--projected-jaw-from"   ? config.projected.jawFrom
                                               : config.projected.refinerFrom) = d;
        } else if (arg == "--turned-refiner") {
            std::vector<double> d;
            if (!value(v))
                return usageError("--turned-refiner needs V,F or none");
            // 0 serves as the mark for "no second refiner". It cannot clash with a given pair,
            // because the branch below requires V above 0: "50,40" stores 50 for the views and 40
            // for the faces, while "0,40" is refused.
            if (v == "none") {
                config.turnedRefiner.viewsFrom = 0.0;
            } else if (parseDoubleList(v, d) && d.size() == 2 && d[0] > 0 && d[0] <= 90 && d[1] >= 0) {
                config.turnedRefiner.viewsFrom = d[0];
                config.turnedRefiner.facesFrom = d[1];
            } else {
                return usageError("--turned-refiner needs V,F (views from V degrees, 0 < V <= 90; faces from F) or none");
            }
        } else if (arg == "--negatives") {
            if (!value(v))
                return usageError("--negatives needs a folder");
            config.negativeFolders.push_back(v);
        } else if (arg == "--out-dir") {
            if (!value(v))
                return usageError("--out-dir needs a folder");
            config.outDir = v;
            haveOut = true;
        } else if (arg == "--seed") {
            // The seed is read as an int and refused when negative before the cast to unsigned,
            // which would otherwise turn -1 into a huge seed. The largest seed accepted is
            // therefore 2147483647.
            int seed = 0;
            if (!value(v) || !parseInt(v, seed) || seed < 0)
                return usageError("--seed needs a non-negative integer");
            config.seed = static_cast<unsigned>(seed);
            haveSeed = true;
        } else if (arg == "--max-faces" || arg == "--max-validation" || arg == "--threads" ||
                   arg == "--patch-size" || arg == "--jaw-patch-size" || arg == "--search-size" ||
                   arg == "--max-modes" ||
                   arg == "--evaluate" || arg == "--patch-classifier" || arg == "--hidden-jaw" || arg == "--hidden-jaw-far" ||
                   arg == "--refiner" || arg == "--refiner-levels" || arg == "--refiner-trees" ||
                   arg == "--refiner-starts" || arg == "--refiner-transplants" || arg == "--refiner-folds" ||
                   arg == "--refiner-copies" || arg == "--checker-near-misses" || arg == "--negative-copies") {
            // The options with a non-negative integer share one parse and one error message. A new
            // one has to be added in two places: the condition above and the chain below.
            int n = 0;
            if (!value(v) || !parseInt(v, n) || n < 0)
                return usageError(arg + " needs a non-negative integer");
            // The last else stands for --evaluate. A name that is listed in the outer condition
            // but has no branch of its own here would silently set evaluateFaces.
            if (arg == "--max-faces")
                config.maxFaces = n;
            else if (arg == "--max-validation")
                config.maxValidation = n;
            else if (arg == "--threads")
                config.threads = n;
            else if (arg == "--patch-size")
                config.patchSize = n;
            else if (arg == "--jaw-patch-size")
                config.jawPatchSize = n;
            else if (arg == "--search-size")
                config.searchSize = n;
            else if (arg == "--max-modes")
                config.shape.maxModes = n;
            else if (arg == "--patch-classifier")
                config.patchClassifier = n;
            else if (arg == "--hidden-jaw")
                config.views.hiddenJawPoints = n;
            else if (arg == "--hidden-jaw-far")
                config.views.hiddenJawPointsFar = n;
            else if (arg == "--refiner")
                config.trainRefiner = n != 0;
            else if (arg == "--refiner-levels")
                config.refiner.training.levels = n;
            else if (arg == "--refiner-trees")
                config.refiner.training.trees = n;
            else if (arg == "--refiner-starts")
                config.refiner.data.fits.startsPerFace = n;
            else if (arg == "--refiner-transplants")
                config.refiner.data.transplants = n;
            else if (arg == "--refiner-folds")
                config.refiner.data.folds = n;
            else if (arg == "--refiner-copies")
                config.refiner.augment.copies = n;
            else if (arg == "--checker-near-misses")
                config.checkerNearMisses = n != 0;
            else if (arg == "--negative-copies")
                config.negativeCopies = n;
            else
                config.evaluateFaces = n;
            // The limits of single options are tested after the value has been stored. That does
            // no harm, as each failed test ends the program before config is used.
            if ((arg == "--patch-size" || arg == "--search-size") && n < 3)
                return usageError(arg + " must be at least 3");
            // 0 is let through because it means that the jaw line uses the size given by
            // --patch-size. 1 and 2 are refused.
            if (arg == "--jaw-patch-size" && n != 0 && n < 3)
                return usageError(arg + " must be 0 or at least 3");
            if ((arg == "--refiner-trees" || arg == "--refiner-starts" || arg == "--negative-copies") && n < 1)
                return usageError(arg + " must be at least 1");
            if (arg == "--refiner" && n > 1)
                return usageError("--refiner takes 0 or 1");
            if (arg == "--checker-near-misses" && n > 1)
                return usageError("--checker-near-misses takes 0 or 1");
        } else if (arg == "--projected-shape-weight") {
            double w = 0;
            // Written as !(w > 0) and not as w <= 0, because every comparison with NaN is false
            // and NaN would slip through the second form. Infinity is above 0, so it needs the
            // finiteness test.
            if (!value(v) || !parseDouble(v, w) || !(w > 0) || !std::isfinite(w))
                return usageError(arg + " needs a positive number");
            config.projected.shapeWeight = w;
        } else if (arg == "--eye-distance" || arg == "--variance" || arg == "--checker-eye-distance" ||
                   arg == "--prior-scale") {
            double d = 0;
            if (!value(v) || !parseDouble(v, d) || !(d > 0))
                return usageError(arg + " needs a positive number");
            // The variance is a share, so anything above 1 is cut to 1: "1.5" counts as 1.0 and is
            // no error. The last else stands for --checker-eye-distance.
            if (arg == "--eye-distance")
                config.shape.eyeDistance = d;
            else if (arg == "--variance")
                config.shape.varianceKept = std::min(d, 1.0);
            else if (arg == "--prior-scale")
                config.priorScale = d;
            else
                config.checkerEyeDistance = d;
        } else if (arg == "--checker-yaws") {
            // "none" is tested first, so it never reaches parseDoubleList, which would refuse it
            // as not a number. The list is then still the one config started with, and that is why
            // it is cleared explicitly below.
            if (!value(v) || !(v == "none" || parseDoubleList(v, config.checkerYaws)))
                return usageError("--checker-yaws needs a comma-separated list of degrees or none");
            if (v == "none")
                config.checkerYaws.clear();
        } else if (arg == "--views") {
            if (!value(v) || !parseDoubleList(v, config.views.yawDegrees))
                return usageError("--views needs a comma-separated list of degrees");
        } else if (arg == "--features") {
            // The types go through the list parser for doubles and are then compared exactly, so
            // "1.0" counts as 1 while "1.5" is refused and the cast to int loses nothing. The
            // order given is kept, and so are repeated types.
            std::vector<double> types;
            if (!value(v) || !parseDoubleList(v, types))
                return usageError("--features needs a comma-separated list of 0, 1, 2");
            config.featureTypes.clear();
            for (double t : types) {
                if (t != 0 && t != 1 && t != 2)
                    return usageError("feature types are 0 (intensity), 1 (gradient), 2 (binary pattern)");
                config.featureTypes.push_back(static_cast<int>(t));
            }
        } else if (arg == "--cascade") {
            if (!value(v))
                return usageError("--cascade needs a file");
            config.cascadePath = v;
        } else if (arg == "--detector") {
            if (!value(v))
                return usageError("--detector needs 'auto' or R,S,N,M");
            // Both branches set searchDetector, so with several --detector options the last one
            // decides whether the settings are measured or taken as given.
            if (v == "auto") {
                config.searchDetector = true;
            } else {
                std::vector<double> d;
                // The step must be above 1, since a factor of 1 would leave the size the same from
                // one pyramid level to the next. The last two numbers become ints by dropping
                // their fraction, so 3.7 neighbours count as 3.
                if (!parseDoubleList(v, d) || d.size() != 4 || !(d[0] > 0) || !(d[1] > 1) || d[2] < 0 || d[3] < 0)
                    return usageError("--detector needs 'auto' or reduction,step,neighbours,smallest "
                                      "(e.g. 1.5,1.1,3,20)");
                config.detector = DetectorSettings{d[0], d[1], static_cast<int>(d[2]), static_cast<int>(d[3])};
                config.searchDetector = false;
            }
        } else {
            return usageError("unknown argument '" + arg + "'");
        }
    }
    // --data-projected alone is not enough; at least one --data folder is required. These three
    // checks apply to --refiner-only as well.
    if (config.dataFolders.empty())
        return usageError("no --data folder given");
    if (!haveOut)
        return usageError("no --out-dir given");
    if (!haveSeed)
        return usageError("no --seed given");
    // The joined copy serves the existence check alone. In config the two kinds of folder stay
    // apart, because the training treats their faces differently.
    std::vector<std::string> folders = config.dataFolders;
    folders.insert(folders.end(), config.projectedFolders.begin(), config.projectedFolders.end());
    for (const std::string& folder : folders)
        if (!isDirectory(folder)) {
            std::cerr << "lindquaver-train: data folder '" << folder << "' does not exist\n";
            return 2;
        }
    for (const std::string& folder : config.negativeFolders)
        if (!isDirectory(folder)) {
            std::cerr << "lindquaver-train: negatives folder '" << folder << "' does not exist\n";
            return 2;
        }
    // The output folder is not created here. Testing it now means that a wrong path shows up at
    // once and not when the files are due to be written. This ends with code 2, like a missing
    // data folder.
    if (!isDirectory(config.outDir)) {
        std::cerr << "lindquaver-train: output folder '" << config.outDir << "' does not exist\n";
        return 2;
    }

    try {
        // The value returned by the chosen run becomes the exit code. Progress goes to standard
        // output and errors to standard error, so the two can be redirected separately.
        return refinerOnly ? runRefinerTraining(config, std::cout) : runTraining(config, std::cout);
    } catch (const TrainingError& e) {
        std::cerr << "lindquaver-train: " << e.what() << "\n";
        // This handler stands ahead of the general one so that the run ends with the code the
        // error carries, not with the blanket 3.
        return e.code;
    } catch (const std::exception& e) {
        // Catches what the libraries throw as well, such as cv::Exception and std::bad_alloc, both
        // of which derive from std::exception. The user gets a message and code 3 in place of an
        // abort.
        std::cerr << "lindquaver-train: training failed: " << e.what() << "\n";
        return 3;
    }
}
