// The message box, the end request and the application's error box; the single-instance
// listener under a flood of connections.
#include "apperror.h"
#include "apprun.h"
#include "form.h"
#include "singleinstance.h"
#include "wavelornapplication.h"
#include "wllog.h"

#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {
// Clicks the box's only button, as a user would.
void clickOk(QWidget& w)
{
    auto* box = qobject_cast<QMessageBox*>(&w);
    QVERIFY(box);
    QCOMPARE(box->buttons().size(), 1);
    box->buttons().first()->click();
}

class ThrowingWidget : public QWidget {
protected:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User)
            throw AppError(QStringLiteral("qualcosa non va"));
        return QWidget::event(e);
    }
};

constexpr char kListenerId[] = "it.wavelorn.Prova";

// The child of listenerStaysBoundedAndNeverSpins(): a running program's listener with the
// desktop's usual 1,024 descriptors, and commands on standard input: "fill" takes every
// descriptor left, "free" gives them back, "probe" opens a socket as the broadcast would.
int listenerChild(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    wllog::install(false);
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    SingleInstance instance(QLatin1String(kListenerId), qEnvironmentVariable("WL_TEST_LISTENER"));
    if (instance.claim() != SingleInstance::Role::Primary)
        return 2;
    const auto say = [](const char* text) {
        std::printf("%s\n", text);
        std::fflush(stdout);
    };
    QObject::connect(&instance, &SingleInstance::activationRequested, [&] { say("activated"); });
    std::vector<int> taken;
    QSocketNotifier commands(0, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        char buf[64];
        const ssize_t n = ::read(0, buf, sizeof buf - 1);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        const QByteArray command = QByteArray(buf, n).trimmed();
        if (command == "fill") {
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                taken.push_back(fd);
            say("filled");
        } else if (command == "free") {
            for (int fd : taken)
                ::close(fd);
            taken.clear();
            say("freed");
        } else if (command == "probe") {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            say(fd >= 0 ? "socket opened" : "no socket");
            if (fd >= 0)
                ::close(fd);
        }
    });
    say("ready");
    return QCoreApplication::exec();
}

// CPU seconds the process has used.
double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) /
           double(::sysconf(_SC_CLK_TCK));
}

int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::NoDotAndDotDot | QDir::System)
                   .size());
}
} // namespace

class TestAppRun : public QObject {
    Q_OBJECT
private slots:
    void messageBoxLooksAsTheProgramShowsIt();
    void endRequestClosesLaterBoxesAndEndsTheLoop();
    void modalWindowAfterEndRequestClosesAtOnce();
    void errorLetThroughIsShownAndTheProgramGoesOn();
    void closingAWindowHidesIt();
    void listenerStaysBoundedAndNeverSpins();
};

void TestAppRun::messageBoxLooksAsTheProgramShowsIt()
{
    AppRun run;
    QString title, text, button;
    bool modal = false, noIcon = false;
    QPoint centreOffset;
    run.setWaitHook([&](QWidget& w) {
        auto& box = static_cast<QMessageBox&>(w);
        title = box.windowTitle();
        text = box.text();
        button = box.buttons().value(0)->text();
        modal = box.isModal();
        noIcon = box.icon() == QMessageBox::NoIcon;
        clickOk(w);
    });
    run.showMessage(QStringLiteral("Attenzione: è così"));
    QCOMPARE(title, QStringLiteral("WAVELORN Encoder"));
    QCOMPARE(text, QStringLiteral("Attenzione: è così"));
    QCOMPARE(button, QStringLiteral("OK"));
    QVERIFY(modal);
    QVERIFY(noIcon);
    QCOMPARE(run.shownTexts(), QStringList{QStringLiteral("Attenzione: è così")});
}

void TestAppRun::endRequestClosesLaterBoxesAndEndsTheLoop()
{
    AppRun run;
    QStringList waited;
    run.setWaitHook([&](QWidget& w) {
        waited << static_cast<QMessageBox&>(w).text();
        clickOk(w);
    });
    QStringList steps;
    QTimer::singleShot(0, [&] {
        run.showMessage(QStringLiteral("prima"));
        steps << QStringLiteral("box before");
        run.requestEnd();
        steps << QStringLiteral("request");
        run.showMessage(QStringLiteral("dopo"));
        steps << QStringLiteral("box after");
        run.showMessage(QStringLiteral("ancora"));
        steps << QStringLiteral("handler end");
    });
    // A watchdog in case the loop did not end: the test then fails instead of hanging.
    bool watchdog = false;
    QTimer::singleShot(10000, [&] {
        watchdog = true;
        qApp->exit(2);
    });
    const int rc = QApplication::exec();
    QVERIFY(!watchdog);
    QCOMPARE(rc, 0);
    QCOMPARE(waited, QStringList{QStringLiteral("prima")});
    QCOMPARE(run.shownTexts(), (QStringList{"prima", "dopo", "ancora"}));
    QCOMPARE(steps, (QStringList{"box before", "request", "box after", "handler end"}));
    QVERIFY(run.endRequested());
}

