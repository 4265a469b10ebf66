/*
 * Runs every Qt SQL call of a connection on a private worker thread and waits for it from the
 * caller's thread within a bound, so a server that stops answering cannot hold the program
 * forever. DbConnectionSettings turns the configuration into driver options: an SQLite URI with a
 * busy time-out, libpq options, or a FreeTDS ODBC string. The Worker adds the Qt connection under
 * a unique name, runs posted Jobs one at a time, and records whether a failure lost the connection
 * or met a locked SQLite file. DbConnection::run opens on demand, calls the worker, and on a lost
 * connection closes it and, outside a transaction, tries once more. While the GUI thread waits
 * past a moment, BusyScope swallows input and calls the busy hook, and a bound that runs out shuts
 * a PostgreSQL socket to break the call off.
 */
#include "dbconnection.h"

#include "appconfig.h"
#include "driverlibs.h"
#include "wllog.h"

#include <QAbstractEventDispatcher>
#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QPointer>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <sys/socket.h>

// Prefers the database's own message, then the driver's, then Qt's combined text; each is trimmed,
// so a message of only spaces counts as empty.
QString providerText(const QSqlError& error)
{
    const QString db = error.databaseText().trimmed();
    if (!db.isEmpty())
        return db;
    const QString driver = error.driverText().trimmed();
    if (!driver.isEmpty())
        return driver;
    return error.text().trimmed();
}

// fullForm only changes the ODBC string, which then adds PacketSize, WSID and Encryption.
DbConnectionSettings DbConnectionSettings::service(const AppConfig& config,
                                                   int connectTimeoutSeconds, bool fullForm)
{
    DbConnectionSettings s;
    s.driver = config.dbDriver;
    s.host = config.serviceDb.host;
    s.port = config.serviceDb.port;
    s.catalog = config.serviceDb.catalog;
    s.user = config.serviceDb.user;
    s.password = config.serviceDb.password;
    s.workstation = config.workstation;
    s.programDir = config.programDir;
    s.connectTimeoutSeconds = connectTimeoutSeconds;
    s.fullForm = fullForm;
    return s;
}

// Keeps the driver, workstation, program directory and time-out of the service settings, but takes
// the second database's address and credentials, and always the short ODBC form.
DbConnectionSettings DbConnectionSettings::second(const AppConfig& config,
                                                  int connectTimeoutSeconds)
{
    DbConnectionSettings s = service(config, connectTimeoutSeconds, false);
    s.host = config.secondDb.host;
    s.port = config.secondDb.port;
    s.catalog = config.secondDb.catalog;
    s.user = config.secondDb.user;
    s.password = config.secondDb.password;
    return s;
}

int DbConnectionSettings::effectiveTimeoutSeconds() const
{
    // Zero, a negative value or one past the ceiling all become the ceiling, so the result always
    // lies in 1..ceiling: 15 gives 15, 0 gives the ceiling.
    if (connectTimeoutSeconds <= 0 || connectTimeoutSeconds > kTimeoutCeilingSeconds)
        return kTimeoutCeilingSeconds;
    return connectTimeoutSeconds;
}

int DbConnectionSettings::statementTimeoutSeconds(int commandTimeoutSeconds) const
{
    // A statement ceiling of 0 or less falls back to the connection ceiling; a command time-out of
    // 0 asks for the ceiling itself, which is how the ODBC string and the PostgreSQL options get
    // their statement bound.
    const int ceiling =
        statementCeilingSeconds > 0 ? statementCeilingSeconds : kTimeoutCeilingSeconds;
    if (commandTimeoutSeconds <= 0 || commandTimeoutSeconds > ceiling)
        return ceiling;
    return commandTimeoutSeconds;
}

QString DbConnectionSettings::sqliteFile() const
{
    // A relative catalog is taken against the program directory, e.g. "/opt/app" and "data/x.db"
    // give "/opt/app/data/x.db"; with no program directory it stays relative to the process's
    // current directory.
    if (QFileInfo(catalog).isAbsolute() || programDir.isEmpty())
        return QDir::cleanPath(catalog);
    return QDir::cleanPath(QDir(programDir).filePath(catalog));
}

