#pragma once
// The files the share program writes off the main actor (staged copies, converted images, the
// files its providers hand over) must not outlive the program: each write runs inside a
// ShareWrite, and before the program exits stopShareWrites() stops those still running and waits
// until they have removed what they wrote.

namespace kivo::lib {

class ShareWrite {
public:
    // Begins a write; false (nothing may be written) once stopShareWrites() has begun. Any thread.
    ShareWrite();
    ~ShareWrite();
    ShareWrite(const ShareWrite&) = delete;
    ShareWrite& operator=(const ShareWrite&) = delete;

    explicit operator bool() const { return admitted_; }
    // Whether the program is ending: the write is to stop and remove what it wrote.
    static bool stopping();

private:
    bool admitted_ = false;
};

// Refuses new writes, tells running ones to stop and returns once each has ended. For a program
// about to exit: writes stay refused in this process afterwards. Never on a thread that a write
// runs on.
void stopShareWrites();

}  // namespace kivo::lib
