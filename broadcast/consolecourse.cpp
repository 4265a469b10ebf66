/*
 * Drives the console's go-on-air button through the cast engine and runs a separate WMA publishing
 * stream to a publishing point. goOnAir asks the engine to start, and once the attempt is over,
 * either at once or at attemptFinished, goOnAirRest decides on a second try, restarts the
 * reconnect timer and starts publishing. An encoder is opened on a single-thread worker, and the
 * outcome comes back queued to publishingOpened, which takes the encoder, starts a capture whose
 * callback feeds it, and starts the status timer. Unwanted and ending encoders are closed on the
 * same worker, and end() waits for that worker before closing whatever is left.
 */
#include "consolecourse.h"

#include "UfmShoutcast2.h"
#include "serviceaddresses.h"
#include "signinaccess.h"
#include "stationprofile.h"
#include "threadhandoff.h"
#include "wllog.h"

#include <QStandardPaths>
#include <QTimer>
#include <algorithm>

// One publishing open on the worker. The encoder it brings belongs to whoever takes it out of
// encoder first: the course once the outcome is back, or the worker when the open was dropped
// meanwhile, or the course's end.
struct ConsoleCourse::Open {
    // Taken by exchange(0), so only the side that gets the non-zero value closes the encoder.
    std::atomic<HWMENCODE> encoder{0};
    // Set on the GUI thread when the open is no longer wanted; the worker reads it after its open
    // returns.
    std::atomic<bool> dropped{false};
    QByteArray address;
    QString error; // written by the worker before the outcome is posted
};

ConsoleCourse::ConsoleCourse(AppContext& ctx, QObject* parent) : QObject(parent), m_ctx(ctx)
{
    // With one thread, opens and closes run in the order they were queued, which end() relies on.
    m_worker.setMaxThreadCount(1);
    m_worker.setObjectName(QStringLiteral("publishing"));

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // The status tick comes every 50 s and is started only once a publishing capture runs.
    Timer1->setInterval(50000);
    connect(Timer1, &QTimer::timeout, this, &ConsoleCourse::statusTick);

    TMRECONNECT2 = new QTimer(this);
    TMRECONNECT2->setObjectName(QStringLiteral("TMRECONNECT2"));
    // Runs from construction onward, every 15 s; each tick clicks the engine's start button.
    TMRECONNECT2->setInterval(15000);
    connect(TMRECONNECT2, &QTimer::timeout, this, &ConsoleCourse::reconnectTick);
    TMRECONNECT2->start();
}

ConsoleCourse::~ConsoleCourse()
{
    end();
}

void ConsoleCourse::end()
{
    // end() acts once only; the destructor calls it again.
    if (m_ended)
        return;
    m_ended = true;
    Timer1->stop();
    TMRECONNECT2->stop();
    // Marking every open as dropped before the wait makes a worker still opening close its own
    // encoder instead of posting an outcome.
    for (const auto& open : m_opens)
        open->dropped = true;
    m_open.reset();
    // A pending open ends within its own bound; closes queued before it go out first.
    m_worker.waitForDone();
    wl::handoffAcquire(&m_worker);
    // Outcomes posted but not yet taken still hold their encoders; the exchange leaves 0 behind,
    // so a late publishingOpened finds nothing to use.
    for (const auto& open : m_opens)
        if (const HWMENCODE encoder = open->encoder.exchange(0))
            BASS_WMA_EncodeClose(encoder);
    m_opens.clear();
    // m_closed is the encoder already handed to closeLater, which must not be closed twice.
    if (PublishEncoder != 0 && PublishEncoder != m_closed)
        BASS_WMA_EncodeClose(PublishEncoder);
}

// ---------------------------------------------------------------------------------------------
// The engine

void ConsoleCourse::watchEngine()
{
    // The connections are made once, and only when there is an engine to watch.
    if (m_watchingEngine || !m_engine)
        return;
    m_watchingEngine = true;
    connect(m_engine, &TfmShoutcast2::airStateChanged, this, &ConsoleCourse::followEngine);
    connect(m_engine, &TfmShoutcast2::attemptFinished, this, &ConsoleCourse::followEngine);
    connect(m_engine, &TfmShoutcast2::captureLostChanged, this, &ConsoleCourse::captureLostChanged);
    // Sends the capture's current state, so listeners begin from it instead of waiting for a
    // change.
    emit captureLostChanged(m_engine->captureLost());
}

