#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/exclusionfilter.h"

/// The front of corvan2-patchkit: reads the arguments, runs `make`, `check`,
/// `keygen` or `cost` and turns the outcome into messages and an exit code.
class CommandLine
{
public:
    enum ExitCode {
        Success = 0,
        ProblemsFound = 1, // check: the directory does not match its lists or signature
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
        Keygen,
        Cost,
    };

    bool parse();
    int usageError(const std::string &message);
    int runMake();
    void warnAboutLongNames(const std::vector<std::string> &paths) const;
    int runCheck();
    int runKeygen();
    bool parseCost(const std::vector<std::string> &operands);
    int runCost();
    bool parseValueOption(const std::string &name, const std::string &value);
    bool checkOptionsFitCommand();

    std::vector<std::string> arguments;
    std::FILE *out = stdout;
    std::FILE *err = stderr;

    Command command = Command::None;
    std::string directory;
    std::string privateKeyPath; // make --sign; keygen's first operand
    std::string publicKeyPath;  // check --key; keygen's second operand
    std::string serialText;     // make --serial
    std::uint64_t serial = 0;
    std::string validDaysText; // make --valid-days
    unsigned validDays = 0;    // 0: the signature never expires
    ExclusionFilter filter;
    unsigned jobs = 0;
    std::uint64_t chunkMinSize = 8 * 1024 * 1024; // 0: no chunk indexes
    bool chunkMinSizeGiven = false;
    bool noChunks = false;
    bool excludeGiven = false;
    bool json = false;        // cost --json
    std::string oldDirectory; // cost's OLD_DIR; directory is its NEW_DIR
    bool quiet = false;
    bool helpWanted = false;
    std::string parseError;
};
