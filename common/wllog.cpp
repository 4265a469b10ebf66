#include "wllog.h"
#include "wllogfilter.h"

#include <QDateTime>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <vector>

#ifdef WL_HAVE_JOURNAL
#include <systemd/sd-journal.h>
#endif

Q_LOGGING_CATEGORY(lcAudio, "audio", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCast, "cast", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPublish, "publishing", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDb, "database", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMixer, "mixer", QtInfoMsg)
Q_LOGGING_CATEGORY(lcUi, "ui", QtInfoMsg)

namespace wllog {
namespace {

using Clock = std::chrono::steady_clock;

// How soon a line must come again to count as a repeat of the one before.
constexpr auto RepeatWindow = std::chrono::minutes(10);
// The first summary of a run of repeats comes after this; each next one twice as late.
constexpr auto FirstSummaryAfter = std::chrono::minutes(1);
constexpr auto LongestSummaryPeriod = std::chrono::hours(2);
// Lines remembered as candidates for repeats; the least recent one goes first.
constexpr std::size_t TrackedLines = 32;

// A line written lately, and its repeats held back since its last summary.
struct Repeat {
    QtMsgType type;
    QByteArray category;
    QString text;
    Clock::time_point last;      // the last time it came, written or held
    Clock::time_point heldSince; // the first repeat not summarised yet
    QDateTime lastHeldAt;        // the wall-clock time of the last one held
    Clock::duration period = FirstSummaryAfter;
    int held = 0;
};

struct State {
    std::mutex mutex;
    std::vector<Repeat> repeats;
    std::function<Clock::time_point()> now;
    bool installed = false;
    bool journal = false;
    std::map<int, Sink> sinks;
    int nextId = 1;
    // The first lines of the run: a receiver added while they are all still here gets them
    // first, so the log window and file begin where the run began, without a gap.
    std::vector<Line> start;
};

constexpr std::size_t StartLines = 64;

State& state()
{
    static State s;
    return s;
}

const char* typeName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "info";
}

#ifdef WL_HAVE_JOURNAL
int priority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return 7; // LOG_DEBUG
    case QtInfoMsg:
        return 6; // LOG_INFO
    case QtWarningMsg:
        return 4; // LOG_WARNING
    case QtCriticalMsg:
        return 3; // LOG_ERR
    case QtFatalMsg:
        return 2; // LOG_CRIT
    }
    return 6;
}

// systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected to standard error.
bool stderrIsJournal()
{
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    if (stream.isEmpty())
        return false;
    struct stat st {};
    if (fstat(2, &st) != 0)
        return false;
    const QByteArray mine = QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ':' +
                            QByteArray::number(static_cast<qulonglong>(st.st_ino));
    return stream == mine;
}

bool journalReachable()
{
    // A desktop session with a running journal; never from a test's private environment.
    if (qEnvironmentVariableIsEmpty("XDG_SESSION_ID") &&
        qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return false;
    return QFileInfo::exists(QStringLiteral("/run/systemd/journal/socket"));
}
#endif

// Writes one line everywhere; the state's lock is held.
void write(State& s, QtMsgType type, const char* category, const QString& text)
{
    const QString line = format(type, category, text);
    const QByteArray bytes = line.toLocal8Bit();
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
#ifdef WL_HAVE_JOURNAL
    if (s.journal) {
        const QByteArray msg = text.toUtf8();
        sd_journal_send("MESSAGE=%s", msg.constData(), "PRIORITY=%d", priority(type),
                        "QT_CATEGORY=%s", category, "SYSLOG_IDENTIFIER=wavelorn-encoder", nullptr);
    }
#endif
    if (!s.sinks.empty() || s.start.size() < StartLines) {
        const Line l{type, QString::fromLatin1(category), text, line};
        for (const auto& [id, sink] : s.sinks)
            sink(l);
        if (s.start.size() < StartLines)
            s.start.push_back(l);
    }
}

QString span(Clock::duration d)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (seconds < 120)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 2 * 3600)
        return QStringLiteral("%1 min").arg((seconds + 30) / 60);
    return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg((seconds % 3600 + 30) / 60);
}

// The summary of r's held repeats, if any; r counts afresh.
void summarize(State& s, Repeat& r)
{
    if (r.held == 0)
        return;
    const QString at = r.lastHeldAt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const QString text =
        r.held == 1 ? QStringLiteral("the same line once more, at %1: %2").arg(at, r.text)
                    : QStringLiteral("the same line %1 more times in %2, the last at %3: %4")
                          .arg(QString::number(r.held), span(r.last - r.heldSince), at, r.text);
    r.held = 0;
    write(s, r.type, r.category.constData(), text);
}