namespace {

QString uniqueName(const QString& name)
{
    // One counter for all connections, so the first name is "name#1" and two DbConnections with
    // the same name never share or remove each other's Qt connection.
    static QAtomicInt counter;
    return QStringLiteral("%1#%2").arg(name).arg(counter.fetchAndAddRelaxed(1) + 1);
}

// An ODBC attribute value, in braces when it holds characters the string's syntax uses.
QString odbcValue(const QString& value)
{
    static const QString special = QStringLiteral(";{}=");
    // Leading or trailing spaces would be cut by the parser, so they call for braces as well.
    bool needsBraces = value != value.trimmed();
    for (QChar c : value)
        needsBraces = needsBraces || special.contains(c);
    if (!needsBraces)
        return value;
    QString v = value;
    // Inside braces a closing brace is doubled: "a}b;" becomes "{a}}b;}".
    v.replace(QLatin1Char('}'), QStringLiteral("}}"));
    return QLatin1Char('{') + v + QLatin1Char('}');
}

// SQLite's own upper() folds ASCII letters only; the service database folds every letter.
void unicodeUpper(sqlite3_context* context, int argc, sqlite3_value** argv)
{
    // Installed only once the library was found.
    const driverlibs::Sqlite& lib = *driverlibs::sqlite();
    // A NULL argument, or a wrong count, gives NULL, as SQLite's upper() does.
    if (argc != 1 || lib.valueType(argv[0]) == SQLITE_NULL) {
        lib.resultNull(context);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(lib.valueText(argv[0]));
    const int bytes = lib.valueBytes(argv[0]);
    // The byte count is read after the text, so it counts the UTF-8 form; SQLITE_TRANSIENT makes
    // SQLite copy the result before the QByteArray goes away.
    const QByteArray upper = QString::fromUtf8(text, bytes).toUpper().toUtf8();
    lib.resultText(context, upper.constData(), int(upper.size()), SQLITE_TRANSIENT);
}

sqlite3* sqliteHandle(const QSqlDatabase& db)
{
    if (!db.isValid() || !db.driver())
        return nullptr;
    const QVariant v = db.driver()->handle();
    // The QVariant's type name is checked so that a handle of another driver is never cast to
    // sqlite3*.
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(v.constData());
}

// The last call on an SQLite connection found the file locked by another connection (another
// program's transaction) past the busy time-out.
bool sqliteLocked(const QSqlDatabase& db)
{
    sqlite3* handle = sqliteHandle(db);
    const driverlibs::Sqlite* lib = handle ? driverlibs::sqlite() : nullptr;
    if (!lib)
        return false;
    // Extended result codes keep the primary code in the low byte, so the mask lets the extended
    // busy and locked codes match too.
    const int code = lib->errcode(handle) & 0xFF;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

void installSqliteFunctions(QSqlDatabase& db)
{
    sqlite3* handle = sqliteHandle(db);
    const driverlibs::Sqlite* lib = driverlibs::sqlite();
    // Registers upper() on this handle only; each open makes a new handle, so open() installs it
    // again every time.
    if (handle && lib)
        lib->createFunction(handle, "upper", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                            unicodeUpper, nullptr, nullptr, nullptr);
}

} // namespace

QString DbConnection::odbcConnectionString(const DbConnectionSettings& s)
{
    // The provider's keys carried over to FreeTDS's.
    QStringList parts;
    parts << QStringLiteral("DRIVER={FreeTDS}");
    parts << QStringLiteral("SERVER=") + odbcValue(s.host);
    // A port of 0 or less falls back to 1433, SQL Server's default.
    parts << QStringLiteral("PORT=%1").arg(s.port > 0 ? s.port : 1433);
    parts << QStringLiteral("DATABASE=") + odbcValue(s.catalog);
    parts << QStringLiteral("UID=") + odbcValue(s.user);
    parts << QStringLiteral("PWD=") + odbcValue(s.password);
    parts << QStringLiteral("TDS_Version=7.4");
    parts << QStringLiteral("ClientCharset=UTF-8");
    // FreeTDS's own query time-out: a server that stops answering fails the statement.
    parts << QStringLiteral("Timeout=%1").arg(s.statementTimeoutSeconds(0));
    if (s.fullForm) {
        parts << QStringLiteral("PacketSize=4096");
        parts << QStringLiteral("WSID=") + odbcValue(s.workstation);
        parts << QStringLiteral("Encryption=off");
    }
    return parts.join(QLatin1Char(';'));
}

QString DbConnection::postgresOptions(const DbConnectionSettings& s)
{
    // The connect, a dead peer (keepalives, unacknowledged data) and a statement that the
    // server works on for too long. A peer that accepts and keeps silent is left to the
    // caller's own bound, which shuts the socket.
    const int statementMs = s.statementTimeoutSeconds(0) * 1000;
    return QStringLiteral("connect_timeout=%1;keepalives=1;keepalives_idle=10;"
                          "keepalives_interval=5;keepalives_count=3;tcp_user_timeout=%2;"
                          "options='-c statement_timeout=%2'")
        .arg(s.effectiveTimeoutSeconds())
        .arg(statementMs);
}

namespace {

QString describe(const QString& name, const DbConnectionSettings& s)
{
    // Used only in log lines; the user and password are never part of it.
    if (s.driver == QLatin1String("QSQLITE"))
        return QStringLiteral("%1 (%2 %3)").arg(name, s.driver, s.sqliteFile());
    return QStringLiteral("%1 (%2 %3:%4/%5)")
        .arg(name, s.driver, s.host, s.port > 0 ? QString::number(s.port) : QStringLiteral("-"),
             s.catalog);
}

void configure(QSqlDatabase& db, const DbConnectionSettings& s)
{
    // Runs once, on the worker thread, right after the Qt connection is added and before any open.
    // The last branch sets no port and no time-out.
    const int timeout = s.effectiveTimeoutSeconds();
    if (s.driver == QLatin1String("QSQLITE")) {
        // mode=rw: a missing file fails to open, as an unreachable server does, and is not
        // created. The busy time-out bounds the wait for another program's lock on the file:
        // the connection's own bound, as a server's connect would be.
        const QString uri = QUrl::fromLocalFile(s.sqliteFile()).toString(QUrl::FullyEncoded);
        // The URI form is what lets the mode parameter be honoured; the path is fully encoded so
        // spaces and other special characters survive the URI.
        db.setDatabaseName(uri + QStringLiteral("?mode=rw"));
        db.setConnectOptions(
            QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(timeout * 1000));
    } else if (s.driver == QLatin1String("QPSQL")) {
        db.setHostName(s.host);
        if (s.port > 0)
            db.setPort(s.port);
        db.setDatabaseName(s.catalog);
        db.setUserName(s.user);
        db.setPassword(s.password);
        db.setConnectOptions(DbConnection::postgresOptions(s));
    } else if (s.driver == QLatin1String("QODBC")) {
        db.setDatabaseName(DbConnection::odbcConnectionString(s));
        // The same bound serves the login and the connection attributes.
        db.setConnectOptions(
            QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1;SQL_ATTR_CONNECTION_TIMEOUT=%1")
                .arg(timeout));
    } else {
        db.setHostName(s.host);
        db.setDatabaseName(s.catalog);
        db.setUserName(s.user);
        db.setPassword(s.password);
    }
}

PGconn* postgresHandle(const QSqlDatabase& db)
{
    if (!db.isValid() || !db.driver())
        return nullptr;
    const QVariant v = db.driver()->handle();
    // PGconn is libpq's typedef of struct pg_conn; Qt names the type by the struct.
    if (!v.isValid() ||
        (qstrcmp(v.typeName(), "pg_conn*") != 0 && qstrcmp(v.typeName(), "PGconn*") != 0))
        return nullptr;
    return *static_cast<PGconn* const*>(v.constData());
}

// Whether the failure of a statement came from a connection that is gone.
bool connectionLost(QSqlDatabase& db)
{
    // Runs on the worker thread right after a work threw. A PostgreSQL handle lets libpq's status
    // decide; for other drivers, only ODBC is probed, and any other driver is never reported lost,
    // so run() never retries for it.
    if (!db.isValid())
        return false;
    // Qt's driver marks the connection closed after such a failure; libpq tells.
    if (PGconn* conn = postgresHandle(db))
        if (const driverlibs::Postgres* pq = driverlibs::postgres())
            return pq->status(conn) == CONNECTION_BAD;
    if (!db.isOpen())
        return false;
    if (db.driverName() == QLatin1String("QODBC")) {
        // The probe runs on the same connection, still inside the caller's bound; its failure is
        // taken as a lost connection.
        QSqlQuery probe(db);
        return !probe.exec(QStringLiteral("SELECT 1"));
    }
    return false;
}

// Swallows the user's input while a call waits: nothing starts a second submission, and the
// input does not reach the windows afterwards either.
class InputSwallower : public QObject {
public:
    // Returning true drops the event before it reaches any object.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::ContextMenu:
        case QEvent::Drop:
            return true;
        case QEvent::Close:
            // A spontaneous Close comes from the window system, such as the owner closing a
            // window; it is ignored so the window stays. A close() from the program itself passes.
            if (event->spontaneous()) {
                event->ignore();
                return true;
            }
            return false;
        default:
            return QObject::eventFilter(watched, event);
        }
    }
};

// Set by setBusyHook; called with true when the outermost busy wait starts and with false when it
// ends.
std::function<void(bool)>& busyHook()
{
    static std::function<void(bool)> hook;
    return hook;
}

// One busy wait of the GUI thread; the first of nested ones installs the swallower and calls
// the hook, the last removes them.
class BusyScope {
public:
    BusyScope()
    {
        // A BusyScope is made only on the GUI thread, so the depth needs no lock; nesting comes
        // from a call made by an event that processEvents delivered during another wait.
        if (s_depth++ > 0)
            return;
        s_swallower = new InputSwallower;
        QCoreApplication::instance()->installEventFilter(s_swallower);
        if (busyHook())
            busyHook()(true);
    }
    ~BusyScope()
    {
        // The hook hears false before the filter goes, and only the outermost scope does either.
        if (--s_depth > 0)
            return;
        if (busyHook())
            busyHook()(false);
        // The application may already be gone when the last scope ends.
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeEventFilter(s_swallower);
        delete s_swallower;
        s_swallower = nullptr;
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    static inline int s_depth = 0;
    static inline InputSwallower* s_swallower = nullptr;
};

// Shared by the caller and the worker, so it lives until whichever finishes last; the worker
// writes error, lost and locked before setting finished under the mutex, and the caller reads them
// only afterwards.
struct Job {
    DbConnection::Work work;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool lost = false;
    bool locked = false; // SQLite: another program held the file locked
    std::exception_ptr error;

