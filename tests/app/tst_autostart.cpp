// Starting with the session: the setting stores the sign-in in a real keyring
// (gnome-keyring-daemon on a private session bus, a private home) and writes the autostart
// entry; the entry's command then puts the station on the air with nobody at the keyboard,
// with no file of ours holding the password; switching it off removes both. An automatic start
// that finds neither the database nor the sound server waits for them.
#include "../account/tst_signin_harness.h"
#include "autostart.h"
#include "desktopnotices.h"
#include "icecastserver.h"
#include "keyring.h"
#include "notificationserver.h"
#include "pgserver.h"
#include "platformmixer.h"
#include "pulseserver.h"
#include "sessionbus.h"
#include "stationstatus.h"

#include <QCheckBox>
#include <QDBusConnectionInterface>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using namespace signintest;

namespace {

constexpr int kOnAirMs = 60000;

// The desktop's keyring of the test's session: unlocked with an empty password at its start, as
// a login does, serving the Secret Service on the private bus.
class KeyringDaemon {
public:
    bool start(const QProcessEnvironment& env, const SessionBus& bus)
    {
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("gnome-keyring-daemon"),
                        {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                         QStringLiteral("--components=secrets")});
        if (!m_process.waitForStarted(10000))
            return false;
        m_process.write("\n"); // the login's (empty) password
        m_process.closeWriteChannel();
        QDBusConnection probe = const_cast<SessionBus&>(bus).connect(QStringLiteral("probe"));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000) {
            if (probe.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")))
                return true;
            QTest::qWait(100);
        }
        return false;
    }
    ~KeyringDaemon()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

private:
    QProcess m_process;
};

// secret-tool, the keyring's own command-line tool, on the test's session.
QString secretTool(const QProcessEnvironment& env, const QStringList& args)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("secret-tool"), args);
    p.waitForFinished(20000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Files under dir whose bytes hold needle (in any letter case).
QStringList filesHolding(const QString& dir, const QByteArray& needle)
{
    QStringList found;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().toLower().contains(needle.toLower()))
            found << f.fileName();
    }
    return found;
}

TestAccount station(quint16 port)
{
    TestAccount a;
    a.email = QStringLiteral("onda@radio.example");
    a.password = QStringLiteral("Onda2024"); // also the stream's password
    a.station = QStringLiteral("RadioOnda");
    a.port = port;
    return a;
}

} // namespace

class TestAutostart : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void optInThenTheEntrysCommandGoesOnAirByItselfAndOptOutRemovesBoth();
    void anAutomaticStartWaitsForTheDatabaseAndTheSoundServer();

private:
    QTemporaryDir m_dir;
    QString m_home;
    QProcessEnvironment m_env;
    std::unique_ptr<SessionBus> m_bus;
    KeyringDaemon m_keyring;
    std::unique_ptr<NotificationServer> m_notices;
};

void TestAutostart::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_home = m_dir.filePath(QStringLiteral("home"));
    const QString runtime = m_dir.filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(m_home) && QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_bus = std::make_unique<SessionBus>();
    QVERIFY2(m_bus->isRunning(), qPrintable(m_bus->error()));

    // The session of the test (this process's too: the keyring's client and the entry's path).
    const QList<std::pair<const char*, QString>> session = {
        {"HOME", m_home},
        {"XDG_CONFIG_HOME", m_home + QStringLiteral("/.config")},
        {"XDG_DATA_HOME", m_home + QStringLiteral("/.local/share")},
        {"XDG_STATE_HOME", m_home + QStringLiteral("/.local/state")},
        {"XDG_CACHE_HOME", m_home + QStringLiteral("/.cache")},
        {"XDG_RUNTIME_DIR", runtime},
        {"DBUS_SESSION_BUS_ADDRESS", m_bus->address()},
    };
    m_env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_ACTIVATION_TOKEN"})
        m_env.remove(QString::fromLatin1(name));
    m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const auto& [name, value] : session) {
        qputenv(name, value.toLocal8Bit());
        m_env.insert(QString::fromLatin1(name), value);
    }
    QVERIFY2(m_keyring.start(m_env, *m_bus), "gnome-keyring-daemon does not serve the bus");
    m_notices = std::make_unique<NotificationServer>(m_bus->connect(QStringLiteral("notices")));
    QVERIFY(m_notices->isRegistered());
}

