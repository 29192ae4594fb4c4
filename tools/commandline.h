#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/exclusionfilter.h"

/// The front of corvan2-patchkit: reads the arguments, runs `make` or `check`
/// and turns the outcome into messages and an exit code.
class CommandLine
{
public:
    enum ExitCode {
        Success = 0,
        ProblemsFound = 1, // check: the directory does not match its lists
        UsageError = 2,
        Refused = 3, // input the patcher cannot handle, or an I/O error
    };

    CommandLine(std::vector<std::string> arguments, std::FILE *out = stdout,
                std::FILE *err = stderr);

    int run();

    static std::string helpText();

private:
    enum class Command {
        None,
        Make,
        Check,
    };

    bool parse();
    int usageError(const std::string &message);
    int runMake();
    int runCheck();

    std::vector<std::string> arguments;
    std::FILE *out = stdout;
    std::FILE *err = stderr;

    Command command = Command::None;
    std::string directory;
    ExclusionFilter filter;
    unsigned jobs = 0;
    bool quiet = false;
    bool helpWanted = false;
    std::string parseError;
};