// Summaries whose period has passed, and lines not seen for a while forgotten.
void summarizeDue(State& s, Clock::time_point now, bool all)
{
    for (auto it = s.repeats.begin(); it != s.repeats.end();) {
        if (all || now - it->last > RepeatWindow) {
            summarize(s, *it);
            it = s.repeats.erase(it);
            continue;
        }
        if (it->held > 0 && now - it->heldSince >= it->period) {
            summarize(s, *it);
            it->period = std::min<Clock::duration>(it->period * 2, LongestSummaryPeriod);
        }
        ++it;
    }
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& raw)
{
    const char* category = context.category ? context.category : "default";
    const QString text = sanitize(raw);
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto now = s.now ? s.now() : Clock::now();
    summarizeDue(s, now, false);
    if (type != QtFatalMsg) {
        const auto same = std::find_if(s.repeats.begin(), s.repeats.end(), [&](const Repeat& r) {
            return r.type == type && r.text == text && r.category == category;
        });
        if (same != s.repeats.end()) {
            if (same->held++ == 0)
                same->heldSince = now;
            same->last = now;
            same->lastHeldAt = QDateTime::currentDateTime();
            return;
        }
        // A new line of the layer: the repeats held so far are told before it.
        for (Repeat& r : s.repeats)
            if (r.category == category)
                summarize(s, r);
        if (s.repeats.size() >= TrackedLines) {
            const auto oldest =
                std::min_element(s.repeats.begin(), s.repeats.end(),
                                 [](const Repeat& a, const Repeat& b) { return a.last < b.last; });
            summarize(s, *oldest);
            s.repeats.erase(oldest);
        }
        Repeat r{type, QByteArray(category), text, now, now, {}, FirstSummaryAfter, 0};
        s.repeats.push_back(std::move(r));
    }
    write(s, type, category, text);
}

} // namespace

QString format(QtMsgType type, const char* category, const QString& text)
{
    return QStringLiteral("%1 %2 %3: %4")
        .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
             QString::fromLatin1(typeName(type)), QString::fromLatin1(category), text);
}

QString sanitize(const QString& text)
{
    const auto invisible = [](char16_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C ||
               (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
               (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
    };
    const bool clean =
        std::none_of(text.cbegin(), text.cend(), [&](QChar c) { return invisible(c.unicode()); });
    if (clean && text.size() <= maxTextChars)
        return text;
    const auto hex = [](char16_t c, int width) {
        return QStringLiteral("%1").arg(int(c), width, 16, QLatin1Char('0')).toUpper();
    };
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), maxTextChars) + 16);
    bool cut = false;
    for (const QChar qc : text) {
        if (out.size() >= maxTextChars) {
            cut = true;
            break;
        }
        const char16_t c = qc.unicode();
        if (!invisible(c))
            out += qc;
        else if (c == u'\n')
            out += QLatin1String("\\n");
        else if (c == u'\r')
            out += QLatin1String("\\r");
        else if (c == u'\t')
            out += QLatin1String("\\t");
        else if (c < 0x100)
            out += QLatin1String("\\x") + hex(c, 2);
        else
            out += QLatin1String("\\u") + hex(c, 4);
    }
    if (cut || out.size() > maxTextChars) {
        // An ellipsis in place of the rest, never after half of a character.
        qsizetype keep = maxTextChars - 1;
        if (out.at(keep - 1).isHighSurrogate())
            --keep;
        out.truncate(keep);
        out += QChar(0x2026);
    }
    return out;
}

void flushRepeats()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    summarizeDue(s, Clock::now(), true);
}

void setRepeatClock(std::function<Clock::time_point()> now)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.now = std::move(now);
}

void install(bool journal)
{
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.installed)
            return;
        s.installed = true;
#ifdef WL_HAVE_JOURNAL
        s.journal = journal && journalReachable() && !stderrIsJournal();
#else
        (void)journal;
#endif
    }
    qInstallMessageHandler(handler);
}

int addSink(Sink sink)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    const int id = s.nextId++;
    if (s.start.size() < StartLines)
        for (const Line& l : s.start)
            sink(l);
    s.sinks.emplace(id, std::move(sink));
    return id;
}

void removeSink(int id)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.sinks.erase(id);
}

bool toJournal()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.journal;
}

} // namespace wllog
