// Linux: every process is a folder of /proc.
#include "workflow/runninggame.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "workflow/procfile.h"

namespace {

struct DirectoryClose
{
    void operator()(DIR *directory) const { ::closedir(directory); }
};

std::string readLink(const std::string &path)
{
    std::string target(4096, '\0');
    const ssize_t size = ::readlink(path.c_str(), &target[0], target.size());
    if (size <= 0 || std::size_t(size) >= target.size())
        return std::string();
    target.resize(std::size_t(size));
    return target;
}

// NUL-separated, as /proc/PID/cmdline and /proc/PID/environ are. A process
// that ended meanwhile gives nothing.
std::vector<std::string> readNulSeparated(const std::string &path)
{
    const std::optional<std::string> text = ProcFile::read(path);
    return text ? ProcFile::nulSeparated(*text) : std::vector<std::string>();
}

bool sameFile(const std::string &path, const struct stat &game)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && status.st_dev == game.st_dev &&
           status.st_ino == game.st_ino;
}

std::string environmentValue(const std::vector<std::string> &environment, const std::string &name)
{
    for (const std::string &entry : environment) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return std::string();
}

// Wine gives a program its Windows path as first argument ("Z:\games\..."):
// the drive is a link in the prefix's dosdevices, and Z: is the root unless
// the prefix says otherwise.
std::string pathOfWindowsArgument(const std::string &argument, const std::string &processFolder)
{
    const char drive = char(argument[0] | 0x20);
    std::string rest = argument.substr(2);
    for (char &c : rest) {
        if (c == '\\')
            c = '/';
    }
    const std::vector<std::string> environment = readNulSeparated(processFolder + "/environ");
    std::string prefix = environmentValue(environment, "WINEPREFIX");
    if (prefix.empty())
        prefix = environmentValue(environment, "HOME") + "/.wine";
    std::string root = readLink(prefix + "/dosdevices/" + drive + ':');
    if (root.empty() && drive == 'z')
        root = "/";
    if (root.empty())
        return std::string();
    if (root[0] != '/') // relative to the dosdevices folder
        root = prefix + "/dosdevices/" + root;
    return root + '/' + rest;
}

// The file a command line argument names, as seen from that process.
std::string pathOfArgument(const std::string &argument, const std::string &processFolder)
{
    if (argument.empty())
        return std::string();
    if (argument.size() > 3 && argument[1] == ':' && (argument[2] == '\\' || argument[2] == '/') &&
        ((argument[0] | 0x20) >= 'a' && (argument[0] | 0x20) <= 'z'))
        return pathOfWindowsArgument(argument, processFolder);
    if (argument[0] == '/')
        return argument;
    const std::string folder = readLink(processFolder + "/cwd");
    return folder.empty() ? std::string() : folder + '/' + argument;
}

bool isWineLoader(const std::string &argument)
{
    const std::string::size_type slash = argument.rfind('/');
    const std::string name = slash == std::string::npos ? argument : argument.substr(slash + 1);
    return name.compare(0, 4, "wine") == 0;
}

} // namespace

std::optional<RunningGame::Process> RunningGame::findProcessOf(const std::string &gameFile)
{
    struct stat game;
    if (::stat(gameFile.c_str(), &game) != 0)
        return std::nullopt; // no game here, so none runs from here
    const std::unique_ptr<DIR, DirectoryClose> processes(::opendir("/proc"));
    if (!processes)
        return std::nullopt;
    const std::string self = std::to_string(::getpid());
    while (const dirent *entry = ::readdir(processes.get())) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos || name == self)
            continue;
        const std::string folder = "/proc/" + name;
        const std::int64_t pid = std::strtoll(name.c_str(), nullptr, 10);
        // stat follows the link to the very file the process runs.
        if (sameFile(folder + "/exe", game))
            return Process{pid, gameFile};
        // "wine Corvan2.exe" may still be the loader's first process.
        const std::vector<std::string> arguments = readNulSeparated(folder + "/cmdline");
        for (std::size_t i = 0; i < arguments.size() && i < 2; ++i) {
            const std::string path = pathOfArgument(arguments[i], folder);
            if (!path.empty() && sameFile(path, game))
                return Process{pid, readLink(folder + "/exe") + " running " + gameFile};
            if (!isWineLoader(arguments[i]))
                break;
        }
    }
    return std::nullopt;
}

bool RunningGame::isInUseError(unsigned long)
{
    return false;
}
