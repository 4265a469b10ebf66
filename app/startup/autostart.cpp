/*
 * Lets the program start with the desktop session and put the station on the air with no one at
 * the keyboard. parseStartOptions looks for the autostart switch, and autostartentry writes or
 * removes a desktop entry in the user's autostart folder whose Exec line carries that switch.
 * AutostartSetting keeps a menu action and a check box in step with whether that entry and the
 * keyring credentials both exist, and stores or forgets them when toggled. For a launch with the
 * switch, AutomaticStart looks the credentials up, signs in, and waits out a failing service
 * database with DatabaseWait's jittered retries. It then follows the engine until it is on the
 * air, or gives up and shows the sign-in window with a notice.
 */
#include "autostart.h"

#include "UfmShoutcast2.h"
#include "appconfig.h"
#include "apprun.h"
#include "desktopnotices.h"
#include "forms.h"
#include "stationprofile.h"
#include "ufmLogin.h"
#include "ufmWMA.h"
#include "wllog.h"

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QWidget>
#include <algorithm>

namespace {

// Why an automatic start ends at the sign-in window, as the owner reads it.
const char* const kGivenUpSummary = "Avvio automatico non riuscito";

// Turns a keyring failure into the Italian phrase used inside notice bodies; Failed, None and any
// other value share the last, general phrase.
QString keyringWords(Keyring::Failure failure)
{
    switch (failure) {
    case Keyring::Failure::Unavailable:
        return QStringLiteral("il portachiavi del desktop non è disponibile");
    case Keyring::Failure::Locked:
        return QStringLiteral("il portachiavi del desktop è bloccato");
    case Keyring::Failure::NotFound:
        return QStringLiteral("le credenziali della stazione non sono nel portachiavi");
    case Keyring::Failure::TimedOut:
        return QStringLiteral("il portachiavi del desktop non risponde");
    case Keyring::Failure::Failed:
    case Keyring::Failure::None:
        break;
    }
    return QStringLiteral("il portachiavi del desktop non ha eseguito la richiesta");
}

// A desktop entry's Exec argument: quoted when it must be, with the reserved characters
// escaped; "%" doubled (field codes).
QString execArgument(QString arg)
{
    // Doubling comes before the quoting test, and '%' is not reserved, so "50%" becomes "50%%" and
    // still needs no quotes.
    arg.replace(QLatin1Char('%'), QStringLiteral("%%"));
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An argument with no reserved character is returned as it stands, so a plain path such as
    // /usr/bin/enc is left unquoted.
    if (std::none_of(arg.begin(), arg.end(), [](QChar c) { return reserved.contains(c); }))
        return arg;
    QString quoted;
    for (QChar c : arg) {
        // Inside the double quotes only these four characters take a backslash; the doubling below
        // then applies to these added backslashes too. So "a b\c" ends as a quoted string with
        // four backslashes before the c.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // Inside a desktop entry's string value a backslash is itself escaped.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

// ---------------------------------------------------------------------------------------------

StartOptions parseStartOptions(const QStringList& arguments)
{
    StartOptions o;
    // Index 0, the program itself, is skipped. A repeated switch changes nothing, and an unknown
    // argument is only logged, never fatal.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String(kAutostartSwitch))
            o.automatic = true;
        else
            qCWarning(lcUi).noquote() << "unknown argument left alone:" << arguments[i];
    }
    return o;
}

QString autostartentry::path()
{
    // Gives the autostart folder under the user's generic config location, with the file named
    // after kApplicationId plus ".desktop".
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/") + QLatin1String(kApplicationId) +
           QStringLiteral(".desktop");
}

bool autostartentry::exists()
{
    return QFile::exists(path());
}

QString autostartentry::execLine(const QString& program)
{
    // The switch follows the program unquoted, so a session-started launch reaches
    // parseStartOptions with automatic set.
    return execArgument(program) + QLatin1Char(' ') + QLatin1String(kAutostartSwitch);
}

bool autostartentry::write(const QString& program, QString* error)
{
    const QString file = path();
    // The error pointer is written on each failure path without a null check, so callers must pass
    // a real string.
    if (!QDir().mkpath(QFileInfo(file).path())) {
        *error = QStringLiteral("cannot make the folder of ") + file;
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed
    // write leaves any earlier entry as it was.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)) {
        *error = out.errorString();
        return false;
    }
    const QString text =
        QStringLiteral("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=WAVELORN Encoder\n"
                       "Comment=Manda in onda la stazione all'avvio della sessione\n"
                       "Exec=%1\n"
                       "Icon=%2\n"
                       "Terminal=false\n"
                       "NoDisplay=true\n"
                       "X-GNOME-Autostart-enabled=true\n")
            .arg(execLine(program), QLatin1String(kApplicationId));
    out.write(text.toUtf8());
    // Owner read and write, read for group and others.
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    if (!out.commit()) {
        *error = out.errorString();
        return false;
    }
    return true;
}

bool autostartentry::remove(QString* error)
{
    QFile f(path());
    // A missing file counts as removed, so switching off twice is not an error.
    if (!f.exists() || f.remove())
        return true;
    *error = f.errorString();
    return false;
}

// ---------------------------------------------------------------------------------------------

namespace {
// Gives each DatabaseWait its own connection name, autostart.probe1, autostart.probe2 and so on,
// so two waits alive at once do not share one. The counter is never reset.
int probeNumber = 0;
}

DatabaseWait::DatabaseWait(const AppConfig& config, std::chrono::milliseconds limit,
                           QObject* parent)
    : QObject(parent), m_probe(QStringLiteral("autostart.probe%1").arg(++probeNumber),
                               DbConnectionSettings::service(config, 15, /*fullForm=*/true)),
      m_limit(limit)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &DatabaseWait::tryOnce);
}

