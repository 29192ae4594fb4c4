/*
 * Builds the window icon from the icon group inside the running executable. load() reads the
 * group's directory, keeps one entry for each width and height, then fetches each kept image by
 * its id and turns it into a pixmap through a temporary icon handle. A missing or short directory
 * gives an empty icon, while an image that fails is skipped and the rest still load.
 */
#include "app/applicationicon.h"

#include <QImage>
#include <QList>
#include <QPixmap>

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace {

// resources/autopatcher.rc: IDI_ICON1.
constexpr WORD iconGroupId = 1;

// An icon group resource: a .ico directory whose entries name RT_ICON
// resources instead of file offsets.
#pragma pack(push, 2)
struct GroupEntry
{
    BYTE width; // 0 means 256
    BYTE height;
    BYTE colorCount;
    BYTE reserved;
    WORD planes;
    WORD bitCount;
    DWORD bytesInResource;
    // Two-byte packing makes an entry 14 bytes. Default alignment would pad it to 16 and misplace
    // every entry after the first.
    WORD id;
};
struct GroupHeader
{
    WORD reserved;
    WORD type;
    WORD count;
};
#pragma pack(pop)

// The array is a view into the loaded module, not a copy, so it is valid while the module stays
// loaded. Empty when any lookup step fails.
QByteArray resourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type)
{
    HRSRC found = FindResourceW(module, name, type);
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const void *data = loaded ? LockResource(loaded) : nullptr;
    if (!data)
        return {};
    return QByteArray::fromRawData(static_cast<const char *>(data),
                                   int(SizeofResource(module, found)));
}

} // namespace

QIcon ApplicationIcon::load()
{
    HMODULE self = GetModuleHandleW(nullptr);
    const QByteArray group = resourceBytes(self, MAKEINTRESOURCEW(iconGroupId), RT_GROUP_ICON);
    if (group.size() < int(sizeof(GroupHeader)))
        return {};
    GroupHeader header;
    memcpy(&header, group.constData(), sizeof header);
    // Three entries need 6 + 3 * 14 = 48 bytes; a shorter group would be read past its end.
    if (group.size() < int(sizeof header + header.count * sizeof(GroupEntry)))
        return {};

    // One image a size, the deepest in colour of those of that size, in the
    // group's order: what QIcon makes of the .ico file on other systems.
    QList<GroupEntry> chosen;
    for (int i = 0; i < header.count; ++i) {
        GroupEntry entry;
        memcpy(&entry, group.constData() + sizeof header + i * sizeof entry, sizeof entry);
        auto same = std::find_if(chosen.begin(), chosen.end(), [&](const GroupEntry &other) {
            return other.width == entry.width && other.height == entry.height;
        });
        // A 32x32 entry of 32 bits replaces one of 8 bits in place; at equal depth the first
        // stays.
        if (same == chosen.end())
            chosen.append(entry);
        else if (entry.bitCount > same->bitCount)
            *same = entry;
    }

    QIcon icon;
    for (const GroupEntry &entry : chosen) {
        const QByteArray image = resourceBytes(self, MAKEINTRESOURCEW(entry.id), RT_ICON);
        if (image.isEmpty())
            continue;
        const int width = entry.width ? entry.width : 256;
        const int height = entry.height ? entry.height : 256;
        HICON handle = CreateIconFromResourceEx(
            reinterpret_cast<PBYTE>(const_cast<char *>(image.constData())), DWORD(image.size()),
            TRUE, 0x00030000, width, height, LR_DEFAULTCOLOR);
        if (!handle)
            continue;
        const QImage converted = QImage::fromHICON(handle);
        DestroyIcon(handle);
        if (!converted.isNull())
            icon.addPixmap(QPixmap::fromImage(converted));
    }
    return icon;
}
