// The engine window on air: a real PulseAudio server playing a tone, Debian's lame, and a real
// Icecast server taking the source in both address forms.
#include "UfmShoutcast2.h"
#include "audiotesthelpers.h"
#include "enginefixture.h"
#include "faultproxy.h"
#include "icecastserver.h"
#include "pulseserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The lame processes that are children of this process, zombies left out.
QList<pid_t> lameChildren()
{
    return audiotest::childProcesses("lame", false);
}

// The layer restarts a lame that dies once; one that dies again at once is given up and
// reported. Kills the running lame and then the one started in its place.
bool killLameAndItsRestart()
{
    // value(0) gives 0 on an empty list, so with no lame running the function returns false.
    const pid_t first = lameChildren().value(0);
    if (first <= 0 || ::kill(first, SIGKILL) != 0)
        return false;
    pid_t second = 0;
    // Waits up to 1.5 s for a lame with another pid, the restart, and kills it too, so the layer
    // gives up.
    if (!audiotest::waitFor(
            [&] {
                for (pid_t p : lameChildren())
                    if (p != first)
                        second = p;
                return second > 0;
            },
            1500))
        return false;
    return ::kill(second, SIGKILL) == 0;
}

} // namespace

// The PulseAudio and Icecast servers are made once in initTestCase and shared by all slots. The
// fixture and window are made anew for each slot.
class TestEngineCast : public QObject {
    Q_OBJECT

    std::unique_ptr<PulseServer> pulse;
    std::unique_ptr<IcecastServer> ice;
    std::unique_ptr<EngineFixture> fx;
    std::unique_ptr<TfmShoutcast2> w;

    // What sign-in leaves in the settings edits.
    void fillSettings(TfmShoutcast2& win, const QString& server, const QString& password)
    {
        win.ed_server->setText(server);
        win.ed_Password->setText(password);
        win.ed_Name->setText(QStringLiteral("127.0.0.1"));
        win.ed_url->setText(QStringLiteral("http://127.0.0.1"));
        win.ed_genre->setText(QStringLiteral("Varietà"));
        win.ed_desc->setText(QStringLiteral("La radio di prova"));
    }
    void verifyOnAir(TfmShoutcast2& win)
    {
        QVERIFY(win.state().CaptureChannel != 0);
        QCOMPARE(win.btn_start->text(), QStringLiteral("Stop"));
        QVERIFY(!win.ed_server->isEnabled());
        QVERIFY(!win.cb_Bitrate->isEnabled());
        QVERIFY(!win.chk_public->isEnabled());
        QVERIFY(win.ed_TrackTitle->isEnabled());
        // On air the title box's base turns white, where a stopped window paints it in the Button
        // colour.
        QCOMPARE(win.ed_TrackTitle->palette().color(QPalette::Base), QColor(Qt::white));
        QVERIFY(win.LevelTimer->isActive());
    }
    void verifyStartFailed()
    {
        QCOMPARE(w->state().CaptureChannel.load(), 0u);
        QCOMPARE(w->btn_start->text(), QStringLiteral("Start"));
        QVERIFY(w->ed_server->isEnabled());
        QVERIFY(!w->ed_TrackTitle->isEnabled());
        QVERIFY(fx->run.shownTexts().isEmpty());
        // Waits up to 5 s for any lame the attempt started to exit.
        QTRY_VERIFY_WITH_TIMEOUT(lameChildren().isEmpty(), 5000);
    }
    // A start attempt and its outcome (it runs on the window's worker).
    static bool startAndWait(TfmShoutcast2& win, int timeoutMs = 15000)
    {
        // Polls with qWait so the event loop runs and the worker's result reaches the window.
        // Returns true only when the attempt finished in time, whether it succeeded or not.
        win.StartCast();
        QElapsedTimer t;
        t.start();
        while (win.attemptPending() && t.elapsed() < timeoutMs)
            QTest::qWait(10);
        return !win.attemptPending();
    }
    // Types text into the title box one letter at a time.
    void typeTitle(TfmShoutcast2& win, const QString& text)
    {
        win.ed_TrackTitle->clear();
        // One insert per character, so each letter is a separate text change; the server must end
        // up with the whole text.
        for (QChar c : text)
            win.ed_TrackTitle->insert(QString(c));
    }

private slots:
    void initTestCase()
    {
        // Both servers are checked before any slot runs; a failure here fails the test case as a
        // whole.
        pulse = std::make_unique<PulseServer>();
        QVERIFY2(pulse->isRunning(), qPrintable(pulse->error()));
        QVERIFY(pulse->playTone());
        ice = std::make_unique<IcecastServer>();
        QVERIFY2(ice->isRunning(), qPrintable(ice->error()));
    }
    void cleanupTestCase()
    {
        // Icecast goes before PulseAudio, the reverse of the order they were made in.
        ice.reset();
        pulse.reset();
    }
    void init()
    {
        fx = std::make_unique<EngineFixture>();
        w = std::make_unique<TfmShoutcast2>(fx->ctx);
        w->setConsoleBarForTesting(&fx->consoleBar);
    }
    void cleanup()
    {
        // Window before fixture, as it holds the fixture's console bar. Then every lame must be
        // gone, so the next slot's process counts start from none.
        w.reset();
        fx.reset();
        QTRY_VERIFY_WITH_TIMEOUT(lameChildren().isEmpty(), 5000);
    }

