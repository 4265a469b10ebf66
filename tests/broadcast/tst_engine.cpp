// The engine window's own rules, with no PulseAudio server to capture from: every start
// attempt fails at the capture.
#include "UfmShoutCast.h"
#include "UfmShoutcast2.h"
#include "bass.h"
#include "enginefixture.h"
#include "programhalt.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <cmath>
#include <thread>

using namespace castengine;

// Each slot gets a new fixture and window, made in init and destroyed in cleanup. The slots check
// what the window does around starts, deaths, reconnects, the meter and the listener count,
// without ever going on air.
class TestEngine : public QObject {
    Q_OBJECT

    std::unique_ptr<EngineFixture> fx;
    // Built from fx's context and given a pointer to fx's console bar, so it must be destroyed
    // before fx. cleanup resets it first.
    std::unique_ptr<TfmShoutcast2> w;

    // The controls as a running cast shows them.
    void showRunning()
    {
        // Only the controls are set, not the engine: CaptureChannel stays 0. verifyStopped can
        // then check that a stop path clears what a cast leaves on screen, including the console
        // bar's 77.
        w->btn_start->setText(QStringLiteral("Stop"));
        w->setSettingsEnabled(false);
        w->setTitleBoxEnabled(true);
        w->LevelTimer->start();
        fx->consoleBar.setValue(77);
    }
    // What each stop path must restore. It is used after a run message and after an encoder death,
    // so a stop path that forgets any one control fails here.
    void verifyStopped()
    {
        QCOMPARE(w->btn_start->text(), QStringLiteral("Start"));
        for (QWidget* c : std::initializer_list<QWidget*>{
                 w->ed_server, w->ed_Password, w->ed_Name, w->ed_url, w->ed_genre, w->ed_desc,
                 w->chk_public, w->chk_Mp3, w->chk_ogg, w->cb_Bitrate})
            QVERIFY2(c->isEnabled(), qPrintable(c->objectName()));
        QVERIFY(!w->ed_TrackTitle->isEnabled());
        QCOMPARE(w->ed_TrackTitle->palette().color(QPalette::Base),
                 w->ed_TrackTitle->palette().color(QPalette::Button));
        QVERIFY(!w->LevelTimer->isActive());
        QCOMPARE(fx->consoleBar.value(), 0);
        QCOMPARE(w->state().CaptureChannel.load(), 0u);
    }
    // The notification as the audio layer gives it: from a thread of its own.
    void notifyFromThread(HENCODE handle, DWORD status)
    {
        // The lambda captures by reference, so the join before returning keeps handle, status and
        // w valid for the whole call. Callers run sendPostedEvents afterwards so the window
        // handles what the notice left.
        std::thread t([&] { TfmShoutcast2::EncoderNotifyProc(handle, status, w.get()); });
        t.join();
    }

private slots:
    // Set once, before any window exists, so every window of every slot sees it.
    void initTestCase()
    {
        // No server to capture from: every start fails at its first step.
        qputenv("PULSE_SERVER", "unix:/nonexistent/native");
    }
    void init()
    {
        // New objects for each slot, so counters such as StartAttempts and the Auto-reconnect
        // switch start from their defaults.
        fx = std::make_unique<EngineFixture>();
        w = std::make_unique<TfmShoutcast2>(fx->ctx);
        w->setConsoleBarForTesting(&fx->consoleBar);
    }
    void cleanup()
    {
        // Window first: it holds a pointer to fx's console bar and was built from fx's context.
        w.reset();
        fx.reset();
    }

