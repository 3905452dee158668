// Real brovik processes on damaged model files and impossible options: each
// ends with its error line and result (3 for a model file, 1 for options)
// and never with a crash; the same files undamaged give a normal run.
#include "MalformedFiles.h"
#include "LoopFakes.h"
#include "Processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <string>

TEST(MalformedRuns, BrovikEndsEveryCaseWithItsErrorLineAndResult)
{
    const std::vector<BoundaryCase> cases = writeBoundaryCases(scratchDirectory("malformed-runs"));
    // A few processes at a time: most of each run is start-up.
    std::vector<ProcessOutcome> outcomes(cases.size());
    const size_t batch = std::max(4u, std::thread::hardware_concurrency());
    for (size_t first = 0; first < cases.size(); first += batch) {
        std::vector<std::future<ProcessOutcome>> running;
        for (size_t i = first; i < std::min(first + batch, cases.size()); ++i) {
            std::vector<std::string> argv = {LQ_BROVIK};
            argv.insert(argv.end(), cases[i].args.begin(), cases[i].args.end());
            running.push_back(std::async(std::launch::async, [argv] { return runProcess(argv); }));
        }
        for (size_t i = 0; i < running.size(); ++i)
            outcomes[first + i] = running[i].get();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const BoundaryCase& c = cases[i];
        const ProcessOutcome& outcome = outcomes[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome.signal, 0) << "brovik died of a signal\n" << outcome.output;
        EXPECT_EQ(outcome.exitCode, c.result) << outcome.output;
        EXPECT_NE(outcome.output.find(c.expected), std::string::npos)
            << "expected '" << c.expected << "' in:\n" << outcome.output;
        if (c.result == 3) {
            // The error line stands on a line of its own and the run says nothing else after it.
            const size_t error = outcome.output.find("ERROR(");
            ASSERT_NE(error, std::string::npos) << outcome.output;
            EXPECT_TRUE(error == 0 || outcome.output[error - 1] == '\n') << outcome.output;
            EXPECT_EQ(outcome.output.find("Hot keys"), std::string::npos) << "the camera was not opened";
        }
        if (c.result == 1) {
            EXPECT_EQ(outcome.output.find("ERROR("), std::string::npos) << "no file was opened";
        }
    }
}
