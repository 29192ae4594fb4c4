#include <cstring>
#include <string>
#include <vector>

#include "tools/commandline.h"

#ifdef PATCHKIT_PROBE
#include <QCoreApplication>

#include "tools/probecommand.h"
#endif

int main(int argc, char **argv)
{
#ifdef PATCHKIT_PROBE
    // The one command that talks to a server, through the patcher's own
    // network code and so its event loop.
    if (argc > 1 && std::strcmp(argv[1], "probe") == 0) {
        QCoreApplication application(argc, argv);
        return ProbeCommand(std::vector<std::string>(argv, argv + argc)).run();
    }
#endif
    return CommandLine(std::vector<std::string>(argv, argv + argc)).run();
}
