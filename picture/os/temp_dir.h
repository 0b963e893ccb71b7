// A fresh, empty folder under $TMPDIR (or /tmp), by an absolute path even
// where $TMPDIR is relative, removed with everything in it when the owning
// object goes: a test's files, a command's scratch folder.
#ifndef PELVARIN_PICTURE_TEMP_DIR_H
#define PELVARIN_PICTURE_TEMP_DIR_H

#include <string>

class TempDir {
public:
    // Named <prefix> and six random characters.
    explicit TempDir(const std::string &prefix = "pelvarin-test-");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

#endif
