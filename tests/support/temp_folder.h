// A fresh folder under the system's temporary folder, removed with the object.
// Throws std::runtime_error when it cannot be made.
#ifndef VXMETRICS_TESTS_TEMP_FOLDER_H
#define VXMETRICS_TESTS_TEMP_FOLDER_H

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace qel::testing {

class CTempFolder {
public:
    CTempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vxmetrics-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder like " + pattern);
        }
        path = pattern;
    }
    ~CTempFolder()
    {
        if (removeAtEnd && !path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
    // An existing folder, removed with the object when `removeAtEnd`.
    CTempFolder(std::string existing, bool removeAtEnd) : path(std::move(existing)), removeAtEnd(removeAtEnd) {}
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    std::string path;
    bool removeAtEnd = true;
};

} // namespace qel::testing

#endif
