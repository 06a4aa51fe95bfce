#pragma once
// Showing a folder to the user in the desktop's file manager.

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace kivo::platform {

class FileManager {
public:
    virtual ~FileManager() = default;
    // Opens a window of the file manager on `folder`; false when nothing could show it. Blocks
    // while it asks the desktop: call it off the main actor. Any thread.
    virtual bool showFolder(const std::filesystem::path& folder) = 0;
};

// The desktop's own: org.freedesktop.FileManager1.ShowFolders on the session bus, and `xdg-open`
// (looked up on PATH) when no file manager serves that name or there is no session bus.
std::shared_ptr<FileManager> makeDesktopFileManager();

// A file manager of the process for tests: it records each folder and answers as told.
class ModelFileManager final : public FileManager {
public:
    bool showFolder(const std::filesystem::path& folder) override;
    void setAnswer(bool shows);
    std::vector<std::filesystem::path> shown() const;

private:
    mutable std::mutex mutex_;
    bool answer_ = true;
    std::vector<std::filesystem::path> shown_;
};

// The file manager in force: the platform context's, else the desktop's. Main actor.
std::shared_ptr<FileManager> fileManager();

}  // namespace kivo::platform
