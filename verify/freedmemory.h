#pragma once

/// Hands the pages of freed memory back to the system. glibc keeps what a
/// thread freed in that thread's arena, never trimmed while the process
/// lives: after the verification of a huge list its records and its list of
/// addresses would otherwise stay resident through every download. Nothing
/// elsewhere, whose allocators return memory themselves or not at all.
class FreedMemory
{
public:
    static void giveBack();
};