    void layoutState()
    {
        QCOMPARE(w->objectName(), QStringLiteral("fmShoutcast2"));
        QCOMPARE(w->windowTitle(), QString());
        QVERIFY(!w->captureLostNote()->isVisible());
        QCOMPARE(w->GroupBox1->title(), QStringLiteral("Server"));
        QCOMPARE(w->btn_start->text(), QStringLiteral("Start"));
        QCOMPARE(w->chk_AutoReconnect->text(), QStringLiteral("Auto-reconnect"));
        QVERIFY(w->chk_AutoReconnect->isChecked());
        QVERIFY(w->chk_public->isChecked());
        QCOMPARE(w->chk_public->text(), QStringLiteral("Public (directory)"));
        QVERIFY(w->chk_Mp3->isChecked());
        QVERIFY(!w->chk_ogg->isChecked());
        QVERIFY(w->grp_Format->isHidden());
        // Fourteen bitrates with index 8, "128", selected at start. The on-air MP3 check in the
        // cast tests expects the same 128 kbps.
        QCOMPARE(w->cb_Bitrate->count(), 14);
        QCOMPARE(w->cb_Bitrate->currentIndex(), 8);
        QCOMPARE(w->cb_Bitrate->currentText(), QStringLiteral("128"));
        for (QLineEdit* e :
             {w->ed_server, w->ed_Password, w->ed_Name, w->ed_url, w->ed_genre, w->ed_desc})
            QVERIFY2(e->isReadOnly(), qPrintable(e->objectName()));
        QCOMPARE(w->ed_Password->echoMode(), QLineEdit::Password);
        QVERIFY(!w->ed_TrackTitle->isEnabled());
        QCOMPARE(w->Pr_level->orientation(), Qt::Vertical);
        QCOMPARE(w->Pr_level->maximum(), 32768);
        QCOMPARE(w->Pr_level->palette().color(QPalette::Highlight), QColor(Qt::black));
        // The level timer already runs on a fresh, hidden window, every 10 s.
        QVERIFY(w->LevelTimer->isActive());
        QCOMPARE(w->LevelTimer->interval(), 10000);
        QVERIFY(w->isHidden());
        // The flag starts as the switch shows.
        QVERIFY(w->state().AutoReconnectFlag);
    }

    void showGivesTheSkinItsFile()
    {
        w->show();
        // The screen's title is blank, not the program's name, until the first count.
        QCOMPARE(w->windowHandle()->title(), QStringLiteral(" "));
        QCOMPARE(w->windowTitle(), QString());
        QVERIFY(!w->se.Active);
        QCOMPARE(w->se.SkinFile, fx->programDir.filePath(QStringLiteral("skin.sui")));
    }

    void autoReconnectFollowsTheSwitch()
    {
        // Each click flips the flag at once, with no start or stop.
        w->chk_AutoReconnect->click();
        QVERIFY(!w->state().AutoReconnectFlag);
        w->chk_AutoReconnect->click();
        QVERIFY(w->state().AutoReconnectFlag);
    }

    void failedStartIsSilentAndChangesNoControl()
    {
        // The spy keeps attemptFinished's boolean argument; false means the attempt failed.
        QSignalSpy finished(w.get(), &TfmShoutcast2::attemptFinished);
        w->StartCast();
        // The attempt runs on the worker: a second start meanwhile does nothing.
        QVERIFY(w->attemptPending());
        w->StartCast();
        QCOMPARE(w->state().StartAttempts, 1);
        // wait runs the event loop for up to 5 s, so the finish reported by the worker can be
        // delivered.
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(!w->attemptPending());
        QCOMPARE(w->airState(), TfmShoutcast2::AirState::Off);
        QCOMPARE(w->state().CaptureChannel.load(), 0u);
        QCOMPARE(w->btn_start->text(), QStringLiteral("Start"));
        QVERIFY(w->ed_server->isEnabled());
        QVERIFY(!w->ed_TrackTitle->isEnabled());
        // The fixture's record of shown texts stays empty: the failure shows no message.
        QVERIFY(fx->run.shownTexts().isEmpty());
        QVERIFY(!w->reconnecting());
    }

    void startButtonNeverStartsAStoppedEngine()
    {
        // Neither a click nor a direct call counts as a start attempt on a stopped engine.
        w->btn_start->click();
        w->btn_startClick();
        QCOMPARE(w->state().StartAttempts, 0);
    }

