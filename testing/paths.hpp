// Where a test program finds the checkout's files and its build folder's output. Both are found
// at run time from the program's own place, so the programs compile the same in any clone.
#pragma once

#include <filesystem>

namespace tl_test {

// The build folder the running program belongs to: the nearest folder above it that holds
// CMakeCache.txt. Aborts the program when there is none.
const std::filesystem::path& binary_dir();

// The checkout that build folder was configured from.
const std::filesystem::path& source_dir();

}  // namespace tl_test
