// What the owner gets besides the air itself, on a real cast: a copy of the show, typed and
// music player's titles on the server (whole, one a second at most, unable to forge the ICY
// fields), dead air when the sound stops, and an air that goes on while the window is stuck.
#include "UfmShoutcast2.h"
#include "audiotesthelpers.h"
#include "enginefixture.h"
#include "fakempris.h"
#include "icecastserver.h"
#include "mpristitlesource.h"
#include "pulseserver.h"
#include "sessionbus.h"
#include "stationstatus.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

// A machine whose event loop is this late without any load of the test's own is too busy to
// judge a 200 ms bound on.
constexpr qint64 kQuietMachineGapMs = 60;

class TestEngineOwner : public QObject {
    Q_OBJECT

    std::unique_ptr<PulseServer> pulse;
    std::unique_ptr<IcecastServer> ice;
    std::unique_ptr<EngineFixture> fx;
    std::unique_ptr<TfmShoutcast2> w;

    bool goOnAir(const QString& mount)
    {
        w->ed_server->setText(ice->address(mount));
        w->ed_Password->setText(ice->options().sourcePassword);
        w->ed_Name->setText(QStringLiteral("127.0.0.1"));
        w->StartCast();
        QElapsedTimer t;
        t.start();
        while (w->attemptPending() && t.elapsed() < 15000)
            QTest::qWait(10);
        return w->airState() == TfmShoutcast2::AirState::OnAir;
    }

private slots:
    void initTestCase()
    {
        pulse = std::make_unique<PulseServer>();
        QVERIFY2(pulse->isRunning(), qPrintable(pulse->error()));
        QVERIFY(pulse->playTone());
        ice = std::make_unique<IcecastServer>();
        QVERIFY2(ice->isRunning(), qPrintable(ice->error()));
    }
    void cleanupTestCase()
    {
        ice.reset();
        pulse.reset();
    }
    void init()
    {
        fx = std::make_unique<EngineFixture>();
        fx->profile.stationName = QStringLiteral("Radio Prova");
        w = std::make_unique<TfmShoutcast2>(fx->ctx);
        w->setConsoleBarForTesting(&fx->consoleBar);
    }
    void cleanup()
    {
        w.reset();
        fx.reset();
    }

    void theRecordingIsTheShow()
    {
        QTemporaryDir music;
        w->setRecordFolderForTesting(music.path());
        w->chk_Record->setChecked(true);
        QVERIFY(goOnAir(QStringLiteral("/rec")));
        QElapsedTimer onAir;
        onAir.start();
        QTest::qWait(5000);
        w->StopCast();
        const double seconds = onAir.elapsed() / 1000.0;
        const QStringList files =
            QDir(music.filePath(QStringLiteral("Radio Prova"))).entryList({"*.mp3"}, QDir::Files);
        QCOMPARE(files.size(), 1);
        QFile f(music.filePath(QStringLiteral("Radio Prova/") + files.first()));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray mp3 = f.readAll();
        QVERIFY(audiotest::firstMp3Frame(mp3).valid);
        const QByteArray pcm = audiotest::decodeMp3(mp3);
        const double played = pcm.size() / (44100.0 * 4);
        // As long as the time on the air, less what was still in the encoder at the stop.
        QVERIFY2(played > seconds - 1.0 && played <= seconds + 0.2,
                 qPrintable(QStringLiteral("%1 s recorded of %2 s").arg(played).arg(seconds)));
        QVERIFY(audiotest::medianToneLevel(pcm, 1000.0) > 0.05);
    }