    void castMessages()
    {
        // Posted events are handled only when delivered, hence sendPostedEvents after each post.
        // WM_CAST_BUTTON with 0 disables the start button and with 1 enables it.
        QCoreApplication::postEvent(w.get(), new CastMessage(WM_CAST_BUTTON, 0));
        QCoreApplication::sendPostedEvents(w.get());
        QVERIFY(!w->btn_start->isEnabled());
        QCoreApplication::postEvent(w.get(), new CastMessage(WM_CAST_BUTTON, 1));
        QCoreApplication::sendPostedEvents(w.get());
        QVERIFY(w->btn_start->isEnabled());

        // WM_CAST_RUN with 0 makes one start attempt, which fails here. QTRY_VERIFY waits for the
        // worker to finish before the next message is posted.
        QCoreApplication::postEvent(w.get(), new CastMessage(WM_CAST_RUN, 0));
        QCoreApplication::sendPostedEvents(w.get());
        QCOMPARE(w->state().StartAttempts, 1);
        QTRY_VERIFY(!w->attemptPending());

        // With the controls set as on a running cast, WM_CAST_RUN with 1 must restore every
        // stopped control.
        showRunning();
        QCoreApplication::postEvent(w.get(), new CastMessage(WM_CAST_RUN, 1));
        QCoreApplication::sendPostedEvents(w.get());
        verifyStopped();
    }

    void deathWithAutoReconnectOff()
    {
        // The switch is turned off, and EncoderHandle is set to 77 so the notices below match it
        // or miss it by handle.
        w->chk_AutoReconnect->click();
        w->state().EncoderHandle = 77;
        showRunning();

        // A dead server connection changes nothing.
        notifyFromThread(77, BASS_ENCODE_NOTIFY_CAST);
        QCoreApplication::sendPostedEvents(w.get());
        QCOMPARE(w->btn_start->text(), QStringLiteral("Stop"));
        QVERIFY(!w->ed_server->isEnabled());
        // The cast notice only marks CastDead; with the switch off nothing else reacts.
        QVERIFY(w->state().CastDead);

        // Notices that report no death, and deaths of encoders replaced since: nothing.
        notifyFromThread(77, BASS_ENCODE_NOTIFY_CAST_TIMEOUT);
        // Handle 76 is not the current encoder, so even an encoder-death notice for it is dropped.
        notifyFromThread(76, BASS_ENCODE_NOTIFY_ENCODER);
        QCoreApplication::sendPostedEvents(w.get());
        QCOMPARE(w->btn_start->text(), QStringLiteral("Stop"));

        // A dead encoder stops the engine.
        notifyFromThread(77, BASS_ENCODE_NOTIFY_ENCODER);
        QCoreApplication::sendPostedEvents(w.get());
        verifyStopped();
        QVERIFY(w->btn_start->isEnabled());
        QVERIFY(!w->reconnecting());
        // With the switch off the stop schedules no retry, so the attempts stay at 0.
        QCOMPARE(w->state().StartAttempts, 0);
    }

