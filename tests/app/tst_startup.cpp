// Start-up and exit: the sixteen objects in their order, the main window, the creation
// failure, closing windows.
#include "UfmShoutCast.h"
#include "UfmShoutcast2.h"
#include "Ufmdm.h"
#include "apprun.h"
#include "audiotesthelpers.h"
#include "fakemixerbackend.h"
#include "fakeshell.h"
#include "forms.h"
#include "program.h"
#include "stationprofile.h"
#include "testdb.h"
#include "ufmLogin.h"
#include "ufmWMA.h"
#include "wavelornapplication.h"

#include <QAbstractButton>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

namespace {
// One row per object the program creates; a row's index in kOrder is the creation index compared
// against program.objects(), and reading the table backwards gives the expected destruction order.
struct Expected {
    const char* className;
    const char* instance;
    const char* caption; // nullptr: not a window
};
// An empty caption marks a window whose title is empty, which differs from nullptr: only the dm
// row has nullptr, and for it the qobject_cast to QWidget must fail.
const Expected kOrder[] = {
    {"TfmLogin", "fmLogin", "Wavelorn Encoder 5.0"},
    {"TfmRegistrazione", "fmRegistrazione", "Registrazione"},
    {"TfmMusica2", "fmMusica2", "Libreria Musicale"},
    {"Tdm", "dm", nullptr},
    {"TfmFrasiPredefinite", "fmFrasiPredefinite", "Scegli la frase"},
    {"TfmCrealatuaradiowm", "fmCrealatuaradiowm", "Crea la tua radio"},
    {"TfmRip", "fmRip", ""},
    {"TfmCollegati", "fmCollegati", "Collegamento ad un altra radio"},
    {"TfmCreazioneCollegati", "fmCreazioneCollegati",
     "Creazione elenco radio in corso Attendere..."},
    {"TfmAscolta", "fmAscolta", "Ascolta o guarda"},
    {"TfmStatistiche2", "fmStatistiche2", "Statistiche Iin tempo reale"},
    {"TfmPannelloDiControlloShoutcast", "fmPannelloDiControlloShoutcast",
     "Pannello di Controllo ShoutCast"},
    {"TFMATTESA", "FMATTESA", "ATTENDERE PREGO!!!"},
    {"TfmShoutcast2", "fmShoutcast2", ""},
    {"TForm2wma", "Form2wma", "Trasmissione Live!!!  Vers. 5.0"},
    {"TfmShoutCast7", "fmShoutCast7", "Connetti"},
};

// Each entry reads "objectName|windowTitle", e.g. "fmLogin|Wavelorn Encoder 5.0". Passing the
// error box as except leaves it out, so an empty list means no other window was on screen while
// the box was up.
QStringList visibleTopLevels(const QWidget* except = nullptr)
{
    QStringList names;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w != except)
            names << w->objectName() + QLatin1Char('|') + w->windowTitle();
    return names;
}

// A watchdog so that a loop that does not end fails the test instead of hanging it.
void armWatchdog(bool& fired)
{
    // The flag is captured by reference, so the caller's bool must outlive runProgram. exit(99)
    // ends the event loop so runProgram returns; the test then fails on the flag rather than
    // hanging.
    QTimer::singleShot(20000, qApp, [&fired] {
        fired = true;
        qApp->exit(99);
    });
}
} // namespace

class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void init();
    void createsInOrderShowsOnlyTheMainWindowAndDestroysInReverse();
    void creationFailureShowsTheErrorAndEndsWithCode1();
    void closingAnotherWindowHidesItClosingTheMainWindowEndsTheRun();
    void theMeterKeepsTheBarsPaceOnlyWhileTheConsoleCanBeSeen();
    void beforeSignInTheTrayOnlyRaisesTheSignInWindow();
    void unusableCatalogEndsTheStartUpWithCode1_data();
    void unusableCatalogEndsTheStartUpWithCode1();

private:
    std::unique_ptr<TestDb> m_db;
    FakeShell m_shell;
    FakeMixerBackend m_mixer;
};

