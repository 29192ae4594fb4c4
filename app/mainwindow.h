#pragma once

#include <QMainWindow>
#include <QStringList>

#include <memory>

class DownloadFile;
class DownloadManager;
class InstallationLock;
class RepaintThrottle;
class MainWindowForm;
class SelfUpdate;
class ServerHosts;
class UpdateHandover;
class QMouseEvent;
class firstThread;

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
    // The lists failed on the current host: the next one is asked for all of
    // them; false when none is left.
    bool askNextHost(const QString &reason);
    bool waitForUpdatedPredecessor();
    bool updatePatcherFirst();
    void startVerification();
    // Ends the run in its error state: one sentence for the player in
    // nameLabel (the console line says more), START stays disabled, nothing
    // further starts.
    void stopRun(const QString &sentence, const QString &details = QString());

    firstThread *verifyThread = nullptr;
    MainWindowForm *form = nullptr;
    int dragOffsetX = 0;
    int dragOffsetY = 0;
    DownloadManager *patchDownloader = nullptr;
    DownloadFile *listDownloader = nullptr;
    // The lists not yet asked for, fetched one after another.
    QStringList pendingLists;
    int totalFiles = 0;
    bool fullCheck = false;
    // Set only while a press that reached the window is held: a drag that
    // began on a title-bar label must not move the window when its move
    // events travel up here.
    bool dragging = false;
    // Bounds how often the progress display is painted.
    RepaintThrottle *repaintThrottle = nullptr;
    // Held from the start of the run until the window is destroyed.
    std::unique_ptr<InstallationLock> installationLock;
    // Set once the run has stopped in its error state: nothing further starts.
    bool runStopped = false;
    // The patch server and its mirrors; the run's lists and files come from
    // the current one.
    std::unique_ptr<ServerHosts> hosts;
    UpdateHandover *handover = nullptr;
    SelfUpdate *selfUpdate = nullptr;
};
