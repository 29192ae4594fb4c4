#pragma once

#include <cstdio>
#include <string>
#include <vector>

/// `corvan2-patchkit probe URL [--key PUBLIC.pem] [--full] [--mirror URL ...]`:
/// reads its arguments, runs a ServerProbe and prints one line per finding,
/// then the verdict. Needs a QCoreApplication.
class ProbeCommand
{
public:
    enum ExitCode {
        Passes = 0,
        ProblemsFound = 1,
        UsageError = 2,
    };

    // arguments as main() has them: the program, "probe", then the rest.
    ProbeCommand(std::vector<std::string> arguments, std::FILE *out = stdout,
                 std::FILE *err = stderr);

    int run();

private:
    int usageError(const std::string &message);

    std::vector<std::string> arguments;
    std::FILE *out = stdout;
    std::FILE *err = stderr;
};
