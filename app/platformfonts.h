#pragma once

/// The skin's labels are sized for Windows: its Bahnschrift faces and its
/// 8-point default GUI font. Where those are missing, narrow stand-ins and
/// the same default size keep the texts inside their small frames (a wide
/// fallback face at 9 points cuts "100%" to ".00%"). Nothing changes on
/// Windows. Call after the application object exists.
class PlatformFonts
{
public:
    static void useStandIns();
};