    void thePlayersTitleGoesOnTheAir()
    {
        SessionBus bus;
        QVERIFY2(bus.isRunning(), qPrintable(bus.error()));
        MprisTitleSource source(bus.connect(QStringLiteral("program")));
        connect(&source, &MprisTitleSource::titleChanged, w.get(), &TfmShoutcast2::setPlayerTitle);
        w->chk_TitleFromPlayer->setChecked(true);
        QVERIFY(w->ed_TrackTitle->isReadOnly());
        const QString mount = QStringLiteral("/player");
        QVERIFY(goOnAir(mount));
        FakeMprisPlayer player(bus.connect(QStringLiteral("player")), QStringLiteral("prova"));
        QVERIFY(player.isRegistered());
        player.play({QStringLiteral("Lùcio"), QStringLiteral("Gli Amici")},
                    QStringLiteral("Perché è già l’una — dal vivo"));
        QTRY_COMPARE_WITH_TIMEOUT(
            ice->title(mount), QStringLiteral("Lùcio, Gli Amici - Perché è già l'una - dal vivo"),
            10000);
        // Off again: the box is the owner's, and a new track leaves it alone.
        w->chk_TitleFromPlayer->setChecked(false);
        QVERIFY(!w->ed_TrackTitle->isReadOnly());
        player.play({QStringLiteral("Altri")}, QStringLiteral("Altro brano"));
        QTest::qWait(1100);
        QVERIFY(!w->ed_TrackTitle->text().contains(QStringLiteral("Altro brano")));
        QCOMPARE(ice->title(mount),
                 QStringLiteral("Lùcio, Gli Amici - Perché è già l'una - dal vivo"));
        // Ticked while the player plays: its song goes out at once, not at the next track.
        QElapsedTimer ticked;
        ticked.start();
        w->chk_TitleFromPlayer->setChecked(true);
        QTRY_COMPARE_WITH_TIMEOUT(ice->title(mount), QStringLiteral("Altri - Altro brano"), 2000);
        qInfo("the playing song reached the server %lld ms after the tick", ticked.elapsed());
    }