DatabaseWait::~DatabaseWait() = default;

// Resets the clock, the try count and the cap so a wait can be started again. The zero timeout
// makes the first try run on the next event loop turn, not inside start.
void DatabaseWait::start()
{
    m_clock.start();
    m_tries = 0;
    m_cap = kFirstDelay;
    m_timer.start(0);
}

// A try succeeds when the probe connection opens. Only DbError is caught and kept as the last
// error; any other exception leaves this slot.
void DatabaseWait::tryOnce()
{
    ++m_tries;
    try {
        m_probe.open();
        m_probe.close();
        if (m_tries > 1)
            qCInfo(lcDb, "the service database answers after %d tries in %lld s", m_tries,
                   static_cast<long long>(m_clock.elapsed() / 1000));
        emit finished(true);
        return;
    } catch (const DbError& e) {
        m_lastError = e.text();
    }
    // Full jitter below a cap that doubles: stations started by one power cut do not knock
    // on the service together.
    const auto delay = std::max<std::chrono::milliseconds>(
        kLeastDelay, std::chrono::milliseconds(QRandomGenerator::global()->bounded(
                         static_cast<qint64>(m_cap.count()) + 1)));
    m_cap = std::min(m_cap * 2, kDelayCap);
    // Warns once, on the first failure; later failures stay quiet until the final outcome.
    if (m_tries == 1)
        qCWarning(lcDb).noquote() << "the service database does not answer:" << m_lastError
                                  << "- the automatic start tries again for up to"
                                  << m_limit.count() / 60000 << "min";
    // Gives up when the next try would fall past the limit rather than after it. With a 600 s
    // limit, 598 s elapsed and a 3 s delay, 601 s is over, so finished(false) comes now.
    if (std::chrono::milliseconds(m_clock.elapsed()) + delay > m_limit) {
        qCWarning(lcDb).noquote() << "the service database did not answer in" << m_tries
                                  << "tries over" << m_clock.elapsed() / 1000
                                  << "s; the last:" << m_lastError;
        emit finished(false);
        return;
    }
    m_timer.start(delay);
}

// Blocks the caller in a nested event loop until the wait ends or the run is asked to end. An end
// request leaves reachable false, so the caller treats it like an unreachable database.
bool waitForServiceDatabase(const AppConfig& config, AppRun& run, std::chrono::milliseconds limit)
{
    DatabaseWait wait(config, limit);
    QEventLoop loop;
    bool reachable = false;
    QObject::connect(&wait, &DatabaseWait::finished, &loop, [&](bool ok) {
        reachable = ok;
        loop.quit();
    });
    QObject::connect(&run, &AppRun::endRequestedSignal, &loop, &QEventLoop::quit);
    wait.start();
    loop.exec();
    return reachable;
}

// ---------------------------------------------------------------------------------------------

