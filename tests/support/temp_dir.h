// A fresh, empty folder for one test, removed with everything in it when
// the owning object goes.
#ifndef PELVARIN_TEST_TEMP_DIR_H
#define PELVARIN_TEST_TEMP_DIR_H

#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

// Copies a file, keeping its mode bits (an executable stays executable).
void copy_file(const std::string &from, const std::string &to);

#endif
