#include "tools/commandline.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>

#include "tools/listmaker.h"
#include "tools/pathrules.h"
#include "tools/progressbar.h"
#include "tools/treechecker.h"

namespace {

const char programName[] = "corvan2-patchkit";

std::string mebibytes(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

} // namespace

CommandLine::CommandLine(std::vector<std::string> arguments, std::FILE *out, std::FILE *err)
    : arguments(std::move(arguments))
    , out(out)
    , err(err)
{}

std::string CommandLine::helpText()
{
    return "Usage: corvan2-patchkit make  [OPTIONS] DIR\n"
           "       corvan2-patchkit check [OPTIONS] DIR\n"
           "\n"
           "Prepares a game directory for the patch server of the Corvan2 patcher.\n"
           "\n"
           "  make DIR    Scan DIR and write DIR/patchlist.txt (every file with its\n"
           "              SHA-256) and DIR/folders.txt (every folder). Names the\n"
           "              patcher cannot fetch are refused, each with the reason, and\n"
           "              then nothing is written. Old lists are replaced whole, never\n"
           "              left half written.\n"
           "  check DIR   Compare DIR with its patchlist.txt and folders.txt and print\n"
           "              one line per problem: listed files that are missing or\n"
           "              differ, folders missing from folders.txt, files not listed,\n"
           "              list lines the patcher would skip or never reach.\n"
           "\n"
           "Options:\n"
           "  -x, --exclude PATTERN  leave out files and folders that match (repeatable).\n"
           "                         A glob as in the shell, tried on the path relative\n"
           "                         to DIR (\"logs/*.txt\") and on the name alone\n"
           "                         (\"*.bak\"); \"*\" also matches \"/\". Quote it.\n"
           "  -j, --jobs N           hash with N threads (default: one per core)\n"
           "  -q, --quiet            no summary line\n"
           "  -h, --help             show this text\n"
           "\n"
           "patchlist.txt, folders.txt and .corvan2-patchkit-* at the top of DIR are\n"
           "always left out, and so are the patcher's own files (its digest cache and\n"
           "lock file at the top, *.corvan2-download* anywhere) in case DIR was once\n"
           "an installation. A progress bar is drawn on standard error when it is a\n"
           "terminal.\n"
           "\n"
           "Exit codes:\n"
           "  0  success; for check: no problem found\n"
           "  1  check found problems\n"
           "  2  usage error\n"
           "  3  refused input (a name the patcher cannot handle, a link leaving DIR,\n"
           "     an unreadable file) or another I/O error; make wrote nothing\n";
}

bool CommandLine::parse()
{
    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string &arg = arguments[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            helpWanted = true;
            continue;
        }
        if (arg == "-q" || arg == "--quiet") {
            quiet = true;
            continue;
        }

        // Options with a value: "-x P", "-xP", "--exclude P", "--exclude=P".
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        const std::size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0) {
            if (equals != std::string::npos) {
                name = arg.substr(0, equals);
                value = arg.substr(equals + 1);
                hasValue = true;
            }
        } else if (arg.size() > 2) {
            name = arg.substr(0, 2);
            value = arg.substr(2);
            hasValue = true;
        }
        const bool isExclude = name == "-x" || name == "--exclude";
        const bool isJobs = name == "-j" || name == "--jobs";
        if (!isExclude && !isJobs) {
            parseError = "unknown option '" + arg + "'";
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= arguments.size()) {
                parseError = "option '" + name + "' needs a value";
                return false;
            }
            value = arguments[++i];
        }
        if (isExclude) {
            if (value.empty()) {
                parseError = "an empty --exclude pattern would match nothing";
                return false;
            }
            filter.addPattern(value);
        } else {
            char *end = nullptr;
            errno = 0;
            const unsigned long n = std::strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno != 0 || n < 1 || n > 1024 ||
                value[0] == '-') {
                parseError = "--jobs wants a number from 1 to 1024, not '" + value + "'";
                return false;
            }
            jobs = static_cast<unsigned>(n);
        }
    }
    if (helpWanted)
        return true;

    if (operands.empty()) {
        parseError = "no command given";
        return false;
    }
    if (operands[0] == "make") {
        command = Command::Make;
    } else if (operands[0] == "check") {
        command = Command::Check;
    } else if (operands[0] == "help") {
        helpWanted = true;
        return true;
    } else {
        parseError = "unknown command '" + operands[0] + "' (make or check)";
        return false;
    }
    if (operands.size() < 2) {
        parseError = "'" + operands[0] + "' needs the game directory";
        return false;
    }
    if (operands.size() > 2) {
        parseError = "one directory only; '" + operands[2] + "' is one too many";
        return false;
    }
    directory = operands[1];
    return true;
}