// Runs before each test, so every test starts from a fresh SQLite catalog and a fake mixer with
// one device, "Fake mixer", whose playback line "Volume" has one source, "Altoparlanti".
void TestStartup::init()
{
    m_db = TestDb::sqlite();
    FakeMixerBackend::Destination playback;
    playback.line = {100, QStringLiteral("Volume"), {FakeMixerBackend::volume(1000)}};
    playback.sources = {{101, QStringLiteral("Altoparlanti"), {FakeMixerBackend::volume(1001)}}};
    m_mixer.devices = {{QStringLiteral("Fake mixer"), {playback}}};
}

void TestStartup::createsInOrderShowsOnlyTheMainWindowAndDestroysInReverse()
{
    const AppConfig config = m_db->config();
    StationProfile profile;
    AppRun run;
    AppContext ctx{config, profile, run, m_shell, m_mixer};
    // Program is built straight from an AppContext, without runProgram and its event loop, so
    // create and destroy can be checked step by step.
    Program program(ctx);
    program.create();

    const auto objects = program.objects();
    QCOMPARE(int(objects.size()), 16);
    // For each index, the class and object name must match kOrder, and the object must be a widget
    // exactly when the row has a caption; each window must still be hidden after create.
    for (int i = 0; i < 16; ++i) {
        QCOMPARE(objects[i]->metaObject()->className(), kOrder[i].className);
        QCOMPARE(objects[i]->objectName(), QString::fromLatin1(kOrder[i].instance));
        auto* w = qobject_cast<QWidget*>(objects[i]);
        QCOMPARE(w != nullptr, kOrder[i].caption != nullptr);
        if (w) {
            QCOMPARE(w->windowTitle(), QString::fromUtf8(kOrder[i].caption));
            QVERIFY2(!w->isVisible(), kOrder[i].instance);
        }
    }
    // create also fills the global pointers; fmLogin must be the first object created.
    QCOMPARE(static_cast<QObject*>(fmLogin), objects[0]);
    QVERIFY(dm && fmShoutcast2 && Form2wma && fmShoutCast7 && FMATTESA);

    // showMain shows fmLogin and no other top-level window, and sets the display name that
    // AppRun::title also reports.
    program.showMain();
    QCOMPARE(visibleTopLevels(), QStringList{QStringLiteral("fmLogin|Wavelorn Encoder 5.0")});
    QCOMPARE(QApplication::applicationDisplayName(), QStringLiteral("WAVELORN Encoder"));
    QCOMPARE(AppRun::title(), QStringLiteral("WAVELORN Encoder"));

    // Exit: the last created first, then the profile emptied.
    QStringList destroyed;
    // Each name is copied when the connection is made, so the lambda never reads the object as it
    // is being destroyed; the list then records the actual destruction order.
    for (QObject* o : program.objects())
        connect(o, &QObject::destroyed,
                [&destroyed, name = o->objectName()] { destroyed << name; });
    // The profile is filled just before destroy, so finding it empty afterwards shows that destroy
    // cleared it.
    profile.stationName = QStringLiteral("RadioProva");
    profile.port = QStringLiteral("10000");
    program.destroy();

    QStringList expected;
    for (int i = 15; i >= 0; --i)
        expected << QString::fromLatin1(kOrder[i].instance);
    QCOMPARE(destroyed, expected);
    // After destroy the global pointers read null, so no code can reach a deleted window through
    // them.
    QVERIFY(!fmLogin && !dm && !Form2wma && !fmShoutCast7);
    QVERIFY(profile.stationName.isEmpty() && profile.port.isEmpty());
}

