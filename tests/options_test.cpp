/*
 * Feeds command lines to parseOptions and compares the resulting RunOptions, return value and
 * printed text with expected ones; checkOptions is then asked whether such options can be run.
 * Most tests loop over a table of cases: parse turns strings into an argv, with builds the
 * expected options as changes to the defaults, and expectSame compares the two. Refused command
 * lines share one helper that captures standard output. Two tests change state of the whole
 * process, the working directory with the fallback model directory and the numeric locale, and put
 * it back before they end.
 */
#include "LoopFakes.h"
#include "Options.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Builds the argument vector with program as argv[0], so {"-n", "2"} arrives as an argc of 3. The
// pointers are borrowed from args, which must outlive the call; there is no closing null pointer,
// so argc alone marks the end.
int parse(const std::vector<std::string>& args, RunOptions& options, const char* program = "Brovik.exe")
{
    std::vector<const char*> argv{program};
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    return parseOptions(static_cast<int>(argv.size()), argv.data(), options);
}

// Arguments parseOptions refuses, and the line after the usage text that says why.
struct RefusedCase {
    // Without the program name, which parse puts in front.
    std::vector<std::string> args;
    // The expected last line without its newline; it also labels the case in failure messages.
    const char* why;
};

// N is deduced from the array, so a table can grow without a count being kept beside it.
template <size_t N>
void expectRefusedWithUsage(const RefusedCase (&cases)[N])
{
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.why);
        RunOptions options;
        testing::internal::CaptureStdout();
        const int result = parse(c.args, options);
        // Ends the capture before the checks, so that their failure messages reach the real
        // standard output rather than the captured text.
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(-1, result);
        EXPECT_NE(printed.find("# usage: ./brovik [options]\n"), std::string::npos) << printed;
        // Compares just the tail: the reason's length plus one for the newline. "Option --video
        // needs a value." has 29 characters, so the last 30 printed must be that text and "\n".
        EXPECT_EQ(printed.substr(printed.size() - std::string(c.why).size() - 1), std::string(c.why) + "\n")
            << "the last line says why";
    }
}

// change is a plain function pointer, so the lambdas given to it must capture nothing. They can
// still use longPath, which lives at namespace scope.
RunOptions with(void (*change)(RunOptions&))
{
    RunOptions options;
    change(options);
    return options;
}

// Uses EXPECT throughout, so one run reports each field that differs. A field added to RunOptions
// goes unnoticed by the tables until it is compared here. outOfRange is left out; the test on
// number ranges looks at it. imageScale is compared exactly, which suits values such as 0.5 and
// would fail for NaN.
void expectSame(const RunOptions& expected, const RunOptions& actual)
{
    EXPECT_EQ(expected.modelPath, actual.modelPath);
    EXPECT_EQ(expected.connectivityPath, actual.connectivityPath);
    EXPECT_EQ(expected.triangulationPath, actual.triangulationPath);
    EXPECT_EQ(expected.imageScale, actual.imageScale);
    EXPECT_EQ(expected.framesPerDetection, actual.framesPerDetection);
    EXPECT_EQ(expected.cameraNumber, actual.cameraNumber);
    EXPECT_EQ(expected.showDisplay, actual.showDisplay);
    EXPECT_EQ(expected.checkFailure, actual.checkFailure);
    EXPECT_EQ(expected.videoPath, actual.videoPath);
    EXPECT_EQ(expected.landmarksPath, actual.landmarksPath);
    EXPECT_EQ(expected.detector, actual.detector);
    EXPECT_EQ(expected.writePose, actual.writePose);
    EXPECT_EQ(expected.showVersion, actual.showVersion);
    EXPECT_EQ(expected.maxFaces, actual.maxFaces);
}

// 5 + 300 + 5 = 310 characters, well past the 255 that the case using it names.
const std::string longPath = "/tmp/" + std::string(300, 'p') + ".data";

struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    RunOptions expected;
};

} // namespace

