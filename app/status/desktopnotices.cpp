/*
 * Sends desktop notices over D-Bus for five kinds of event, each with a Slot that keeps the
 * server's notice id so that later Notify calls replace that notice. onChanged compares the
 * StationStatus with the values kept from the previous change and posts only on transitions, and
 * the off-air notice waits for a single-shot timer. post and send keep at most one call in flight
 * per slot, holding only the newest notice until the answer brings the id. stop() sets a flag
 * every entry point checks, stops the timer and drops what is queued.
 */
#include "desktopnotices.h"

#include "wllog.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString appName = QStringLiteral("WAVELORN Encoder");
// The program's menu entry (packaging/it.wavelorn.Encoder.desktop).
const QString desktopEntry = QStringLiteral("it.wavelorn.Encoder");

// The servers read a notice's body as a little markup: text that reaches it from outside (a
// station name, a server's answer, a path) is escaped, so that it shows as it is.
QString bodyMarkup(const QString& text)
{
    // Markup characters become entities, so "<b>" shows as typed instead of turning text bold.
    return text.toHtmlEscaped();
}
} // namespace

DesktopNotices::DesktopNotices(StationStatus* status, QDBusConnection bus, QObject* parent)
    : QObject(parent), m_status(status), m_bus(std::move(bus))
{
    m_offAirTimer.setSingleShot(true);
    connect(&m_offAirTimer, &QTimer::timeout, this, &DesktopNotices::onOffAirTimeout);
    connect(status, &StationStatus::changed, this, &DesktopNotices::onChanged);
    // A status already on the air arms the notices at once.
    m_wasOnAir = status->isOnAir();
    m_armed = m_wasOnAir;
    m_wasCaptureLost = status->captureLost();
}

DesktopNotices::~DesktopNotices() = default;

void DesktopNotices::stop()
{
    m_stopped = true;
    m_offAirTimer.stop();
    // Calls already sent still get their answers, but with the queues emptied and m_stopped set,
    // nothing more goes out.
    for (Slot* s : {&m_link, &m_deadAir, &m_capture, &m_recording, &m_start})
        s->queued.reset();
}

void DesktopNotices::recordingStopped(const QString& reason)
{
    if (m_stopped)
        return;
    // shown is set before posting, so the "resumed" notice is owed even when this one waits in the
    // queue.
    m_recording.shown = true;
    post(m_recording, {QStringLiteral("Registrazione interrotta"),
                       QStringLiteral("La copia della trasmissione si è fermata (%1); la "
                                      "stazione resta in onda e la registrazione riprende da "
                                      "sola in un nuovo file quando si può di nuovo scrivere.")
                           .arg(reason),
                       true});
}

void DesktopNotices::recordingResumed(const QString& file)
{
    // Resume notices come only after a stop notice. A second resume in a row is ignored.
    if (m_stopped || !m_recording.shown)
        return;
    m_recording.shown = false;
    post(m_recording,
         {QStringLiteral("Registrazione ripresa"),
          QStringLiteral("La copia della trasmissione continua nel file %1.").arg(file), false});
}

void DesktopNotices::startNotice(const QString& summary, const QString& body, bool urgent)
{
    if (m_stopped)
        return;
    post(m_start, {summary, body, urgent});
}

bool DesktopNotices::idle() const
{
    // A notice is queued only while its slot's call is in flight, so an idle object also has
    // nothing waiting.
    return !m_link.inFlight && !m_deadAir.inFlight && !m_capture.inFlight &&
           !m_recording.inFlight && !m_start.inFlight;
}

void DesktopNotices::onChanged()
{
    if (m_stopped)
        return;
    const bool onAir = m_status->isOnAir();
    const bool dead = m_status->state() == StationStatus::State::DeadAir;
    const bool captureLost = m_status->captureLost();

    // Stopping the timer here means that a drop shorter than the delay shows nothing. Off for 4 s
    // with the 10 s default: no notice at all.
    if (onAir && !m_wasOnAir) {
        m_armed = true;
        m_offAirTimer.stop();
        if (m_link.shown) {
            m_link.shown = false;
            post(m_link, {QStringLiteral("Di nuovo in onda"),
                          QStringLiteral("La stazione trasmette di nuovo."), false});
        }
    } else if (!onAir && m_wasOnAir) {
        // Only the on-to-off edge starts the timer. Moving between Reconnecting and OffAir does
        // not restart it.
        m_offAirTimer.start(m_offAirDelay);
    }

    // Unlike the capture notice, dead air is not gated on m_armed. The bound's count is divided by
    // 1000 with integer division, so 45500 shows as 45.
    if (dead != m_wasDead) {
        if (dead) {
            m_deadAir.shown = true;
            post(m_deadAir, {QStringLiteral("Silenzio in onda"),
                             QStringLiteral("La stazione è in onda ma non arriva suono da %1 s: "
                                            "il lettore musicale è fermo?")
                                 .arg(m_status->deadAir().bound().count() / 1000),
                             true});
        } else if (m_deadAir.shown) {
            m_deadAir.shown = false;
            // The end of dead air withdraws the notice rather than posting a "back" text.
            post(m_deadAir, {{}, {}, false, true});
        }
    }

    // A loss of the sound server before the first time on the air is never shown. Since
    // m_wasCaptureLost still follows it, that loss also shows nothing later.
    if (captureLost != m_wasCaptureLost && m_armed) {
        if (captureLost) {
            m_capture.shown = true;
            post(m_capture, {QStringLiteral("Audio del computer non disponibile"),
                             QStringLiteral("Il server audio si è fermato: la stazione "
                                            "trasmette silenzio finché non torna."),
                             true});
        } else if (m_capture.shown) {
            m_capture.shown = false;
            post(m_capture, {QStringLiteral("Audio del computer di nuovo disponibile"),
                             QStringLiteral("Il suono arriva di nuovo alla stazione."), false});
        }
    }

    // Kept on every change, whether or not anything was posted, so the next call sees only new
    // transitions.
    m_wasOnAir = onAir;
    m_wasDead = dead;
    m_wasCaptureLost = captureLost;
}