void TestStartup::creationFailureShowsTheErrorAndEndsWithCode1()
{
    AppConfig config = m_db->config();
    // Without the catalog file, opening the database fails during creation.
    QVERIFY(QFile::remove(m_db->sqliteFile())); // the service host is gone
    QString text;
    QStringList visibleMeanwhile;
    auto* app = static_cast<WavelornApplication*>(qApp);
    // The callback installs a wait hook that runs in place of waiting on the modal box: it keeps
    // the box's text and the other visible windows, then clicks the first button so runProgram can
    // return.
    const int rc = runProgram(*app, config, m_shell, m_mixer, [&](AppRun& run) {
        run.setWaitHook([&](QWidget& box) {
            text = static_cast<QMessageBox&>(box).text();
            visibleMeanwhile = visibleTopLevels(&box);
            static_cast<QMessageBox&>(box).buttons().value(0)->click();
        });
    });
    QCOMPARE(rc, 1);
    // The file, why in Italian, then the provider's own text.
    QVERIFY2(text.contains(m_db->sqliteFile()) && text.contains(QStringLiteral("non esiste")) &&
                 text.contains(QStringLiteral("unable to open database file")),
             qPrintable(text));
    QVERIFY2(visibleMeanwhile.isEmpty(), qPrintable(visibleMeanwhile.join(", ")));
    QVERIFY(!fmLogin && !dm);
    // The failed open must not leave an empty database file behind at that path.
    QVERIFY(!QFile::exists(m_db->sqliteFile())); // nothing created in its place
}

void TestStartup::unusableCatalogEndsTheStartUpWithCode1_data()
{
    QTest::addColumn<QString>("damage");
    // Each row damages the catalog in its own way; "no utenti" leaves a valid SQLite file that
    // lacks the accounts table.
    QTest::newRow("not a database") << QStringLiteral("text");
    QTest::newRow("truncated") << QStringLiteral("truncated");
    QTest::newRow("no accounts table") << QStringLiteral("no utenti");
}

// A catalog file that opens but cannot serve: the error box before any window, exit code 1.
void TestStartup::unusableCatalogEndsTheStartUpWithCode1()
{
    QFETCH(QString, damage);
    const QString file = m_db->sqliteFile();
    if (damage == QLatin1String("no utenti")) {
        m_db->exec(QStringLiteral("DROP TABLE utenti"));
    } else {
        // With 200 rows the file is larger than 8192 bytes, so halving it cuts off whole data
        // pages instead of an empty tail; e.g. 16384 bytes become 8192.
        for (int i = 0; i < 200; ++i) // enough rows for the table to span pages
            m_db->exec(QStringLiteral("INSERT INTO utenti (myid, myemail, mynomeradio, myporta) "
                                      "VALUES (?, ?, ?, ?)"),
                       {i + 1, QStringLiteral("a%1@x.it").arg(i), QStringLiteral("R%1").arg(i),
                        10000 + 2 * i});
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadWrite));
        if (damage == QLatin1String("text")) {
            // resize(0) first, so nothing of the old SQLite content remains before the text is
            // written.
            f.resize(0);
            f.write("Questo non è un database, ma un file di testo.\n");
        } else {
            QVERIFY(f.size() > 8192);
            f.resize(f.size() / 2);
        }
    }
    QString text;
    QStringList visibleMeanwhile;
    auto* app = static_cast<WavelornApplication*>(qApp);
    const int rc = runProgram(*app, m_db->config(), m_shell, m_mixer, [&](AppRun& run) {
        run.setWaitHook([&](QWidget& box) {
            text = static_cast<QMessageBox&>(box).text();
            visibleMeanwhile = visibleTopLevels(&box);
            static_cast<QMessageBox&>(box).buttons().value(0)->click();
        });
    });
    // Every kind of damage must end the same way: code 1, a box with non-empty text, no window
    // shown meanwhile, and fmLogin null afterwards.
    QCOMPARE(rc, 1);
    QVERIFY2(!text.isEmpty(), "the error box shows the error's text");
    QVERIFY2(visibleMeanwhile.isEmpty(), qPrintable(visibleMeanwhile.join(", ")));
    QVERIFY(!fmLogin);
}

void TestStartup::closingAnotherWindowHidesItClosingTheMainWindowEndsTheRun()
{
    const AppConfig config = m_db->config();
    bool consoleHiddenAndAlive = false;
    bool watchdog = false;
    armWatchdog(watchdog);
    auto* app = static_cast<WavelornApplication*>(qApp);
    const int rc = runProgram(*app, config, m_shell, m_mixer, [&](AppRun&) {
        // The zero-delay timer runs the steps once the event loop started by runProgram is
        // running.
        QTimer::singleShot(0, qApp, [&] {
            QWidget* console = Form2wma;
            console->show();
            console->close();
            // Closing the console must only hide it: Form2wma is still set. Closing fmLogin, the
            // main window, then ends the run with code 0, after which both pointers are null.
            consoleHiddenAndAlive = Form2wma && !console->isVisible();
            fmLogin->close();
        });
    });
    QVERIFY(!watchdog);
    QCOMPARE(rc, 0);
    QVERIFY(consoleHiddenAndAlive);
    QVERIFY(!fmLogin && !Form2wma);
}

