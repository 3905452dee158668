#pragma once
// Helpers for tests of model-file errors.

#include "ModelError.h"

#include <gtest/gtest.h>

#include <string>

// Runs `read` with standard output captured and expects it to throw
// ModelError after printing exactly the error's text. Returns that text, or
// "(no ModelError)" when nothing was thrown.
template <typename Read>
std::string modelErrorOf(Read&& read)
{
    testing::internal::CaptureStdout();
    std::string message = "(no ModelError)";
    try {
        read();
    } catch (const ModelError& error) {
        message = error.what();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, message) << "the error line is printed as thrown";
    return message;
}

// True when `line` begins "ERROR(" unit "," LINE ")" and line LINE of the
// source file `unit` (relative to the project's root) is the check that
// reports it, the place of an LQ_HERE.
bool namesCheckIn(const std::string& line, const std::string& unit);

// True when `line` is "ERROR(" unit "," LINE ")" separator text "\n" and
// names its check (namesCheckIn). The separator is " : " for the IO-style
// units, ": " for Patch.
bool isErrorLine(const std::string& line, const std::string& unit, const std::string& text,
                 const std::string& separator = " : ");

// The malformed-file line of `unit` ("ERROR(unit,LINE) : Malformed or truncated model file").
bool isMalformedLine(const std::string& line, const std::string& unit = "src/lib/IO.cpp");
