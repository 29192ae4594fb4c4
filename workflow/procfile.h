#pragma once

#include <optional>
#include <string>
#include <vector>

/// A file of another process under /proc (cmdline, environ, stat), read
/// whole with plain reads. Such a file vanishes or fails its reads the
/// moment its process ends, also halfway through: every failure is an empty
/// answer, never an exception, and a caller takes it for "not this process".
class ProcFile
{
public:
    // The file's bytes; nothing when it cannot be opened or a read fails.
    static std::optional<std::string> read(const std::string &path);
    // The same from a descriptor opened earlier, which it does not close.
    static std::optional<std::string> readFrom(int descriptor);
    // The fields of a NUL-separated file (cmdline, environ).
    static std::vector<std::string> nulSeparated(const std::string &text);
};
