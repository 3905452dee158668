/*
 * Runs a program in a forked child whose standard output and standard error go to two temporary
 * files, and turns its wait status into a ProcessOutcome. The constructor prepares arguments,
 * environment and files, then forks; the caller may poll, read the growing output or send signals
 * before wait collects the result. The field ended records that the process has been reaped, after
 * which its pid may belong to another process. The destructor reaps a child still running and
 * removes both files.
 */
#include "Processes.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

std::string outputFileName(const char* suffix)
{
    // The pid separates test programs running at once, the counter the files of one program. The
    // first child of process 4711 gets lq-child-4711-0.out and lq-child-4711-1.err, as each call
    // takes a number.
    static std::atomic<int> counter{0};
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lq-child-" + std::to_string(getpid()) +
           "-" + std::to_string(counter++) + suffix;
}

// The test's environment with the settings' entries put over it.
std::vector<std::string> childEnvironment(const std::vector<std::string>& changes)
{
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The equals sign stays part of the name, so a change of HOMEDIR=x does not replace
        // HOME=/root.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& change : changes)
            replaced = replaced || change.compare(0, name.size(), name) == 0;
        if (!replaced)
            entries.push_back(entry);
    }
    entries.insert(entries.end(), changes.begin(), changes.end());
    return entries;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessSettings& settings)
    : outputPath(outputFileName(".out")), errorPath(outputFileName(".err"))
{
    if (argv.empty())
        throw std::invalid_argument("no program");
    // Everything the child needs is prepared before fork: after it, in a
    // threaded test program, only async-signal-safe calls are allowed.
    std::vector<std::string> environment = childEnvironment(settings.environment);
    // These arrays point into argv and environment without copying, so both must stay unchanged
    // until execve. It needs a null pointer at the end of each.
    std::vector<char*> args, env;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (std::string& e : environment)
        env.push_back(e.data());
    env.push_back(nullptr);
    // O_CLOEXEC closes these descriptors at execve, also in children started by other threads. The
    // copies made by dup2 lack the flag, so 1 and 2 stay open.
    const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0)
        throw std::runtime_error("cannot create " + outputPath);
    const char* directory = settings.workingDirectory.empty() ? nullptr : settings.workingDirectory.c_str();
    const long sizeLimit = settings.fileSizeLimit;

    pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        // A signal ignored by the parent would stay ignored through execve.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        // The signal mask is inherited as well; a blocked SIGTERM would stay pending and never end
        // the child.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (sizeLimit >= 0) {
            // The limit covers the redirected output files too, not just files the program opens
            // itself.
            const rlimit limit{static_cast<rlim_t>(sizeLimit), static_cast<rlim_t>(sizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_IGN); // a write beyond the limit fails with EFBIG instead
        }
        if (directory != nullptr && chdir(directory) != 0)
            _exit(126);
        // No PATH search happens here, and a relative program path is resolved after the chdir
        // above. On failure _exit leaves without flushing stdio buffers copied from the parent.
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    close(out);
    close(err);
    if (pid < 0)
        throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess()
{
    // After wait has run, ended is set, so no signal goes to a pid that may have been reused.
    if (!pollEnded()) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::remove(outputPath.c_str());
    std::remove(errorPath.c_str());
}

bool ChildProcess::pollEnded()
{
    if (ended)
        return true;
    // With WNOHANG the call returns 0 while the child runs and its pid once, when it reaps it. The
    // status stays stored for wait.
    if (waitpid(pid, &status, WNOHANG) == pid)
        ended = true;
    return ended;
}

bool ChildProcess::running() { return !pollEnded(); }

void ChildProcess::pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

std::string ChildProcess::output() const { return fileText(outputPath) + fileText(errorPath); }

void ChildProcess::sendSignal(int signal) const { kill(pid, signal); }

ProcessOutcome ChildProcess::wait(int timeoutMs)
{
    ProcessOutcome outcome;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pollEnded() && std::chrono::steady_clock::now() < until)
        pause();
    // Checked once more after the deadline, so a process that ended during the last pause does not
    // count as timed out.
    if (!pollEnded()) {
        outcome.timedOut = true;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ended = true;
    }
    // A killed child normally reports signal 9 and exit code -1 next to timedOut.
    if (WIFEXITED(status))
        outcome.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    outcome.standardOutput = fileText(outputPath);
    outcome.errorOutput = fileText(errorPath);
    outcome.output = outcome.standardOutput + outcome.errorOutput;
    return outcome;
}

ProcessOutcome runProcess(const std::vector<std::string>& argv, const ProcessSettings& settings, int timeoutMs)
{
    ChildProcess child(argv, settings);
    // The outcome holds the text itself, since the child's destructor deletes the files on return.
    return child.wait(timeoutMs);
}

std::string fileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // A missing or empty file gives an empty string, not an error.
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> fileLines(const std::string& path, bool* complete)
{
    const std::string text = fileText(path);
    // Taken from the whole text because getline hides the difference: "a\nb" and "a\nb\n" both
    // give two lines, but only the second is complete.
    if (complete != nullptr)
        *complete = text.empty() || text.back() == '\n';
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}