AutostartSetting::AutostartSetting(StationProfile& profile, Keyring& keyring,
                                   DesktopNotices& notices, QString program, QObject* parent)
    : QObject(parent), m_profile(profile), m_keyring(keyring), m_notices(notices),
      m_program(program.isEmpty() ? QCoreApplication::applicationFilePath() : std::move(program))
{}

AutostartSetting::~AutostartSetting() = default;

// The action is enabled only once a station is signed in and nothing is in flight; the check box
// needs only the latter.
void AutostartSetting::bindAction(QAction* action)
{
    m_action = action;
    action->setCheckable(true);
    action->setEnabled(m_signedIn && !m_busy);
    action->setChecked(m_on);
    connect(action, &QAction::toggled, this, &AutostartSetting::setOn);
}

void AutostartSetting::bindCheckBox(QAbstractButton* box)
{
    m_box = box;
    box->setChecked(m_on);
    box->setEnabled(!m_busy);
    connect(box, &QAbstractButton::toggled, this, &AutostartSetting::setOn);
}

void AutostartSetting::watchConsole(QWidget* console)
{
    console->installEventFilter(this);
}

// The console's first Show while not yet signed in counts as the sign-in. The filter is removed
// first so this happens once, and the event is still passed on.
bool AutostartSetting::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show && !m_signedIn) {
        watched->removeEventFilter(this);
        stationSignedIn();
    }
    return QObject::eventFilter(watched, event);
}

// The signal blockers keep the widgets' toggled signals from calling setOn back while the view is
// set.
void AutostartSetting::show(bool on)
{
    m_on = on;
    if (m_action) {
        const QSignalBlocker quiet(m_action);
        m_action->setChecked(on);
    }
    if (m_box) {
        const QSignalBlocker quiet(m_box);
        m_box->setChecked(on);
    }
}

void AutostartSetting::setBusy(bool busy)
{
    m_busy = busy;
    if (m_action)
        m_action->setEnabled(m_signedIn && !busy);
    if (m_box)
        m_box->setEnabled(!busy);
}

// With no autostart entry the setting is off without asking the keyring. With one, it is on only
// if a keyring lookup for the signed-in email succeeds; NotFound is not logged. The QPointer drops
// the answer if this object is gone by then.
void AutostartSetting::stationSignedIn()
{
    m_signedIn = true;
    setBusy(false);
    if (!autostartentry::exists()) {
        show(false);
        emit settled(false);
        return;
    }
    setBusy(true);
    QPointer<AutostartSetting> self(this);
    m_keyring.lookup(m_profile.signInEmail, [self](const Keyring::Result& r) {
        if (!self)
            return;
        self->setBusy(false);
        self->show(r.ok());
        if (!r.ok() && r.failure != Keyring::Failure::NotFound)
            qCInfo(lcUi).noquote()
                << "the automatic start's setting is not known:" << Keyring::failureName(r.failure)
                << r.text;
        emit self->settled(self->m_on);
    });
}

// Logs the reason, posts a notice, unchecks both widgets and reports off.
void AutostartSetting::refuse(const QString& why, const QString& body)
{
    qCWarning(lcUi).noquote() << "automatic start not switched on:" << why;
    m_notices.startNotice(QStringLiteral("Avvio automatico non attivato"), body, true);
    show(false);
    emit settled(false);
}

