#pragma once
// Runs a mode of a command-line program, int mode(int argc, char** argv),
// with the given arguments after the program's name, as main would.

#include <string>
#include <vector>

inline int runMode(int (*mode)(int, char**), std::vector<std::string> args, const char* program = "lindquaver-evaluate")
{
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return mode(static_cast<int>(args.size()), argv.data());
}