    void onAirInBothAddressForms_data()
    {
        QTest::addColumn<QString>("mount");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("expectedTitle");
        // A SHOUTcast source's title reaches Icecast as Latin-1 bytes: only ASCII survives.
        QTest::newRow("address port")
            << QString() << QStringLiteral("Primo brano") << QStringLiteral("Primo brano");
        QTest::newRow("address port/mount")
            << QStringLiteral("/live") << QStringLiteral("Città è già qui")
            << QStringLiteral("Città è già qui");
    }
    void onAirInBothAddressForms()
    {
        QFETCH(QString, mount);
        QFETCH(QString, title);
        QFETCH(QString, expectedTitle);
        // An empty mount means the address has no path, and the cast goes to /stream.
        const QString served = mount.isEmpty() ? QStringLiteral("/stream") : mount;
        // With false, this waits until the mount has no source, so any cast from a previous row
        // has left.
        QVERIFY(ice->waitForSource(served, 5000, false));
        fillSettings(*w, ice->address(mount), ice->options().sourcePassword);

        QVERIFY(startAndWait(*w));
        verifyOnAir(*w);
        QVERIFY(ice->waitForSource(served, 5000));
        // Exactly one encoder process for the cast.
        QCOMPARE(lameChildren().size(), 1);

        // Listens to the served mount and checks the first MP3 frame: MPEG-1 at the default 128
        // kbps, 44.1 kHz, stereo.
        const IcecastServer::Listen l = ice->listen(served, 24000, 10000);
        QVERIFY(l.ok);
        QVERIFY2(l.headers.toLower().contains("audio/mpeg"), l.headers.constData());
        const audiotest::Mp3Header f = audiotest::firstMp3Frame(l.audio);
        QVERIFY(f.valid);
        QCOMPARE(f.version, 1);
        QCOMPARE(f.bitrateKbps, 128);
        QCOMPARE(f.sampleRate, 44100);
        QVERIFY(f.stereo);

        // Typed one letter at a time; the last text stands.
        typeTitle(*w, title);
        QTRY_COMPARE_WITH_TIMEOUT(ice->title(served), expectedTitle, 8000);

        // The meter shows the tone in dB: 8000 of 32768 (-12.2 dBFS) stands at 102 of 128.
        QTRY_VERIFY2(qAbs(fx->consoleBar.value() - 102) <= 2,
                     qPrintable(QString::number(fx->consoleBar.value())));

        // A start attempt on a live cast changes nothing.
        const HRECORD ch = w->state().CaptureChannel;
        // A start on a live cast makes no new capture, no new attempt and no second lame.
        const int attempts = w->state().StartAttempts;
        w->btn_startClick();
        QVERIFY(startAndWait(*w));
        QCOMPARE(w->state().CaptureChannel.load(), ch);
        QCOMPARE(w->state().StartAttempts, attempts);
        QCOMPARE(lameChildren().size(), 1);

        // WM_CAST_RUN with 1 stops the cast: the button reads Start, the bar is 0, and the mount
        // is freed within 8 s.
        QCoreApplication::postEvent(w.get(), new CastMessage(WM_CAST_RUN, 1));
        QCoreApplication::sendPostedEvents(w.get());
        QCOMPARE(w->btn_start->text(), QStringLiteral("Start"));
        QCOMPARE(fx->consoleBar.value(), 0);
        QVERIFY(ice->waitForSource(served, 8000, false));
    }

