#pragma once
// Real programs (brovik, a JVM) started by the tests, with their output, exit
// code or signal, and files.

#include <sys/types.h>

#include <string>
#include <vector>

struct ProcessOutcome {
    int exitCode = -1; // -1 when the process did not exit normally
    int signal = 0;    // the signal that ended it, 0 when it exited
    bool timedOut = false;
    std::string standardOutput;
    std::string errorOutput;
    std::string output; // standard output, then standard error
};

struct ProcessSettings {
    std::vector<std::string> environment; // NAME=VALUE entries added to (or replacing) the test's own
    std::string workingDirectory;         // empty: the test's own
    long fileSizeLimit = -1;              // RLIMIT_FSIZE in bytes (SIGXFSZ ignored), -1: none
};

// One started process. SIGINT and SIGTERM have their default effect in it,
// even when the test itself runs with them ignored (as a background job).
// Its standard output and standard error go to files, read as they grow.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv, const ProcessSettings& settings = {});
    ~ChildProcess(); // kills the process if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t id() const { return pid; }
    bool running();
    std::string output() const; // standard output, then standard error
    // Polls until `condition` holds, the process ended or timeoutMs passed;
    // returns the condition's last value.
    template <typename Condition>
    bool waitFor(Condition condition, int timeoutMs);
    void sendSignal(int signal) const;
    // Waits for the end at most timeoutMs, then kills it (timedOut set).
    ProcessOutcome wait(int timeoutMs);

private:
    bool pollEnded();
    static void pause();

    pid_t pid = -1;
    std::string outputPath;
    std::string errorPath;
    bool ended = false;
    int status = 0;
};

template <typename Condition>
bool ChildProcess::waitFor(Condition condition, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (condition())
            return true;
        if (!running())
            return condition();
        pause();
    }
    return condition();
}

// Starts argv and waits for its end (at most timeoutMs).
ProcessOutcome runProcess(const std::vector<std::string>& argv, const ProcessSettings& settings = {},
                          int timeoutMs = 120000);

// The lines of a text file (without their line ends); `complete` tells
// whether the file ends with a line end (or is empty).
std::vector<std::string> fileLines(const std::string& path, bool* complete = nullptr);
std::string fileText(const std::string& path);
