// ctest-labels: jni
// Every damaged-file and impossible-option case through init in one real
// JVM: each init ends with its error line and result, getFacePoints stays
// well-formed for a host thread that polls it all the while, and the JVM goes
// on to a good run that returns 0.
#include "LoopFakes.h"
#include "MalformedFiles.h"
#include "Processes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

TEST(JvmBoundary, InitEndsEveryCaseWithItsErrorLineAndTheJvmGoesOn)
{
    const std::string dir = scratchDirectory("jvm-boundary");
    const std::vector<BoundaryCase> cases = writeBoundaryCases(dir);
    ASSERT_EQ(cases.back().result, 0) << "the good run comes last";
    {
        std::ofstream list(dir + "/cases.txt");
        for (const BoundaryCase& c : cases) {
            list << c.name;
            for (const std::string& arg : c.args)
                list << '\t' << arg;
            list << '\n';
        }
    }
    const ProcessOutcome jvm = runProcess({LQ_JAVA, "-Xcheck:jni", std::string("-Dlindquaver.library=") + LQ_JNI_LIBRARY,
                                           "-cp", LQ_BOUNDARY_CLASSPATH, "BoundaryCases", dir + "/cases.txt"});
    const std::string& output = jvm.output;
    ASSERT_EQ(jvm.exitCode, 0) << "the JVM did not end normally\n" << output;
    const size_t done = output.find("CASES DONE");
    ASSERT_NE(done, std::string::npos) << output;
    long polls = -1, malformed = -1;
    std::string word;
    std::istringstream(output.substr(done + 10)) >> word >> polls >> word >> malformed;
    EXPECT_GT(polls, 0) << "a host thread polled getFacePoints during the runs";
    EXPECT_EQ(malformed, 0) << "every getFacePoints result was complete, finite pairs";

    // What init printed for a case stands between the previous CASE line and its own.
    size_t from = 0;
    for (const BoundaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = "\nCASE " + c.name + " ";
        const size_t at = output.find(tag, from);
        ASSERT_NE(at, std::string::npos) << output.substr(from);
        const std::string printed = output.substr(from, at - from);
        int result = -9, points = -9;
        std::istringstream(output.substr(at + tag.size())) >> result >> points;
        EXPECT_EQ(result, c.result) << printed;
        EXPECT_NE(printed.find(c.expected), std::string::npos)
            << "expected '" << c.expected << "' in:\n" << printed;
        EXPECT_EQ(printed.rfind("Initializing camera... ", 0), 0u) << printed;
        EXPECT_GE(points, 0) << "getFacePoints after the case returned a malformed array";
        from = output.find('\n', at + tag.size());
        ASSERT_NE(from, std::string::npos);
        ++from;
    }
}