    bool waitFor(int ms)
    {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wake-ups and a notify that came before the wait began.
        return done.wait_for(lock, std::chrono::milliseconds(ms), [this] { return finished; });
    }
    bool isFinished()
    {
        std::lock_guard lock(mutex);
        return finished;
    }
};

QString errorTextOf(const std::exception_ptr& error)
{
    // Only AppError and std::exception are turned into text; any other exception goes on to the
    // caller.
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e.text();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace

// The thread that owns the Qt SQL connection and runs every call on it, one at a time.
struct DbConnection::Worker {
    // qtName is the unique Qt connection name; waiterThread is the GUI thread, whose event
    // dispatcher is woken after each job.
    QString qtName;
    DbConnectionSettings settings;
    QThread* waiterThread = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> queue;
    bool quit = false;
    bool sqlite = false;
    bool lastLocked = false; // the last call found the SQLite file locked
    // The PostgreSQL handle of the open connection, for interrupt().
    std::mutex handleMutex;
    PGconn* pg = nullptr;

    // The thread starts last, once every field that loop() reads is set.
    Worker(QString name, DbConnectionSettings s)
        : qtName(std::move(name)), settings(std::move(s)),
          sqlite(settings.driver == QLatin1String("QSQLITE"))
    {
        if (QCoreApplication::instance())
            waiterThread = QCoreApplication::instance()->thread();
        thread = std::thread([this] { loop(); });
    }
    // quit is set under the lock, so loop() cannot miss it between its check and its wait; jobs
    // already queued still run before the thread ends.
    ~Worker()
    {
        {
            std::lock_guard lock(mutex);
            quit = true;
        }
        wake.notify_all();
        thread.join();
    }

    void post(const std::shared_ptr<Job>& job)
    {
        {
            std::lock_guard lock(mutex);
            queue.push_back(job);
        }
        wake.notify_all();
    }

    // Breaks off the call that runs now: a PostgreSQL socket is shut, so that libpq's wait
    // ends at once. The other drivers end their calls by their own time-outs.
    void interrupt()
    {
        // markBroken clears the handle before it closes the connection, so under this lock the
        // socket belongs to a live connection.
        std::lock_guard lock(handleMutex);
        const driverlibs::Postgres* pq = pg ? driverlibs::postgres() : nullptr;
        const int fd = pq ? pq->socket(pg) : -1;
        qCInfo(lcDb).noquote() << "breaking off the call on" << qtName
                               << (fd >= 0 ? "by shutting its socket" : "(no socket to shut)");
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }

    void setHandle(PGconn* conn)
    {
        std::lock_guard lock(handleMutex);
        pg = conn;
    }

    void loop()
    {
        {
            // Qt SQL connections may be used only by the thread that created them, so adding,
            // opening, every call, closing and removing all happen in this loop.
            QSqlDatabase db = QSqlDatabase::addDatabase(settings.driver, qtName);
            if (db.isValid())
                configure(db, settings);
        }
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return quit || !queue.empty(); });
                // Reached only when quit is set and the queue is empty.
                if (queue.empty())
                    break;
                job = queue.front();
                queue.pop_front();
            }
            {
                // false: the connection is not opened here; the open work opens it.
                QSqlDatabase db = QSqlDatabase::database(qtName, false);
                try {
                    job->work(db);
                } catch (const std::exception&) {
                    // Thrown again on the caller's thread, which logs it.
                    job->error = std::current_exception();
                    // Checked at once on the same thread, before another job can change the
                    // connection's state.
                    job->lost = connectionLost(db);
                    job->locked = settings.driver == QLatin1String("QSQLITE") && sqliteLocked(db);
                }
            }
            {
                std::lock_guard lock(job->mutex);
                job->finished = true;
            }
            job->done.notify_all();
            // Ends the GUI thread's processEvents wait in call(), which would otherwise sleep
            // until the next event or tick.
            if (waiterThread)
                if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance(waiterThread))
                    d->wakeUp();
        }
        setHandle(nullptr);
        {
            QSqlDatabase db = QSqlDatabase::database(qtName, false);
            if (db.isValid())
                db.close();
        }
        // Every QSqlDatabase copy in this thread is out of scope by now, as removeDatabase needs.
        QSqlDatabase::removeDatabase(qtName);
    }

    // Runs work and waits for it at most boundMs, keeping the windows painting after a
    // moment. Returns false when the bound ran out and the call had to be broken off.
    bool call(const Work& work, int boundMs, std::exception_ptr& error, bool& lost)
    {
        auto job = std::make_shared<Job>();
        job->work = work;
        post(job);
        bool interrupted = false;
        // A job that ends within a moment, or within the bound when that is shorter, is answered
        // without any busy state.
        if (!job->waitFor(std::min(kMomentMs, boundMs))) {
            QElapsedTimer clock;
            clock.start();
            // Only the GUI thread keeps painting; other threads block in 50 ms steps.
            const bool painting =
                QCoreApplication::instance() && QThread::currentThread() == waiterThread;
            std::unique_ptr<BusyScope> busy;
            std::unique_ptr<QTimer> tick;
            if (painting) {
                busy = std::make_unique<BusyScope>();
                tick = std::make_unique<QTimer>();
                // The tick keeps events coming, so the loop looks at the clock at least every 50
                // ms when nothing else happens.
                tick->start(50);
            }
            while (!job->isFinished()) {
                // SQLite has no call to break off: its only wait, for another program's lock,
                // ends by the busy time-out, with SQLite's own answer.
                if (!interrupted && clock.elapsed() + kMomentMs >= boundMs && !sqlite) {
                    interrupted = true;
                    interrupt();
                }
                if (painting)
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                else
                    job->waitFor(50);
            }
        }
        error = job->error;
        lost = job->lost;
        lastLocked = job->locked;
        // false only when the call was broken off and also failed; a broken-off job that still
        // succeeded counts as in time.
        return !(interrupted && error);
    }
};