void TestAppRun::modalWindowAfterEndRequestClosesAtOnce()
{
    AppRun run;
    int hookCalls = 0;
    run.setWaitHook([&](QWidget& w) {
        ++hookCalls;
        static_cast<QDialog&>(w).accept();
    });
    QDialog before;
    QCOMPARE(run.execModal(before), int(QDialog::Accepted));
    QCOMPARE(hookCalls, 1);
    run.requestEnd();
    QDialog after;
    QCOMPARE(run.execModal(after), int(QDialog::Rejected));
    QCOMPARE(hookCalls, 1);
    QVERIFY(!after.isVisible());
    QCoreApplication::processEvents(); // consumes the queued end of the loop
}

void TestAppRun::errorLetThroughIsShownAndTheProgramGoesOn()
{
    auto* app = static_cast<WavelornApplication*>(qApp);
    AppRun run;
    app->setRun(&run);
    QString title, text;
    run.setWaitHook([&](QWidget& w) {
        title = w.windowTitle();
        text = static_cast<QMessageBox&>(w).text();
        static_cast<QMessageBox&>(w).buttons().value(0)->click();
    });
    ThrowingWidget target;
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    app->setRun(nullptr);
    QCOMPARE(title, QStringLiteral("WAVELORN Encoder"));
    QCOMPARE(text, QStringLiteral("qualcosa non va"));
    QVERIFY(!run.endRequested());
}

void TestAppRun::closingAWindowHidesIt()
{
    TForm window(QStringLiteral("fmTest"), QStringLiteral("Prova"));
    window.show();
    QVERIFY(window.isVisible());
    QVERIFY(window.close());
    QVERIFY(!window.isVisible());
    // The window still exists and can be shown again.
    window.show();
    QVERIFY(window.isVisible());
}

// A thousand connections held to the single-instance socket of a program with 1,024
// descriptors, then connections while it has none left: it holds a bounded few, does not spin,
// can still open a socket for the broadcast, and answers a later launch once it can.
void TestAppRun::listenerStaysBoundedAndNeverSpins()
{
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
    if (::setrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_cur < 2048)
        QSKIP("this test needs 2,048 descriptors of its own");
    QTemporaryDir dir;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WL_TEST_LISTENER"), dir.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(), {});
    auto end = qScopeGuard([&] {
        child.kill();
        child.waitForFinished();
    });
    const auto answer = [&](const QByteArray& line) {
        QElapsedTimer clock;
        clock.start();
        while (!child.canReadLine() && clock.elapsed() < 20000)
            child.waitForReadyRead(100);
        return child.readLine().trimmed() == line;
    };
    QVERIFY(answer("ready"));
    const qint64 pid = child.processId();
    const int before = openDescriptors(pid);

    const QString socketPath = dir.filePath(QLatin1String(kListenerId) + QStringLiteral(".socket"));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath);
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    std::vector<int> held;
    auto closeHeld = qScopeGuard([&] {
        for (int fd : held)
            ::close(fd);
        held.clear();
    });
    // Connections that would wait in a full queue are tried again until they get in.
    const auto connectOnce = [&](int tries) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        for (int i = 0; i < tries; ++i) {
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                held.push_back(fd);
                return true;
            }
            if (errno != EAGAIN)
                break;
            QThread::msleep(1);
        }
        ::close(fd);
        return false;
    };
    for (int i = 0; i < 1000; ++i)
        QVERIFY(connectOnce(5000));
    QTest::qWait(500);
    const int during = openDescriptors(pid);
    QVERIFY2(during <= before + SingleInstance::maxClients,
             qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(during)));
    child.write("probe\n");
    QVERIFY(answer("socket opened"));

#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime opens a pipe to check memory before it reports: with no
    // descriptor left it reports objects it cannot check as broken and ends the program.
    QSKIP("no descriptor left is not something the sanitizers' runtime can run with");
#endif
    // No descriptor left in the program: connections wait, the listener pauses, no spinning.
    child.write("fill\n");
    QVERIFY(answer("filled"));
    for (int i = 0; i < 20; ++i)
        connectOnce(1);
    const double cpuFrom = cpuSeconds(pid);
    QTest::qWait(2000);
    const double cpu = cpuSeconds(pid) - cpuFrom;
    QVERIFY2(cpu < 0.5, qPrintable(QString::number(cpu)));
    child.write("probe\n");
    QVERIFY(answer("no socket"));

    // Descriptors back: a later launch is heard again.
    closeHeld.dismiss();
    for (int fd : held)
        ::close(fd);
    held.clear();
    child.write("free\n");
    QVERIFY(answer("freed"));
    SingleInstance later(QLatin1String(kListenerId), dir.path());
    QCOMPARE(later.claim(10000), SingleInstance::Role::Forwarded);
    QVERIFY(answer("activated"));

    // One line for each trouble, and one for its end.
    child.closeWriteChannel();
    QVERIFY(child.waitForFinished(10000));
    end.dismiss();
    const QString log = QString::fromLocal8Bit(child.readAllStandardError());
    QCOMPARE(log.count(QStringLiteral("Too many open files")), 1);
    QCOMPARE(log.count(QStringLiteral("are closed at once")), 1);
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("WL_TEST_LISTENER"))
        return listenerChild(argc, argv);
    WavelornApplication app(argc, argv);
    TestAppRun test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_apprun.moc"
