// Temporary folders for the tests (the picture library's TempDir), and
// copies of files into them.
#ifndef PELVARIN_TEST_TEMP_DIR_H
#define PELVARIN_TEST_TEMP_DIR_H

#include "picture/os/temp_dir.h"

#include <string>

// Copies a file, keeping its mode bits (an executable stays executable).
void copy_file(const std::string &from, const std::string &to);

#endif