void DesktopNotices::onOffAirTimeout()
{
    // Rechecked at expiry because stop() or a status change may have come since the timer started.
    if (m_stopped || !m_armed || m_status->isOnAir())
        return;
    const QString cause = m_status->cause();
    // duration_cast truncates: 10000 ms gives 10, and 1500 ms would give 1.
    QString body =
        QStringLiteral("La stazione non trasmette da più di %1 s.")
            .arg(std::chrono::duration_cast<std::chrono::seconds>(m_offAirDelay).count());
    if (!cause.isEmpty())
        body += QStringLiteral(" Causa: %1.").arg(cause);
    if (m_status->state() == StationStatus::State::Reconnecting)
        body += QStringLiteral(" Nuovo tentativo in corso.");
    m_link.shown = true;
    post(m_link, {QStringLiteral("Stazione fuori onda"), body, true});
}

void DesktopNotices::post(Slot& slot, const Notice& notice)
{
    if (m_stopped)
        return;
    // Until the server has told the id of this slot's notice, a second Notify would make a
    // second notice: keep only the newest text and send it when the answer comes.
    if (slot.inFlight) {
        // Only the newest notice is kept: three changes during one call send the first and the
        // third.
        slot.queued = notice;
        return;
    }
    send(slot, notice);
}

void DesktopNotices::send(Slot& slot, const Notice& notice)
{
    QDBusMessage call;
    if (notice.close) {
        // With no id known there is nothing to withdraw. inFlight stays false, so the slot stays
        // free. A close queued behind a Notify goes out once its answer has set the id.
        if (slot.id == 0)
            return;
        call = QDBusMessage::createMethodCall(service, path, service,
                                              QStringLiteral("CloseNotification"));
        call << slot.id;
    } else {
        call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
        QVariantMap hints;
        // Per the notification spec, urgency 2 is critical and 1 is normal. The replaces_id
        // slot.id is 0 for a slot's first notice, which makes the server create a new one.
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(notice.urgent ? 2 : 1));
        hints.insert(QStringLiteral("desktop-entry"), desktopEntry);
        call << appName << slot.id
             << (notice.urgent ? QStringLiteral("dialog-warning")
                               : QStringLiteral("dialog-information"))
             << notice.summary << bodyMarkup(notice.body) << QStringList()
             << hints
             // An urgent notice stays until the owner sees it or it is updated.
             << (notice.urgent ? 0 : -1);
        // Close calls are not counted.
        ++m_sent;
    }
    slot.inFlight = true;
    // The watcher is parented to this object and deleted through deleteLater in its handler.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    // A pointer to a member slot stays valid while this object, the context of the connection,
    // exists.
    Slot* s = &slot;
    const bool isClose = notice.close;
    const QString summary = notice.summary;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, s, isClose, summary](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                s->inFlight = false;
                // A failure keeps the old id and is logged once until a call succeeds again.
                if (w->isError()) {
                    if (!m_failing)
                        qCWarning(lcUi).noquote()
                            << "Desktop notice not shown (" << s->name << "):" << w->error().name()
                            << w->error().message();
                    m_failing = true;
                } else {
                    if (m_failing)
                        qCInfo(lcUi, "Desktop notices are shown again");
                    m_failing = false;
                    if (isClose) {
                        // After a close the id is 0, so the next Notify makes a new notice.
                        s->id = 0;
                    } else {
                        const QDBusPendingReply<uint> reply = *w;
                        s->id = reply.value();
                        qCInfo(lcUi).noquote() << "Desktop notice" << s->id << summary;
                    }
                }
                // The queued notice goes out after any answer, failed ones included.
                if (s->queued) {
                    const Notice next = *s->queued;
                    s->queued.reset();
                    post(*s, next);
                }
            });
}
