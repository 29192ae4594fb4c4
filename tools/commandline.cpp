/*
 * Turns the arguments of a command line into one command, runs it and returns the process exit
 * code. run() is the way in: it has parse() fill the members, then hands over to runMake,
 * runCheck, runKeygen or runCost, which read those members and leave the real work to helper
 * classes. Parsing comes first in full, so a usage error ends the run before a command has touched
 * a file. Results and summaries go to the stream out, warnings and errors to err. A parsing method
 * that fails returns false and leaves its reason in parseError, which run() prints.
 */
#include "tools/commandline.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "tools/costplanner.h"
#include "tools/costreport.h"
#include "tools/listmaker.h"
#include "tools/listsigner.h"
#include "tools/pathrules.h"
#include "tools/progressbar.h"
#include "tools/treechecker.h"
#include "verify/chunkindex.h"
#include "verify/listreader.h"

namespace {

// 2^62 - 1: half of all serials a signature can carry (2^63 - 1 at most).
constexpr std::uint64_t largestRoomySerial = 4611686018427387903ULL;
// Ten years: an expiry that far off protects nobody; a typo is likelier.
constexpr unsigned longestValidity = 3650;

// Put before each warning and error, so that a message can be told apart when several programs
// write to one terminal or log.
const char programName[] = "corvan2-patchkit";

// Bytes, or with a K, M or G suffix KiB, MiB or GiB.
bool parseSize(const std::string &text, std::uint64_t *size)
{
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge number, so the
    // first character has to be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    char *end = nullptr;
    // strtoull reports overflow through errno and leaves it alone on success; without the reset an
    // older error would make a good number look bad.
    errno = 0;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0)
        return false;
    // Whatever follows the digits has to be one whole unit: "8M" leaves "M" and passes, "8MB"
    // leaves "MB" and is refused.
    const std::string unit = end;
    int shift = 0;
    if (unit == "K" || unit == "k")
        shift = 10;
    else if (unit == "M" || unit == "m")
        shift = 20;
    else if (unit == "G" || unit == "g")
        shift = 30;
    else if (!unit.empty())
        return false;
    // Tested before shifting, because a shift drops the high bits without notice. With G the limit
    // is (2^64 - 1) >> 30 = 17179869183, so "17179869184G" is refused instead of becoming 0.
    if (number > (~0ULL >> shift))
        return false;
    *size = static_cast<std::uint64_t>(number) << shift;
    // "8M" arrives here as 8 << 20 = 8388608. Zero is a valid result too; a caller that cannot use
    // it has to refuse it itself. On failure *size is left as it was.
    return true;
}

// Counts in units of 1024 * 1024 bytes with one decimal: 1572864 bytes become "1.5 MiB".
std::string mebibytes(std::uint64_t bytes)
{
    // The largest 64-bit count gives "17592186044416.0 MiB", 20 characters, so 32 bytes are
    // enough.
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

} // namespace

// Element 0 of the arguments is expected to be the program's name, as in argv; parse() starts at
// element 1. The two streams are used through plain pointers and not closed here, so they have to
// stay open until run() has returned.
CommandLine::CommandLine(std::vector<std::string> arguments, std::FILE *out, std::FILE *err)
    : arguments(std::move(arguments))
    , out(out)
    , err(err)
{}

