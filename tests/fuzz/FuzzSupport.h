#pragma once
// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace fuzz {

// Called from LLVMFuzzerInitialize. With LQ_FUZZ_WRITE_SEEDS=DIR in the
// environment, calls writeSeeds(DIR) (when given) and ends the process: the
// fuzz script uses this for seeds that are generated rather than stored.
// Otherwise sends the readers' error lines to /dev/null (they would flood the
// fuzzer's output) unless LQ_FUZZ_VERBOSE is set.
void initialize(const std::function<void(const std::string&)>& writeSeeds = {});

// Writes the input to a per-process scratch file and returns its path, for
// readers that take a path.
const std::string& writeScratchFile(const std::uint8_t* data, std::size_t size);

} // namespace fuzz
