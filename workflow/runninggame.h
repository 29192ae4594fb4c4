#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// The game client started from this installation, while it runs: files
/// under a running game are never replaced. Only the standard library here,
/// so that each platform's half compiles without Qt.
///
/// A process counts as the game when its executable is the installation's
/// game client, or, for a game run under Wine (whose executable is Wine's
/// loader), when its first argument names that file.
class RunningGame
{
public:
    static constexpr const char *gameFileName = "Corvan2.exe";

    struct Process
    {
        std::int64_t pid = 0;
        std::string path; // the executable, in the file system's narrow encoding
    };

    // The game client of the installation in the current directory, if one
    // runs. Processes the patcher may not inspect (another user's) are not
    // seen.
    static std::optional<Process> find();

    // For the console: which process, e.g. "process 4242, /games/Corvan2.exe".
    static std::string describe(const Process &process);

    // True when the system error of a refused replacing move means that
    // another process holds the file open. Windows only: there a running
    // image or an open file refuses the move; POSIX renames over it.
    static bool isInUseError(unsigned long systemError);

private:
    // The platform half: gameFile is an absolute path.
    static std::optional<Process> findProcessOf(const std::string &gameFile);
};