// Limits and exit codes are typed out in this text. The 3650 under --valid-days, for example, does
// not follow longestValidity, so a change there has to be made here as well.
std::string CommandLine::helpText()
{
    // One usage a line, "or:" before each after the first: help2man makes
    // the man page's synopsis from them.
    return "Usage: corvan2-patchkit make [OPTIONS] [--sign PRIVATE.pem] DIR\n"
           "  or:  corvan2-patchkit check [OPTIONS] [--key PUBLIC.pem] DIR\n"
           "  or:  corvan2-patchkit keygen PRIVATE.pem PUBLIC.pem\n"
           "  or:  corvan2-patchkit probe URL [--key PUBLIC.pem] [--full] [--mirror URL ...]\n"
           "  or:  corvan2-patchkit cost [--json] OLD_DIR NEW_DIR\n"
           "\n"
           "Prepares a game directory for the patch server of the Corvan2 patcher.\n"
           "\n"
           "  make DIR    Scan DIR and write DIR/patchlist.txt (every file with its\n"
           "              SHA-256) and DIR/folders.txt (every folder). Names the\n"
           "              patcher cannot fetch are refused, each with the reason, and\n"
           "              then nothing is written. Old lists are replaced whole, never\n"
           "              left half written. Big files get a chunk index in\n"
           "              DIR/corvan2-chunks/, which is never listed; indexes no\n"
           "              listed file needs are removed.\n"
           "  check DIR   Compare DIR with its patchlist.txt and folders.txt and print\n"
           "              one line per problem: listed files that are missing or\n"
           "              differ, folders missing from folders.txt, files not listed,\n"
           "              list lines the patcher would skip or never reach, and big\n"
           "              files whose chunk index is missing or does not match.\n"
           "  keygen PRIVATE.pem PUBLIC.pem\n"
           "              Write a new Ed25519 key pair for signing the lists. The\n"
           "              private key is readable by its owner only; existing files\n"
           "              are never overwritten. Build the patcher with\n"
           "              -DPATCH_LIST_PUBLIC_KEY=PUBLIC.pem to make it insist on lists\n"
           "              signed with PRIVATE.pem.\n"
           "  probe URL   Ask the deployed server at URL (the root the lists lie in)\n"
           "              as players' patchers do, and print one line per finding\n"
           "              and a verdict: the lists (and with --key their signature\n"
           "              and expiry), every listed file, a sample of them (--full:\n"
           "              all) against their digests, and for big files the chunk\n"
           "              index, a range, If-Range, a 416 and stable validators.\n"
           "              --mirror URL probes a mirror too (repeatable). Exit 0\n"
           "              only when players get the whole set right and by its\n"
           "              changed bytes. Not in the Windows kit.\n"
           "  cost OLD_DIR NEW_DIR\n"
           "              What a player whose installation equals OLD_DIR downloads to\n"
           "              reach NEW_DIR, both made by make: per changed or new file\n"
           "              its bytes and requests as the patcher fetches it (whole, or\n"
           "              its chunk index and the ranges of the chunks the old file\n"
           "              lacks), the lists, files no longer listed, the total and the\n"
           "              time it takes at 10 and 100 Mbit/s. Reads the changed big\n"
           "              files of OLD_DIR; writes nothing.\n"
           "\n"
           "Options:\n"
           "  -x, --exclude PATTERN  leave out files and folders that match (repeatable).\n"
           "                         A glob as in the shell, tried on the path relative\n"
           "                         to DIR (\"logs/*.txt\") and on the name alone\n"
           "                         (\"*.bak\"); \"*\" also matches \"/\". Quote it.\n"
           "  -j, --jobs N           hash with N threads (default: one per core)\n"
           "  -q, --quiet            no summary line\n"
           "  --sign PRIVATE.pem     make: also write DIR/patchlist.sig, the signature of\n"
           "                         both lists and a serial, with this private key\n"
           "  --serial N             make --sign: the serial (default: the time in UTC\n"
           "                         seconds); patchers refuse a serial below the one\n"
           "                         they accepted last\n"
           "  --valid-days N         make --sign: the signed set expires N days (1 to\n"
           "                         3650) from now; patchers then refuse it, so sign\n"
           "                         again well before. Without it the set never\n"
           "                         expires\n"
           "  --key PUBLIC.pem       check: also verify DIR/patchlist.sig with this key\n"
           "  --chunk-min-size SIZE  make: write a chunk index for every file of at least\n"
           "                         SIZE bytes (K, M, G: KiB, MiB, GiB; default 8M), so\n"
           "                         that patchers fetch only its changed bytes; check:\n"
           "                         verify the index of every such file\n"
           "  --no-chunks            make: write no chunk indexes (and remove old ones);\n"
           "                         check: do not look at them\n"
           "  --json                 cost: print the figures as JSON, in bytes\n"
           "  -h, --help             show this text\n"
           "\n"
           "patchlist.txt, folders.txt, patchlist.sig, patchlist.serial(.copy),\n"
           "corvan2-chunks and .corvan2-patchkit-* at the top of DIR are always left\n"
           "out, and so are the patcher's own files (its digest cache and lock file at the top,\n"
           ".corvan2-<16 hex digits>.part and .note, and *.corvan2-download* of\n"
           "older patchers, anywhere) in case DIR was once an installation.\n"
           "A progress bar is drawn on standard error when it is a\n"
           "terminal.\n"
           "\n"
           "Exit codes:\n"
           "  0  success; for check: no problem found\n"
           "  1  check found problems (a missing, broken or foreign signature too);\n"
           "     probe found problems\n"
           "  2  usage error\n"
           "  3  refused input (a name the patcher cannot handle, a link leaving DIR,\n"
           "     an unreadable file) or another I/O error; make wrote nothing\n";
}

