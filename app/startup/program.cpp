#include "program.h"

#include "UfmShoutCast.h"
#include "UfmShoutcast2.h"
#include "Ufmdm.h"
#include "appconfig.h"
#include "apperror.h"
#include "apprun.h"
#include "autostart.h"
#include "dbconnection.h"
#include "firstlaunch.h"
#include "forms.h"
#include "hiddenwindows.h"
#include "ownerstatus.h"
#include "programhalt.h"
#include "stationprofile.h"
#include "ufmLogin.h"
#include "ufmRegistrazione.h"
#include "ufmRip.h"
#include "ufmWMA.h"
#include "wavelornapplication.h"
#include "wllog.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <exception>

namespace {

// The engine's meter keeps the bar's pace only while the console that shows it can be seen:
// hidden (to the tray) or minimized, it is read as often as the dead-air watch needs.
class MeterSight : public QObject {
public:
    MeterSight(TForm2wma* console, TfmShoutcast2* engine)
        : QObject(console), m_console(console), m_engine(engine)
    {
        console->installEventFilter(this);
        follow();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange:
            follow();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void follow() { m_engine->setMeterSeen(m_console->isVisible() && !m_console->isMinimized()); }

    TForm2wma* m_console;
    TfmShoutcast2* m_engine;
};

// Before the windows: an automatic start waits for the service database (at a boot the network
// may come later), and says so when it gives up; the creation then fails as a manual start's.
void waitForDatabaseAtAutomaticStart(const AppConfig& config, AppRun& run)
{
    qCInfo(lcUi, "started by the session's autostart entry (%s)", kAutostartSwitch);
    if (waitForServiceDatabase(config, run))
        return;
    StationStatus none;
    DesktopNotices notices(&none);
    notices.startNotice(QStringLiteral("Avvio automatico non riuscito"),
                        QStringLiteral("Il database del servizio non risponde da 10 minuti: la "
                                       "stazione non va in onda da sola."),
                        true);
}

// After the windows and the owner's status: the setting of the automatic start on the tray's
// menu and the console, then the main window, or the automatic start's course.
class StartupCourse {
public:
    StartupCourse(AppContext& ctx, Program& program, OwnerStatus& owner, bool automatic)
        : m_setting(ctx.profile, m_keyring, owner.notices())
    {
        m_setting.bindAction(owner.tray().autostartAction());
        if (Form2wma) {
            m_setting.bindCheckBox(Form2wma->CBAVVIOAUTOMATICO);
            m_setting.watchConsole(Form2wma);
        }
        if (automatic) {
            m_automatic =
                std::make_unique<AutomaticStart>(ctx.config, ctx.run, ctx.profile, m_keyring,
                                                 owner.notices(), owner.tray().isShown());
            m_automatic->start();
        } else {
            program.showMain();
        }
    }

private:
    Keyring m_keyring;
    AutostartSetting m_setting;
    std::unique_ptr<AutomaticStart> m_automatic;
};

} // namespace

Program::Program(AppContext& ctx) : m_ctx(ctx) {}

Program::~Program()
{
    destroy();
}

template <class T, class... Args> T* Program::make(T*& reference, Args&&... args)
{
    std::unique_ptr<T> object;
    if constexpr (std::is_constructible_v<T, AppContext&, Args...>)
        object = std::make_unique<T>(m_ctx, std::forward<Args>(args)...);
    else
        object = std::make_unique<T>(std::forward<Args>(args)...);
    reference = object.get();
    m_clearReferences.push_back([&reference] { reference = nullptr; });
    m_objects.push_back(std::move(object));
    return reference;
}

namespace {

// Destroys what a creation made so far unless the creation got to its end.
class CreationGuard {
public:
    explicit CreationGuard(Program& program) : m_program(program) {}
    ~CreationGuard()
    {
        if (!m_done)
            m_program.destroy();
    }
    CreationGuard(const CreationGuard&) = delete;
    CreationGuard& operator=(const CreationGuard&) = delete;
    void done() { m_done = true; }

private:
    Program& m_program;
    bool m_done = false;
};

} // namespace

void Program::create()
{
    CreationGuard guard(*this);
    try {
        make(fmLogin);
        // A catalog that opens but cannot serve (not a database, truncated, no accounts table)
        // ends the start-up here, not at the first sign-in.
        fmLogin->checkCatalog();
    } catch (const DbError& e) {
        // The embedded catalog is a file of the owner's: the box names it and says why.
        if (m_ctx.config.dbDriver != QLatin1String("QSQLITE"))
            throw;
        throw AppError(firstlaunch::catalogFailureText(
            m_ctx.config.dataFile(m_ctx.config.serviceDb.catalog), e.text()));
    }
    // Sign-up runs its queries on the sign-in connection.
    make(fmRegistrazione, &fmLogin->dbsql());
    fmLogin->setSignUpWindow(fmRegistrazione);
    make(fmMusica2);
    make(dm);
    make(fmFrasiPredefinite);
    make(fmCrealatuaradiowm);
    make(fmRip);
    make(fmCollegati);
    make(fmCreazioneCollegati);
    make(fmAscolta);
    make(fmStatistiche2);
    make(fmPannelloDiControlloShoutcast);
    make(FMATTESA);
    make(fmShoutcast2);
    make(Form2wma);
    // The console reaches the sign-in window's mixer, line index and account reads; sign-in
    // hands the console and the engine window the station.
    Form2wma->setSignIn(&m_consoleSignIn);
    fmLogin->setHandoff(&m_handoff);
    Form2wma->setEngine(fmShoutcast2);
    // The engine's meter moves the console's level bar.
    QObject::connect(fmShoutcast2, &TfmShoutcast2::consoleMeterChanged, Form2wma,
                     &TForm2wma::showInputLevel);
    new MeterSight(Form2wma, fmShoutcast2); // owned by the console
    make(fmShoutCast7);
    guard.done();
}

void Program::showMain()
{
    fmLogin->show();
}

void Program::destroy()
{
    while (!m_objects.empty()) {
        m_objects.pop_back();
        m_clearReferences.back()();
        m_clearReferences.pop_back();
    }
    m_ctx.profile.clear();
}

std::vector<QObject*> Program::objects() const
{
    std::vector<QObject*> list;
    for (const auto& o : m_objects)
        list.push_back(o.get());
    return list;
}

int runProgram(WavelornApplication& app, const AppConfig& config, Shell& shell,
               MixerBackend& mixerBackend, const std::function<void(AppRun&)>& beforeStart,
               const StartOptions* options)
{
    const bool automatic = options && options->automatic;
    StationProfile profile;
    AppRun run;
    app.setRun(&run);
    if (beforeStart)
        beforeStart(run);
    AppContext ctx{config, profile, run, shell, mixerBackend};
    Program program(ctx);
    if (automatic)
        waitForDatabaseAtAutomaticStart(config, run);
    try {
        program.create();
    } catch (const ProgramHalt& halt) {
        app.setRun(nullptr);
        return halt.exitCode;
    } catch (const AppError& e) {
        run.showError(e.text());
        app.setRun(nullptr);
        return 1;
    } catch (const std::exception& e) {
        run.showError(QString::fromUtf8(e.what()));
        app.setRun(nullptr);
        return 1;
    }
    {
        OwnerStatus owner(run, [&program] { return program.stationSignedIn(); });
        StartupCourse course(ctx, program, owner, automatic);
        QApplication::exec();
    }
    program.destroy();
    app.setRun(nullptr);
    return 0;
}

void raiseFrontWindow(const QString& token)
{
    QWidget* window = QApplication::activeModalWidget();
    if (!window && Form2wma && Form2wma->isVisible())
        window = Form2wma;
    if (!window && fmLogin && fmLogin->isVisible())
        window = fmLogin;
    if (!window) {
        qCInfo(lcUi, "no window to bring to the front yet");
        return;
    }
    // Qt's Wayland plugin activates with the token found in the environment.
    if (!token.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->raise();
    window->activateWindow();
    qCInfo(lcUi, "brought %s to the front", qUtf8Printable(window->objectName()));
}
