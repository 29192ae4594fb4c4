#include <string>
#include <vector>

#include "tools/commandline.h"

int main(int argc, char **argv)
{
    return CommandLine(std::vector<std::string>(argv, argv + argc)).run();
}
