/*
 * Resolves the game's file name against the current directory and hands the absolute path to the
 * platform's process search, whose result describe() words for the console.
 */
#include "workflow/runninggame.h"

#include <filesystem>
#include <system_error>

std::optional<RunningGame::Process> RunningGame::find()
{
    std::error_code error;
    const std::filesystem::path game = std::filesystem::absolute(gameFileName, error);
    if (error)
        return std::nullopt;
    return findProcessOf(game.string());
}

std::string RunningGame::describe(const Process &process)
{
    return "process " + std::to_string(process.pid) + ", " + process.path;
}
