// The copy of the show: files cut at frame boundaries, a station name longer than a file
// name may be, and a full disk that pauses the recording until it has room again.
#include "audiotesthelpers.h"
#include "pulseserver.h"
#include "showrecorder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <functional>
#include <mutex>
#include <sys/mount.h>

using namespace std::chrono_literals;

class TestRecorder : public QObject {
    Q_OBJECT

    QByteArray mp3Of(int seconds)
    {
        const QString raw = m_dir.filePath(QStringLiteral("tone.raw"));
        if (!PulseServer::writeTestSignal(raw, 8000))
            return {};
        QFile f(raw);
        f.open(QIODevice::ReadOnly);
        const QByteArray second = f.readAll();
        QProcess lame;
        lame.start(QStringLiteral("lame"),
                   {QStringLiteral("-r"), QStringLiteral("-s"), QStringLiteral("44100"),
                    QStringLiteral("-b"), QStringLiteral("128"), QStringLiteral("-"),
                    QStringLiteral("-")});
        if (!lame.waitForStarted())
            return {};
        for (int i = 0; i < seconds; ++i)
            lame.write(second);
        lame.closeWriteChannel();
        lame.waitForFinished(30000);
        return lame.readAllStandardOutput();
    }

    QTemporaryDir m_dir;

private slots:
    void filesAreCutBetweenFrames()
    {
        const QByteArray mp3 = mp3Of(4);
        QVERIFY(mp3.size() > 50000);
        ShowRecorder rec;
        ShowRecorder::Options o;
        // A name of 300 two-byte letters: cut to what a file name takes, between letters.
        const std::string name =
            ShowRecorder::safeFolderName(QString(300, QChar(0xE8)).toStdString());
        QVERIFY(name.size() <= 255 && name.size() >= 250);
        QCOMPARE(QString::fromStdString(name).toStdString(), name); // valid UTF-8
        o.folder = m_dir.filePath(QString::fromStdString(name)).toStdString();
        o.rotateEvery = 150ms;
        QVERIFY(rec.start(o));
        // Pieces of any size, as a pipe hands them over, for about a second.
        for (qsizetype at = 0; at < mp3.size();) {
            const qsizetype n =
                std::min<qsizetype>(mp3.size() - at, QRandomGenerator::global()->bounded(1, 3000));
            rec.write(reinterpret_cast<const unsigned char*>(mp3.constData() + at),
                      static_cast<std::size_t>(n));
            at += n;
            QThread::msleep(20);
        }
        rec.stop();
        const auto files = rec.files();
        QVERIFY2(files.size() >= 3, "the recording was not rotated");
        QByteArray joined;
        for (const auto& path : files) {
            QFile f(QString::fromStdString(path));
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray data = f.readAll();
            QVERIFY(!data.isEmpty());
            // Every file starts on a frame, so each plays from its first byte.
            QCOMPARE(static_cast<unsigned char>(data[0]), static_cast<unsigned char>(0xFF));
            QVERIFY(audiotest::firstMp3Frame(data.left(2000)).valid);
            joined += data;
        }
        QCOMPARE(joined, mp3); // nothing lost, nothing doubled
        QVERIFY(!audiotest::decodeMp3(joined).isEmpty());
    }

    void aFullDiskPausesTheRecordingUntilItHasRoom()
    {
        const QString mnt = m_dir.filePath(QStringLiteral("small"));
        QDir().mkpath(mnt);
        if (::mount("tmpfs", mnt.toLocal8Bit().constData(), "tmpfs", 0, "size=256k") != 0)
            QSKIP("cannot mount a small file system here");
        auto unmount = qScopeGuard([&] { ::umount2(mnt.toLocal8Bit().constData(), MNT_DETACH); });
        const QByteArray mp3 = mp3Of(4);
        QVERIFY(mp3.size() > 50000);
        // Most of the disk is taken already.
        QFile filler(mnt + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        QCOMPARE(filler.write(QByteArray(160 * 1024, 'f')), 160 * 1024);
        filler.close();

        std::atomic<int> failures{0}, resumes{0};
        std::mutex mutex;
        std::string reason, resumedIn;
        ShowRecorder rec;
        ShowRecorder::Options o;
        o.folder = (mnt + QStringLiteral("/Radio")).toStdString();
        o.firstRetry = 50ms;
        o.longestRetry = 200ms;
        o.resumeFreeBytes = 64 * 1024;
        o.onFailure = [&](const std::string& why) {
            std::lock_guard lock(mutex);
            reason = why;
            ++failures;
        };
        o.onResume = [&](const std::string& file) {
            std::lock_guard lock(mutex);
            resumedIn = file;
            ++resumes;
        };
        QVERIFY(rec.start(o));
        // The stream goes on all along, as the encoder hands it over: 4 KB every 5 ms.
        qsizetype at = 0;
        const auto feed = [&](const std::function<bool()>& until, int pieces = 2000) {
            for (int i = 0; i < pieces && !until(); ++i) {
                const qsizetype n = std::min<qsizetype>(4096, mp3.size() - at);
                rec.write(reinterpret_cast<const unsigned char*>(mp3.constData() + at),
                          static_cast<std::size_t>(n));
                at = (at + n) % mp3.size();
                QThread::msleep(5);
            }
        };
        feed([&] { return failures.load() > 0; });
        QCOMPARE(failures.load(), 1);
        QVERIFY(rec.isWaiting() && !rec.isRecording());
        {
            std::lock_guard lock(mutex);
            QVERIFY2(reason.find("space") != std::string::npos, reason.c_str());
        }
        // Still full: it looks again now and then, and goes on waiting.
        feed([] { return false; }, 60);
        QCOMPARE(resumes.load(), 0);
        QCOMPARE(failures.load(), 1);

        QVERIFY(QFile::remove(mnt + QStringLiteral("/filler")));
        feed([&] { return resumes.load() > 0; });
        QCOMPARE(resumes.load(), 1);
        QVERIFY(rec.isRecording());
        feed([&] { return false; }, 10); // a while more (40 KB), into the new file
        rec.stop();
        QCOMPARE(failures.load(), 1);
        const auto files = rec.files();
        QCOMPARE(files.size(), std::size_t(2));
        QCOMPARE(files.back(), resumedIn);
        QFile f(QString::fromStdString(resumedIn));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray data = f.readAll();
        QVERIFY(data.size() > 4096);
        // The new file starts on a frame and plays.
        QCOMPARE(static_cast<unsigned char>(data[0]), static_cast<unsigned char>(0xFF));
        QVERIFY(!audiotest::decodeMp3(data).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestRecorder)
#include "tst_recorder.moc"