void DbConnection::setBusyHook(std::function<void(bool)> hook)
{
    busyHook() = std::move(hook);
}

DbConnection::DbConnection(QString name, DbConnectionSettings settings)
    : m_name(std::move(name)), m_settings(std::move(settings))
{
    openWorker();
}

DbConnection::~DbConnection() = default;

void DbConnection::openWorker()
{
    m_worker = std::make_shared<Worker>(uniqueName(m_name), m_settings);
}

void DbConnection::markBroken()
{
    // The flags are cleared first, so the connection counts as closed and outside a transaction
    // whatever the close does, and the next open() opens it again.
    m_open = false;
    m_inTransaction = false;
    std::exception_ptr error;
    bool lost = false;
    m_worker->call(
        [w = m_worker.get()](QSqlDatabase& db) {
            // The handle is cleared before the close, so interrupt() never shuts the socket of a
            // closed connection.
            w->setHandle(nullptr);
            if (db.isValid())
                db.close();
        },
        5000, error, lost);
}

void DbConnection::open()
{
    if (m_open)
        return;
    const DbConnectionSettings& s = m_settings;
    std::exception_ptr error;
    bool lost = false;
    const bool inTime = m_worker->call(
        [w = m_worker.get(), &s](QSqlDatabase& db) {
            if (!db.isValid())
                throw DbError(QStringLiteral("Driver not loaded: %1").arg(s.driver));
            // A Qt connection that is already open is kept as it is.
            if (db.isOpen())
                return;
            if (!db.open()) {
                const QString text = providerText(db.lastError());
                // Closing after a failed open clears what the driver had set up.
                db.close();
                throw DbError(text.isEmpty() ? QStringLiteral("Cannot open the database") : text);
            }
            if (s.driver == QLatin1String("QSQLITE"))
                installSqliteFunctions(db);
            // Null for any driver but PostgreSQL, so interrupt() then finds no socket to shut.
            w->setHandle(postgresHandle(db));
        },
        // libpq and FreeTDS end a connect by their own time-out; a little more is their
        // margin.
        (s.effectiveTimeoutSeconds() + 5) * 1000, error, lost);
    if (error) {
        // Past the bound the fixed time-out text replaces the driver's message; in both cases
        // m_open stays false.
        const QString text = inTime ? errorTextOf(error) : QString::fromLatin1(kTimeoutText);
        qCWarning(lcDb).noquote() << "cannot open" << describe(m_name, s) << ":" << text;
        throw DbError(text);
    }
    m_open = true;
}

