/*
 * Makes the embedded SQLite catalog on a first launch and words the message shown when a catalog
 * cannot be used. prepareCatalog drives the work: it acts only for the QSQLITE driver and a
 * catalog that is missing and lies in the program's own folder. It finds the shipped scripts
 * through shippedScripts and has build run every statement that statementsOf splits out into a
 * temporary ".part" file. It then renames that file into place and points config at it.
 * catalogFailureText stands apart from that path and only reads the disk's state of the file it is
 * given.
 */
#include "firstlaunch.h"

#include "appconfig.h"
#include "wllog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUuid>

namespace {

// Where the install rules (cmake/Install.cmake) put the scripts, below the data folder.
const QString kScriptsFolder = QStringLiteral("catalog");
const QString kSchemaScript = QStringLiteral("schema.sqlite.sql");
const QString kDemoScript = QStringLiteral("seed.sql");

// The statements of one of our SQL scripts: comments dropped, each ends with a line that
// ends with ';'.
QStringList statementsOf(const QString& path, QString* why)
{
    // why is set only when the file cannot be opened; an empty or comment-only script returns an
    // empty list with why untouched, which build then reports as "is empty".
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *why = f.errorString();
        return {};
    }
    QStringList statements;
    QString current;
    // Only lines whose trimmed text starts with "--" are dropped; the lines "CREATE TABLE t (", "
    // a INT" and ");" add up to one statement, closed by the line ending in ';'.
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        if (line.trimmed().startsWith(QLatin1String("--")))
            continue;
        current += line + QLatin1Char('\n');
        if (line.trimmed().endsWith(QLatin1Char(';'))) {
            statements << current.trimmed();
            current.clear();
        }
    }
    // Text after the last ';' still becomes a final statement, so a script whose last line lacks
    // ';' is not lost.
    if (!current.trimmed().isEmpty())
        statements << current.trimmed();
    return statements;
}