TEST(ParseOptions, TakesOptionsByTheirFirstOccurrence)
{
    // The expected values fix these rules: an option in last place without a value keeps its
    // default; text that is no number converts to 0; the first of two occurrences counts; and the
    // word after -m is its value even if it is also an option, so "-m --check" sets both the path
    // and the flag. "08" for --faces is read as decimal 8, and "-n4" is not "-n 4".
    const std::vector<ParseCase> cases = {
        {"no arguments", {}, RunOptions()},
        {"-s last", {"-s"}, RunOptions()},
        {"-s 0.5", {"-s", "0.5"}, with([](RunOptions& o) { o.imageScale = 0.5; })},
        {"-s abc", {"-s", "abc"}, with([](RunOptions& o) { o.imageScale = 0.0; })},
        {"-d twice", {"-d", "3", "-d", "5"}, with([](RunOptions& o) { o.framesPerDetection = 3; })},
        {"--check alone", {"--check"}, with([](RunOptions& o) { o.checkFailure = true; })},
        {"-n and --check", {"-n", "1", "--check"},
         with([](RunOptions& o) { o.cameraNumber = 1; o.checkFailure = true; })},
        {"value is still an option", {"-m", "--check"},
         with([](RunOptions& o) { o.modelPath = "--check"; o.checkFailure = true; })},
        {"non-options ignored", {"foo", "bar"}, RunOptions()},
        {"--nodisplay", {"--nodisplay"}, with([](RunOptions& o) { o.showDisplay = false; })},
        {"names are case-sensitive and whole", {"-N", "4", "--Check", "-nodisplay", "-n4"}, RunOptions()},
        {"paths in any order", {"-t", "t.data", "-m", "m.data", "-c", "c.data"},
         with([](RunOptions& o) { o.modelPath = "m.data"; o.connectivityPath = "c.data"; o.triangulationPath = "t.data"; })},
        {"paths longer than 255 characters are held in full", {"-m", longPath},
         with([](RunOptions& o) { o.modelPath = longPath; })},
        {"--video and --landmarks", {"--landmarks", "out.csv", "--video", "clip.avi"},
         with([](RunOptions& o) { o.videoPath = "clip.avi"; o.landmarksPath = "out.csv"; })},
        {"--faces", {"--faces", "4"}, with([](RunOptions& o) { o.maxFaces = 4; })},
        {"--faces bounds and its first occurrence", {"--faces", "08", "--faces", "1", "--check"},
         with([](RunOptions& o) { o.maxFaces = 8; o.checkFailure = true; })},
        {"--video first occurrence", {"--video", "a.avi", "--video", "b.avi"},
         with([](RunOptions& o) { o.videoPath = "a.avi"; })},
        {"--detector cascade", {"--detector", "cascade", "--check"},
         with([](RunOptions& o) { o.detector = "cascade"; o.checkFailure = true; })},
        {"--pose and --version", {"--version", "--pose"},
         with([](RunOptions& o) { o.writePose = true; o.showVersion = true; })},
        {"negative and odd numbers are taken as converted", {"-n", "-2", "-d", "7x", "-s", "-1.5"},
         with([](RunOptions& o) { o.cameraNumber = -2; o.framesPerDetection = 7; o.imageScale = -1.5; })},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.cameraNumber = 99; // every call starts from the defaults
        // Unknown words do not fail the parse: "foo bar" also returns 0 and leaves the defaults.
        EXPECT_EQ(0, parse(c.args, options));
        expectSame(c.expected, options);
    }
}

TEST(ParseOptions, NeverExaminesArgumentZero)
{
    RunOptions options;
    // In any later position --help would make the result -1, and --check in the next call would
    // set checkFailure. Both are passed as the program name, so neither may have an effect.
    EXPECT_EQ(0, parse({}, options, "--help"));
    EXPECT_EQ(0, parse({"-n", "2"}, options, "--check"));
    EXPECT_FALSE(options.checkFailure);
    EXPECT_EQ(2, options.cameraNumber);
}

TEST(ParseOptions, HelpPrintsTheUsageTextBeforeAnythingElse)
{
    // Compared character for character with what is printed after the banner, so a new option or a
    // changed default in the usage text has to be changed here too.
    const std::string usage =
        "Performs automatic face tracking\n"
        "\n"
        "#\n"
        "# usage: ./brovik [options]\n"
        "#\n"
        "\n"
        "Arguments:\n"
        "-m <string> -> Tracker model (default: ./lib/face2.tracker.data)\n"
        "-c <string> -> Connectivity (default: ./lib/face.con.data)\n"
        "-t <string> -> Triangulation (default: ./lib/face.tri.data)\n"
        "-s <double> -> Image scaling (default: 1)\n"
        "-d <int>    -> Frames/detections (default: -1)\n"
        "-n <int>    -> Camera number (default: 0)\n"
        "--nodisplay -> Do not display the camera and the model\n"
        "--check     -> Check for failure\n"
        "--video <string>     -> Read frames from a video file instead of the camera (default: none)\n"
        "--landmarks <string> -> Write the landmarks of every frame to a CSV file (default: none)\n"
        "--pose               -> Add the head pose to the tracked rows of the landmarks file\n"
        "--version            -> Print the version and the model file's checksum\n"
        "--detector <string>  -> Face detector: hog, or cascade for the model's own cascade alone (default: hog)\n"
        "--faces <int>        -> Faces followed at once, 1 to 8 (default: 1)\n";
    // A help request wins wherever it stands: as the word after -m, and also behind options that
    // are valid in themselves. In the last request -n 3 comes first, yet cameraNumber must still
    // be 0 at the end, which shows that the search for help runs before values are stored.
    const std::vector<std::vector<std::string>> helpRequests = {
        {"--help"}, {"-?"}, {"-m", "--help"}, {"-n", "3", "--check", "-?"}};
    for (const auto& args : helpRequests) {
        SCOPED_TRACE(args.back());
        RunOptions options;
        testing::internal::CaptureStdout();
        const int result = parse(args, options);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(-1, result);
        const size_t bannerEnd = printed.find('\n');
        // Stops the test here if no newline was printed, since bannerEnd + 1 would wrap round to 0
        // and the comparison below would take the banner as part of the usage text.
        ASSERT_NE(std::string::npos, bannerEnd);
        EXPECT_GT(bannerEnd, 0u) << "the banner line is not empty";
        EXPECT_EQ(usage, printed.substr(bannerEnd + 1));
        EXPECT_EQ(0, options.cameraNumber) << "nothing is parsed after a help request";
    }
}

