#pragma once
// Starting with the desktop's session, by the owner's choice: back on the air after a reboot
// with nobody at the keyboard.
//
// The setting ("Avvio automatico", in the tray's menu and on the console) keeps the signed-in
// station's sign-in in the desktop's keyring and writes an XDG autostart entry whose command
// carries kAutostartSwitch. Started so, the program waits for the service database, signs in
// with the saved sign-in through the sign-in window's own course, answers the notice about the
// recording source itself and goes on the air with its windows in the tray; it says so once in
// the log and in a notice. Whatever stands in the way (no keyring, a locked one, a refused
// sign-in, no database for ten minutes) leaves the program as a manual start does, with the
// sign-in window, and the reason in the log and in a notice.
#include "dbconnection.h"
#include "keyring.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>

class AppRun;
class DesktopNotices;
class QAbstractButton;
class QAction;
class QWidget;
struct AppConfig;
struct StationProfile;

// The command-line switch of a start by the session's autostart entry.
inline constexpr char kAutostartSwitch[] = "--autostart";

// What the command line asks for. The program takes no other argument: others are logged and
// left alone.
struct StartOptions {
    bool automatic = false;
};
StartOptions parseStartOptions(const QStringList& arguments);

// The XDG autostart entry of the program: $XDG_CONFIG_HOME/autostart/<application id>.desktop
// (~/.config/autostart/it.wavelorn.Encoder.desktop).
namespace autostartentry {
QString path();
bool exists();
// The entry's Exec line for program (quoted as the desktop entry format wants).
QString execLine(const QString& program);
// Writes the entry atomically (0644, the folder made when missing). False with *error.
bool write(const QString& program, QString* error);
// Removes the entry; true when it is gone (or was never there).
bool remove(QString* error);
} // namespace autostartentry

// Waits for the service database: a connection with the sign-in's own bound (15 s), tried at
// once and again with a growing, jittered delay until it opens or the limit has passed.
class DatabaseWait : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kLimit{10 * 60 * 1000};
    static constexpr std::chrono::milliseconds kFirstDelay{1000};
    static constexpr std::chrono::milliseconds kDelayCap{30000};
    static constexpr std::chrono::milliseconds kLeastDelay{200};

    explicit DatabaseWait(const AppConfig& config, std::chrono::milliseconds limit = kLimit,
                          QObject* parent = nullptr);
    ~DatabaseWait() override;

    // The first try on the next turn of the event loop; finished() at the end.
    void start();
    int tries() const { return m_tries; }
    QString lastError() const { return m_lastError; }

signals:
    void finished(bool reachable);

private:
    void tryOnce();

    DbConnection m_probe;
    std::chrono::milliseconds m_limit;
    std::chrono::milliseconds m_cap = kFirstDelay;
    QTimer m_timer;
    QElapsedTimer m_clock;
    int m_tries = 0;
    QString m_lastError;
};

// The wait above in an event loop of its own, for the start-up before the windows exist.
// False when the limit passed (logged); an end request ends it too.
bool waitForServiceDatabase(const AppConfig& config, AppRun& run,
                            std::chrono::milliseconds limit = DatabaseWait::kLimit);

// The owner's choice, bound to the tray's checkable action and the console's check box, both
// off and the action disabled until a station is signed in (the console's first show).
class AutostartSetting : public QObject {
    Q_OBJECT
public:
    // program: the command the entry starts (the running executable by default).
    AutostartSetting(StationProfile& profile, Keyring& keyring, DesktopNotices& notices,
                     QString program = QString(), QObject* parent = nullptr);
    ~AutostartSetting() override;

    void bindAction(QAction* action);
    void bindCheckBox(QAbstractButton* box);
    // The console: its first show means a station is signed in.
    void watchConsole(QWidget* console);

    // A station is signed in: the controls are enabled and show whether it starts with the
    // session (the entry there and its item in the keyring).
    void stationSignedIn();
    // The owner's choice: on stores the sign-in and writes the entry, off removes both.
    void setOn(bool on);
    bool isOn() const { return m_on; }
    // A keyring call is out (the controls are disabled meanwhile).
    bool busy() const { return m_busy; }

signals:
    // After each change and each look at the keyring, with the state the controls show.
    void settled(bool on);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show(bool on);
    void setBusy(bool busy);
    void refuse(const QString& why, const QString& body);

    StationProfile& m_profile;
    Keyring& m_keyring;
    DesktopNotices& m_notices;
    QString m_program;
    QPointer<QAction> m_action;
    QPointer<QAbstractButton> m_box;
    bool m_signedIn = false;
    bool m_on = false;
    bool m_busy = false;
};

// The course of a start by the autostart entry, once the windows exist: the saved sign-in
// from the keyring, the automatic sign-in, the windows to the tray, and the one notice once
// the station is on the air.
class AutomaticStart : public QObject {
    Q_OBJECT
public:
    enum class State {
        Idle,
        LookingUp,          // asking the keyring
        WaitingForDatabase, // a read failed: the database is waited for again
        WaitingForAir,      // signed in: the engine goes on the air by itself
        OnAir,              // on the air, told
        SignInWindow,       // given up: the sign-in window is shown, the reason told
    };
    Q_ENUM(State)

    // toTray: hide the windows to the tray once signed in (else they stay minimized).
    // config: the database waited for after a failed read, within what is left of the limit.
    AutomaticStart(const AppConfig& config, AppRun& run, StationProfile& profile, Keyring& keyring,
                   DesktopNotices& notices, bool toTray, QObject* parent = nullptr);
    ~AutomaticStart() override;

    void start();
    State state() const { return m_state; }
    // Sign-in attempts made (one, or more after failed reads).
    int attempts() const { return m_attempts; }

signals:
    void stateChanged(AutomaticStart::State state);

private:
    void credentialsFound(const Keyring::Result& result);
    void attempt();
    void followEngine();
    void giveUp(const QString& logged, const QString& body);
    void setState(State state);

    const AppConfig& m_config;
    AppRun& m_run;
    StationProfile& m_profile;
    Keyring& m_keyring;
    DesktopNotices& m_notices;
    bool m_toTray;
    State m_state = State::Idle;
    StationCredentials m_credentials;
    QElapsedTimer m_clock;
    int m_attempts = 0;
    DatabaseWait* m_wait = nullptr;
};