void ConsoleCourse::followEngine()
{
    if (!m_engine)
        return;
    QString caption = goOnAirCaption();
    switch (m_engine->airState()) {
    case TfmShoutcast2::AirState::OnAir:
        caption = onAirCaption();
        break;
    case TfmShoutcast2::AirState::Reconnecting:
        caption = reconnectingCaption();
        break;
    case TfmShoutcast2::AirState::Off:
        break;
    }
    // The caption is emitted only when it changes, so repeated engine signals with the same state
    // stay quiet.
    if (m_caption == caption)
        return;
    qCInfo(lcUi).noquote() << "Go-on-air button:" << caption;
    m_caption = caption;
    emit captionChanged(caption);
}

void ConsoleCourse::showStep()
{
    watchEngine();
    if (m_engine)
        m_engine->StartCast();
}

void ConsoleCourse::goOnAir()
{
    TfmShoutcast2* engine = m_engine;
    if (!engine)
        return;
    watchEngine();
    // A click while an attempt or a publishing start is on its way does nothing: its outcome
    // decides.
    if (goOnAirPending() || engine->attemptPending())
        return;
    // A start the owner asked for clears any second try left over from an earlier click.
    engine->RestartPending = false;
    // The caption as the owner saw it when clicking: on the air, or anything else.
    const bool wasOnAir = m_caption == onAirCaption();
    engine->StartCast();
    if (!engine->attemptPending()) {
        goOnAirRest(wasOnAir); // the live cast stays as it is
        return;
    }
    m_goOnAirPending = true;
    // The single-shot connection runs on the next attemptFinished only, then disconnects; until
    // then m_goOnAirPending turns further clicks away.
    connect(
        engine, &TfmShoutcast2::attemptFinished, this,
        [this, wasOnAir] {
            m_goOnAirPending = false;
            goOnAirRest(wasOnAir);
        },
        Qt::SingleShotConnection);
}

void ConsoleCourse::goOnAirRest(bool wasOnAir)
{
    TfmShoutcast2* engine = m_engine;
    if (!engine)
        return;
    if (wasOnAir) {
        engine->RestartPending = false;
    } else {
        // When the publishing capture is not running, the engine gets a second start marked as a
        // restart.
        if (BASS_ChannelIsActive(PublishChannel) == 0) {
            engine->RestartPending = true;
            engine->StartCast(); // a second try when the first did not reach the air
        } else {
            engine->RestartPending = false;
        }
        // The reconnect timer is restarted only for a click made while off the air, and only with
        // auto-reconnect on.
        if (m_autoReconnect)
            TMRECONNECT2->start();
    }
    // The caption says what is on the air.
    followEngine();
    engine->show();
    // Publishing starts when no capture handle is held; startPublishing itself turns the start
    // away while an open is pending or after end().
    if (PublishChannel == 0)
        startPublishing();
}

void ConsoleCourse::reconnectTick()
{
    if (m_engine)
        m_engine->btn_startClick();
}

// ---------------------------------------------------------------------------------------------
// Publishing

void ConsoleCourse::startPublishing()
{
    if (m_open || m_ended)
        return; // its outcome decides
    // Counts the publishing starts made so far.
    ++m_publishingStarts;
    auto open = std::make_shared<Open>();
    // The address is copied on the GUI thread so that the worker never reads m_publishingPoint.
    open->address = m_publishingPoint.toLocal8Bit();
    m_open = open;
    m_opens.push_back(open);
    const auto bitrate = static_cast<DWORD>(WmaBitrate);
    m_worker.start(wl::tsanHandoff(
        [this, open, bitrate] {
            // On the worker: the audio layer only.
            const HWMENCODE encoder =
                BASS_WMA_EncodeOpenPublish(44100, 2, BASS_WMA_ENCODE_SOURCE, bitrate,
                                           open->address.constData(), nullptr, nullptr);
            if (encoder == 0)
                open->error = QString::fromLocal8Bit(BASS_WMA_LastErrorText());
            open->encoder = encoder;
            // An open dropped while it was connecting is closed here, on the worker, and no
            // outcome is posted.
            if (open->dropped) {
                if (const HWMENCODE unwanted = open->encoder.exchange(0))
                    BASS_WMA_EncodeClose(unwanted);
                return;
            }
            // The outcome goes back to the GUI thread by a queued call.
            QMetaObject::invokeMethod(this,
                                      wl::tsanHandoff([this, open] { publishingOpened(open); }),
                                      Qt::QueuedConnection);
        },
        &m_worker));
}

