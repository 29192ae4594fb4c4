#pragma once

class MainWindowForm;

/// Gives the window's image-only widgets what a screen reader needs: every
/// caption is part of an image, so without a name a button is announced as
/// nothing. The status line keeps its text as its name, so each change of it
/// (Qt reports a label's new text as a name change) is what gets spoken.
class WindowAccessibility
{
public:
    static void describe(MainWindowForm *form);
};
