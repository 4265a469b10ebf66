// The log as an owner reads and sends it: the window's last lines, the rotated file, a full
// disk that empties again, the secrets that must never reach either, lines a music player
// could forge, and a night of the same failure.
#include "logfile.h"
#include "logwindow.h"
#include "wllog.h"
#include "wllogfilter.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Standard error off (or into a file) while a test logs thousands of lines.
class QuietStderr {
public:
    explicit QuietStderr(const char* into = "/dev/null") : m_saved(::dup(2))
    {
        const int null = ::open(into, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietStderr()
    {
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }

private:
    int m_saved;
};

QStringList readLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class TestLog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { wllog::install(false); }
    void fileRotatesAtOneMegabyteKeepingThree();
    void fullDiskPausesTheFileUntilSpaceReturns();
    void secretsAreMasked();
    void forgedLinesAreShownAsTheyAre();
    void aNightOfFailuresLeavesAFewLines();
    void windowKeepsTheLastThousandLines();
};

void TestLog::fileRotatesAtOneMegabyteKeepingThree()
{
    QTemporaryDir dir;
    {
        QFile old(dir.path() + QStringLiteral("/wavelorn-encoder.log"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("a line of the run before\n");
    }
    LogFile file(dir.path());
    QVERIFY(file.isWriting());
    const QString filler(120, QLatin1Char('x'));
    constexpr int count = 30000; // about 5 MB with the time stamps
    {
        QuietStderr quiet;
        for (int i = 0; i < count; ++i) {
            qCInfo(lcCast, "line %06d %s", i, qPrintable(filler));
            if (i % 2000 == 0)
                file.flush();
        }
        file.flush();
    }
    QVERIFY(file.isWriting());
    const QString base = file.path();
    QVERIFY(!QFile::exists(base + QStringLiteral(".3")));
    int next = -1; // the lines continue from the oldest file to the newest
    for (const QString& p : {base + QStringLiteral(".2"), base + QStringLiteral(".1"), base}) {
        QVERIFY2(QFile::exists(p), qPrintable(p));
        const qint64 size = QFileInfo(p).size();
        QVERIFY2(size <= LogFile::maxBytes, qPrintable(QString::number(size)));
        if (p != base)
            QVERIFY2(size > LogFile::maxBytes - 400, qPrintable(QString::number(size)));
        static const QRegularExpression number(QStringLiteral(" line (\\d{6}) "));
        for (const QString& l : readLines(p)) {
            const auto m = number.match(l);
            if (!m.hasMatch())
                continue;
            const int n = m.captured(1).toInt();
            if (next >= 0)
                QCOMPARE(n, next);
            next = n + 1;
        }
    }
    QCOMPARE(next, count);
}

void TestLog::fullDiskPausesTheFileUntilSpaceReturns()
{
    QTemporaryDir dir;
    const QString mnt = dir.path() + QStringLiteral("/small");
    QVERIFY(QDir().mkpath(mnt));
    const bool mounted =
        ::mount("tmpfs", QFile::encodeName(mnt).constData(), "tmpfs", 0, "size=256k") == 0;
    auto unmount = qScopeGuard([&] {
        if (mounted)
            ::umount2(QFile::encodeName(mnt).constData(), MNT_DETACH);
    });
    const QString folder = mounted ? mnt + QStringLiteral("/state") : dir.path();
    if (!mounted) // no mount here: a disk that is always full, which never empties
        QVERIFY(QFile::link(QStringLiteral("/dev/full"),
                            folder + QStringLiteral("/wavelorn-encoder.log")));
    std::mutex mutex;
    QStringList told;
    const int sink = wllog::addSink([&](const wllog::Line& l) {
        if (l.category == QLatin1String("ui") && l.text.startsWith(QStringLiteral("Log file"))) {
            std::lock_guard lock(mutex);
            told << l.text;
        }
    });
    auto cleanup = qScopeGuard([&] { wllog::removeSink(sink); });

    LogFile file(folder);
    QVERIFY(file.isWriting());
    if (mounted) {
        // An older run's file, readable by all, is made private.
        QCOMPARE(QFileInfo(folder).permissions() & 0x7777, QFileDevice::Permissions(0x7700));
        QCOMPARE(QFileInfo(file.path()).permissions() & 0x7777, QFileDevice::Permissions(0x6600));
        // Fill the disk to its last byte.
        QFile filler(mnt + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    {
        QuietStderr quiet;
        for (int i = 0; i < 200; ++i)
            qCInfo(lcUi, "before %d %s", i, qPrintable(QString(60, QLatin1Char('b'))));
        QTRY_VERIFY(!file.isWriting());
        for (int i = 0; i < 50; ++i)
            qCInfo(lcUi, "while full %d", i);
        file.flush();
    }
    // The writer tells of the failure on its own thread, just after it stops.
    const auto toldCount = [&] {
        std::lock_guard lock(mutex);
        return told.size();
    };
    QTRY_COMPARE(toldCount(), 1);
    {
        std::lock_guard lock(mutex);
        QCOMPARE(told.size(), 1);
        QVERIFY2(told.at(0).contains(QStringLiteral("No space left")), qPrintable(told.at(0)));
    }
    if (!mounted)
        QSKIP("cannot mount a small file system here: the full disk never empties");

    QVERIFY(QFile::remove(mnt + QStringLiteral("/filler")));
    qCInfo(lcUi, "after space returned");
    QTRY_VERIFY_WITH_TIMEOUT(file.isWriting(), 10000);
    file.flush();
    const QStringList written = readLines(file.path());
    QVERIFY(written.filter(QStringLiteral("info ui: after space returned")).size() == 1);
    // What waited in the queue is there, whole and in order: nothing lost, nothing doubled.
    int before = 0, full = 0;
    for (const QString& l : written) {
        QVERIFY2(l.contains(QStringLiteral(" ui: ")) || l.startsWith(QLatin1Char('(')),
                 qPrintable(l));
        before += l.contains(QStringLiteral(" info ui: before ")) ? 1 : 0;
        full += l.contains(QStringLiteral(" info ui: while full ")) ? 1 : 0;
    }
    QCOMPARE(before, 200);
    QCOMPARE(full, 50);
    std::lock_guard lock(mutex);
    QCOMPARE(told.size(), 2);
    QVERIFY2(told.at(1).contains(QStringLiteral("written again")), qPrintable(told.at(1)));
}

void TestLog::secretsAreMasked()
{
    QTemporaryDir dir;
    LogWindow window;
    LogFile file(dir.path());
    qCInfo(lcCast) << "GET /admin.cgi?mode=updinfo&pass=hackme1&song=Brano";
    qCWarning(lcDb).noquote() << "DRIVER={FreeTDS};SERVER=h;UID=sa;PWD=hackme2;DATABASE=x";
    qCWarning(lcDb).noquote() << "Exception: bad row in SELECT * FROM utenti WHERE "
                                 "email='a@b.it' AND Password='hackme3'";
    qCInfo(lcCast).noquote() << "connecting to http://source:hackme4@127.0.0.1:8000/stream";
    qCInfo(lcUi).noquote() << "sign-in with password = \"hackme5 with spaces\"";
    qCInfo(lcUi).noquote() << "wrong password, try again"; // no value: left alone
    qCInfo(lcUi, "last line");
    file.flush();
    QTRY_VERIFY(!window.lines().isEmpty() &&
                window.lines().last().endsWith(QStringLiteral("last line")));

    const QString shown = window.lines().join(QLatin1Char('\n'));
    const QString written = readLines(file.path()).join(QLatin1Char('\n'));
    for (const QString& text : {shown, written}) {
        QVERIFY2(!text.contains(QStringLiteral("hackme")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("mode=updinfo&pass=***&song=Brano")));
        QVERIFY(text.contains(QStringLiteral("SERVER=h;UID=sa;PWD=***;DATABASE=x")));
        QVERIFY(text.contains(QStringLiteral("bad row in <SQL statement hidden>")));
        QVERIFY(text.contains(QStringLiteral("http://source:***@127.0.0.1:8000/stream")));
        QVERIFY(text.contains(QStringLiteral("wrong password, try again")));
    }
}

void TestLog::windowKeepsTheLastThousandLines()
{
    LogWindow window;
    window.showWindow();
    {
        QuietStderr quiet;
        for (int i = 0; i < 1500; ++i)
            qCInfo(lcUi, "numbered %d", i);
    }
    QTRY_VERIFY(!window.lines().isEmpty() &&
                window.lines().last().endsWith(QStringLiteral("numbered 1499")));
    QCOMPARE(window.lines().size(), LogWindow::maxLines);
    QVERIFY(window.lines().first().endsWith(QStringLiteral("numbered 500")));

    window.copyAll();
    const QStringList copied =
        QApplication::clipboard()->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(copied.size() >= LogWindow::maxLines - 1);
    QVERIFY(copied.contains(window.lines().at(998)));
}

void TestLog::forgedLinesAreShownAsTheyAre()
{
    QTemporaryDir dir;
    LogWindow window;
    LogFile file(dir.path());
    const QString err = dir.path() + QStringLiteral("/stderr");
    {
        QuietStderr capture(qPrintable(err));
        // A player's title that forges a second line, and one that turns a name around.
        qCInfo(lcCast).noquote() << "Title: Song\r\n2026-12-13 10:00:00.000 warning cast: forged";
        qCInfo(lcCast).noquote() << QStringLiteral("Title: \u202Eexe.evil\u2066x\u2069 \x1b[2J");
        qCInfo(lcCast).noquote() << QStringLiteral("Title: ") + QString(10000, QLatin1Char('t'));
        qCInfo(lcUi, "last line");
        file.flush();
        QTRY_VERIFY(!window.lines().isEmpty() &&
                    window.lines().last().endsWith(QStringLiteral("last line")));
    }
    QFile errFile(err);
    QVERIFY(errFile.open(QIODevice::ReadOnly));
    const QStringList fromStderr =
        QString::fromUtf8(errFile.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QStringList& lines : {window.lines(), readLines(file.path()), fromStderr}) {
        const QString all = lines.join(QLatin1Char('\n'));
        QVERIFY2(!all.contains(QStringLiteral("\nforged")) &&
                     !all.contains(QStringLiteral("\n2026-12-13 10:00:00.000")),
                 qPrintable(all));
        QVERIFY(all.contains(QStringLiteral("Title: Song\\r\\n2026-12-13 10:00:00.000 warning")));
        QVERIFY(all.contains(QStringLiteral("Title: \\u202Eexe.evil\\u2066x\\u2069 \\x1B[2J")));
        for (QChar c : all)
            QVERIFY(c == QLatin1Char('\n') || (c.unicode() >= 0x20 && c.unicode() != 0x202E));
        // The flood of one title is cut, with an ellipsis.
        qsizetype longest = 0;
        for (const QString& l : lines)
            longest = std::max(longest, l.size());
        QVERIFY2(longest < wllog::maxTextChars + 60, qPrintable(QString::number(longest)));
        QVERIFY(all.contains(QString(200, QLatin1Char('t')) + QChar(0x2026)));
    }
}

// A night's outage: three lines of the reconnection cycle each minute for eight hours.
void TestLog::aNightOfFailuresLeavesAFewLines()
{
    using namespace std::chrono;
    steady_clock::time_point now = steady_clock::now();
    wllog::setRepeatClock([&] { return now; });
    auto restore = qScopeGuard([] { wllog::setRepeatClock({}); });
    std::mutex mutex;
    QStringList cast;
    const int sink = wllog::addSink([&](const wllog::Line& l) {
        std::lock_guard lock(mutex);
        if (l.category == QLatin1String("cast"))
            cast << l.text;
    });
    auto cleanup = qScopeGuard([&] { wllog::removeSink(sink); });
    {
        QuietStderr quiet;
        qCWarning(lcCast, "Connection lost: the server closed it");
        for (int minute = 0; minute < 8 * 60; ++minute) {
            qCInfo(lcCast, "Connecting to 127.0.0.1:8000/stream");
            now += 20s;
            qCWarning(lcCast, "Connect failed: Connection refused (-2)");
            now += 20s;
            qCInfo(lcCast, "Next attempt on the long cadence");
            now += 20s;
        }
        qCInfo(lcCast, "On the air again");
    }
    std::lock_guard lock(mutex);
    QVERIFY2(cast.size() <= 50, qPrintable(cast.join(QLatin1Char('\n'))));
    QCOMPARE(cast.first(), QStringLiteral("Connection lost: the server closed it"));
    QCOMPARE(cast.at(2), QStringLiteral("Connect failed: Connection refused (-2)"));
    QCOMPARE(cast.last(), QStringLiteral("On the air again"));
    // Every attempt is counted: the summaries and the first lines add up to all of them.
    static const QRegularExpression counted(
        QStringLiteral("^the same line (?:(\\d+) more times in [^,]+, the last|once more,) at "
                       "[^:]+:\\d\\d:\\d\\d: Connect failed"));
    int failures = 0;
    for (const QString& l : cast) {
        const auto m = counted.match(l);
        failures += m.hasMatch() ? std::max(1, m.captured(1).toInt())
                    : l.startsWith(QStringLiteral("Connect failed")) ? 1
                                                                     : 0;
    }
    QCOMPARE(failures, 8 * 60);
}

QTEST_MAIN(TestLog)
#include "tst_log.moc"
