#include "realtime.h"
#include "wllog.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace realtime {

namespace {

// Low in the real-time range: above every ordinary thread, below the sound server's own
// (PipeWire and PulseAudio ask rtkit for 20 and 5..20).
constexpr int wantedPriority = 4;
// What a thread asks rtkit for when real-time is refused (PulseAudio's own nice level).
constexpr int wantedNice = -11;
// rtkit answers at once or not at all.
constexpr int busTimeoutMs = 500;
// The CPU time a real-time thread may run without sleeping: rtkit grants nothing to a process
// without such a bound, and takes none above its own maximum (200 ms by default).
constexpr rlim_t rtTimeUs = 200000;

const QString rtkitService = QStringLiteral("org.freedesktop.RealtimeKit1");
const QString rtkitPath = QStringLiteral("/org/freedesktop/RealtimeKit1");

int setFifo(pid_t tid, int priority)
{
    sched_param p{};
    p.sched_priority = priority;
    // Not through pthread_setschedparam: the thread may be another than the caller.
    return ::sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0 ? 0 : errno;
}

// Whether a system bus can be there at all (no bus connection is tried on a machine
// without one: the connection's thread would stay for nothing).
bool systemBusThere()
{
    return qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS") ||
           QFile::exists(QStringLiteral("/run/dbus/system_bus_socket")) ||
           QFile::exists(QStringLiteral("/var/run/dbus/system_bus_socket"));
}

std::optional<qlonglong> rtkitProperty(QDBusConnection& bus, const char* name)
{
    QDBusMessage m = QDBusMessage::createMethodCall(
        rtkitService, rtkitPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    m << rtkitService << QString::fromLatin1(name);
    const QDBusMessage r = bus.call(m, QDBus::Block, busTimeoutMs);
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return std::nullopt;
    bool ok = false;
    const qlonglong v =
        qvariant_cast<QDBusVariant>(r.arguments().first()).variant().toLongLong(&ok);
    return ok ? std::optional<qlonglong>(v) : std::nullopt;
}

// rtkit's answer to a request: empty on success, its error otherwise.
QString askRtkit(QDBusConnection& bus, const QString& method, const QVariantList& args)
{
    QDBusMessage m = QDBusMessage::createMethodCall(rtkitService, rtkitPath, rtkitService, method);
    m.setArguments(args);
    const QDBusMessage r = bus.call(m, QDBus::Block, busTimeoutMs);
    if (r.type() == QDBusMessage::ReplyMessage)
        return {};
    return r.errorMessage().isEmpty() ? r.errorName() : r.errorMessage();
}

// Sets RLIMIT_RTTIME as rtkit requires it (no higher than its maximum). False when it cannot.
bool boundRtTime(qlonglong rtkitMaxUs)
{
    rlimit l{};
    if (::getrlimit(RLIMIT_RTTIME, &l) != 0)
        return false;
    const rlim_t bound = std::min<rlim_t>(rtTimeUs, rlim_t(std::max<qlonglong>(rtkitMaxUs, 1)));
    if (l.rlim_max != RLIM_INFINITY && l.rlim_max <= bound && l.rlim_cur <= l.rlim_max)
        return true;
    l.rlim_cur = l.rlim_max = bound;
    return ::setrlimit(RLIMIT_RTTIME, &l) == 0;
}

struct Outcome {
    Grant grant = Grant::None;
    std::string how;
};

Outcome tryRaise(pid_t tid, pid_t pid)
{
    // Rights of our own: RLIMIT_RTPRIO set, or the capability.
    int err = setFifo(tid, wantedPriority);
    if (err == 0)
        return {Grant::Realtime, "SCHED_FIFO " + std::to_string(wantedPriority) + " (own rights)"};
    rlimit rt{};
    if (err == EPERM && ::getrlimit(RLIMIT_RTPRIO, &rt) == 0 && rt.rlim_cur > 0 &&
        setFifo(tid, int(std::min<rlim_t>(rt.rlim_cur, wantedPriority))) == 0)
        return {Grant::Realtime, "SCHED_FIFO " + std::to_string(rt.rlim_cur) + " (RLIMIT_RTPRIO)"};
    std::string why = std::string("SCHED_FIFO: ") + std::strerror(err);
    if (!systemBusThere())
        return {Grant::None, why + "; no system bus for rtkit"};
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return {Grant::None, why + "; rtkit: " + bus.lastError().message().toStdString()};
    const std::optional<qlonglong> maxPriority = rtkitProperty(bus, "MaxRealtimePriority");
    const std::optional<qlonglong> maxRtTime = rtkitProperty(bus, "RTTimeUSecMax");
    const std::optional<qlonglong> minNice = rtkitProperty(bus, "MinNiceLevel");
    if (!maxPriority)
        return {Grant::None, why + "; no rtkit on the system bus"};
    const pid_t process = pid != 0 ? pid : ::getpid();
    const bool ours = process == ::getpid();
    QString refused;
    if (*maxPriority > 0 && boundRtTime(maxRtTime.value_or(qlonglong(rtTimeUs)))) {
        const quint32 priority = quint32(std::min<qlonglong>(*maxPriority, wantedPriority));
        refused =
            ours ? askRtkit(bus, QStringLiteral("MakeThreadRealtime"), {quint64(tid), priority})
                 : askRtkit(bus, QStringLiteral("MakeThreadRealtimeWithPID"),
                            {quint64(process), quint64(tid), priority});
        if (refused.isEmpty())
            return {Grant::Realtime, "SCHED_FIFO " + std::to_string(priority) + " from rtkit"};
    } else {
        refused = QStringLiteral("no real-time priority or RLIMIT_RTTIME to be had");
    }
    const int nice = int(std::max<qlonglong>(minNice.value_or(wantedNice), wantedNice));
    const QString niceRefused =
        ours ? askRtkit(bus, QStringLiteral("MakeThreadHighPriority"), {quint64(tid), nice})
             : askRtkit(bus, QStringLiteral("MakeThreadHighPriorityWithPID"),
                        {quint64(process), quint64(tid), nice});
    if (niceRefused.isEmpty())
        return {Grant::HighPriority, "nice " + std::to_string(nice) +
                                         " from rtkit (real-time: " + refused.toStdString() + ")"};
    return {Grant::None,
            why + "; rtkit: " + refused.toStdString() + "; " + niceRefused.toStdString()};
}

} // namespace

pid_t threadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

Grant raise(pid_t tid, const char* what, pid_t pid)
{
    const Outcome o = tryRaise(tid, pid);
    // One line for what the desktop grants, again only when that changes.
    static std::mutex mutex;
    static std::string logged;
    std::lock_guard lock(mutex);
    if (logged != o.how) {
        logged = o.how;
        qCInfo(lcAudio, "real-time scheduling for the audio path: %s (asked for the %s)",
               o.grant == Grant::None ? ("none: " + o.how).c_str() : o.how.c_str(), what);
    }
    return o.grant;
}

} // namespace realtime
