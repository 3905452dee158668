/*
 * Measures how well the checker's score separates right from wrong landmark fits and prints the
 * figures to standard output. runCheckerRoc reads the options, gathers the photos, has
 * fitsFromHardStarts make the fits with the requested thread count and then scores them one after
 * another with a single tracker. The scores are kept in the order of the fits, so the pooled
 * figures, the comparison within one photo and the CSV rows all read the same two parallel arrays.
 * rocArea, shareAbove and thresholdAccepting work on plain lists of scores and keep no state.
 */
#include "CheckerRoc.h"

#include "check/CheckerFits.h"
#include "FaceData.h"
#include "track/LandmarkTracker.h"
#include "ModelError.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <locale>
#include <string>

namespace {

const char* const kUsage =
    "usage: lindquaver-evaluate --checker-roc --model FILE --faces DIR [--faces DIR ...]\n"
    "           [--split validation|all] [--threads N] [--csv FILE.csv]\n"
    "  Fits every photo from the detector and from eight starts that lead onto the wrong\n"
    "  features or onto the face (half and one and a half times the face's size, a quarter\n"
    "  face shifted, rolled by 15 to 30 degrees, slightly jittered, shifted up or down by\n"
    "  0.1-0.2 of it, the detector's placed start scaled by 0.8-0.9 and by 1.1-1.2), three\n"
    "  still frames each, and\n"
    "  reports how the failure checker's score separates the right fits (error below 0.08)\n"
    "  from the wrong ones (above 0.15), over all fits and between the fits of one photo\n"
    "  (as the frame policy chooses among its starts' fits). --csv writes every fit's start,\n"
    "  error, view and score.\n";

// Indexed by the start number of a CheckedFit, so the order must follow the numbering that
// fitsFromHardStarts uses, and a new kind of start needs its name at the same position. The names
// go into the CSV unquoted; a comma in one would split its column.
const char* const kStartNames[] = {"detector",    "jittered",    "half size",   "1.5 x size", "quarter shift",
                                   "rolled",      "shifted 0.1-0.2", "detector x 0.8-0.9", "detector x 1.1-1.2"};
const int kStartKinds = static_cast<int>(sizeof(kStartNames) / sizeof(kStartNames[0]));

} // namespace

bool isCheckerRocMode(int argc, char** argv)
{
    for (int k = 1; k < argc; ++k)
        if (std::strcmp(argv[k], "--checker-roc") == 0)
            return true;
    return false;
}

double rocArea(const std::vector<double>& right, const std::vector<double>& wrong)
{
    // Without a single pair there is nothing to divide by. A result of 0 can therefore mean no
    // data as well as a score that ranks every pair the wrong way round.
    if (right.empty() || wrong.empty())
        return 0.0;
    // Sorting a copy of one list lets each right score find its rank by binary search instead of
    // being compared with every wrong one.
    std::vector<double> sortedWrong = wrong;
    std::sort(sortedWrong.begin(), sortedWrong.end());
    double sum = 0.0;
    for (const double r : right) {
        // With wrong scores 1, 2, 2, 5 and r = 2, one score lies below and two are equal, so the
        // sum grows by 1 + 0.5 * 2 = 2; over the 4 pairs that is an area of 0.5.
        const auto below = std::lower_bound(sortedWrong.begin(), sortedWrong.end(), r);
        const auto upTo = std::upper_bound(sortedWrong.begin(), sortedWrong.end(), r);
        sum += static_cast<double>(below - sortedWrong.begin()) + 0.5 * static_cast<double>(upTo - below);
    }
    return sum / (static_cast<double>(right.size()) * static_cast<double>(wrong.size()));
}

double shareAbove(const std::vector<double>& scores, double threshold)
{
    if (scores.empty())
        return 0.0;
    // Strictly above, so a score equal to the threshold is not accepted. thresholdAccepting
    // returns one of the scores themselves and relies on this.
    const auto above = std::count_if(scores.begin(), scores.end(), [&](double s) { return s > threshold; });
    return static_cast<double>(above) / static_cast<double>(scores.size());
}