    // A tone at -10 dBFS stands at 107 of the bar's 128; silence empties the bar.
    void meterShowsTheToneInDecibels()
    {
        // The tone is played at 10362 of 32768. Restore puts the default tone back on any exit,
        // including a failing QVERIFY that returns early.
        QVERIFY(pulse->playTone(10362));
        struct Restore {
            PulseServer& p;
            ~Restore() { p.playTone(); }
        } restore{*pulse};
        fillSettings(*w, ice->address(QStringLiteral("/meter")), ice->options().sourcePassword);
        QVERIFY(startAndWait(*w));
        verifyOnAir(*w);
        // The bar must come within 2 of 107, the value barForPeak gives for a peak of 10362.
        QTRY_VERIFY2(qAbs(fx->consoleBar.value() - 107) <= 2,
                     qPrintable(QString::number(fx->consoleBar.value())));

        // What the screen shows: at least 40 % of the bar painted in the bar's colour.
        fx->consoleBar.setOrientation(Qt::Vertical);
        fx->consoleBar.setTextVisible(false);
        fx->consoleBar.resize(29, 53);
        const QImage shot = fx->consoleBar.grab().toImage();
        const QColor fill = fx->consoleBar.palette().color(QPalette::Highlight);
        int painted = 0;
        // Scans the middle column. A row counts as painted when its hue is within 20 of the
        // Highlight colour and its saturation is above 60. At 107 of 128 about 84 % of the bar is
        // filled, so 40 % leaves room for frame and style.
        for (int y = 0; y < shot.height(); ++y) {
            const QColor c = shot.pixelColor(shot.width() / 2, y);
            if (qAbs(c.hue() - fill.hue()) < 20 && c.saturation() > 60)
                ++painted;
        }
        QVERIFY2(painted * 100 >= 40 * shot.height(),
                 qPrintable(QStringLiteral("%1 of %2 rows").arg(painted).arg(shot.height())));

        // Silence: the bar must fall to 0 within 2 s.
        pulse->stopPlaying();
        QTRY_COMPARE_WITH_TIMEOUT(fx->consoleBar.value(), 0, 2000);
    }

    // A server that takes the connection and never answers: the attempt runs on the worker
    // while the window goes on handling events, and a second start meanwhile does nothing.
    void blackHoledServerNeverHoldsTheWindow()
    {
        // A loopback TCP socket bound to port 0, so the kernel picks a free port, which
        // getsockname then reads back.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        struct Close {
            int fd;
            ~Close() { ::close(fd); }
        } closeAtEnd{fd};
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        QCOMPARE(::listen(fd, 16), 0); // the kernel completes connections; none is accepted
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        fillSettings(*w, QStringLiteral("127.0.0.1:%1/hole").arg(ntohs(a.sin_port)),
                     QStringLiteral("x"));

