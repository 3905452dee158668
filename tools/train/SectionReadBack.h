#pragma once
// A model-file section as its reader sees it: written with the model file's
// stream settings (IO::prepareOutput) and read back, so that what a training
// stage goes on with carries exactly the values, rounded to the file's
// text, that the written file will.

#include "IO.h"

#include <sstream>

template <typename Section>
Section readBack(const Section& source)
{
    std::stringstream stream;
    IO::prepareOutput(stream);
    source.writeSection(stream);
    Section section;
    section.readSection(stream);
    return section;
}