void ConsoleCourse::publishingOpened(const std::shared_ptr<Open>& open)
{
    // Once taken out of m_opens, the open is no longer closed by end().
    std::erase(m_opens, open);
    const HWMENCODE encoder = open->encoder.exchange(0);
    // The open was stopped or replaced after it started.
    if (open != m_open) {
        // Stopped meanwhile: the connection it brings is not wanted.
        if (encoder != 0) {
            qCInfo(lcPublish) << "a publishing start that was stopped meanwhile is closed";
            closeLater(encoder);
        }
        return;
    }
    m_open.reset();
    PublishEncoder = encoder;
    // A failed open leaves PublishEncoder at 0, so stop and end have nothing to close.
    if (encoder == 0) {
        qCWarning(lcPublish).noquote()
            << "publishing to" << QString::fromLocal8Bit(open->address) << "failed:" << open->error;
        emit publishingFailed(encoderErrorText());
        return;
    }
    emit publishingOnAir(onAirCaption());
    BASS_WMA_EncodeSetTag(encoder, "Title", open->address.constData(), BASS_WMA_TAG_ANSI);
    // Reset before the capture starts, since the capture callback keeps adding to it.
    AirSeconds = 0;
    PublishChannel = BASS_RecordStart(44100, 2, 0, &ConsoleCourse::PublishCaptureProc, this);
    if (PublishChannel == 0) {
        qCWarning(lcPublish).noquote()
            << "publishing stopped: no capture of the recording device:" << BASS_LastErrorText();
        // PublishEncoder keeps its handle, but m_closed marks it, so stopPublishing and end() skip
        // it.
        closeLater(encoder);
        return;
    }
    emit publishingRunning(true);
    Timer1->start();
}

void ConsoleCourse::closeLater(HWMENCODE encoder)
{
    // The last handle given to the worker, checked so that no encoder is closed twice.
    m_closed = encoder;
    // Ending a stream waits for the publishing point to take its end: off the GUI thread.
    m_worker.start(wl::tsanHandoff(
        [encoder] {
            if (!BASS_WMA_EncodeClose(encoder))
                qCInfo(lcPublish).noquote()
                    << "the publishing stream did not end whole:" << BASS_WMA_LastErrorText();
        },
        &m_worker));
}

BOOL ConsoleCourse::PublishCaptureProc(HRECORD, const void* buffer, DWORD length, void* user)
{
    // On the audio layer's recording thread: only the atomics of the course are touched.
    auto* self = static_cast<ConsoleCourse*>(user);
    // Each buffer adds length / BytesPerSecond seconds; a false result from the write ends the
    // recording.
    self->AirSeconds =
        self->AirSeconds + static_cast<float>(length) / static_cast<float>(BytesPerSecond);
    return BASS_WMA_EncodeWrite(self->PublishEncoder, buffer, length);
}

QString ConsoleCourse::onAirText(DWORD port, float airSeconds)
{
    // Whole seconds only: 125.7 s shows as "2:05".
    const int s = static_cast<int>(airSeconds);
    return QString::asprintf("On Air - port: %d - %d:%.2d", static_cast<int>(port), s / 60, s % 60);
}

DWORD ConsoleCourse::nextPeak(DWORD peak, DWORD level)
{
    // The peak falls by LevelDecay without wrapping below 0; a reading of 0xFFFFFFFF leaves only
    // the decayed peak.
    peak = peak > LevelDecay ? peak - LevelDecay : 0;
    if (level == 0xFFFFFFFFu)
        return peak;
    return std::max({peak, level & 0xFFFFu, level >> 16});
}

void ConsoleCourse::updateStatus()
{
    QString text = QStringLiteral("Off Air");
    const HRECORD channel = PublishChannel;
    if (BASS_ChannelIsActive(channel) != 0) {
        PublishLevel = nextPeak(PublishLevel, BASS_ChannelGetLevel(channel));
        text = onAirText(BASS_WMA_EncodeGetPort(PublishEncoder), AirSeconds);
    } else {
        PublishLevel = 0;
    }
    // The bar is the peak divided by BarDivisor and capped at BarMaximum.
    emit statusShown(text, std::min<int>(static_cast<int>(PublishLevel / BarDivisor), BarMaximum));
}