// While a keyring call is in flight, a toggle only restores the current view; the call's answer
// decides.
void AutostartSetting::setOn(bool on)
{
    if (m_busy) {
        show(m_on); // a change is on its way: it decides
        return;
    }
    // Off while already off still goes on when an entry file exists, so a leftover entry is
    // removed.
    if (on == m_on && (on || !autostartentry::exists()))
        return;
    QPointer<AutostartSetting> self(this);
    // The entry goes first and the view turns off at once; settled(false) follows whether or not
    // the keyring item is forgotten.
    if (!on) {
        QString error;
        if (!autostartentry::remove(&error))
            qCWarning(lcUi).noquote()
                << "the autostart entry" << autostartentry::path() << "cannot be removed:" << error;
        show(false);
        setBusy(true);
        m_keyring.forget([self](const Keyring::Result& r) {
            if (!self)
                return;
            self->setBusy(false);
            if (r.ok())
                qCInfo(lcUi, "automatic start off: the autostart entry and the keyring item "
                             "are removed");
            else
                qCWarning(lcUi).noquote()
                    << "automatic start off, but the keyring item was not removed:"
                    << Keyring::failureName(r.failure) << r.text;
            emit self->settled(false);
        });
        return;
    }
    // Needs both a station name and a sign-in email before anything is stored.
    if (m_profile.stationName.isEmpty() || m_profile.signInEmail.isEmpty()) {
        refuse(QStringLiteral("no station signed in"),
               QStringLiteral("Accedi con la stazione prima di attivare l'avvio automatico."));
        return;
    }
    // Shown on before the store finishes; refuse turns it back off on failure.
    show(true);
    setBusy(true);
    StationCredentials c{m_profile.signInEmail, m_profile.stationName, m_profile.signInPassword};
    // The station name is copied so the log in the callback does not read the profile, which may
    // have changed by then.
    const QString station = c.station;
    m_keyring.store(c, [self, station](const Keyring::Result& r) {
        if (!self)
            return;
        self->setBusy(false);
        if (!r.ok()) {
            self->refuse(QStringLiteral("%1: %2").arg(
                             QLatin1String(Keyring::failureName(r.failure)), r.text),
                         QStringLiteral("Serve il portachiavi del desktop, e %1: la password non "
                                        "viene salvata altrove.")
                             .arg(keyringWords(r.failure)));
            return;
        }
        QString error;
        // If the entry cannot be written, the item just stored is forgotten so no credentials stay
        // without an entry; that result is ignored.
        if (!autostartentry::write(self->m_program, &error)) {
            self->m_keyring.forget([](const Keyring::Result&) {});
            self->refuse(
                QStringLiteral("the autostart entry %1 cannot be written: %2")
                    .arg(autostartentry::path(), error),
                QStringLiteral("Il file di avvio automatico non si può scrivere: %1").arg(error));
            return;
        }
        qCInfo(lcUi).noquote() << "automatic start on for" << station << "- the autostart entry"
                               << autostartentry::path() << "and the keyring item"
                               << Keyring::labelFor(station);
        emit self->settled(true);
    });
}

// ---------------------------------------------------------------------------------------------

AutomaticStart::AutomaticStart(const AppConfig& config, AppRun& run, StationProfile& profile,
                               Keyring& keyring, DesktopNotices& notices, bool toTray,
                               QObject* parent)
    : QObject(parent), m_config(config), m_run(run), m_profile(profile), m_keyring(keyring),
      m_notices(notices), m_toTray(toTray)
{}

AutomaticStart::~AutomaticStart() = default;

// Emits stateChanged only on a real change.
void AutomaticStart::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    emit stateChanged(state);
}

// The clock started here measures the whole automatic start: the database wait limit and the
// on-air message both use it. The lookup passes no email.
void AutomaticStart::start()
{
    m_clock.start();
    setState(State::LookingUp);
    qCInfo(lcUi, "automatic start: the station's sign-in is looked up in the desktop's keyring");
    QPointer<AutomaticStart> self(this);
    m_keyring.lookup({}, [self](const Keyring::Result& r) {
        if (self)
            self->credentialsFound(r);
    });
}

// A failed lookup ends the automatic start; the notice body asks the owner to sign in by hand.
void AutomaticStart::credentialsFound(const Keyring::Result& r)
{
    if (!r.ok()) {
        giveUp(QStringLiteral("%1: %2").arg(QLatin1String(Keyring::failureName(r.failure)), r.text),
               keyringWords(r.failure) + QStringLiteral(": accedi con e-mail e password."));
        return;
    }
    m_credentials = r.credentials;
    qCInfo(lcUi).noquote() << "automatic start: signing in as" << m_credentials.station;
    attempt();
}