// What decides is whether the next word is the name of an option: -n after --video is refused,
// although the same pattern after -m is accepted as a path in the first test.
TEST(ParseOptions, AddedOptionsRefuseAMissingValue)
{
    // The seed's options keep their rule (above); --video, --landmarks and
    // --detector would lose what was asked for: the usage text, then why.
    const RefusedCase cases[] = {
        {{"--video", "a.avi", "--landmarks"}, "Option --landmarks needs a value."},
        {{"--landmarks", "--pose"}, "Option --landmarks needs a value, not the option --pose."},
        {{"--nodisplay", "--video"}, "Option --video needs a value."},
        {{"--video", "-n", "2"}, "Option --video needs a value, not the option -n."},
        {{"--check", "--detector"}, "Option --detector needs a value."},
        {{"--detector", "--check"}, "Option --detector needs a value, not the option --check."},
        {{"-m", "m.data", "--landmarks", "--video", "a.avi"}, "Option --landmarks needs a value, not the option --video."},
    };
    expectRefusedWithUsage(cases);
    // A value that merely looks like an option is a value.
    RunOptions options;
    // Both values begin with dashes but name no option, so the parse succeeds and keeps them
    // unchanged.
    EXPECT_EQ(0, parse({"--landmarks", "-out.csv", "--video", "--clip.avi"}, options));
    EXPECT_EQ("-out.csv", options.landmarksPath);
    EXPECT_EQ("--clip.avi", options.videoPath);
}

TEST(ParseOptions, WordsThatNoOptionTakesAreWarnedAbout)
{
    struct Case {
        std::vector<std::string> args;
        // The whole expected output, one line for each ignored word in the order of the arguments.
        // A misspelt option therefore gives two lines, one for itself and one for the value behind
        // it.
        std::string warnings; // standard error
    };
    const Case cases[] = {
        {{"--nodisplay", "--video", "a.avi", "-m", "--check"}, ""},
        {{"foo", "--check", "bar"},
         "Argument foo is ignored: no option takes it.\nArgument bar is ignored: no option takes it.\n"},
        {{"--landmark", "out.csv"},
         "Argument --landmark is ignored: no option takes it.\nArgument out.csv is ignored: no option takes it.\n"},
        {{"-s", "0.5", "0.7"}, "Argument 0.7 is ignored: no option takes it.\n"},
        {{"-d", "3", "-d", "5"}, ""}, // a repeated option's value is its value, though the first counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        RunOptions options;
        testing::internal::CaptureStderr();
        const int result = parse(c.args, options);
        // Fetching the text ends the capture. It must follow the call to parse, and it must happen
        // for each case, because a second capture cannot start while one is running.
        EXPECT_EQ(c.warnings, testing::internal::GetCapturedStderr());
        EXPECT_EQ(0, result) << "the run goes on";
    }
}