// Works in two passes: the loop sorts the arguments into options and operands, then the first
// operand picks the command. Options may therefore stand before or after the command, and whether
// they suit it can be judged only once the loop is done. True with helpWanted set means that no
// command may have been chosen, so the caller has to look at helpWanted first.
bool CommandLine::parse()
{
    // Holds the command word too, so a command with two paths has three operands.
    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string &arg = arguments[i];
        // A lone "-" counts as an operand, and so does everything after "--"; that is how a
        // directory named "-old" can be given.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            // Just a mark; the loop goes on, so an unknown option further along is still reported
            // as an error instead of showing the help.
            helpWanted = true;
            continue;
        }
        if (arg == "-q" || arg == "--quiet") {
            quiet = true;
            continue;
        }
        if (arg == "--no-chunks") {
            noChunks = true;
            continue;
        }
        if (arg == "--json") {
            json = true;
            continue;
        }

        // Options with a value: "-x P", "-xP", "--exclude P", "--exclude=P".
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        // The first "=" is the one that splits, so "--exclude=a=b" gives the pattern "a=b".
        const std::size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0) {
            if (equals != std::string::npos) {
                name = arg.substr(0, equals);
                value = arg.substr(equals + 1);
                hasValue = true;
            }
        } else if (arg.size() > 2) {
            // The value starts right after the letter: "-j4" gives "-j" and "4", while "-x=a"
            // gives the pattern "=a". Short flags cannot be joined for the same reason: "-qx" is
            // split into "-q" and "x", and as "-q" takes no value it ends as an unknown option.
            name = arg.substr(0, 2);
            value = arg.substr(2);
            hasValue = true;
        }
        // Keep this list in step with parseValueOption(). Its last branch stores any name it has
        // not matched as the serial, so a name added here alone would overwrite serialText.
        const bool takesValue = name == "-x" || name == "--exclude" || name == "-j" ||
                                name == "--jobs" || name == "--sign" || name == "--serial" ||
                                name == "--key" || name == "--valid-days" ||
                                name == "--chunk-min-size";
        // Flags with something attached end here too: "--json=1" was not equal to "--json" above,
        // and the name "--json" takes no value.
        if (!takesValue) {
            parseError = "unknown option '" + arg + "'";
            return false;
        }
        if (!hasValue) {
            // The next argument is taken as the value whatever it looks like: "-x --quiet" makes
            // "--quiet" a pattern and does not silence anything. The ++i below keeps it from being
            // read a second time as an argument of its own.
            if (i + 1 >= arguments.size()) {
                parseError = "option '" + name + "' needs a value";
                return false;
            }
            value = arguments[++i];
        }
        if (!parseValueOption(name, value))
            return false;
    }
    // Has to come before the operands are looked at, or "--help" alone would fail for want of a
    // command.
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
    } else if (operands[0] == "keygen") {
        command = Command::Keygen;
        if (operands.size() != 3) {
            parseError = "'keygen' needs two files: PRIVATE.pem PUBLIC.pem";
            return false;
        }
        // Has to run before the two paths are stored: keygen keeps its operands in the same
        // members that --sign and --key fill, and afterwards the two sources could not be told
        // apart.
        if (!privateKeyPath.empty() || !publicKeyPath.empty() || !serialText.empty() ||
            !validDaysText.empty() || noChunks || chunkMinSizeGiven || json) {
            parseError = "'keygen' takes its two files and no --sign, --key, --serial, "
                         "--valid-days or chunk options";
            return false;
        }
        privateKeyPath = operands[1];
        publicKeyPath = operands[2];
        return true;
    } else if (operands[0] == "cost") {
        // cost takes two directories and hardly any options, so it leaves here and does not pass
        // the checks for one directory below.
        return parseCost(operands);
    } else if (operands[0] == "help") {
        helpWanted = true;
        return true;
    } else {
        parseError = "unknown command '" + operands[0] + "' (make, check, keygen or cost)";
        return false;
    }
    // From here on the command is make or check; the others have returned.
    if (operands.size() < 2) {
        parseError = "'" + operands[0] + "' needs the game directory";
        return false;
    }
    if (operands.size() > 2) {
        parseError = "one directory only; '" + operands[2] + "' is one too many";
        return false;
    }
    directory = operands[1];
    return checkOptionsFitCommand();
}