int CommandLine::usageError(const std::string &message)
{
    std::fprintf(err, "%s: %s\nTry '%s --help'.\n", programName, message.c_str(), programName);
    return UsageError;
}

int CommandLine::run()
{
    if (!parse())
        return usageError(parseError);
    if (helpWanted) {
        std::fputs(helpText().c_str(), out);
        return Success;
    }
    try {
        return command == Command::Make ? runMake() : runCheck();
    } catch (const std::exception &e) {
        // Out of memory or threads, a path the library would not take, ...
        std::fprintf(err, "%s: %s\n", programName, e.what());
        return Refused;
    }
}

int CommandLine::runMake()
{
    ProgressBar progress("hashing");
    const MakeReport report = ListMaker(directory, filter, ParallelHasher(jobs)).make(&progress);

    for (const std::string &path : report.codePageWarnings)
        std::fprintf(err,
                     "%s: warning: %s: not plain ASCII; the patcher on Windows passes names "
                     "through the system code page, which may not hold these characters\n",
                     programName, PathRules::displayName(path).c_str());
    if (!report.error.empty()) {
        std::fprintf(err, "%s: %s; nothing was written\n", programName, report.error.c_str());
        return Refused;
    }
    if (!report.refused.empty()) {
        for (const RefusedPath &refused : report.refused)
            std::fprintf(err, "%s: refused: %s\n", programName,
                         PathRules::describe(refused).c_str());
        std::fprintf(err,
                     "%s: %zu path%s refused; rename %s or leave %s out with --exclude. "
                     "Nothing was written.\n",
                     programName, report.refused.size(), report.refused.size() == 1 ? "" : "s",
                     report.refused.size() == 1 ? "it" : "them",
                     report.refused.size() == 1 ? "it" : "them");
        return Refused;
    }
    if (!report.unreadable.empty()) {
        for (const std::string &path : report.unreadable)
            std::fprintf(err, "%s: cannot read %s\n", programName,
                         PathRules::displayName(path).c_str());
        std::fprintf(err, "%s: nothing was written\n", programName);
        return Refused;
    }
    if (!quiet)
        std::fprintf(
            out, "wrote patchlist.txt (%zu files, %s) and folders.txt (%zu folders) in %s\n",
            report.files, mebibytes(report.bytes).c_str(), report.folders, directory.c_str());
    return Success;
}

int CommandLine::runCheck()
{
    ProgressBar progress("checking");
    const CheckReport report =
        TreeChecker(directory, filter, ParallelHasher(jobs)).check(&progress);
    if (!report.error.empty()) {
        std::fprintf(err, "%s: %s\n", programName, report.error.c_str());
        return Refused;
    }
    for (const CheckProblem &problem : report.problems)
        std::fprintf(out, "%s\n", problem.text().c_str());
    if (!quiet) {
        if (report.problems.empty())
            std::fprintf(out, "check: no problems; %zu files and %zu folders listed\n",
                         report.listedFiles, report.listedFolders);
        else
            std::fprintf(out, "check: %zu problem%s; %zu files and %zu folders listed\n",
                         report.problems.size(), report.problems.size() == 1 ? "" : "s",
                         report.listedFiles, report.listedFolders);
    }
    return report.problems.empty() ? Success : ProblemsFound;
}