    void deathWithAutoReconnectOnStopsThenRetriesOnTheBackoff()
    {
        // Speed-up 10 divides each backoff delay by ten, so the first retry comes within 100 ms
        // instead of 1 s.
        w->setReconnectSpeedupForTesting(10);
        w->state().EncoderHandle = 77;
        showRunning();

        notifyFromThread(77, BASS_ENCODE_NOTIFY_CAST);
        QCoreApplication::sendPostedEvents(w.get());
        // First the stop, with the button disabled while the engine reconnects.
        verifyStopped();
        // The start button stays disabled for as long as reconnecting() is true.
        QVERIFY(!w->btn_start->isEnabled());
        QVERIFY(w->reconnecting());
        const int first = w->pendingReconnectDelayMs();
        QVERIFY2(first >= 0 && first < 100, qPrintable(QString::number(first))); // within 1 s
        QCOMPARE(w->state().StartAttempts, 0);

        // A second death report of the same cast does not restart the wait.
        notifyFromThread(77, BASS_ENCODE_NOTIFY_ENCODER);
        QCoreApplication::sendPostedEvents(w.get());
        // The same delay as before: the second report neither reschedules nor lengthens the wait.
        QCOMPARE(w->pendingReconnectDelayMs(), first);

        QTRY_COMPARE(w->airState(), TfmShoutcast2::AirState::Reconnecting);
        // Each wait below a cap that doubles with the failed attempts (1 s, 2 s, 4 s ...
        // divided by the speed-up).
        QElapsedTimer t;
        t.start();
        // Polls every 5 ms, for up to 10 s, until four attempts have failed. A pending wait is
        // checked only while no attempt runs. With speed-up 10 the cap is 100 << failed; for
        // example, after 2 failures a wait must be below 400 ms.
        while (w->state().StartAttempts < 4 && t.elapsed() < 10000) {
            const int pending = w->pendingReconnectDelayMs();
            const int failed = w->state().StartAttempts;
            if (pending >= 0 && !w->attemptPending())
                QVERIFY2(pending < (100 << failed),
                         qPrintable(QStringLiteral("%1 after %2").arg(pending).arg(failed)));
            QVERIFY(w->reconnecting());
            QVERIFY(!w->btn_start->isEnabled());
            QTest::qWait(5);
        }
        QVERIFY(w->state().StartAttempts >= 4);

        // Switching Auto-reconnect off ends the attempts and gives the button back.
        w->chk_AutoReconnect->click();
        // Turning the switch off cancels the pending retry at once: -1 means no delay is
        // scheduled, and 300 ms later the count has not moved.
        QVERIFY(!w->reconnecting());
        QCOMPARE(w->pendingReconnectDelayMs(), -1);
        QVERIFY(w->btn_start->isEnabled());
        const int made = w->state().StartAttempts;
        QTest::qWait(300);
        QCOMPARE(w->state().StartAttempts, made);
    }