// Called once for each option with a value, in the order given. Exclude patterns add up; for the
// other options the last one wins. The serial and the days are kept as text, since they are judged
// together with the command, which is not known yet.
bool CommandLine::parseValueOption(const std::string &name, const std::string &value)
{
    if (name == "-x" || name == "--exclude") {
        if (value.empty()) {
            parseError = "an empty --exclude pattern would match nothing";
            return false;
        }
        filter.addPattern(value);
        // Remembered apart from the filter so that parseCost() can refuse the option.
        excludeGiven = true;
    } else if (name == "-j" || name == "--jobs") {
        char *end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(value.c_str(), &end, 10);
        // An empty value or trailing text such as "4x" is caught by the first two tests. The minus
        // sign needs its own, because strtoul negates into the unsigned range: with a 64-bit
        // unsigned long, "-18446744073709551615" would come out as 1.
        if (value.empty() || *end != '\0' || errno != 0 || n < 1 || n > 1024 || value[0] == '-') {
            parseError = "--jobs wants a number from 1 to 1024, not '" + value + "'";
            return false;
        }
        jobs = static_cast<unsigned>(n);
    } else if (name == "--chunk-min-size") {
        // Zero is refused because checkOptionsFitCommand() uses a chunkMinSize of 0 to carry
        // --no-chunks.
        if (!parseSize(value, &chunkMinSize) || chunkMinSize == 0) {
            parseError = "--chunk-min-size wants a size in bytes, such as 8388608 or 8M, not '" +
                         value + "'";
            return false;
        }
        chunkMinSizeGiven = true;
    } else if (value.empty()) {
        // An empty path or number text means "option not given" in all later tests, so "--sign="
        // would otherwise be dropped silently and make would write unsigned lists.
        parseError = "option '" + name + "' needs a value";
        return false;
    } else if (name == "--sign") {
        privateKeyPath = value;
    } else if (name == "--key") {
        publicKeyPath = value;
    } else if (name == "--valid-days") {
        validDaysText = value;
    } else {
        serialText = value;
    }
    return true;
}