void TestAutostart::optInThenTheEntrysCommandGoesOnAirByItselfAndOptOutRemovesBoth()
{
    PulseServer pulse({{QStringLiteral("s1"), QStringLiteral("Altoparlanti di prova")}});
    QVERIFY2(pulse.isRunning(), qPrintable(pulse.error()));
    QVERIFY(pulse.playTone());
    IcecastServer::Options options;
    options.sourcePassword = QStringLiteral("Onda2024");
    IcecastServer ice(options);
    QVERIFY2(ice.isRunning(), qPrintable(ice.error()));
    auto db = TestDb::sqlite();
    const TestAccount account = station(ice.port());
    db->addAccount(account);

    // The program as installed in a folder of its own, its embedded catalog beside it.
    const QString bin = m_dir.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    const QString program = bin + QStringLiteral("/WavelornEncoder");
    QVERIFY(QFile::copy(qEnvironmentVariable("WL_BUILD_DIR") + QStringLiteral("/WavelornEncoder"),
                        program));
    QVERIFY(QFile::copy(db->sqliteFile(), bin + QStringLiteral("/service.sqlite")));

    QDBusConnection client = m_bus->connect(QStringLiteral("client"));
    ice.kill(); // the program ends before its cast gets anywhere
    {
        // The owner signs in and ticks "Avvio automatico" on the console.
        auto mixer = createPlatformMixerBackend();
        QTRY_VERIFY(mixer->deviceCount() > 0);
        Session s(db->config(), *mixer);
        QVERIFY(s.start());
        Keyring keyring;
        StationStatus status;
        DesktopNotices notices(&status, client);
        AutostartSetting setting(s.profile(), keyring, notices, program);
        setting.bindCheckBox(Form2wma->CBAVVIOAUTOMATICO);
        setting.watchConsole(Form2wma);
        QSignalSpy settled(&setting, &AutostartSetting::settled);
        s.signIn(account.email, account.password);
        QTRY_COMPARE(settled.size(), 1);
        QCOMPARE(settled.takeFirst().first().toBool(), false); // off by default
        QVERIFY(!Form2wma->CBAVVIOAUTOMATICO->isChecked());

        Form2wma->CBAVVIOAUTOMATICO->click();
        QTRY_COMPARE_WITH_TIMEOUT(settled.size(), 1, 20000);
        QCOMPARE(settled.takeFirst().first().toBool(), true);
        QVERIFY(Form2wma->CBAVVIOAUTOMATICO->isChecked());
        QTRY_COMPARE(keyring.pending(), 0);
    } // the end of the program

    // The item is in the keyring, labelled for the owner; the entry starts the program.
    // As the sign-in fields have them (in capitals).
    const QString email = account.email.toUpper();
    const QString password = account.password.toUpper();
    QCOMPARE(secretTool(m_env, {QStringLiteral("lookup"), QStringLiteral("email"), email}),
             password);
    const QString items = secretTool(m_env, {QStringLiteral("search"), QStringLiteral("--all"),
                                             QStringLiteral("station"), account.station});
    QVERIFY2(items.contains(QStringLiteral("label = Wavelorn Encoder – RadioOnda")),
             qPrintable(items));
    const QString entry = autostartentry::path();
    QCOMPARE(entry, m_home + QStringLiteral("/.config/autostart/it.wavelorn.Encoder.desktop"));
    QSettings desktop(entry, QSettings::IniFormat);
    const QStringList command =
        QProcess::splitCommand(desktop.value(QStringLiteral("Desktop Entry/Exec")).toString());
    QCOMPARE(command, (QStringList{program, QStringLiteral("--autostart")}));

    // The session starts it: on the air with nobody at the keyboard, and it says so.
    QVERIFY(ice.start());
    const int noticesBefore = m_notices->calls().size();
    QProcess started;
    QProcessEnvironment env = m_env;
    env.insert(QStringLiteral("PULSE_SERVER"), pulse.serverAddress());
    started.setProcessEnvironment(env);
    started.setProcessChannelMode(QProcess::MergedChannels);
    started.start(command.first(), command.mid(1));
    QVERIFY(started.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(ice.hasSource(QStringLiteral("/stream")), kOnAirMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const auto& c : m_notices->calls().mid(noticesBefore))
                if (c.summary == QStringLiteral("In onda automaticamente dopo l'avvio"))
                    return true;
            return false;
        }(),
        20000);
    QCOMPARE(db->value(QStringLiteral("SELECT COUNT(*) FROM ConnessioniTessaroFTP")).toInt(), 1);
    started.kill();
    started.waitForFinished(10000);
    const QString output = QString::fromUtf8(started.readAll());
    QVERIFY2(output.contains(QStringLiteral("On the air by itself after the session started")),
             qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("answered by the automatic start")),
             qPrintable(output));

    // Nothing in the home folder holds the password: not the log, not the entry, not a
    // setting (the keyring keeps its files there, encrypted).
    QCOMPARE(filesHolding(m_home, password.toUtf8()), QStringList());

    // Switched off: the entry and the item are gone.
    {
        StationProfile profile;
        profile.signInEmail = email;
        profile.stationName = account.station;
        Keyring keyring;
        StationStatus status;
        DesktopNotices notices(&status, client);
        AutostartSetting setting(profile, keyring, notices, program);
        QCheckBox box;
        setting.bindCheckBox(&box);
        QSignalSpy settled(&setting, &AutostartSetting::settled);
        setting.stationSignedIn();
        QTRY_COMPARE_WITH_TIMEOUT(settled.size(), 1, 20000);
        QVERIFY(box.isChecked()); // found on: the entry and this station's item
        box.click();
        QTRY_COMPARE_WITH_TIMEOUT(settled.size(), 2, 20000);
        QVERIFY(!box.isChecked());
        QTRY_COMPARE(keyring.pending(), 0);
    }
    QVERIFY(!QFile::exists(entry));
    QCOMPARE(secretTool(m_env, {QStringLiteral("search"), QStringLiteral("--all"),
                                QStringLiteral("email"), email}),
             QString());
}