TEST(ParseOptions, FacesWithoutAWholeNumberFromOneToEightIsRefusedWithTheUsageText)
{
    // Stricter than -n and -d, which accept "+7", " -3" and "7x": here a sign, a space, a fraction
    // or trailing letters refuse the run. The message repeats the value as given, so " 2" leaves
    // two spaces after "not". The accepted ends of the range, 1 and 8, appear in the first test
    // and not here.
    const RefusedCase cases[] = {
        {{"--faces"}, "Option --faces needs a value."},
        {{"--faces", "--check"}, "Option --faces needs a value, not the option --check."},
        {{"--faces", "0"}, "Faces (--faces) must be a whole number from 1 to 8, not 0."},
        {{"--faces", "9"}, "Faces (--faces) must be a whole number from 1 to 8, not 9."},
        {{"--faces", "-1"}, "Faces (--faces) must be a whole number from 1 to 8, not -1."},
        {{"--faces", "+2"}, "Faces (--faces) must be a whole number from 1 to 8, not +2."},
        {{"--faces", "2.0"}, "Faces (--faces) must be a whole number from 1 to 8, not 2.0."},
        {{"--faces", " 2"}, "Faces (--faces) must be a whole number from 1 to 8, not  2."},
        {{"--faces", "two"}, "Faces (--faces) must be a whole number from 1 to 8, not two."},
        {{"--faces", ""}, "Faces (--faces) must be a whole number from 1 to 8, not ."},
        {{"--faces", "99999999999999999999"},
         "Faces (--faces) must be a whole number from 1 to 8, not 99999999999999999999."},
        {{"-n", "1", "--faces", "3x"}, "Faces (--faces) must be a whole number from 1 to 8, not 3x."},
    };
    expectRefusedWithUsage(cases);
}

