// A folder of the test's own, removed with everything in it at the end.
#ifndef PELVARIN_TEST_TEMP_DIR_H
#define PELVARIN_TEST_TEMP_DIR_H

#include <string>
#include <vector>

// Owns a fresh, empty folder under $TMPDIR (or /tmp).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // Copies a file into the folder under its own name, keeping its mode;
    // returns the copy's path.
    std::string copy_in(const std::string &file) const;
    std::string write(const std::string &name, const std::vector<unsigned char> &bytes) const;

private:
    std::string path_;
};

#endif