double thresholdAccepting(std::vector<double> scores, double share)
{
    if (scores.empty())
        return 0.0;
    std::sort(scores.begin(), scores.end());
    // Rounded down so the share is never exceeded: 200 scores at 0.05 allow 10, and the score at
    // index 189 leaves the ten from 190 to 199 above it. 50 scores at 0.01 allow none, which gives
    // the highest score. Ties at the threshold only lower the number accepted.
    const size_t allowed = static_cast<size_t>(std::floor(share * static_cast<double>(scores.size())));
    // A share of 1 or more accepts everything, which no score in the list could do under a strict
    // comparison. Returning here also keeps the unsigned index below from wrapping around.
    if (allowed >= scores.size())
        return -HUGE_VAL;
    return scores[scores.size() - 1 - allowed];
}

int runCheckerRoc(int argc, char** argv)
{
    std::string model, split = "validation", csv;
    std::vector<std::string> folders;
    int threads = 0;
    for (int k = 1; k < argc; ++k) {
        const std::string key = argv[k];
        if (key == "-h" || key == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (key == "--checker-roc")
            continue;
        // The options that stand alone are dealt with above; whatever gets here consumes the next
        // argument, so that one has to exist.
        if (k + 1 >= argc) {
            std::cerr << "lindquaver-evaluate: " << key << " needs a value\n" << kUsage;
            return 2;
        }
        const std::string value = argv[++k];
        if (key == "--model") {
            model = value;
        } else if (key == "--faces") {
            folders.push_back(value);
        } else if (key == "--split" && (value == "validation" || value == "all")) {
            // The value is tested together with the key, so another word after --split falls
            // through to the last branch and is reported there.
            split = value;
        } else if (key == "--csv") {
            csv = value;
        } else if (key == "--threads") {
            char* end = nullptr;
            threads = static_cast<int>(std::strtol(value.c_str(), &end, 10));
            // The number has to fill the whole value: "8x" leaves end at the x and is refused.
            // Zero passes and is handed on as it is.
            if (*end != '\0' || threads < 0) {
                std::cerr << "lindquaver-evaluate: --threads takes a count, not " << value << "\n";
                return 2;
            }
        } else {
            std::cerr << "lindquaver-evaluate: unknown option or value " << key << " " << value << "\n" << kUsage;
            return 2;
        }
    }
    if (model.empty() || folders.empty()) {
        std::cerr << "lindquaver-evaluate: --model and at least one --faces are required\n" << kUsage;
        return 2;
    }

    std::vector<AnnotatedFace> faces;
    for (const std::string& folder : folders) {
        std::vector<AnnotatedFace> all = loadFaceFolder(folder);
        if (all.empty()) {
            std::cerr << "lindquaver-evaluate: no annotated photos in " << folder << "\n";
            return 2;
        }
        // Each folder is split by itself, so each contributes its own validation photos. With
        // --split all the two parts are ignored and the whole folder is used.
        std::vector<AnnotatedFace> training, validation;
        splitFaces(all, training, validation);
        const std::vector<AnnotatedFace>& use = split == "validation" ? validation : all;
        faces.insert(faces.end(), use.begin(), use.end());
    }
    try {
        // Built only to find out whether the model loads, so that a bad file ends the run with
        // code 3 before any fitting starts.
        LandmarkTracker probe(model);
    } catch (const ModelError&) {
        std::cerr << "lindquaver-evaluate: cannot use the model file " << model << "\n";
        return 3;
    }
    // Turns off OpenCV's own threading, so that it does not add to the threads given to
    // fitsFromHardStarts.
    cv::setNumThreads(1);
    // The pointers lead into faces, which must not grow or be reordered from here on. They keep
    // its order, and the face number of a fit is used below as an index into faces.
    std::vector<const AnnotatedFace*> pointers;
    for (const AnnotatedFace& f : faces)
        pointers.push_back(&f);
    const std::vector<CheckedFit> fits = fitsFromHardStarts(
        [&] { return std::make_unique<FrameTracker>(model); }, pointers, true, true,
        wrongViewYaws(), 11u, threads);

    // Scores on one thread, with one tracker: the checker is the model's.
    LandmarkTracker tracker(model);
    std::vector<double> right, wrong;
    std::vector<double> scores(fits.size());
    // Three tallies with one slot per kind of start, in the order of kStartNames.
    std::vector<int> wrongByStart(kStartKinds), fitsByStart(kStartKinds), wrongAccepted(kStartKinds);
    for (size_t k = 0; k < fits.size(); ++k) {
        const CheckedFit& fit = fits[k];
        scores[k] = tracker.checker.score(fit.view, faces[static_cast<size_t>(fit.face)].grey, fit.shape);
        ++fitsByStart[fit.start];
        // Right and wrong are two separate tests with a gap between them: a fit with an error of
        // 0.10 joins neither list, yet it is still scored, counted under its start and written to
        // the CSV.
        if (fit.right())
            right.push_back(scores[k]);
        if (fit.wrong()) {
            wrong.push_back(scores[k]);
            ++wrongByStart[fit.start];
            wrongAccepted[fit.start] += scores[k] > 0.0 ? 1 : 0;
        }
    }

    std::printf("model %s, %zu photos (%s split): %zu fits, %zu right (error < %.2f), %zu wrong (> %.2f)\n",
                model.c_str(), faces.size(), split.c_str(), fits.size(), right.size(), CheckedFit::kRightFit,
                wrong.size(), CheckedFit::kWrongFit);
    std::printf("ROC area %.4f; at the model's threshold (score > 0): accepts %.1f%% of the right fits, "
                "rejects %.1f%% of the wrong ones\n",
                rocArea(right, wrong), 100.0 * shareAbove(right, 0.0), 100.0 * (1.0 - shareAbove(wrong, 0.0)));
    // Each threshold is taken from the wrong scores alone and then applied to the right ones,
    // which gives one point of the curve per line.
    for (const double falseShare : {0.01, 0.05, 0.10}) {
        const double t = thresholdAccepting(wrong, falseShare);
        std::printf("  accepting %2.0f%% of the wrong fits (score > %+.3f): %.1f%% of the right ones\n",
                    100.0 * falseShare, t, 100.0 * shareAbove(right, t));
    }
    std::printf("wrong fits by start (accepted by the checker / wrong / fits):");
    for (int s = 0; s < kStartKinds; ++s)
        std::printf(" %s %d/%d/%d;", kStartNames[s], wrongAccepted[s], wrongByStart[s], fitsByStart[s]);
    std::printf("\n");

    // Between the fits of one photo: how often a wrong fit scores above a
    // right one, and above it by a lead (the frame policy keeps a further
    // start's fit only when it leads the best before it).
    long pairs = 0, rightHigher = 0;
    // The four leads, the four counters, the loop bound and the printed heading belong together
    // and have to change together.
    const double leads[] = {0.0, 0.1, 0.2, 0.3};
    long wrongLeads[4] = {0, 0, 0, 0};
    for (size_t a = 0; a < fits.size(); ++a) {
        if (!fits[a].right())
            continue;
        for (size_t b = 0; b < fits.size(); ++b) {
            // Only fits of the same photo are compared, so differences in score level between
            // photos do not enter this figure.
            if (fits[b].face != fits[a].face || !fits[b].wrong())
                continue;
            ++pairs;
            rightHigher += scores[a] > scores[b] ? 1 : 0;
            // A lead counts in every column it reaches: 0.45 for the wrong fit against 0.20 for
            // the right one counts under 0, 0.1 and 0.2 but not 0.3. The second condition keeps a
            // tie out of the first column, so a tie counts for neither side.
            for (int l = 0; l < 4; ++l)
                wrongLeads[l] += scores[b] >= scores[a] + leads[l] && scores[b] > scores[a] ? 1 : 0;
        }
    }
    std::printf("pairs of a right and a wrong fit of one photo: %ld; the right one scores higher in %.1f%%;"
                " the wrong one leads by more than 0 / 0.1 / 0.2 / 0.3 in",
                pairs, pairs ? 100.0 * rightHigher / pairs : 0.0);
    for (int l = 0; l < 4; ++l)
        std::printf(" %.1f%%", pairs ? 100.0 * wrongLeads[l] / pairs : 0.0);
    std::printf("\n");

    if (!csv.empty()) {
        std::ofstream out(csv);
        // Set before the first number is written, so that the decimal sign is a point and cannot
        // be confused with the column commas.
        out.imbue(std::locale::classic());
        out << "photo,start,error,view,score\n";
        for (size_t k = 0; k < fits.size(); ++k)
            out << faces[static_cast<size_t>(fits[k].face)].name << "," << kStartNames[fits[k].start] << ","
                << fits[k].error << "," << fits[k].view << "," << scores[k] << "\n";
        // A stream that failed to open ignores the writes that follow and stays failed, so one
        // test after the loop is enough. The printed figures are already out by then.
        if (!out) {
            std::cerr << "lindquaver-evaluate: cannot write " << csv << "\n";
            return 4;
        }
    }
    return 0;
}