// The last step of parse() for make and check. Besides refusing options that do not suit the
// command, it turns the texts kept by parseValueOption() into numbers, so runMake() may use
// validDays and serial only after this has returned true.
bool CommandLine::checkOptionsFitCommand()
{
    if ((noChunks || chunkMinSizeGiven) && command != Command::Make && command != Command::Check) {
        parseError = "--no-chunks and --chunk-min-size belong to 'make' and 'check'";
        return false;
    }
    if (noChunks && chunkMinSizeGiven) {
        parseError = "--no-chunks and --chunk-min-size contradict each other";
        return false;
    }
    // From here on the size alone carries the choice: runMake() and runCheck() pass it on without
    // looking at noChunks. The test for contradicting options has to come first, or this would
    // wipe out a size the user asked for.
    if (noChunks)
        chunkMinSize = 0;
    if (json) {
        parseError = "--json belongs to 'cost'";
        return false;
    }
    if (command != Command::Make && !privateKeyPath.empty()) {
        parseError = "--sign belongs to 'make'";
        return false;
    }
    if (command != Command::Check && !publicKeyPath.empty()) {
        parseError = "--key belongs to 'check'";
        return false;
    }
    // Without a key there is no signature to carry a serial, so the option is refused rather than
    // ignored; the same goes for --valid-days.
    if (!serialText.empty() && (command != Command::Make || privateKeyPath.empty())) {
        parseError = "--serial needs 'make --sign'";
        return false;
    }
    if (!validDaysText.empty() && (command != Command::Make || privateKeyPath.empty())) {
        parseError = "--valid-days needs 'make --sign'";
        return false;
    }
    if (!validDaysText.empty()) {
        // Parsed into 64 bits and compared before it is narrowed. Cast first, 4294967297 (2^32 +
        // 1) would become 1 where unsigned has 32 bits, and pass as one day.
        std::uint64_t days = 0;
        if (!ListSignature::parseSerial(validDaysText, &days) || days < 1 ||
            days > longestValidity) {
            parseError = "--valid-days wants a whole number of days from 1 to " +
                         std::to_string(longestValidity) + ", not '" + validDaysText + "'";
            return false;
        }
        validDays = static_cast<unsigned>(days);
    }
    // Zero is a serial like any other, so it cannot stand for "not given"; runMake() asks
    // serialText for that, not the number.
    if (!serialText.empty() && !ListSignature::parseSerial(serialText, &serial)) {
        parseError = "--serial wants a whole number from 0 to 9223372036854775807 without "
                     "leading zeros, not '" +
                     serialText + "'";
        return false;
    }
    // Patchers refuse every serial below the highest they accepted, and none
    // can exceed 2^63 - 1: a serial near that would leave no room for the
    // next set, ever. Half the range is room for any count of releases.
    if (!serialText.empty() && serial > largestRoomySerial) {
        // 4611686018427387903 itself still passes; 4611686018427387904 is the first to end here.
        parseError = "--serial " + serialText +
                     " would leave no room for later sets: patchers refuse any lower serial, "
                     "and none can be higher than 9223372036854775807; use at most " +
                     std::to_string(largestRoomySerial);
        return false;
    }
    return true;
}

// Returns the exit code so that a caller can print and leave in one statement.
int CommandLine::usageError(const std::string &message)
{
    std::fprintf(err, "%s: %s\nTry '%s --help'.\n", programName, message.c_str(), programName);
    return UsageError;
}

// A failed parse wins over a request for help. Help that was asked for is a result, so it goes to
// out with Success, while the hint after a mistake goes to err.
int CommandLine::run()
{
    if (!parse())
        return usageError(parseError);
    if (helpWanted) {
        std::fputs(helpText().c_str(), out);
        return Success;
    }
    // Covers the commands, so that an exception from the library or a helper ends in a message and
    // the code Refused instead of terminating the program.
    try {
        switch (command) {
        case Command::Make:
            return runMake();
        case Command::Check:
            return runCheck();
        case Command::Keygen:
            return runKeygen();
        case Command::Cost:
            return runCost();
        // When parse() succeeds without asking for help it has set a command, so this is a
        // fallback that keeps run() from ending without an exit code.
        case Command::None:
            break;
        }
        return usageError("no command given");
    } catch (const std::exception &e) {
        // Out of memory or threads, a path the library would not take, ...
        std::fprintf(err, "%s: %s\n", programName, e.what());
        return Refused;
    }
}

// Advice only: the exit code does not change, since such a name may be fine on the publisher's own
// file system. The limit counts bytes, not characters: 130 letters of two bytes each in UTF-8 make
// 260 bytes, over a limit of 255.
void CommandLine::warnAboutLongNames(const std::vector<std::string> &paths) const
{
    for (const std::string &path : paths)
        std::fprintf(err,
                     "%s: warning: %s: a name of %zu bytes; common file systems (ext4, XFS, "
                     "Btrfs, APFS) hold at most %zu bytes in one name, NTFS 255 UTF-16 units: "
                     "players there cannot install it\n",
                     programName, PathRules::displayName(path).c_str(),
                     PathRules::longestName(path), PathRules::nameByteLimit);
}

