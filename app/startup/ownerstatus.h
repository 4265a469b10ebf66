#pragma once
// What tells the owner how the station is doing while they look elsewhere: the tray icon,
// the desktop's notices, the dead-air note, the log window (Ctrl+L on the console) and the
// music player's titles. Made after the windows, destroyed before them.
#include "desktopnotices.h"
#include "logwindow.h"
#include "mpristitlesource.h"
#include "stationstatus.h"
#include "traystatus.h"

#include <QObject>
#include <functional>
#include <memory>

class AppRun;

class OwnerStatus : public QObject {
    Q_OBJECT
public:
    // signedIn tells whether a station is signed in: until then the tray's entries and a click
    // on its icon bring the sign-in window to the front instead of a station's window.
    OwnerStatus(AppRun& run, std::function<bool()> signedIn, QObject* parent = nullptr);
    ~OwnerStatus() override;

    StationStatus& status() { return m_status; }
    LogWindow& logWindow() { return m_log; }
    DesktopNotices& notices() { return *m_notices; }
    TrayStatus& tray() { return *m_tray; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void followEngine();
    // The window asked for, or the sign-in window while no station is signed in.
    void showStationWindow(QWidget* window, const char* what);
    // One line in the log when the owner ends the program while the station is on the air.
    void noteEndOnAir(const char* how);

    AppRun& m_run;
    std::function<bool()> m_signedIn;
    bool m_endNoted = false;
    StationStatus m_status;
    LogWindow m_log;
    std::unique_ptr<TrayStatus> m_tray;
    std::unique_ptr<DesktopNotices> m_notices;
    std::unique_ptr<MprisTitleSource> m_player;
};