TEST(CheckOptions, RejectsValuesThatMakeTheRunImpossible)
{
    struct Case {
        const char* name;
        double scale;
        int camera;
        const char* video;
        // Whether checkOptions should return an empty message.
        bool usable;
        // Cases that leave this out get the default, so that just the detector cases need a sixth
        // value.
        const char* detector = "";
    };
    // NaN needs its own case because a comparison such as scale <= 0 is false for it, and infinity
    // because it passes any test for being positive. A camera number of -1 stops a camera run but
    // not one that reads its frames from a video.
    const Case cases[] = {
        {"defaults", 1.0, 0, "", true},
        {"half scale", 0.5, 0, "", true},
        {"zero scale (also -s abc)", 0.0, 0, "", false},
        {"negative scale", -1.0, 0, "", false},
        {"NaN scale", std::nan(""), 0, "", false},
        {"infinite scale", HUGE_VAL, 0, "", false},
        {"negative camera", 1.0, -1, "", false},
        {"negative camera with a video", 1.0, -1, "clip.avi", true},
        {"HOG detector", 1.0, 0, "", true, "hog"},
        {"cascade detector", 1.0, 0, "", true, "cascade"},
        {"unknown detector", 1.0, 0, "", false, "Hog"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.imageScale = c.scale;
        options.cameraNumber = c.camera;
        options.videoPath = c.video;
        options.detector = c.detector;
        const std::string message = checkOptions(options);
        // Checks just whether there is a message, not its wording; the text is shown if the check
        // fails.
        EXPECT_EQ(c.usable, message.empty()) << message;
    }
}

// The Java host names the directory of the model files its jar carries: the
// defaults point there only where ./lib/face2.tracker.data does not exist,
// and -m, -c and -t name their files themselves.
TEST(ParseOptions, DefaultModelPathsFallBackWhereTheDefaultModelIsMissing)
{
    // The working directory belongs to the whole process, so it is kept here and restored at the
    // end for the tests that run afterwards.
    const std::filesystem::path home = std::filesystem::current_path();
    const std::string empty = scratchDirectory("options-fallback");
    struct Case {
        const char* name;
        std::string directory; // where the run starts
        std::string fallback;
        std::vector<std::string> args;
        RunOptions expected;
    };
    // The three file names under the fallback directory, with the other fields at their defaults.
    const RunOptions shipped = with([](RunOptions& o) {
        o.modelPath = "/jar/models/face2.tracker.data";
        o.connectivityPath = "/jar/models/face.con.data";
        o.triangulationPath = "/jar/models/face.tri.data";
    });
    // The fallback is applied path by path: with -m own.data the connectivity and triangulation
    // still come from /jar/models, and with -c and -t just the model does. Where the default model
    // exists, the fallback directory has no effect.
    const std::vector<Case> cases = {
        {"no fallback", empty, "", {}, RunOptions()},
        {"./lib/face2.tracker.data exists", LQ_SOURCE_DIR, "/jar/models", {}, RunOptions()},
        {"missing: the shipped files", empty, "/jar/models", {}, shipped},
        {"-m wins", empty, "/jar/models", {"-m", "own.data"},
         with([](RunOptions& o) {
             o.modelPath = "own.data";
             o.connectivityPath = "/jar/models/face.con.data";
             o.triangulationPath = "/jar/models/face.tri.data";
         })},
        {"-c and -t win", empty, "/jar/models", {"-c", "c.data", "-t", "t.data"},
         with([](RunOptions& o) {
             o.modelPath = "/jar/models/face2.tracker.data";
             o.connectivityPath = "c.data";
             o.triangulationPath = "t.data";
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings must be made before parse, because the default model path is relative and
        // is looked up from the directory the run starts in.
        std::filesystem::current_path(c.directory);
        setFallbackModelDirectory(c.fallback);
        RunOptions options;
        EXPECT_EQ(0, parse(c.args, options));
        expectSame(c.expected, options);
        // defaultRunOptions knows nothing of the command line, so it can be compared just where
        // the case has no arguments.
        if (c.args.empty())
            expectSame(c.expected, defaultRunOptions());
    }
    // Left set, the fallback would change the default paths in later tests that run where the
    // default model is missing.
    setFallbackModelDirectory("");
    std::filesystem::current_path(home);
}

// Numbers are read as atoi and atof read them in the C locale, whatever
// locale the process has (a JVM sets it from the environment); a number that
// does not fit its field is refused with a message that says so.
TEST(ParseOptions, NumbersAreReadInTheCLocaleAndMustFit)
{
    const char* const commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"};
    // A null locale asks for the current name without changing it. The name is copied into a
    // string because later setlocale calls may overwrite the storage behind the returned pointer.
    std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    const char* commaLocale = nullptr;
    // setlocale returns null and changes nothing for a locale that is not installed, so the loop
    // stops at the first name that works and leaves that locale active for the checks below.
    for (const char* name : commaLocales)
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            commaLocale = name;
            break;
        }
    struct Case {
        std::vector<std::string> args;
        double scale;
        int frames;
        int camera;
    };
    // "1.5e1" gives 15 and "0x1p-2" gives 1 / 4 = 0.25; leading spaces and trailing letters are
    // passed over. With a decimal-comma locale active, "0.5" read by plain atof would stop at the
    // point and give 0. The lowest int is written as -2147483647 - 1 because 2147483648 by itself
    // does not fit an int.
    const Case cases[] = {
        {{"-s", "0.5"}, 0.5, -1, 0},
        {{"-s", "1.5e1"}, 15.0, -1, 0},
        {{"-s", " +2.25x"}, 2.25, -1, 0},
        {{"-s", "0x1p-2"}, 0.25, -1, 0},
        {{"-s", "1,5"}, 1.0, -1, 0}, // a comma ends the number, as for atof in the C locale
        {{"-s", "inf"}, HUGE_VAL, -1, 0},
        {{"-d", "+7", "-n", " -3"}, 1.0, 7, -3},
        {{"-d", "2147483647", "-n", "-2147483648"}, 1.0, 2147483647, -2147483647 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        RunOptions options;
        EXPECT_EQ(0, parse(c.args, options));
        EXPECT_EQ(c.scale, options.imageScale);
        EXPECT_EQ(c.frames, options.framesPerDetection);
        EXPECT_EQ(c.camera, options.cameraNumber);
        // "inf" also leaves this empty: it was converted as written, and checkOptions refuses it
        // for being infinite.
        EXPECT_TRUE(options.outOfRange.empty());
    }
    // Just outside the limits: 2147483648 is one above the largest int and -2147483649 one below
    // the smallest. 1e999 is too large for a double and -1e-999 too close to zero.
    const struct {
        std::vector<std::string> args;
        const char* message; // empty: the run can go ahead
    } ranges[] = {
        {{"-n", "2147483648"}, "Camera number (-n) 2147483648 is out of range (0 to 2147483647)."},
        {{"-n", "99999999999999999999", "--video", "clip.avi"}, ""}, // a video run does not use it
        {{"-d", "-2147483649"}, "Frames per detection (-d) -2147483649 is out of range (-2147483648 to 2147483647)."},
        {{"-s", "1e999"}, "Image scaling (-s) 1e999 is out of range."},
        {{"-s", "-1e-999"}, "Image scaling (-s) -1e-999 is out of range."},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.args[1]);
        RunOptions options;
        // The parse itself succeeds. The number that did not fit is reported later by
        // checkOptions, which can then ignore a bad camera number when a video is named.
        EXPECT_EQ(0, parse(r.args, options));
        EXPECT_EQ(r.message, checkOptions(options));
    }
    // Must come before the skip below, which returns from the test.
    std::setlocale(LC_NUMERIC, previous.c_str());
    if (commaLocale == nullptr)
        GTEST_SKIP() << "no decimal-comma locale installed (de_DE.UTF-8, see scripts/install-deps.sh): "
                        "the numbers were read in the C locale only";
}
