// Preloaded into a process (LD_PRELOAD): when the process calls exit(),
// before exit runs the exit handlers and destroys the static objects of its
// libraries, prints the names of the threads alive at that moment as one
// line "EXIT-PROBE threads: NAME,NAME,..." on standard error. A thread of a
// window toolkit in that list may still run inside the toolkit while its
// objects are destroyed.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void printThreads()
{
    char names[8192] = "";
    DIR* tasks = opendir("/proc/self/task");
    const dirent* entry = nullptr;
    while (tasks != nullptr && (entry = readdir(tasks)) != nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        char path[320];
        char name[64] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
        FILE* comm = fopen(path, "r");
        if (comm != nullptr) {
            if (fgets(name, sizeof name, comm) != nullptr)
                name[strcspn(name, "\n")] = '\0';
            fclose(comm);
        }
        if (strlen(names) + strlen(name) + 2 < sizeof names) {
            strcat(names, name);
            strcat(names, ",");
        }
    }
    if (tasks != nullptr)
        closedir(tasks);
    std::fprintf(stderr, "EXIT-PROBE threads: %s\n", names);
    std::fflush(stderr);
}

} // namespace

extern "C" void exit(int status) noexcept
{
    printThreads();
    using Exit = void (*)(int);
    const auto realExit = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "exit"));
    realExit(status);
    std::abort(); // not reached
}
