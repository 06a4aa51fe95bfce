#pragma once
// Starting a desktop program without a shell: its standard streams on /dev/null, the default
// signal dispositions and mask (the caller's blocked signals are not the program's).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kivo::platform {

// Whether the program gets a session of its own, apart from the caller's terminal and its signals.
enum class SpawnSession { callers, own };

// The program's process id, or -1 when it could not be started (with the reason's errno in
// `failure` when given). `argv[0]` is looked for on PATH. The program's standard output is
// `output` when given, and it keeps the `inherited` descriptors under their own numbers.
pid_t spawnQuietly(std::vector<std::string> argv, SpawnSession session = SpawnSession::callers,
                   int* failure = nullptr, int output = -1, const std::vector<int>& inherited = {});

// Reaps the child once it ends, whenever that is, on a thread of its own.
void reapLater(pid_t pid);

// Waits up to `limit` for the child to end and reaps it: its wait status. Nothing when it still
// runs at the limit (it is then neither killed nor reaped) or cannot be waited for.
std::optional<int> waitWithin(pid_t pid, std::chrono::milliseconds limit);
// As waitWithin, but a child still running at the limit is killed and reaped.
std::optional<int> waitOrKill(pid_t pid, std::chrono::milliseconds limit);

// The library's own program `name`: in the folder "KivoNativeBridge" beside the object file that
// holds this code (the library, or a program that links its code).
std::filesystem::path helperProgram(const std::string& name);

}  // namespace kivo::platform
