#pragma once

class QPushButton;

/// The start button's two captions outside the finished state: START waiting
/// disabled for the run to end, or RETRY after a run that could not check the
/// game. Each look comes with the name that a screen reader gives it.
class StartButtonLook
{
public:
    static void showWaiting(QPushButton *button);
    // The name for START, whether it waits or is usable.
    static void nameAsStart(QPushButton *button);
    static void showRetry(QPushButton *button);
};
