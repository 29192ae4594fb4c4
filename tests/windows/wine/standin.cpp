// Stand-in for the game's Corvan2.exe and config.exe in the Wine tests: it
// appends one line to "<its own name>-started.txt" in its working folder,
// holding that folder and its arguments, so that a test sees what the
// patcher launched, where, and how often. With --stay it then keeps running
// until the file "stop-standin" appears, as a game that a player left open.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char *argv[])
{
    char module[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, module, sizeof module);
    std::string name(module, length);
    name = name.substr(name.find_last_of("\\/") + 1);
    name = name.substr(0, name.rfind('.'));
    char folder[MAX_PATH];
    GetCurrentDirectoryA(sizeof folder, folder);

    bool stay = false;
    std::string line = folder;
    for (int i = 1; i < argc; ++i) {
        line += std::string(" ") + argv[i];
        stay = stay || std::string(argv[i]) == "--stay";
    }
    if (FILE *record = std::fopen((name + "-started.txt").c_str(), "a")) {
        std::fprintf(record, "%s\n", line.c_str());
        std::fclose(record);
    }
    while (stay && GetFileAttributesA("stop-standin") == INVALID_FILE_ATTRIBUTES)
        Sleep(100);
    return 0;
}