// Does nothing when the sign-in form is gone or the run is ending. It is entered again after a
// successful database wait, counting each attempt.
void AutomaticStart::attempt()
{
    if (!fmLogin || m_run.endRequested())
        return;
    ++m_attempts;
    // The broadcast windows open minimized; once signed in they go to the tray.
    for (QWidget* w : {static_cast<QWidget*>(fmShoutcast2), static_cast<QWidget*>(Form2wma)})
        if (w)
            w->setWindowState(w->windowState() | Qt::WindowMinimized);
    const SignInCourse::Outcome outcome =
        fmLogin->signInAutomatically(m_credentials.email, m_credentials.password);
    switch (outcome) {
    case SignInCourse::Outcome::SignedIn:
        break;
    case SignInCourse::Outcome::Refused:
        // One try only: a sign-in the service no longer takes is the owner's to mend.
        giveUp(QStringLiteral("the service refused the saved sign-in of ") + m_credentials.email,
               QStringLiteral("il servizio non accetta più le credenziali salvate di %1: accedi "
                              "di nuovo.")
                   .arg(m_credentials.email));
        return;
    case SignInCourse::Outcome::DatabaseFailed: {
        // The remaining time is kLimit minus all time since start, so every wait shares one
        // budget. With a 10 minute limit and 7 minutes gone, the new wait gets 3 minutes.
        const auto left = DatabaseWait::kLimit - std::chrono::milliseconds(m_clock.elapsed());
        // When no more than the first delay is left, a wait could not even retry, so it gives up
        // at once.
        if (left <= DatabaseWait::kFirstDelay) {
            giveUp(QStringLiteral("the service database failed during sign-in"),
                   QStringLiteral("il database del servizio non risponde: accedi quando è di "
                                  "nuovo raggiungibile."));
            return;
        }
        setState(State::WaitingForDatabase);
        m_wait = new DatabaseWait(m_config, left, this);
        // Deleted later because finished is emitted from within the wait's own slot.
        connect(m_wait, &DatabaseWait::finished, this, [this](bool ok) {
            m_wait->deleteLater();
            m_wait = nullptr;
            if (ok)
                attempt();
            else
                giveUp(QStringLiteral("the service database did not come back"),
                       QStringLiteral("il database del servizio non risponde da 10 minuti: "
                                      "accedi quando è di nuovo raggiungibile."));
        });
        m_wait->start();
        return;
    }
    case SignInCourse::Outcome::Failed:
        giveUp(QStringLiteral("a sign-in step failed (see above)"),
               QStringLiteral("l'accesso automatico non è andato a buon fine: accedi con e-mail "
                              "e password."));
        return;
    }

    // Signed in: the engine window and the console are shown (minimized), the cast starting.
    for (QWidget* w : {static_cast<QWidget*>(fmShoutcast2), static_cast<QWidget*>(Form2wma)})
        if (w && m_toTray)
            w->hide();
    setState(State::WaitingForAir);
    qCInfo(lcUi).noquote() << "automatic start: signed in as" << m_profile.stationName
                           << (m_toTray ? "- the windows are in the tray"
                                        : "- the windows are minimized (no tray)");
    // Both engine signals lead to the same check, and the direct call below covers an engine that
    // is already on the air.
    if (fmShoutcast2) {
        connect(fmShoutcast2, &TfmShoutcast2::airStateChanged, this, &AutomaticStart::followEngine);
        connect(fmShoutcast2, &TfmShoutcast2::attemptFinished, this, &AutomaticStart::followEngine);
    }
    followEngine();
}

// Acts only once: after reaching OnAir, the state check and the disconnect stop further engine
// signals from reaching this object.
void AutomaticStart::followEngine()
{
    if (m_state != State::WaitingForAir || !fmShoutcast2 ||
        fmShoutcast2->airState() != TfmShoutcast2::AirState::OnAir)
        return;
    setState(State::OnAir);
    fmShoutcast2->disconnect(this);
    qCInfo(lcUi).noquote() << "On the air by itself after the session started:"
                           << m_profile.stationName << "(automatic start," << m_clock.elapsed()
                           << "ms)";
    m_notices.startNotice(
        QStringLiteral("In onda automaticamente dopo l'avvio"),
        QStringLiteral("Il programma è partito da solo con la sessione e la stazione %1 è in "
                       "onda. Le finestre sono %2.")
            .arg(m_profile.stationName, m_toTray ? QStringLiteral("nell'area di notifica")
                                                 : QStringLiteral("ridotte a icona")),
        false);
}

// Bodies are written in lower case so phrases such as keyringWords can be reused, so the first
// letter is raised here. The broadcast windows are then unminimized and the sign-in window is
// brought forward.
void AutomaticStart::giveUp(const QString& logged, const QString& body)
{
    qCWarning(lcUi).noquote() << "automatic start given up, the sign-in window is shown:" << logged;
    QString text = body;
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    m_notices.startNotice(QString::fromUtf8(kGivenUpSummary), text, true);
    for (QWidget* w : {static_cast<QWidget*>(fmShoutcast2), static_cast<QWidget*>(Form2wma)})
        if (w)
            w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    setState(State::SignInWindow);
    if (fmLogin) {
        fmLogin->show();
        fmLogin->raise();
        fmLogin->activateWindow();
    }
}
