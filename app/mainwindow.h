#pragma once

#include <QMainWindow>
#include <QStringList>

class RepaintThrottle;
class MainWindowForm;
struct RunVerdict;
class PatchRunState;
class UpdateHandover;
class QMouseEvent;

/// The one frameless, skinned window. Its constructor builds the form and the
/// skin and starts the patch run; the slots below drive that run.
/// The patch run's slots and the buttons' slots are defined in workflow/
/// (mainwindowworkflow.cpp, mainwindowlaunch.cpp); app/ holds the rest.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // --full-check: the verification reads every file, whatever the digest
    // cache says. Set before the event loop runs; the run starts from there.
    void setFullCheck(bool on) { fullCheck = on; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

    // Parameters stay unnamed here so the meta-object carries no names.
private slots:
    void updateProgressStatus(qint64, qint64, QString);
    void updateProgressLabel(QString);
    void onactivateStartButton();
    void Mouse_Pressed_Exit();
    void Mouse_Pressed_Minimize();
    void on_startConfig_clicked();
    void on_startGame_clicked();
    void onAction(QStringList);
    void patchStart();
    void cfgStart();
    void on_updateTotalProgress(int);
    void on_updateTotalProgressMaximumValue(int);
    void quitP();

private:
    void applySkin();
    void stopVerification();
    bool removeListFiles();
    bool finishRun();
    bool lockInstallation();
    bool listArrived();
    // False, with the run stopped, while the installation's game runs.
    bool gameIsClosed();
    // A file could not be replaced because a process holds it open.
    void stopForHeldFile(const QString &reason);
    bool waitForUpdatedPredecessor();
    bool updatePatcherFirst();
    void startVerification();
    // Applies a verdict that stops the run where it is: its console lines,
    // then either the next host asked for the lists, or the run ended in its
    // error state, one sentence for the player in nameLabel (the console
    // says more), nothing further started, and START's place as the verdict
    // says (RETRY, START disabled, or START playing the installed version).
    void stopRun(const RunVerdict &verdict);
    // RETRY: the failed run is thrown away whole and a new one starts.
    void retryRun();

    MainWindowForm *form = nullptr;
    int dragOffsetX = 0;
    int dragOffsetY = 0;
    // The current run's workers, lists, count and lock.
    PatchRunState *run = nullptr;
    bool fullCheck = false;
    // The start button says RETRY: a click runs the patch run again.
    bool retryOnStart = false;
    // START was pressed: the game is on its way and the patcher quits soon.
    bool gameStarted = false;
    // Set only while a press that reached the window is held: a drag that
    // began on a title-bar label must not move the window when its move
    // events travel up here.
    bool dragging = false;
    // Bounds how often the progress display is painted.
    RepaintThrottle *repaintThrottle = nullptr;
    // Waits once per process, for the patcher whose update started this one.
    UpdateHandover *handover = nullptr;
};