void TestAutostart::anAutomaticStartWaitsForTheDatabaseAndTheSoundServer()
{
    WL_REQUIRE_POSTGRES();
    IcecastServer::Options options;
    options.sourcePassword = QStringLiteral("Onda2024");
    IcecastServer ice(options);
    QVERIFY2(ice.isRunning(), qPrintable(ice.error()));
    PgServer pg;
    QVERIFY2(pg.start(), qPrintable(pg.error()));
    auto db = TestDb::postgres(pg, QStringLiteral("autostart"));
    const TestAccount account = station(ice.port());
    db->addAccount(account);

    // The saved sign-in, as the setting left it.
    QDBusConnection client = m_bus->connect(QStringLiteral("late"));
    Keyring keyring;
    bool stored = false;
    keyring.store({account.email, account.station, account.password.toUpper()},
                  [&](const Keyring::Result& r) { stored = r.ok(); });
    QTRY_VERIFY_WITH_TIMEOUT(stored, 20000);

    // A boot: neither the database nor the sound server is up yet.
    PulseServer pulse({{QStringLiteral("s1"), QStringLiteral("Altoparlanti di prova")}});
    QVERIFY2(pulse.isRunning(), qPrintable(pulse.error()));
    QVERIFY(pulse.kill());
    pg.stop();
    auto mixer = createPlatformMixerBackend();
    Session s(db->config(), *mixer);

    // The database comes after 20 s; the sound server 10 s after sign-in began to wait for it.
    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(20000, this, [&] { QVERIFY(pg.restart()); });
    QVERIFY(waitForServiceDatabase(s.config(), s.run()));
    QVERIFY2(clock.elapsed() >= 19000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(s.start(nullptr, /*show=*/false));
    QVERIFY(mixer->deviceCount() == 0);
    clock.restart();
    QTimer::singleShot(10000, this, [&] {
        // Once more when a loaded machine kept the first start from answering in time.
        QVERIFY2(pulse.restart() || pulse.restart(), qPrintable(pulse.error()));
        QVERIFY(pulse.playTone());
    });

    StationStatus status;
    DesktopNotices notices(&status, client);
    const int noticesBefore = m_notices->calls().size();
    AutomaticStart course(s.config(), s.run(), s.profile(), keyring, notices, /*toTray=*/true);
    course.start();
    QTRY_VERIFY_WITH_TIMEOUT(course.state() == AutomaticStart::State::OnAir, kOnAirMs);
    QVERIFY(ice.hasSource(QStringLiteral("/stream")));
    QVERIFY(clock.elapsed() >= 10000);
    QCOMPARE(course.attempts(), 1);
    // Nothing waited for a user; the windows are in the tray; one notice says it all.
    QCOMPARE(s.boxes.waited, QStringList());
    QVERIFY(!fmLogin->isVisible() && !Form2wma->isVisible() && !fmShoutcast2->isVisible());
    QCOMPARE(fmLogin->VolumeLineIndex, 0);
    QTRY_COMPARE(m_notices->calls().size(), noticesBefore + 1);
    QCOMPARE(m_notices->calls().last().summary,
             QStringLiteral("In onda automaticamente dopo l'avvio"));
    db->reconnect();
    QCOMPARE(db->value(QStringLiteral("SELECT COUNT(*) FROM ConnessioniTessaroFTP")).toInt(), 1);

    bool forgotten = false;
    keyring.forget([&](const Keyring::Result& r) { forgotten = r.ok(); });
    QTRY_VERIFY_WITH_TIMEOUT(forgotten, 20000);
}

QTEST_MAIN(TestAutostart)
#include "tst_autostart.moc"