// Sets up the maker completely, then calls make() once and sorts out its report. Errors, refused
// paths and unreadable files are tested in that order, and each of them ends the command before
// the summary, so the summary is printed only for a run that had none of them.
int CommandLine::runMake()
{
    // Declared before the maker because the maker is given its address: locals are destroyed in
    // reverse order, so the signer outlives it.
    ListSigner signer;
    ListMaker maker(directory, filter, ParallelHasher(jobs));
    maker.writeChunkIndexes(chunkMinSize);
    if (!privateKeyPath.empty()) {
        std::string error;
        // Loaded before anything is hashed, so a wrong key file shows at once and not after a long
        // scan.
        if (!signer.loadPrivateKey(privateKeyPath, &error)) {
            std::fprintf(err, "%s: %s; nothing was written\n", programName, error.c_str());
            return Refused;
        }
        // Epoch seconds count in UTC whatever the local time zone.
        const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
        std::optional<std::uint64_t> expiry;
        // A day is 86400 seconds: signed at 1700000000 with 30 days, the set expires at 1700000000
        // + 2592000 = 1702592000. Without --valid-days the optional stays empty, which is not the
        // same as an expiry of 0.
        if (validDays > 0)
            expiry = now + std::uint64_t(validDays) * 86400;
        // The time as serial grows from one release to the next as long as the clock does not go
        // back. A serial typed by hand that lies above the present time breaks this: after
        // 5000000000, a default of about 1700000000 is lower, and patchers that accepted the first
        // set refuse the second.
        maker.signWith(&signer, serialText.empty() ? now : serial, expiry);
    }
    ProgressBar progress("hashing");
    const MakeReport report = maker.make(&progress);

    // Printed before the tests for failure, so the warnings appear even when nothing gets written.
    for (const std::string &path : report.codePageWarnings)
        std::fprintf(err,
                     "%s: warning: %s: not plain ASCII; the patcher on Windows passes names "
                     "through the system code page, which may not hold these characters\n",
                     programName, PathRules::displayName(path).c_str());
    warnAboutLongNames(report.longNames);
    if (!report.error.empty()) {
        std::fprintf(err, "%s: %s; nothing was written\n", programName, report.error.c_str());
        return Refused;
    }
    if (!report.refused.empty()) {
        // Lists every refused path in the report before giving up, so that they can be put right
        // in one go.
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
    // Quiet drops the summary alone; the warnings and errors above have been printed regardless.
    if (!quiet) {
        std::fprintf(
            out, "wrote patchlist.txt (%zu files, %s) and folders.txt (%zu folders) in %s\n",
            report.files, mebibytes(report.bytes).c_str(), report.folders, directory.c_str());
        // The serial and the expiry are optional, and an unsigned run prints neither line. The
        // casts are there because std::uint64_t may be unsigned long or unsigned long long,
        // depending on the platform, and %llu fits just the latter.
        if (report.signedSerial && report.signedExpiry)
            std::fprintf(out, "signed them in patchlist.sig, serial %llu, valid until %s\n",
                         static_cast<unsigned long long>(*report.signedSerial),
                         ListSignature::utcText(*report.signedExpiry).c_str());
        else if (report.signedSerial)
            std::fprintf(out, "signed them in patchlist.sig, serial %llu\n",
                         static_cast<unsigned long long>(*report.signedSerial));
        // Left out when no index was written or removed. Zero takes the plural, so a run that just
        // tidies up says "wrote 0 chunk indexes" and then how many stale ones went.
        if (report.chunkIndexes != 0 || report.staleChunkIndexes != 0)
            std::fprintf(out, "wrote %zu chunk index%s in %s, removed %zu stale one%s\n",
                         report.chunkIndexes, report.chunkIndexes == 1 ? "" : "es",
                         ChunkIndex::folderName, report.staleChunkIndexes,
                         report.staleChunkIndexes == 1 ? "" : "s");
    }
    return Success;
}

// Keeps two kinds of bad news apart: what is wrong with the directory goes to out and gives
// ProblemsFound, while a check that could not be carried out goes to err and gives Refused.
// Scripts can rely on that difference.
int CommandLine::runCheck()
{
    TreeChecker checker(directory, filter, ParallelHasher(jobs));
    checker.checkChunkIndexes(chunkMinSize);
    if (!publicKeyPath.empty()) {
        std::string pem;
        std::string why;
        if (!ListReader::readWholeFile(publicKeyPath, &pem, &why)) {
            std::fprintf(err, "%s: cannot read %s: %s\n", programName, publicKeyPath.c_str(),
                         why.c_str());
            return Refused;
        }
        // An empty key id marks text that is no usable public key. Testing it here makes a wrong
        // file given to --key a refusal, not a signature problem blamed on the directory.
        if (ListSignature::keyIdOfPublicKey(pem).empty()) {
            std::fprintf(err, "%s: %s is not an Ed25519 public key in PEM form\n", programName,
                         publicKeyPath.c_str());
            return Refused;
        }
        checker.verifySignatureWith(pem);
    }
    ProgressBar progress("checking");
    const CheckReport report = checker.check(&progress);
    // Tested before the problems are printed, so an aborted check does not pass off a partial list
    // as its result.
    if (!report.error.empty()) {
        std::fprintf(err, "%s: %s\n", programName, report.error.c_str());
        return Refused;
    }
    warnAboutLongNames(report.longNames);
    // The problems are what the command was asked for, so they are printed with --quiet too.
    for (const CheckProblem &problem : report.problems)
        std::fprintf(out, "%s\n", problem.text().c_str());
    if (!quiet) {
        if (report.signedSerial && report.signedExpiry)
            std::fprintf(out, "check: patchlist.sig is valid, serial %llu, expires %s\n",
                         static_cast<unsigned long long>(*report.signedSerial),
                         ListSignature::utcText(*report.signedExpiry).c_str());
        else if (report.signedSerial)
            std::fprintf(out, "check: patchlist.sig is valid, serial %llu\n",
                         static_cast<unsigned long long>(*report.signedSerial));
        if (report.problems.empty())
            std::fprintf(out, "check: no problems; %zu files and %zu folders listed\n",
                         report.listedFiles, report.listedFolders);
        else
            std::fprintf(out, "check: %zu problem%s; %zu files and %zu folders listed\n",
                         report.problems.size(), report.problems.size() == 1 ? "" : "s",
                         report.listedFiles, report.listedFolders);
    }
    // Long names were just warned about and do not count here; a directory with nothing but such
    // warnings still gives Success.
    return report.problems.empty() ? Success : ProblemsFound;
}

// Called by parse() in place of checkOptionsFitCommand(), so the rules for the options of cost
// have to stand here.
bool CommandLine::parseCost(const std::vector<std::string> &operands)
{
    command = Command::Cost;
    if (operands.size() != 3) {
        parseError = "'cost' needs two directories: OLD_DIR NEW_DIR";
        return false;
    }
    // Options that cost has no use for are refused, not ignored, so nobody takes the figures for
    // those of a filtered tree. A nonzero jobs shows that --jobs was given, as that option accepts
    // nothing below 1.
    if (!privateKeyPath.empty() || !publicKeyPath.empty() || !serialText.empty() ||
        !validDaysText.empty() || noChunks || chunkMinSizeGiven || excludeGiven || jobs != 0) {
        parseError = "'cost' takes its two directories and --json only";
        return false;
    }
    // The order of the operands matters: swapped, they would give the cost of going back from the
    // new set to the old one.
    oldDirectory = operands[1];
    directory = operands[2];
    return true;
}

int CommandLine::runCost()
{
    // Both directories come from parseCost(); the new one shares its member with the directory of
    // make and check.
    CostPlanner planner(oldDirectory, directory);
    PatchCost cost;
    if (!planner.plan(&cost)) {
        std::fprintf(err, "%s: %s\n", programName, planner.errorString().c_str());
        return Refused;
    }
    const std::string report = json ? CostReport::json(cost) : CostReport::text(cost);
    // fputs prints the report as it is. As a format string for fprintf, a file name with a "%" in
    // it would be read as a conversion.
    std::fputs(report.c_str(), out);
    return Success;
}

// The two paths are the operands that parse() stored. The key pair is written whether or not
// --quiet is given; the option drops only the note with the key id.
int CommandLine::runKeygen()
{
    std::string error;
    std::string keyId;
    if (!ListSigner::generateKeyPair(privateKeyPath, publicKeyPath, &error, &keyId)) {
        std::fprintf(err, "%s: %s\n", programName, error.c_str());
        return Refused;
    }
    if (!quiet)
        std::fprintf(out,
                     "wrote the private key %s (keep it secret, off the server) and the public "
                     "key %s, key id %s\n",
                     privateKeyPath.c_str(), publicKeyPath.c_str(), keyId.c_str());
    return Success;
}
