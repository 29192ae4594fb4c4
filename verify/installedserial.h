#pragma once

#include <cstdint>
#include <string>

/// The highest list serial this installation has accepted, kept in two
/// records in the current directory, patchlist.serial and
/// patchlist.serial.copy, each one decimal number and LF. It is what stops a
/// replayed older signed set from downgrading the game. The records are
/// written one after the other, so a crash or a damaged disk block takes at
/// most one of them: the highest one that reads is the installed serial.
class InstalledSerial
{
public:
    static constexpr const char *fileName = "patchlist.serial";
    static constexpr const char *copyFileName = "patchlist.serial.copy";

    struct State
    {
        // The highest readable record; 0 when none reads.
        std::uint64_t serial = 0;
        // Both records read, and hold serial.
        bool intact = false;
        // A record is there (a file, a folder, a link) but none reads.
        bool unreadable = false;
    };

    // A record that is missing, not a plain file, or not a number does not
    // count. Whoever can change the installation can change the game itself,
    // so a damaged record costs only the rollback guard, never the patching.
    static State readState();
    static std::uint64_t read() { return readState().serial; }

    // Replaces both records whole, one after the other: a new file is
    // written beside each and renamed over it, so a link of that name is
    // replaced, never followed. True when at least one record now holds
    // serial: one that cannot be written must not lock the player out.
    static bool write(std::uint64_t serial, std::string *error);
};