    // A typed title goes out once typing pauses, whole; Enter sends at once.
    void aTypedTitleGoesOutWhole()
    {
        const QString mount = QStringLiteral("/typed");
        QVERIFY(goOnAir(mount));
        const int before = ice->titleUpdates();
        const QString title = QStringLiteral("Ora in onda: Luci della città!"); // 30 characters
        QCOMPARE(title.size(), 30);
        for (QChar c : title) {
            w->ed_TrackTitle->insert(QString(c)); // as a key press does it
            QTest::qWait(60);                     // a quick typist
        }
        QTRY_COMPARE_WITH_TIMEOUT(ice->title(mount), title, 8000);
        QTest::qWait(2 * TfmShoutcast2::typingPauseMs);
        QCOMPARE(ice->titleUpdates() - before, 1);

        w->ed_TrackTitle->setText(QStringLiteral("Con invio"));
        QElapsedTimer pressed;
        pressed.start();
        QTest::keyClick(w->ed_TrackTitle, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(ice->title(mount), QStringLiteral("Con invio"), 5000);
        QCOMPARE(ice->titleUpdates() - before, 2);
        qInfo("Enter: the title reached the server after %lld ms", pressed.elapsed());
    }

    // A player that changes its title 200 times a second for 10 s, each title 10,000
    // characters: the server gets about one title a second, the last one whole as far as the
    // server takes it, and the window keeps answering.
    void aPlayersTitleStormGivesTheServerOneTitleASecond()
    {
        SessionBus bus;
        QVERIFY2(bus.isRunning(), qPrintable(bus.error()));
        MprisTitleSource source(bus.connect(QStringLiteral("program")));
        connect(&source, &MprisTitleSource::titleChanged, w.get(), &TfmShoutcast2::setPlayerTitle);
        w->chk_TitleFromPlayer->setChecked(true);
        const QString mount = QStringLiteral("/storm");
        QVERIFY(goOnAir(mount));
        const int before = ice->titleUpdates();
        FakeMprisPlayer player(bus.connect(QStringLiteral("player")), QStringLiteral("tempesta"));
        QVERIFY(player.isRegistered());

        constexpr int perSecond = 200;
        constexpr int seconds = 10;
        const QString padding(10000, QLatin1Char('x'));
        QElapsedTimer clock;
        clock.start();
        qint64 lastTick = 0;
        qint64 worstGap = 0;
        int changes = 0;
        QTimer pace; // the player's changes, caught up at each tick
        connect(&pace, &QTimer::timeout, this, [&] {
            const qint64 due =
                std::min<qint64>(clock.elapsed() * perSecond / 1000, qint64(perSecond) * seconds);
            // A late tick catches up a few at a time, as a player's own loop would.
            for (int now = 0; changes < due && now < 10; ++changes, ++now)
                player.play({QStringLiteral("Tempesta")},
                            QStringLiteral("Brano %1 ").arg(changes) + padding);
        });
        QTimer probe; // the window's answer: the longest gap between two 10 ms ticks
        connect(&probe, &QTimer::timeout, this, [&] {
            const qint64 now = clock.elapsed();
            worstGap = std::max(worstGap, now - lastTick);
            lastTick = now;
        });
        // The machine's own lateness first (other programs' load), then the storm's.
        probe.start(10);
        QTest::qWait(2000);
        const qint64 idleGap = worstGap;
        worstGap = 0;
        clock.restart();
        lastTick = 0;
        pace.start(5);
        while (changes < perSecond * seconds)
            QTest::qWait(50);
        pace.stop();
        player.play({QStringLiteral("Tempesta")}, QStringLiteral("Ultimo brano ") + padding);
        const qint64 stormEnded = clock.elapsed();
        QTest::qWait(100);
        probe.stop(); // the status page's reads below wait on the GUI thread
        const QString last =
            MprisTitleSource::cutTitle(QStringLiteral("Tempesta - Ultimo brano ") + padding);
        QCOMPARE(last.toUtf8().size(), MprisTitleSource::maxTitleBytes);
        QTRY_COMPARE_WITH_TIMEOUT(ice->title(mount), last, 5000);
        QCOMPARE(w->ed_TrackTitle->text(), last);
        const int updates = ice->titleUpdates() - before;
        qInfo("%d title changes in %lld ms: %d updates at the server, the window's worst gap "
              "%lld ms (%lld ms before the storm)",
              changes + 1, clock.elapsed(), updates, worstGap, idleGap);
        // One a second at most: a late machine stretches the storm, never the rate.
        const qint64 stormSeconds = stormEnded / 1000;
        QVERIFY2(updates >= 2 && updates <= stormSeconds + 2,
                 qPrintable(QStringLiteral("%1 in %2 s").arg(updates).arg(stormSeconds)));
        // The 200 ms bound holds on a machine that answers in time by itself; on one already
        // late without the storm it cannot be told from the machine's own lateness.
        if (idleGap < kQuietMachineGapMs)
            QVERIFY2(worstGap < 200, qPrintable(QStringLiteral("%1 ms").arg(worstGap)));
        else
            qWarning("the machine is %lld ms late without the storm: the window's 200 ms bound "
                     "was not judged",
                     idleGap);
    }

    // A title that would close the StreamTitle field and forge a StreamUrl after it: a
    // listener's ICY metadata holds one field, StreamTitle, with the title readable in it.
    void aTitleCannotForgeAnIcyField()
    {
        const QString mount = QStringLiteral("/forge");
        QVERIFY(goOnAir(mount));
        const QString forging = QStringLiteral("Song';StreamUrl='http://127.0.0.1:1/evil';");
        w->ed_TrackTitle->setText(forging);
        QTest::keyClick(w->ed_TrackTitle, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(ice->title(mount).startsWith(QStringLiteral("Song'")), 8000);
        const IcecastServer::Listen heard = ice->listen(mount, 64 * 1024, 10000, true);
        QVERIFY(heard.ok);
        QVERIFY(!heard.metadata.isEmpty());
        for (const QByteArray& block : heard.metadata) {
            // The fields as players read them: key='value'; up to the first "';".
            QStringList keys;
            const QByteArray text = block.left(block.indexOf('\0'));
            for (qsizetype at = 0; at < text.size();) {
                const qsizetype open = text.indexOf("='", at);
                const qsizetype close = open < 0 ? -1 : text.indexOf("';", open + 2);
                if (close < 0)
                    break;
                keys << QString::fromUtf8(text.mid(at, open - at));
                at = close + 2;
            }
            QCOMPARE(keys, QStringList{QStringLiteral("StreamTitle")});
            QCOMPARE(text.count("StreamTitle='"), 1);
        }
        QCOMPARE(heard.titles.value(0),
                 QStringLiteral("Song',StreamUrl='http://127.0.0.1:1/evil',"));
    }

    void theAirGoesOnWhileTheWindowIsStuck()
    {
        // The GUI thread sleeps 20 s (a window stuck on a huge text, say): capture, encoder,
        // cast and the copy of the show never wait for it, so a listener hears the tone
        // throughout.
        QTemporaryDir music;
        w->setRecordFolderForTesting(music.path());
        w->chk_Record->setChecked(true);
        const QString mount = QStringLiteral("/stuck");
        QVERIFY(goOnAir(mount));
        using Clock = std::chrono::steady_clock;
        std::vector<std::pair<Clock::time_point, QByteArray>> chunks;
        std::atomic<bool> quit{false};
        IcecastListener listener(ice->port(), mount);
        QVERIFY(listener.isConnected());
        std::thread reading([&] {
            while (!quit.load()) {
                QByteArray b = listener.read(65536, 50);
                if (!b.isEmpty())
                    chunks.emplace_back(Clock::now(), std::move(b));
            }
        });
        QTest::qWait(2000); // past the server's first burst
        const Clock::time_point from = Clock::now();
        QThread::sleep(20);
        const Clock::time_point to = Clock::now();
        QTest::qWait(500);
        quit = true;
        reading.join();
        QVERIFY(w->airState() == TfmShoutcast2::AirState::OnAir);

        double longestGapMs = 0;
        Clock::time_point last = from;
        QByteArray mp3;
        for (const auto& [at, bytes] : chunks) {
            if (at < from)
                continue;
            if (at > to)
                break;
            longestGapMs = std::max(longestGapMs,
                                    std::chrono::duration<double, std::milli>(at - last).count());
            last = at;
            mp3 += bytes;
        }
        // Whole frames from the first in what arrived.
        qsizetype first = 0;
        while (first + 1 < mp3.size() &&
               !(uchar(mp3[first]) == 0xff && (uchar(mp3[first + 1]) & 0xe0) == 0xe0))
            ++first;
        const QByteArray pcm = audiotest::decodeMp3(mp3.mid(first));
        constexpr qsizetype window = 44100 * 4 / 10; // 100 ms
        int silent = 0;
        // (The first frames, cut from the stream's middle, lack the bits they refer back to.)
        for (qsizetype at = 2 * window; at + window <= pcm.size(); at += window)
            if (audiotest::toneLevel(pcm.mid(at, window), 1000.0) < 0.02)
                ++silent;
        const double heardSeconds = pcm.size() / (44100.0 * 4);
        qInfo("window stuck 20 s: %.1f s heard, longest gap %.0f ms, %d silent 100 ms windows",
              heardSeconds, longestGapMs, silent);
        QVERIFY2(longestGapMs < 400, qPrintable(QString::number(longestGapMs)));
        QVERIFY2(heardSeconds > 19.0, qPrintable(QString::number(heardSeconds)));
        QCOMPARE(silent, 0);
        w->StopCast();
    }

    void silenceIsDeadAir()
    {
        StationStatus status;
        status.deadAir().setBound(1500ms);
        connect(w.get(), &TfmShoutcast2::levelRead, &status, &StationStatus::setLevel);
        QVERIFY(goOnAir(QStringLiteral("/quiet")));
        status.setOnAir();
        QTest::qWait(2500);
        QVERIFY(status.state() == StationStatus::State::OnAir);
        pulse->stopPlaying();
        QTRY_VERIFY_WITH_TIMEOUT(status.state() == StationStatus::State::DeadAir, 10000);
        QVERIFY(pulse->playTone());
        QTRY_VERIFY_WITH_TIMEOUT(status.state() == StationStatus::State::OnAir, 5000);
    }
};

QTEST_MAIN(TestEngineOwner)
#include "tst_engine_owner.moc"