void ConsoleCourse::stopPublishing()
{
    Timer1->stop();
    if (m_open) {
        // Its outcome, when it comes, is closed unseen.
        qCInfo(lcPublish) << "publishing stopped while its start was on its way";
        // The worker sees the flag and closes the encoder itself; if the outcome was already
        // posted, publishingOpened closes it.
        m_open->dropped = true;
        m_open.reset();
    }
    BASS_ChannelStop(PublishChannel);
    if (const HWMENCODE encoder = PublishEncoder; encoder != 0 && encoder != m_closed)
        closeLater(encoder); // the handle keeps its value, as the owner last saw it
    emit publishingRunning(false);
    // Shows the state after the stop, resetting the level to 0 when the capture is no longer
    // active.
    updateStatus();
}

void ConsoleCourse::statusTick()
{
    // A capture that stopped by itself ends publishing at the next tick.
    if (BASS_ChannelIsActive(PublishChannel) != 0)
        updateStatus();
    else
        stopPublishing();
}

void ConsoleCourse::captionEdited(const QString& text)
{
    const HWMENCODE encoder = PublishEncoder;
    if (encoder == 0)
        return;
    // A caption edit goes to the running encoder only; with none, the edit is dropped.
    if (!BASS_WMA_EncodeSetTag(encoder, "Caption", text.toLocal8Bit().constData(),
                               BASS_WMA_TAG_ANSI))
        qCInfo(lcPublish).noquote()
            << "publishing caption" << text << "not sent:" << BASS_WMA_LastErrorText();
}

// ---------------------------------------------------------------------------------------------
// The buttons' pages

ConsoleCourse::Page ConsoleCourse::playerPage()
{
    // The station name is read again from the sign-in account before the page addresses are built.
    if (m_signIn)
        m_ctx.profile.stationName = m_signIn->readAccountColumn(QStringLiteral("mynomeradio"));
    return {serviceaddress::playerPage(m_ctx.config, m_ctx.profile),
            serviceaddress::secondPlayerPage(m_ctx.config, m_ctx.profile), Shell::ShowMaximized};
}

ConsoleCourse::Page ConsoleCourse::youtubePage() const
{
    return {serviceaddress::youtubeHome(m_ctx.config, m_ctx.profile),
            serviceaddress::youtubeHomeParameters(m_ctx.config, m_ctx.profile),
            Shell::ShowMaximized};
}

ConsoleCourse::Page ConsoleCourse::panelPage() const
{
    return {serviceaddress::streamingServerPage(m_ctx.config, m_ctx.profile), QString(),
            Shell::ShowNormal};
}

QStringList ConsoleCourse::soundSettingsCandidates(const QString& desktop)
{
    const QStringList gnome{QStringLiteral("gnome-control-center sound")};
    const QStringList kde{QStringLiteral("systemsettings kcm_pulseaudio"),
                          QStringLiteral("systemsettings5 kcm_pulseaudio")};
    const QStringList others{QStringLiteral("cinnamon-settings sound"),
                             QStringLiteral("mate-volume-control")};
    const QStringList mixers{QStringLiteral("pavucontrol"), QStringLiteral("pavucontrol-qt")};
    // XDG_CURRENT_DESKTOP is a colon list, compared in upper case: "ubuntu:GNOME" puts the GNOME
    // panel first.
    const QStringList desktops = desktop.toUpper().split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (desktops.contains(QLatin1String("GNOME")))
        return gnome + mixers + kde + others;
    if (desktops.contains(QLatin1String("KDE")))
        return kde + mixers + gnome + others;
    return mixers + gnome + kde + others;
}

QString ConsoleCourse::soundSettingsCommand()
{
    // Takes the first command whose program (its first word) is on the PATH, or empty when none
    // is.
    for (const QString& command :
         soundSettingsCandidates(qEnvironmentVariable("XDG_CURRENT_DESKTOP")))
        if (!QStandardPaths::findExecutable(command.section(QLatin1Char(' '), 0, 0)).isEmpty())
            return command;
    return {};
}