    void reconnectSchedule()
    {
        std::int64_t now = 0;
        const double nearlyOne = std::nextafter(1.0, 0.0);
        double draw = nearlyOne;
        // The draw and the clock are callables read at each call, so changing draw or now between
        // calls steers the schedule. A draw just below 1 makes each jittered wait one less than
        // its cap, hence the +1 before comparing.
        ReconnectSchedule s([&] { return draw; }, [&] { return now; });
        // The first retry within a second, then caps that double up to a minute.
        QVERIFY(s.afterDeath() < 1000);
        QList<int> caps;
        // Nine failures on the short cadence: caps of 2 s, 4 s and so on up to 32 s; the next
        // doubling, 64 s, is held at 60 s.
        for (int i = 0; i < 9; ++i)
            caps << s.afterFailure(ReconnectSchedule::Cadence::Short) + 1;
        QCOMPARE(caps, (QList<int>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000}));
        // Full jitter: the draw decides, down to nothing.
        draw = 0;
        // With draw 0 the short wait is 0, so a short wait lies anywhere from 0 up to just below
        // its cap.
        QCOMPARE(s.afterFailure(ReconnectSchedule::Cadence::Short), 0);
        // A refusal waits long whatever the draw.
        QCOMPARE(s.afterFailure(ReconnectSchedule::Cadence::Refused), 30000);
        draw = nearlyOne;
        QVERIFY(s.afterFailure(ReconnectSchedule::Cadence::Refused) < 60000);
        // On the air for less than a minute: the backoff goes on where it was.
        s.onAir();
        now += 10000;
        QCOMPARE(s.afterDeath() + 1, 60000);
        // A minute on the air: from the start again.
        s.onAir();
        // 60 s after the second onAir the backoff starts over: the death wait is again below 1 s,
        // and the next failure cap is 2 s.
        now += 60000;
        QVERIFY(s.afterDeath() < 1000);
        QCOMPARE(s.afterFailure(ReconnectSchedule::Cadence::Short) + 1, 2000);
    }

    void meterWithoutCaptureFallsToZero()
    {
        // The bar starts at 128 with no capture. Each tick drops it by 8, so it reaches 0 after
        // 128 / 8 = 16 ticks.
        w->state().MeterBar = 128;
        int ticks = 0;
        do {
            w->meterTimerTimer();
            ++ticks;
        } while (fx->consoleBar.value() > 0 && ticks < 100);
        QCOMPARE(ticks, 16); // 0.8 s
        QCOMPARE(w->state().MeterBar, 0);
        // With nothing on air, the caption shows a count of 0 listeners.
        w->LevelTimerTimer();
        QCOMPARE(w->windowTitle(), QStringLiteral("Utenti connessi (0 listeners)"));
    }

    void meterIsInDecibels()
    {
        // The expected values fit a scale of 128 over 60 dB. Full scale, 32768, gives 128; -10
        // dBFS gives 128 × 50/60 ≈ 107; -20 dBFS gives about 85; -60 dBFS and below give 0. Peaks
        // above full scale are held at 128.
        QCOMPARE(barForPeak(32768), 128);
        QCOMPARE(barForPeak(40000), 128);
        QCOMPARE(barForPeak(10362), 107); // -10 dBFS
        QCOMPARE(barForPeak(3277), 85);   // -20 dBFS
        QCOMPARE(barForPeak(33), 0);      // -60 dBFS
        QCOMPARE(barForPeak(0), 0);
        // A fresh EngineState holds the peak from one meterTick call to the next.
        EngineState s;
        // The louder channel counts; a quieter level lets the held peak fall, not drop.
        QCOMPARE(meterTick(s, 0x80002000u), 128);
        // From 128, a near-silent level lets the bar fall by 8 per tick: 120, then 112. The last
        // level, 107, lies above 112 - 8 = 104, so it is shown as it is.
        QCOMPARE(meterTick(s, 0x00010001u), 120);
        QCOMPARE(meterTick(s, 0xFFFFFFFFu), 112);
        QCOMPARE(meterTick(s, (10362u << 16) | 10362u), 107);
    }

    // The stall as the capture reports it while the sound server is away.
    void lostSoundServerIsShown()
    {
        // The capture state comes from the injected function, so the test can switch between
        // playing and stalled without a sound server.
        DWORD state = BASS_ACTIVE_PLAYING;
        w->setCaptureStateForTesting([&](HRECORD) { return state; });
        QSignalSpy lost(w.get(), &TfmShoutcast2::captureLostChanged);
        w->show();
        w->state().CaptureChannel = 9999; // no such capture: its level reads as none
        w->state().MeterBar = 100;
        state = BASS_ACTIVE_STALLED;
        w->meterTimerTimer();
        // One stalled tick is enough to flag the loss and show the note.
        QVERIFY(w->captureLost());
        QVERIFY(w->captureLostNote()->isVisible());
        QCOMPARE(w->captureLostNote()->text(), QStringLiteral("Sound server lost - reconnecting"));
        // It takes a room of its own in the smallest window: it lies over no control.
        w->resize(w->minimumSizeHint());
        QCoreApplication::sendPostedEvents();
        const QRect note = w->captureLostNote()->geometry();
        for (QWidget* c : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (c != w->captureLostNote() && c->isVisible())
                QVERIFY2(!c->geometry().intersects(note), qPrintable(c->objectName()));
        // While the capture is stalled, the bar keeps falling by 8 per tick from 100.
        QCOMPARE(fx->consoleBar.value(), 92); // falling towards zero
        w->meterTimerTimer();
        QCOMPARE(lost.size(), 1); // once, not per tick
        // Back to playing: the note hides, and captureLostChanged fires a second time, with false.
        state = BASS_ACTIVE_PLAYING;
        w->meterTimerTimer();
        QVERIFY(!w->captureLost());
        QVERIFY(!w->captureLostNote()->isVisible());
        QCOMPARE(lost.size(), 2);
        QCOMPARE(lost.last().first().toBool(), false);
        // Set back to 0 before cleanup, so the window is destroyed with no capture channel set.
        w->state().CaptureChannel = 0;
    }

    void everyHundredthTickSkipsTheCount()
    {
        // MeterTicks counts level ticks. Going from 98 to 99 updates the caption, the tick that
        // reaches 100 leaves it alone, and 101 updates it again.
        w->state().MeterTicks = 98;
        w->LevelTimerTimer();
        QCOMPARE(w->windowTitle(), QStringLiteral("Utenti connessi (0 listeners)"));
        w->setWindowTitle(QStringLiteral("untouched"));
        w->LevelTimerTimer();
        QCOMPARE(w->state().MeterTicks, 100);
        QCOMPARE(w->windowTitle(), QStringLiteral("untouched"));
        w->LevelTimerTimer();
        QCOMPARE(w->windowTitle(), QStringLiteral("Utenti connessi (0 listeners)"));
    }

    void deferredStartWaitsForTheSwitch()
    {
        w->chk_AutoReconnect->click();
        // With Auto-reconnect off, a pending restart waits: the level tick neither starts it nor
        // clears it.
        w->RestartPending = true;
        w->LevelTimerTimer();
        QCOMPARE(w->state().StartAttempts, 0);
        QVERIFY(w->RestartPending);
        w->chk_AutoReconnect->click();
        // Once the switch is on, the next level tick makes one attempt and clears RestartPending.
        w->LevelTimerTimer();
        QCOMPARE(w->state().StartAttempts, 1);
        QVERIFY(!w->RestartPending); // whatever the outcome
    }

    void listenerCountScan_data()
    {
        // Each row gives the ICE and SHOUTcast statistics answers, the expected count, and the
        // order in which the two types were asked for.
        QTest::addColumn<QByteArray>("ice");
        QTest::addColumn<QByteArray>("shout");
        QTest::addColumn<int>("count");
        QTest::addColumn<QByteArray>("asked");
        const QByteArray ice12 =
            "<?xml version=\"1.0\"?><icestats><source mount=\"/live\"><Listeners>12</Listeners>"
            "<listener id=\"3\"><IP>127.0.0.1</IP></listener></source></icestats>";
        const QByteArray shout7 = "<?xml version=\"1.0\" standalone=\"yes\" ?><SHOUTCASTSERVER>"
                                  "<CURRENTLISTENERS>7</CURRENTLISTENERS><PEAKLISTENERS>9"
                                  "</PEAKLISTENERS></SHOUTCASTSERVER>";
        // A non-empty ICE answer is used alone. SHOUTcast is asked only after an empty ICE answer,
        // as in the "IS" rows.
        QTest::newRow("icecast") << ice12 << shout7 << 12 << QByteArray("I");
        QTest::newRow("icecast, no tag")
            << QByteArray("<icestats></icestats>") << shout7 << 0 << QByteArray("I");
        // A tag not followed at once by a digit, or standing at the very end, gives -1. A tag
        // written in another case is not found and gives 0.
        QTest::newRow("icecast, no digit")
            << QByteArray("<Listeners> 4</Listeners>") << shout7 << -1 << QByteArray("I");
        QTest::newRow("icecast, tag at the end")
            << QByteArray("x<Listeners>") << shout7 << -1 << QByteArray("I");
        QTest::newRow("icecast, case matters")
            << QByteArray("<listeners>5</listeners>") << shout7 << 0 << QByteArray("I");
        QTest::newRow("shoutcast") << QByteArray() << shout7 << 7 << QByteArray("IS");
        QTest::newRow("shoutcast, no tag")
            << QByteArray() << QByteArray("<SHOUTCASTSERVER/>") << 0 << QByteArray("IS");
        QTest::newRow("shoutcast, no digit")
            << QByteArray() << QByteArray("<CURRENTLISTENERS>x") << -1 << QByteArray("IS");
        QTest::newRow("both empty") << QByteArray() << QByteArray() << 0 << QByteArray("IS");
        // A count too large for an int is held at INT_MAX.
        QTest::newRow("huge") << QByteArray("<Listeners>99999999999999999999") << QByteArray()
                              << INT_MAX << QByteArray("I");
    }
    void listenerCountScan()
    {
        QFETCH(QByteArray, ice);
        QFETCH(QByteArray, shout);
        QFETCH(int, count);
        QFETCH(QByteArray, asked);
        QByteArray order;
        const int n = listenerCount([&](DWORD type) {
            order += type == BASS_ENCODE_STATS_ICE ? 'I' : 'S';
            return type == BASS_ENCODE_STATS_ICE ? ice : shout;
        });
        QCOMPARE(n, count);
        QCOMPARE(order, asked);
    }

    void connettiWindow()
    {
        // A second window built from the same context; it too shows no message when built.
        TfmShoutCast7 c(fx->ctx);
        QCOMPARE(c.windowTitle(), QStringLiteral("Connetti"));
        QCOMPARE(c.objectName(), QStringLiteral("fmShoutCast7"));
        QVERIFY(c.isHidden());
        QCOMPARE(c.btn_start->text(), QStringLiteral("Start"));
        QCOMPARE(c.Pr_level->palette().color(QPalette::Highlight), QColor(Qt::white));
        QVERIFY(fx->run.shownTexts().isEmpty());
    }

    void wrongLibraryVersionShowsTheMessageAndHalts()
    {
        QString text, title;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QWidget* owner = nullptr;
        int boxes = 0;
        // The hook runs in place of the modal wait. It counts the boxes, records what each box
        // shows, and accepts it so the constructor can go on to halt.
        fx->run.setWaitHook([&](QWidget& box) {
            ++boxes;
            auto& mb = static_cast<QMessageBox&>(box);
            text = mb.text();
            title = mb.windowTitle();
            icon = mb.icon();
            owner = mb.parentWidget();
            mb.accept();
        });
        // If the audio layer ignores the forced version, the slot is skipped after the version is
        // put back.
        BASS_SetReportedVersionForTesting(0x02030000);
        if (BASS_GetVersion() != 0x02030000u) {
            BASS_SetReportedVersionForTesting(0);
            QSKIP("this audio layer cannot report another version");
        }
        bool halted = false;
        int exitCode = 0;
        // The constructor throws ProgramHalt instead of returning; the catch keeps its exit code.
        try {
            TfmShoutCast7 c(fx->ctx);
        } catch (const ProgramHalt& h) {
            halted = true;
            exitCode = h.exitCode;
        }
        // Reset before any check, since a failing QVERIFY returns at once and would otherwise
        // leave the forced version for later slots.
        BASS_SetReportedVersionForTesting(0);
        QVERIFY(halted);
        QCOMPARE(exitCode, 1);
        QCOMPARE(boxes, 1);
        QCOMPARE(text, QStringLiteral("An incorrect version of BASS.DLL was loaded"));
        QCOMPARE(title, QString());
        QCOMPARE(icon, QMessageBox::Critical);
        QVERIFY(owner != nullptr);
        QCOMPARE(owner->objectName(), QStringLiteral("fmShoutCast7"));

        // Another minor version of 2.4 passes.
        BASS_SetReportedVersionForTesting(0x02040F00);
        // No box and no halt: the box count stays at 1.
        TfmShoutCast7 ok(fx->ctx);
        BASS_SetReportedVersionForTesting(0);
        QCOMPARE(boxes, 1);
    }
};

QTEST_MAIN(TestEngine)
#include "tst_engine.moc"
