/*
 * Each look replaces the button's whole style sheet and both accessible texts, so nothing of the
 * previous look stays behind; the button passed in is not kept.
 */
#include "app/startbuttonlook.h"

#include <QPushButton>
#include <QString>

void StartButtonLook::showWaiting(QPushButton *button)
{
    button->setEnabled(false);
    button->setStyleSheet(QStringLiteral("border-image:url(:/noprefix/btn_start_1_ds.png);"));
    nameAsStart(button);
}

void StartButtonLook::nameAsStart(QPushButton *button)
{
    button->setAccessibleName(QStringLiteral("Start the game"));
    button->setAccessibleDescription(
        QStringLiteral("Starts Corvan2 once the game files are up to date."));
}

void StartButtonLook::showRetry(QPushButton *button)
{
    // The hover image needs selectors, and these match only a button whose object name is
    // startGame.
    button->setStyleSheet(QStringLiteral(
        "QPushButton#startGame{border-image:url(:/noprefix/btn_retry_up.png);}"
        "QPushButton#startGame:hover{border-image:url(:/noprefix/btn_retry_on.png);}"));
    button->setAccessibleName(QStringLiteral("Try again"));
    button->setAccessibleDescription(
        QStringLiteral("Runs the check of the game files again from the start."));
    button->setEnabled(true);
}
