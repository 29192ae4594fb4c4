#include "app/keyboardcontrol.h"

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

KeyboardControl::KeyboardControl(QPushButton *startButton, QPushButton *configButton)
    : QObject(startButton)
    , start(startButton)
{
    for (QPushButton *button : {startButton, configButton}) {
        button->setFocusPolicy(Qt::StrongFocus);
        button->installEventFilter(this);
    }
}

bool KeyboardControl::eventFilter(QObject *watched, QEvent *event)
{
    auto *button = static_cast<QPushButton *>(watched);
    switch (event->type()) {
    case QEvent::KeyPress: {
        // Enter is the window's default action, as in a dialog: it starts
        // the game (or tries again) whichever button has the focus, and does
        // nothing while START waits. Space stays the focused button's own.
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (enter && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (start->isEnabled() && !key->isAutoRepeat())
                start->click();
            return true;
        }
        break;
    }
    case QEvent::FocusIn: {
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)
            keyboardInUse = true;
        if (keyboardInUse)
            showMarkOn(button);
        break;
    }
    case QEvent::FocusOut:
        if (mark)
            mark->hide();
        break;
    case QEvent::EnabledChange:
        if (button == start && start->isEnabled())
            start->setFocus(Qt::OtherFocusReason);
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void KeyboardControl::showMarkOn(QPushButton *button)
{
    // Made on first use: a window driven by the mouse keeps exactly the
    // widgets of its form.
    if (!mark) {
        mark = new QLabel(button->parentWidget());
        mark->setObjectName(QStringLiteral("focusMark"));
        mark->setStyleSheet(
            QStringLiteral("QLabel#focusMark{border-image:url(:/noprefix/focus_mark.png);}"));
        // A ring laid over the button: every click goes through to it.
        mark->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    mark->setGeometry(button->geometry());
    mark->raise();
    mark->show();
}