void DbConnection::close()
{
    if (!m_open && !m_inTransaction)
        return;
    // Also runs when only a transaction is marked, so both flags end cleared and the Qt connection
    // closed.
    markBroken();
}

bool DbConnection::isOpen() const
{
    return m_open;
}

void DbConnection::run(const Work& work, int timeoutSeconds, bool retry)
{
    // With retry the loop makes at most two attempts; without, one.
    for (int attempt = 1;; ++attempt) {
        open();
        std::exception_ptr error;
        bool lost = false;
        // A command time-out of 0 runs with the statement ceiling.
        const int bound = m_settings.statementTimeoutSeconds(timeoutSeconds);
        if (!m_worker->call(work, bound * 1000, error, lost)) {
            qCWarning(lcDb).noquote()
                << "a statement on" << describe(m_name, m_settings) << "found no answer within"
                << bound << "s and was broken off:" << errorTextOf(error);
            // The connection is in an unknown state after a break-off, so it is closed and the
            // next call opens it again.
            markBroken();
            throw DbError(QString::fromLatin1(kTimeoutText));
        }
        if (!error)
            return;
        // A locked file is not retried, and the connection stays open.
        if (m_worker->lastLocked) {
            // Another program holds the catalog file in a transaction of its own.
            const QString text =
                QStringLiteral("Il catalogo %1 è bloccato da un altro programma e non si è "
                               "liberato entro %2 s: %3")
                    .arg(m_settings.sqliteFile(),
                         QString::number(m_settings.effectiveTimeoutSeconds()), errorTextOf(error));
            qCWarning(lcDb).noquote()
                << "a statement on" << describe(m_name, m_settings)
                << "found the file locked by another program:" << errorTextOf(error);
            throw DbError(text);
        }
        // An ordinary failure keeps the connection open and its transaction marked.
        if (!lost) {
            qCWarning(lcDb).noquote() << "a statement on" << describe(m_name, m_settings)
                                      << "failed:" << errorTextOf(error);
            std::rethrow_exception(error);
        }
        // Retries only the first attempt and only outside a transaction, because a new connection
        // would not carry the transaction's earlier statements: attempt 1 lost reopens and loops,
        // a lost attempt 2 throws.
        const bool again = retry && !m_inTransaction && attempt == 1;
        qCInfo(lcDb).noquote() << "the connection" << describe(m_name, m_settings)
                               << "was lost:" << errorTextOf(error)
                               << (again ? "- reopening it" : "- it reopens at the next use");
        markBroken();
        if (!again)
            std::rethrow_exception(error);
        ++m_reconnects;
        // A failure to reopen leaves this loop as open()'s DbError.
        open();
        qCInfo(lcDb).noquote() << "the connection" << describe(m_name, m_settings)
                               << "is open again";
    }
}

