// A folder of a test's own under the system's temporary one, removed with
// all it holds when the test is done; files written into it by name.
#ifndef TESTS_SIM_TEMP_FOLDER_H
#define TESTS_SIM_TEMP_FOLDER_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

class TempFolder {
public:
    explicit TempFolder(const std::string &stem) {
        std::string pattern = (std::filesystem::temp_directory_path() / (stem + ".XXXXXX")).string();
        EXPECT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        path_ = pattern;
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::filesystem::path &path() const { return path_; }
    // The file `name` in the folder with `text` in it: its path.
    std::string Write(const std::string &name, const std::string &text) const {
        const std::string file = (path_ / name).string();
        std::ofstream(file) << text;
        return file;
    }

private:
    std::filesystem::path path_;
};

#endif
