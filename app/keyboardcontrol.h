#pragma once

#include <QObject>

class QLabel;
class QPushButton;

/// Lets the player drive the window's two buttons from the keyboard: Tab
/// moves between them, Space presses the one with the focus, Enter presses
/// START whenever it is usable, and START takes the focus when it becomes
/// usable, so Space starts the game too. The focus shows as a ring from
/// the skin, and only once the keyboard has moved it: a player who uses the
/// mouse sees the window as drawn.
class KeyboardControl : public QObject
{
public:
    KeyboardControl(QPushButton *startButton, QPushButton *configButton);

    // The ring, for tests: none before the keyboard first moved the focus,
    // hidden while no button has it.
    QLabel *focusMark() const { return mark; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showMarkOn(QPushButton *button);

    QPushButton *start = nullptr;
    QLabel *mark = nullptr;
    // Set by the first Tab: from then on the ring follows the focus.
    bool keyboardInUse = false;
};
