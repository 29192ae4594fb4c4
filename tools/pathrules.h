#pragma once

#include <optional>
#include <string>
#include <string_view>

/// Why a path of a game directory cannot be published in the patch lists.
enum class Refusal {
    NotUtf8,
    ControlCharacter,
    Backslash,
    DrivePrefix,
    WindowsCharacter,
    OnlyDotLast,
    TrailingDot,
    DeviceName,
    CaseClash,
    SymlinkOutside,
    SymlinkDangling,
    DirectorySymlink,
    SpecialFile,
};

/// A path that was refused, with the reason and, where one helps, a detail
/// such as the link target or the name it clashes with.
struct RefusedPath
{
    std::string path;
    Refusal reason = Refusal::SpecialFile;
    std::string detail;
};

/// The names the patcher cannot fetch under their own name on a player's
/// Windows machine. Every rule lives in one table in pathrules.cpp; the
/// refusals that depend on the file system (links, special files, clashes)
/// have a row there too, without a test of the name. Blanks, "%", "#" and the
/// like are no reason: the lists carry them escaped (listedPathFor).
class PathRules
{
public:
    enum class Kind { File, Folder };

    // The first rule that one path component breaks. atTop: the component is
    // the first of its path (only there does "C:" read as a drive).
    static std::optional<Refusal> checkName(std::string_view name, Kind kind, bool atTop);
    // checkName over every "/"-separated component; the last one is of `kind`.
    // Empty and "." components are passed over: the patcher drops them.
    static std::optional<Refusal> checkPath(std::string_view path, Kind kind);

    // One line of text saying what is wrong and why it matters.
    static const char *reasonText(Refusal reason);
    // "name: reason (detail)" as the tools print it.
    static std::string describe(const RefusedPath &refused);

    // True for names that are not plain printable ASCII. They are published,
    // with a warning: the patcher passes names through the Windows ANSI code
    // page, which may not hold their characters.
    static bool needsCodePageWarning(std::string_view path);

    // The most bytes one name may have on a player's file system: ext4, XFS
    // and Btrfs hold 255 bytes, NTFS 255 UTF-16 units (which 255 bytes of
    // UTF-8 never exceed). Longer names are published, with a warning.
    static constexpr std::size_t nameByteLimit = 255;
    // The length in bytes of the longest "/"-separated component.
    static std::size_t longestName(std::string_view path);

    static bool isValidUtf8(std::string_view text);
    // The path for a message: control characters, backslashes and bytes that
    // are not UTF-8 written as \xNN, so that any name prints safely.
    static std::string displayName(std::string_view path);
};