void TestStartup::theMeterKeepsTheBarsPaceOnlyWhileTheConsoleCanBeSeen()
{
    const AppConfig config = m_db->config();
    StationProfile profile;
    AppRun run;
    AppContext ctx{config, profile, run, m_shell, m_mixer};
    Program program(ctx);
    program.create();
    // The meter runs at the unseen interval whenever Form2wma is hidden, minimized or sent to the
    // tray, and at the pace interval only while the window is shown normally.
    const int pace = castengine::MeterIntervalMs, unseen = castengine::MeterUnseenIntervalMs;
    QCOMPARE(fmShoutcast2->meterIntervalMs(), unseen);
    Form2wma->show();
    QCOMPARE(fmShoutcast2->meterIntervalMs(), pace);
    Form2wma->showMinimized();
    QCOMPARE(fmShoutcast2->meterIntervalMs(), unseen);
    Form2wma->showNormal();
    QCOMPARE(fmShoutcast2->meterIntervalMs(), pace);
    Form2wma->hide(); // to the tray
    QCOMPARE(fmShoutcast2->meterIntervalMs(), unseen);
    program.destroy();
}

// The tray's entries that open a station's windows, used before sign-in: the sign-in window
// comes to the front, and no cast, no board and no account read starts.
void TestStartup::beforeSignInTheTrayOnlyRaisesTheSignInWindow()
{
    const AppConfig config = m_db->config();
    QStringList triggered;
    QStringList failures;
    bool watchdog = false;
    armWatchdog(watchdog);
    auto* app = static_cast<WavelornApplication*>(qApp);
    const int rc = runProgram(*app, config, m_shell, m_mixer, [&](AppRun&) {
        QTimer::singleShot(0, qApp, [&] {
            // The tray menu is searched for among the top-level widgets; if several QMenu widgets
            // exist, the last one found is used.
            QMenu* tray = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* menu = qobject_cast<QMenu*>(w))
                    tray = menu;
            if (!tray) {
                failures << QStringLiteral("no tray menu");
            } else {
                for (QAction* entry : tray->actions()) {
                    const QString name = entry->text();
                    if (name != QLatin1String("Console") &&
                        name != QLatin1String("Motore di trasmissione"))
                        continue;
                    // Hiding fmLogin before each trigger means that finding it visible afterwards
                    // can only be the entry's doing.
                    fmLogin->hide();
                    entry->trigger();
                    triggered << name;
                    if (!fmLogin->isVisible())
                        failures << name + QStringLiteral(": the sign-in window stays hidden");
                }
            }
            // Anything started by the entries would be under way by now.
            QTimer::singleShot(500, qApp, [&] {
                // Checked 500 ms later, after anything the entries started would have shown up: no
                // station window is visible, the account was never read, and no lame child process
                // is running. Closing fmLogin then ends the run with 0.
                if (Form2wma->isVisible() || fmShoutcast2->isVisible())
                    failures << QStringLiteral("a station's window is shown");
                if (fmLogin->accountReads() != 0)
                    failures << QStringLiteral("the account was read");
                if (!audiotest::childProcesses("lame", false).isEmpty())
                    failures << QStringLiteral("lame was started");
                fmLogin->close();
            });
        });
    });
    QVERIFY(!watchdog);
    QCOMPARE(rc, 0);
    // Both entries must have been found and triggered, in this order; an empty list would
    // otherwise pass the failure check.
    QCOMPARE(triggered,
             (QStringList{QStringLiteral("Console"), QStringLiteral("Motore di trasmissione")}));
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral("; "))));
}

int main(int argc, char** argv)
{
    // The WavelornApplication must exist before any test runs, because the tests cast qApp to it
    // and create widgets.
    WavelornApplication app(argc, argv);
    TestStartup test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup.moc"
