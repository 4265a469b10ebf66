// The log as an owner reads and sends it: the window's last lines, the rotated file, a full
// disk, and the secrets that must never reach either.
#include "logfile.h"
#include "logwindow.h"
#include "wllog.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// Standard error off while a test logs thousands of lines.
class QuietStderr {
public:
    QuietStderr() : m_saved(::dup(2))
    {
        const int null = ::open("/dev/null", O_WRONLY);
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
    void fullDiskStopsTheFileWithOneWarning();
    void secretsAreMasked();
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

void TestLog::fullDiskStopsTheFileWithOneWarning()
{
    QTemporaryDir dir;
    QVERIFY(QFile::link(QStringLiteral("/dev/full"),
                        dir.path() + QStringLiteral("/wavelorn-encoder.log")));
    std::mutex mutex;
    QStringList warnings;
    const int sink = wllog::addSink([&](const wllog::Line& l) {
        if (l.type == QtWarningMsg && l.category == QLatin1String("ui")) {
            std::lock_guard lock(mutex);
            warnings << l.text;
        }
    });
    auto cleanup = qScopeGuard([&] { wllog::removeSink(sink); });

    LogFile file(dir.path());
    for (int i = 0; i < 50; ++i)
        qCInfo(lcUi, "line %d", i);
    file.flush();
    QTRY_VERIFY(!file.isWriting());
    for (int i = 0; i < 50; ++i)
        qCInfo(lcUi, "more %d", i);
    file.flush();
    std::lock_guard lock(mutex);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.at(0).contains(QStringLiteral("stopped")), qPrintable(warnings.at(0)));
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

QTEST_MAIN(TestLog)
#include "tst_log.moc"