void DbConnection::begin(int timeoutSeconds)
{
    const bool sqlite = m_settings.driver == QLatin1String("QSQLITE");
    run(
        [sqlite](QSqlDatabase& db) {
            if (sqlite) {
                // IMMEDIATE takes the write lock at the start, so any wait for another program's
                // lock happens here, under the busy time-out, and not at a later write.
                QSqlQuery q(db);
                if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
                    throw DbError(providerText(q.lastError()));
            } else if (!db.transaction()) {
                throw DbError(providerText(db.lastError()));
            }
        },
        timeoutSeconds);
    // Set only after success, so begin itself may still be retried on a lost connection.
    m_inTransaction = true;
}

void DbConnection::commit(int timeoutSeconds)
{
    const bool sqlite = m_settings.driver == QLatin1String("QSQLITE");
    run(
        [sqlite](QSqlDatabase& db) {
            if (sqlite) {
                QSqlQuery q(db);
                if (!q.exec(QStringLiteral("COMMIT")))
                    throw DbError(providerText(q.lastError()));
            } else if (!db.commit()) {
                throw DbError(providerText(db.lastError()));
            }
        },
        timeoutSeconds, false);
    // A failed commit throws before this line, so the transaction stays marked and rollback()
    // still acts.
    m_inTransaction = false;
}

void DbConnection::rollback() noexcept
{
    if (!m_inTransaction)
        return;
    // Cleared first, so a failed rollback still leaves the connection outside a transaction.
    m_inTransaction = false;
    // A closed connection has no transaction left to roll back.
    if (!m_open)
        return;
    const bool sqlite = m_settings.driver == QLatin1String("QSQLITE");
    try {
        run(
            [sqlite](QSqlDatabase& db) {
                if (sqlite)
                    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
                else
                    db.rollback();
            },
            30, false);
    } catch (const std::exception& e) {
        // noexcept: the failure is logged and goes no further.
        qCWarning(lcDb).noquote() << "rollback on" << m_name << "failed:" << e.what();
    }
}