        QSignalSpy finished(w.get(), &TfmShoutcast2::attemptFinished);
        QElapsedTimer gap;
        qint64 worst = 0;
        QTimer probe;
        probe.setInterval(20);
        // The probe fires every 20 ms, and the longest gap between its timeouts measures the
        // longest stall of the event loop. It is only logged, not checked.
        connect(&probe, &QTimer::timeout, [&] { worst = std::max(worst, gap.restart()); });
        gap.start();
        probe.start();
        w->StartCast();
        QVERIFY(w->attemptPending());
        QTest::qWait(1000);
        QVERIFY(w->attemptPending()); // still waiting for the server
        // A second StartCast and a button click, both made while the attempt waits, must leave the
        // count at 1.
        w->StartCast();
        w->btn_startClick();
        QCOMPARE(w->state().StartAttempts, 1);
        // The attempt ends by itself within 15 s and is reported as failed.
        QVERIFY(finished.wait(15000));
        probe.stop();
        qInfo("longest pause of the event loop during the attempt: %lld ms", worst);
        QCOMPARE(finished.first().first().toBool(), false);
        verifyStartFailed();
    }

    void listenerCountInTheCaption()
    {
        const QString mount = QStringLiteral("/count");
        fillSettings(*w, ice->address(mount), ice->options().sourcePassword);
        QVERIFY(startAndWait(*w));
        verifyOnAir(*w);
        QVERIFY(ice->waitForSource(mount, 5000));

        // Level ticks until the caption shows n; the answer comes after the tick returns.
        auto tickUntil = [&](int n) -> bool {
            // Each round ticks the level timer, then waits 200 ms for the answer; it gives up
            // after 15 s.
            const QString want = QStringLiteral("Utenti connessi (%1 listeners)").arg(n);
            QElapsedTimer t;
            t.start();
            while (w->windowTitle() != want && t.elapsed() < 15000) {
                w->LevelTimerTimer();
                QTest::qWait(200);
            }
            return w->windowTitle() == want;
        };
        QVERIFY(tickUntil(0));
        {
            // Two listeners on the mount for the length of this block. b is closed inside it and a
            // when the block ends, so the count goes 2, 1, 0.
            IcecastListener a(ice->port(), mount), b(ice->port(), mount);
            QVERIFY(a.isConnected() && b.isConnected());
            QVERIFY2(tickUntil(2), qPrintable(w->windowTitle()));
            b.close();
            QVERIFY2(tickUntil(1), qPrintable(w->windowTitle()));
        }
        QVERIFY2(tickUntil(0), qPrintable(w->windowTitle()));
    }

    void refusedStartsAreSilent_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("mountInUse");
        // The rows use the shared servers, which already run because initTestCase comes before the
        // data functions.
        QTest::newRow("wrong password, address port")
            << ice->address() << QStringLiteral("sbagliata") << false;
        QTest::newRow("wrong password, address port/mount")
            << ice->address(QStringLiteral("/pw")) << QStringLiteral("sbagliata") << false;
        QTest::newRow("unreachable")
            << QStringLiteral("127.0.0.1:%1").arg(freePortPair()) << QStringLiteral("x") << false;
        QTest::newRow("mount in use")
            << ice->address(QStringLiteral("/busy")) << ice->options().sourcePassword << true;
    }
    void refusedStartsAreSilent()
    {
        QFETCH(QString, server);
        QFETCH(QString, password);
        QFETCH(bool, mountInUse);
        // For the busy mount, a first window takes the mount with the right password. The second
        // window's start on the same mount is then refused.
        std::unique_ptr<TfmShoutcast2> first;
        if (mountInUse) {
            first = std::make_unique<TfmShoutcast2>(fx->ctx);
            fillSettings(*first, server, password);
            QVERIFY(startAndWait(*first));
            verifyOnAir(*first);
        }
        fillSettings(*w, server, password);
        // The attempt finishes and fails: one attempt, no capture, the window stopped and no text
        // shown.
        QVERIFY(startAndWait(*w));
        QCOMPARE(w->state().StartAttempts, 1);
        QCOMPARE(w->state().CaptureChannel.load(), 0u);
        QCOMPARE(w->btn_start->text(), QStringLiteral("Start"));
        QVERIFY(w->ed_server->isEnabled());
        QVERIFY(!w->ed_TrackTitle->isEnabled());
        QVERIFY(fx->run.shownTexts().isEmpty());
        // The first window is destroyed before the wait, so its lame has to be gone too.
        first.reset();
        QTRY_VERIFY_WITH_TIMEOUT(lameChildren().isEmpty(), 5000);
    }

    void lameNotOnTheSearchPath()
    {
        const QByteArray path = qgetenv("PATH");
        // lame cannot be found, so the start fails at the encoder. PATH is put back before the
        // checks.
        qputenv("PATH", "/nonexistent");
        fillSettings(*w, ice->address(QStringLiteral("/nolame")), ice->options().sourcePassword);
        QVERIFY(startAndWait(*w));
        qputenv("PATH", path);
        verifyStartFailed();
    }

    void lameKilledWithAutoReconnectOff()
    {
        w->chk_AutoReconnect->click();
        fillSettings(*w, ice->address(QStringLiteral("/kill")), ice->options().sourcePassword);
        QVERIFY(startAndWait(*w));
        verifyOnAir(*w);
        QCOMPARE(lameChildren().size(), 1);
        // With the switch off, the encoder the layer gave up on stops the engine without any
        // message.
        QVERIFY(killLameAndItsRestart());
        // The engine stops: the stopped controls, the bar at 0.
        QTRY_COMPARE_WITH_TIMEOUT(w->btn_start->text(), QStringLiteral("Start"), 5000);
        QCOMPARE(w->state().CaptureChannel.load(), 0u);
        QVERIFY(w->ed_server->isEnabled());
        QVERIFY(!w->ed_TrackTitle->isEnabled());
        QVERIFY(!w->LevelTimer->isActive());
        QCOMPARE(fx->consoleBar.value(), 0);
        QVERIFY(w->btn_start->isEnabled());
        QVERIFY(fx->run.shownTexts().isEmpty());
    }

    void lameKilledWithAutoReconnectOn()
    {
        const QString mount = QStringLiteral("/respawn");
        fillSettings(*w, ice->address(mount), ice->options().sourcePassword);
        QVERIFY(startAndWait(*w));
        verifyOnAir(*w);
        // The mount carries this title before the encoder is killed.
        typeTitle(*w, QStringLiteral("Dopo la pausa"));
        QTRY_COMPARE_WITH_TIMEOUT(ice->title(mount), QStringLiteral("Dopo la pausa"), 8000);
        const pid_t old = lameChildren().value(0);
        QVERIFY(killLameAndItsRestart());
        // StartsOnAir counts the times the window went on air, so 2 means the reconnect worked,
        // with a lame of a new pid.
        QTRY_VERIFY_WITH_TIMEOUT(w->state().StartsOnAir == 2, 20000);
        verifyOnAir(*w);
        QVERIFY(w->btn_start->isEnabled());
        QVERIFY(!w->reconnecting());
        QCOMPARE(lameChildren().size(), 1);
        QVERIFY(lameChildren().value(0) != old);
        QVERIFY(ice->waitForSource(mount, 5000));
    }

    void serverKilledAndRestartedWithAutoReconnectOn()
    {
        // A server of the slot's own, so killing it leaves the shared one running.
        IcecastServer own;
        QVERIFY2(own.isRunning(), qPrintable(own.error()));
        fillSettings(*w, own.address(), own.options().sourcePassword);
        QVERIFY(startAndWait(*w));
        verifyOnAir(*w);
        QVERIFY(own.waitForSource(QStringLiteral("/stream"), 5000));
        typeTitle(*w, QStringLiteral("Prima del guasto"));
        QTRY_COMPARE_WITH_TIMEOUT(own.title(QStringLiteral("/stream")),
                                  QStringLiteral("Prima del guasto"), 8000);

        // Auto-reconnect is on by default, so the dead server makes the window stop and retry.
        own.kill();
        // Stopped, the button held while the engine tries again.
        QTRY_VERIFY_WITH_TIMEOUT(w->reconnecting(), 10000);
        QCOMPARE(w->btn_start->text(), QStringLiteral("Start"));
        QVERIFY(!w->btn_start->isEnabled());
        QCOMPARE(w->state().CaptureChannel.load(), 0u);
        // At least two attempts fail against the dead server before it is started again.
        QTRY_VERIFY_WITH_TIMEOUT(w->state().StartAttempts >= 2, 10000);

        // Once the server runs again, a retry must get the window on air within 30 s.
        QVERIFY2(own.start(), qPrintable(own.error()));
        QTRY_VERIFY_WITH_TIMEOUT(w->state().StartsOnAir == 2, 30000);
        verifyOnAir(*w);
        QVERIFY(w->btn_start->isEnabled());
        QVERIFY(own.waitForSource(QStringLiteral("/stream"), 5000));
        // The last title goes out again with the new cast.
        QTRY_COMPARE_WITH_TIMEOUT(own.title(QStringLiteral("/stream")),
                                  QStringLiteral("Prima del guasto"), 8000);
        QVERIFY(fx->run.shownTexts().isEmpty());
    }

    // The station's password no longer matches the server's (a flap, then the server asks for
    // another): the engine knocks on the long cadence, tells why, holds nothing per knock, and
    // is back by itself soon after the password is right again. Delays a tenth of the real.
    void refusedPasswordBacksOffAndReturns()
    {
        // The window divides each backoff by 10, and this slot's waits are divided with it.
        constexpr int speedup = 10;
        IcecastServer right;
        IcecastServer::Options other;
        other.sourcePassword = QStringLiteral("cambiata");
        IcecastServer changed(other);
        QVERIFY2(right.isRunning() && changed.isRunning(), qPrintable(changed.error()));
        // The window talks only to the proxy. Moving the proxy's target to the other server makes
        // the same password wrong without touching the window's settings.
        FaultProxy proxy(right.port());
        QVERIFY(proxy.start());
        w->setReconnectSpeedupForTesting(speedup);
        const QString mount = QStringLiteral("/pw");
        fillSettings(*w, QStringLiteral("127.0.0.1:%1%2").arg(proxy.port()).arg(mount),
                     right.options().sourcePassword);
        QVERIFY(startAndWait(*w));
        verifyOnAir(*w);

        proxy.setTargetPort(changed.port());
        // cutAll drops the live connections, so the cast dies and each retry reaches the server
        // with the other password.
        proxy.cutAll();
        QTRY_VERIFY_WITH_TIMEOUT(w->reconnecting(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(
            w->lastFailure(), QStringLiteral("Il server ha rifiutato la password della stazione"),
            10000);
        // Attempts are counted from the first refusal. Descriptors and threads are read once no
        // attempt runs, for comparison after the three minutes.
        const int attemptsAtFirstRefusal = w->state().StartAttempts;
        QTRY_VERIFY_WITH_TIMEOUT(!w->attemptPending(), 5000);
        const int fds = audiotest::openDescriptors();
        const int threads = audiotest::threadCount();
        // Three minutes of refusals, at a tenth.
        QTest::qWait(180 * 1000 / speedup);
        QTRY_VERIFY_WITH_TIMEOUT(!w->attemptPending(), 5000);
        // The +1 counts the first refusal itself. At 30 to 60 s per refused wait, divided by 10,
        // 18 s allows about three to six knocks, so 15 is a loose upper bound and 2 a lower one.
        const int knocks = w->state().StartAttempts - attemptsAtFirstRefusal + 1;
        qInfo("%d refused attempts in 3 minutes (at a tenth)", knocks);
        QVERIFY2(knocks <= 15, qPrintable(QString::number(knocks)));
        QVERIFY(knocks >= 2);
        QCOMPARE(w->state().StartsOnAir, 1);
        QCOMPARE(audiotest::openDescriptors(), fds);
        QTRY_COMPARE_WITH_TIMEOUT(audiotest::threadCount(), threads, 3000);
        QVERIFY(lameChildren().isEmpty());

        // The password is right again: back within a minute (a tenth), by itself.
        proxy.setTargetPort(right.port());
        QTRY_VERIFY_WITH_TIMEOUT(w->state().StartsOnAir == 2, 60 * 1000 / speedup + 5000);
        verifyOnAir(*w);
        QVERIFY(right.waitForSource(mount, 5000));
        QVERIFY(w->lastFailure().isEmpty());
    }

    // A healthy server behind a slow, jittery line, on a machine whose CPUs are taken by three
    // hogs: the station is never dropped, and the server is asked for statistics only on the
    // level tick (at most 7 requests a minute).
    void slowLineAndBusyMachineNeverDrop()
    {
        constexpr int seconds = 90;
        IcecastServer own;
        QVERIFY2(own.isRunning(), qPrintable(own.error()));
        FaultProxy proxy(own.port());
        QVERIFY(proxy.start());
        proxy.setMode(FaultProxy::Mode::SlowLine);
        // Three shells spinning forever load the CPUs. StopHogs kills and reaps them on every way
        // out of the slot, including a failed check.
        std::vector<std::unique_ptr<QProcess>> hogs;
        for (int i = 0; i < 3; ++i) {
            hogs.push_back(std::make_unique<QProcess>());
            hogs.back()->start(QStringLiteral("sh"),
                               {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
            QVERIFY(hogs.back()->waitForStarted());
        }
        struct StopHogs {
            std::vector<std::unique_ptr<QProcess>>& h;
            ~StopHogs()
            {
                for (auto& p : h) {
                    p->kill();
                    p->waitForFinished();
                }
            }
        } stopHogs{hogs};
        const QString mount = QStringLiteral("/slow");
        fillSettings(*w, QStringLiteral("127.0.0.1:%1%2").arg(proxy.port()).arg(mount),
                     own.options().sourcePassword);
        QVERIFY(startAndWait(*w, 30000));
        verifyOnAir(*w);
        // Connections the proxy accepts after the window is on air are counted as statistics
        // requests.
        const int connectionsOnAir = proxy.acceptedCount();
        QElapsedTimer t;
        t.start();
        // Waits the full 90 s, or stops early once CastDead is set.
        while (t.elapsed() < seconds * 1000 && !w->state().CastDead)
            QTest::qWait(500);
        QVERIFY2(!w->state().CastDead, qPrintable(w->lastFailure()));
        QCOMPARE(w->state().StartsOnAir, 1);
        QCOMPARE(w->airState(), TfmShoutcast2::AirState::OnAir);
        QVERIFY(own.hasSource(mount));
        const int requests = proxy.acceptedCount() - connectionsOnAir;
        qInfo("%d statistics requests in %d s", requests, seconds);
        // At most 7 a minute: 7 × 90 / 60 + 1 = 11 requests.
        QVERIFY2(requests <= 7 * seconds / 60 + 1, qPrintable(QString::number(requests)));
    }

    void hungServerThenConsoleTickStartsAnew()
    {
        QSKIP("a hung server is seen only once its kernel stops acknowledging (see tst_cast)");
        IcecastServer own;
        QVERIFY2(own.isRunning(), qPrintable(own.error()));
        const QString mount = QStringLiteral("/hang");
        w->chk_AutoReconnect->click();
        fillSettings(*w, own.address(mount), own.options().sourcePassword);
        QVERIFY(startAndWait(*w));
        verifyOnAir(*w);
        typeTitle(*w, QStringLiteral("In attesa"));
        QTRY_COMPARE_WITH_TIMEOUT(own.title(mount), QStringLiteral("In attesa"), 8000);

        own.suspend();
        QElapsedTimer hung;
        hung.start();
        struct Resume {
            IcecastServer& s;
            ~Resume() { s.resume(); } // in every outcome
        } resumeAtEnd{own};
        // The watchdog reports the dead connection once the server's kernel stops
        // acknowledging; with Auto-reconnect off nothing changes.
        QTRY_VERIFY_WITH_TIMEOUT(w->state().CastDead, 45000);
        qInfo("a hung server was seen after %.1f s", hung.elapsed() / 1000.0);
        QCoreApplication::processEvents();
        QCOMPARE(w->btn_start->text(), QStringLiteral("Stop"));
        QVERIFY(w->state().CaptureChannel != 0);
        own.resume();
        QVERIFY(own.waitForSource(mount, 15000, false));

        // The console's reconnect tick: the dead cast is replaced, not stacked.
        const HRECORD old = w->state().CaptureChannel;
        w->btn_startClick();
        QTRY_VERIFY_WITH_TIMEOUT(!w->attemptPending(), 15000);
        verifyOnAir(*w);
        QVERIFY(w->state().CaptureChannel != old);
        QCOMPARE(w->state().StartsOnAir, 2);
        QCOMPARE(lameChildren().size(), 1);
        QVERIFY(own.waitForSource(mount, 5000));
        QTRY_COMPARE_WITH_TIMEOUT(own.title(mount), QStringLiteral("In attesa"), 8000);
    }
};

QTEST_MAIN(TestEngineCast)
#include "tst_engine_cast.moc"
