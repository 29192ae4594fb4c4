#pragma once

class QMainWindow;
class QString;
class QWidget;
class QLabel;
class QProgressBar;
class QPushButton;
class QMenuBar;
class label_exit;
class label_minimize;

/// Creates every widget of the main window at its fixed position with its
/// font, style sheet and first state. The pointers are not owning: each widget
/// is a child of the window or of its central widget.
class MainWindowForm
{
public:
    QWidget *centralwidget = nullptr;
    label_minimize *lblminimized = nullptr;
    label_exit *lblexit = nullptr;
    QLabel *nameLabel = nullptr;
    QLabel *speedLabel = nullptr;
    QProgressBar *progressBar = nullptr;
    QPushButton *startGame = nullptr;
    QPushButton *startConfig = nullptr;
    QProgressBar *totalprogressBar = nullptr;
    QLabel *progressLabel = nullptr;
    QLabel *progressFileLabel = nullptr;
    QMenuBar *menubar = nullptr;

    void setupForm(QMainWindow *window);
    void retranslateForm(QMainWindow *window);
    // Puts the texts and bars that a patch run changes back to their first
    // state, for a run tried again in the same window.
    void resetRunDisplay();
    // The start button's skin, state and screen-reader name together: START
    // greyed and disabled, or lit on hover and enabled; RETRY after a run
    // that could not check the game.
    void showStartButton(bool enabled);
    void showRetryButton();

private:
    void nameStartButton(const QString &name, const QString &description);
};
