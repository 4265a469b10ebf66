/*
 * Turns the engine window's signals into a shared StationStatus that the tray icon, the desktop
 * notices and the console all follow; the console gets its dead-air mark and a spoken status line
 * from it. Tray entries open the console, the engine window or the log window through
 * showStationWindow, which brings up the sign-in window instead until signedIn reports true.
 * Quitting from the tray or closing the sign-in window logs one line if the engine is not off, and
 * the run's end request stops the notices. Only windows that exist when the constructor runs get
 * wired.
 */
#include "ownerstatus.h"

#include "UfmShoutcast2.h"
#include "apprun.h"
#include "forms.h"
#include "ufmLogin.h"
#include "ufmWMA.h"
#include "wllog.h"

#include <QEvent>
#include <QKeySequence>
#include <QShortcut>

namespace {

// A null window does nothing. Only the minimized bit is cleared, so a window that was maximized
// comes back maximized, and show() first also brings back a window hidden to the tray.
void bringUp(QWidget* w)
{
    if (!w)
        return;
    w->show();
    w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->raise();
    w->activateWindow();
}

// The station's state in the words the console's status line gives a screen reader.
QString spokenState(const StationStatus& s)
{
    QString text;
    switch (s.state()) {
    case StationStatus::State::OnAir:
        text = QStringLiteral("In onda");
        break;
    case StationStatus::State::DeadAir:
        text = QStringLiteral("In onda, silenzio: dal computer non arriva suono");
        break;
    case StationStatus::State::Reconnecting:
        text = QStringLiteral("Fuori onda, riconnessione in corso");
        break;
    case StationStatus::State::OffAir:
        text = QStringLiteral("Fuori onda");
        break;
    }
    // The cause is added only while isOnAir() is false: OffAir with cause "timeout" reads "Fuori
    // onda (timeout)".
    if (!s.isOnAir() && !s.cause().isEmpty())
        text += QStringLiteral(" (%1)").arg(s.cause());
    if (s.captureLost())
        text += QStringLiteral(". Audio del computer non disponibile");
    return text;
}

} // namespace

OwnerStatus::OwnerStatus(AppRun& run, std::function<bool()> signedIn, QObject* parent)
    : QObject(parent), m_run(run), m_signedIn(std::move(signedIn))
{
    // The tray and the notices keep a pointer to m_status; it is declared before them, so it is
    // destroyed after them.
    m_tray = std::make_unique<TrayStatus>(&m_status);
    m_notices = std::make_unique<DesktopNotices>(&m_status);
    m_player = std::make_unique<MprisTitleSource>();

    // Showing the console starts the cast and the board: only for a signed-in station.
    connect(m_tray.get(), &TrayStatus::showConsoleRequested, this,
            [this] { showStationWindow(Form2wma, "the console"); });
    connect(m_tray.get(), &TrayStatus::showEngineRequested, this,
            [this] { showStationWindow(fmShoutcast2, "the engine window"); });
    connect(m_tray.get(), &TrayStatus::showLogRequested, this, [this] { m_log.showWindow(); });
    connect(m_tray.get(), &TrayStatus::quitRequested, this, [this] {
        noteEndOnAir("\"Esci\" in the tray");
        m_run.requestEnd();
    });
    // Stopping the notices at the end request means that no notice appears while the windows
    // close.
    connect(&m_run, &AppRun::endRequestedSignal, this, [this] { m_notices->stop(); });
    // Closing the sign-in window ends the program.
    if (fmLogin)
        fmLogin->installEventFilter(this);

    // followEngine ignores the signals' arguments and rereads airState() and lastFailure(), so
    // both signals lead to the same result.
    if (fmShoutcast2) {
        TfmShoutcast2* e = fmShoutcast2;
        connect(e, &TfmShoutcast2::airStateChanged, this, &OwnerStatus::followEngine);
        // Each failed attempt while reconnecting brings its own cause: the notice and the
        // tooltip give the latest, the words of the log's line about it.
        connect(e, &TfmShoutcast2::attemptFinished, this, &OwnerStatus::followEngine);
        connect(e, &TfmShoutcast2::captureLostChanged, &m_status, &StationStatus::setCaptureLost);
        connect(e, &TfmShoutcast2::listenersChanged, &m_status, &StationStatus::setListeners);
        connect(e, &TfmShoutcast2::levelRead, &m_status, &StationStatus::setLevel);
        connect(e, &TfmShoutcast2::recordingFailed, m_notices.get(),
                &DesktopNotices::recordingStopped);
        connect(e, &TfmShoutcast2::recordingResumed, m_notices.get(),
                &DesktopNotices::recordingResumed);
        connect(m_player.get(), &MprisTitleSource::titleChanged, e, &TfmShoutcast2::setPlayerTitle);
    }
    if (Form2wma) {
        TForm2wma* console = Form2wma;
        // The console is the context, so this connection goes away with the console.
        connect(&m_status, &StationStatus::changed, console, [this, console] {
            console->setDeadAir(m_status.state() == StationStatus::State::DeadAir);
            console->sayStationState(spokenState(m_status));
        });
        if (fmShoutcast2)
            connect(fmShoutcast2, &TfmShoutcast2::levelRead, console,
                    &TForm2wma::describeInputLevel);
        // Parented to the console, the shortcut lives with it and with Qt's default context fires
        // only while the console's window is active.
        auto* showLog = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), console);
        connect(showLog, &QShortcut::activated, this, [this] { m_log.showWindow(); });
    }
}

// The sign-in window can outlive this object, so the filter is removed here.
OwnerStatus::~OwnerStatus()
{
    if (fmLogin)
        fmLogin->removeEventFilter(this);
    m_notices->stop();
}

void OwnerStatus::showStationWindow(QWidget* window, const char* what)
{
    // An empty function counts as not signed in.
    if (m_signedIn && m_signedIn()) {
        bringUp(window);
        return;
    }
    qCInfo(lcUi, "no station is signed in yet: the sign-in window instead of %s", what);
    bringUp(fmLogin);
}

// The event is only observed and passed on, so the window still closes.
bool OwnerStatus::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Close && watched == fmLogin)
        noteEndOnAir("the sign-in window closed");
    return QObject::eventFilter(watched, event);
}

void OwnerStatus::noteEndOnAir(const char* how)
{
    // m_endNoted limits this to one line per run. Nothing is logged without an engine window or
    // while it is off.
    if (m_endNoted || !fmShoutcast2 || fmShoutcast2->airState() == TfmShoutcast2::AirState::Off)
        return;
    m_endNoted = true;
    qCInfo(lcCast,
           "the owner ends the program (%s) while the station is on the air: the "
           "broadcast ends",
           how);
}

// Reconnecting and Off both take the engine's lastFailure() as the cause.
void OwnerStatus::followEngine()
{
    switch (fmShoutcast2->airState()) {
    case TfmShoutcast2::AirState::OnAir:
        m_status.setOnAir();
        break;
    case TfmShoutcast2::AirState::Reconnecting:
        m_status.setReconnecting(fmShoutcast2->lastFailure());
        break;
    case TfmShoutcast2::AirState::Off:
        m_status.setOffAir(fmShoutcast2->lastFailure());
        break;
    }
}