// Runs the scripts into a new SQLite file; false with the provider's text in why.
bool build(const QString& file, const QStringList& scripts, QString* why)
{
    // A name made unique with a UUID keeps this connection apart from the program's other
    // connections, so removeDatabase below drops only this one.
    const QString name = QStringLiteral("firstlaunch-") + QUuid::createUuid().toString();
    bool ok = true;
    {
        // The inner scope destroys the QSqlDatabase handle before removeDatabase runs, so the
        // connection is no longer in use when it is removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (!db.open()) {
            *why = db.lastError().text();
            ok = false;
        } else {
            // Every script runs in one transaction, committed only when all statements succeeded;
            // on a failure nothing is committed and the caller deletes the ".part" file anyway.
            ok = db.transaction();
            for (const QString& script : scripts) {
                const QStringList statements = statementsOf(script, why);
                // Once ok is false, the statement loop breaks on its first turn, so later scripts
                // are still read but none of their statements is run.
                if (statements.isEmpty()) {
                    if (why->isEmpty())
                        *why = QStringLiteral("%1 is empty").arg(script);
                    ok = false;
                }
                for (const QString& sql : statements) {
                    if (!ok)
                        break;
                    QSqlQuery q(db);
                    if (!q.exec(sql)) {
                        *why = q.lastError().text();
                        ok = false;
                    }
                }
            }
            if (ok && !db.commit()) {
                *why = db.lastError().text();
                ok = false;
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace

namespace firstlaunch {

QString shippedScripts(const AppConfig& config)
{
    // With programDir "/usr/bin" the program's own prefix gives "/usr/share/<command
    // name>/catalog"; a folder counts only when both the schema and the demo script are files in
    // it.
    const QString relative = QLatin1String(kCommandName) + QLatin1Char('/') + kScriptsFolder;
    const auto holdsScripts = [](const QString& dir) {
        return QFileInfo(QDir(dir).filePath(kSchemaScript)).isFile() &&
               QFileInfo(QDir(dir).filePath(kDemoScript)).isFile();
    };
    if (!config.programDir.isEmpty()) {
        const QString own =
            QDir::cleanPath(config.programDir + QStringLiteral("/../share/") + relative);
        if (holdsScripts(own))
            return own;
    }
    // Otherwise the generic data folders are searched for the same relative folder, and the one
    // found must also hold both scripts, else "" is returned.
    const QString found = QStandardPaths::locate(QStandardPaths::GenericDataLocation, relative,
                                                 QStandardPaths::LocateDirectory);
    return !found.isEmpty() && holdsScripts(found) ? QDir::cleanPath(found) : QString();
}

bool prepareCatalog(AppConfig& config, const QString& folder)
{
    if (config.dbDriver != QLatin1String("QSQLITE"))
        return false;
    // The original path is kept to compare with the second database's path once the catalog has
    // been made.
    const QString missing = config.serviceDb.catalog;
    const QFileInfo info(missing);
    // Found somewhere, or a path of the build's own choosing: nothing to make.
    if (info.exists() || QDir::cleanPath(info.absolutePath()) != QDir::cleanPath(config.programDir))
        return false;
    const QString scripts = shippedScripts(config);
    if (scripts.isEmpty()) {
        qCInfo(lcDb, "no catalog found and no catalog scripts shipped beside the program: "
                     "nothing to make one from");
        return false;
    }
    // Without a folder argument the catalog goes under the writable generic data location, in a
    // subfolder named after the command; its file name stays the one config named.
    const QString dir =
        folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                               QLatin1Char('/') + QLatin1String(kCommandName)
                         : folder;
    const QString target = QDir(dir).filePath(info.fileName());
    const QString part = target + QStringLiteral(".part");
    QString why;
    bool ok = QDir().mkpath(dir);
    if (!ok)
        why = QStringLiteral("cannot make the folder %1").arg(dir);
    if (ok) {
        // A ".part" file left by an earlier failed start is removed first, so the build starts
        // from an empty file and not on top of old tables.
        QFile::remove(part);
        ok = build(part,
                   {QDir(scripts).filePath(kSchemaScript), QDir(scripts).filePath(kDemoScript)},
                   &why);
    }
    // The whole catalog or none: a half-made one would be found at the next start.
    if (ok && !QFile::rename(part, target)) {
        // QFile::rename does not replace an existing file, so a target already in that folder
        // makes this step fail and config is left unchanged.
        why = QStringLiteral("cannot rename %1 to %2").arg(part, target);
        ok = false;
    }
    if (!ok) {
        QFile::remove(part);
        qCWarning(lcDb).noquote() << "first launch: the catalog" << target << "cannot be made from"
                                  << scripts << ":" << why;
        return false;
    }
    qCInfo(lcDb).noquote() << "first launch: made the catalog" << target << "from" << scripts
                           << "(the schema and the demo station)";
    // The second database follows only when it named the same missing file; a catalog of its own
    // is left as it was.
    if (config.secondDb.catalog == missing)
        config.secondDb.catalog = target;
    config.serviceDb.catalog = target;
    return true;
}

// The checks run in order and the first that holds gives the Italian reason: an existing, readable
// file in a folder that cannot be written gets the permissions reason, and a file passing every
// check gets the "not a usable catalog" reason.
QString catalogFailureText(const QString& file, const QString& providerText)
{
    const QFileInfo info(file);
    const QFileInfo folder(info.absolutePath());
    QString reason;
    if (!folder.exists())
        reason = QStringLiteral("la cartella che dovrebbe contenerlo non esiste");
    else if (!info.exists())
        reason = QStringLiteral("il file non esiste");
    else if (!info.isFile())
        reason = QStringLiteral("non è un file");
    else if (!info.isReadable())
        reason = QStringLiteral("il file non si può leggere (permessi)");
    else if (!info.isWritable() || !folder.isWritable())
        reason = QStringLiteral("il file o la sua cartella non si possono scrivere (permessi)");
    else
        reason = QStringLiteral("il file non è un catalogo utilizzabile (danneggiato, di un "
                                "altro programma o bloccato da un altro programma)");
    QString text = QStringLiteral("Impossibile usare il catalogo dei dati \"%1\": %2.")
                       .arg(QDir::toNativeSeparators(file), reason);
    if (!providerText.isEmpty())
        text += QStringLiteral("\n\n") + providerText;
    return text;
}

} // namespace firstlaunch
