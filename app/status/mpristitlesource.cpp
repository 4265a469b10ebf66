/*
 * Follows MPRIS players on a D-Bus connection and turns the playing one's metadata into a title.
 * The constructor subscribes to NameOwnerChanged and PropertiesChanged, lists the bus, and asks
 * the owner of each player name. addPlayer() records a Player under its unique name, and fetch()
 * reads its properties with GetAll. apply() updates the Player, and choose() picks the player that
 * started playing last, emitting titleChanged when its title differs. Every bus call is
 * asynchronous; logTitle() and m_logLater keep titles in the log at least logIntervalMs apart.
 */
#include "mpristitlesource.h"

#include "wllog.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace {
const QString prefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString objectPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString playerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// A value out of a D-Bus variant: nested maps arrive as QDBusArgument.
QVariant plain(const QVariant& v)
{
    if (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        return plain(v.value<QDBusVariant>().variant());
    if (v.userType() == qMetaTypeId<QDBusArgument>()) {
        const auto arg = v.value<QDBusArgument>();
        if (arg.currentType() == QDBusArgument::MapType) {
            QVariantMap map;
            arg >> map;
            for (auto it = map.begin(); it != map.end(); ++it)
                it.value() = plain(it.value());
            return map;
        }
        if (arg.currentType() == QDBusArgument::ArrayType) {
            QStringList list;
            arg >> list;
            return list;
        }
    }
    return v;
}

QVariantMap plainMap(const QVariant& v)
{
    return plain(v).toMap();
}
} // namespace

MprisTitleSource::MprisTitleSource(QDBusConnection bus, QObject* parent)
    : QObject(parent), m_bus(std::move(bus))
{
    m_logLater.setSingleShot(true);
    connect(&m_logLater, &QTimer::timeout, this, &MprisTitleSource::logTitle);
    if (!m_bus.isConnected()) {
        qCInfo(lcUi).noquote() << "Titles from the music player: no session bus:"
                               << m_bus.lastError().message();
        return;
    }
    // Subscribes before listing the bus, so a player that appears between the two is still seen;
    // addPlayer() ignores an owner reported twice.
    m_bus.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                  QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), this,
                  SLOT(onNameOwnerChanged(QString, QString, QString)));
    // An empty service matches the signal from any sender on the player path;
    // onPropertiesChanged() filters by interface and by known owner.
    m_bus.connect(QString(), objectPath, propertiesInterface, QStringLiteral("PropertiesChanged"),
                  this, SLOT(onPropertiesChanged(QDBusMessage)));

    const QDBusMessage list = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(list), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QStringList> reply = *w;
        if (reply.isError()) {
            qCWarning(lcUi).noquote()
                << "Titles from the music player: cannot list the bus:" << reply.error().message();
            return;
        }
        for (const QString& name : reply.value()) {
            if (!name.startsWith(prefix))
                continue;
            QDBusMessage owner = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
            // Signals carry the unique owner, not the well-known name, so each player is looked up
            // by its owner.
            auto* ow = new QDBusPendingCallWatcher(m_bus.asyncCall(owner << name), this);
            connect(ow, &QDBusPendingCallWatcher::finished, this,
                    [this, name](QDBusPendingCallWatcher* w2) {
                        w2->deleteLater();
                        const QDBusPendingReply<QString> r = *w2;
                        if (!r.isError())
                            addPlayer(name, r.value());
                    });
        }
    });
}

MprisTitleSource::~MprisTitleSource() = default;

QString MprisTitleSource::currentPlayer() const
{
    // Among playing players the highest playingSince wins: if A started as 3 and B as 5, B is
    // chosen.
    const Player* best = nullptr;
    for (const Player& p : m_players)
        if (p.playing && (!best || p.playingSince > best->playingSince))
            best = &p;
    return best ? best->name : QString();
}

QString MprisTitleSource::titleFrom(const QVariantMap& metadata)
{
    const QString title = metadata.value(QStringLiteral("xesam:title")).toString().trimmed();
    if (title.isEmpty())
        return {};
    const QVariant a = metadata.value(QStringLiteral("xesam:artist"));
    QStringList artists =
        a.userType() == QMetaType::QString ? QStringList{a.toString()} : a.toStringList();
    artists.removeAll(QString());
    if (artists.isEmpty())
        return cutTitle(title);
    return cutTitle(artists.join(QStringLiteral(", ")) + QStringLiteral(" - ") + title);
}

QString MprisTitleSource::cutTitle(const QString& text, int maxBytes)
{
    QString out;
    int bytes = 0;
    // Counts each character's UTF-8 size: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000, else
    // 4, a surrogate pair being one 4-byte character. With maxBytes 4, "aé€" needs 1, then 2, then
    // 3 bytes, so the loop stops before the last character and returns "aé".
    for (qsizetype i = 0; i < text.size() && bytes < maxBytes; ++i) {
        char32_t c = text.at(i).unicode();
        qsizetype units = 1;
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() &&
            text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            units = 2;
        }
        const QChar::Category category = QChar::category(c);
        const bool blank = category == QChar::Other_Control || category == QChar::Separator_Line ||
                           category == QChar::Separator_Paragraph;
        // A control character or line separator counts one byte, as it becomes a space.
        const int size = blank || c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        if (blank)
            out += QLatin1Char(' ');
        else
            out += text.mid(i, units);
        // Skips the low surrogate already taken with its pair.
        i += units - 1;
    }
    return out;
}

void MprisTitleSource::onNameOwnerChanged(const QString& name, const QString& oldOwner,
                                          const QString& newOwner)
{
    if (!name.startsWith(prefix))
        return;
    // A changed owner means one player gone and one new: the old entry is removed, and the new
    // owner is added and fetched afresh.
    if (!oldOwner.isEmpty()) {
        if (m_players.remove(oldOwner))
            qCInfo(lcUi).noquote() << "Music player gone:" << name;
    }
    if (!newOwner.isEmpty())
        addPlayer(name, newOwner);
}

void MprisTitleSource::addPlayer(const QString& name, const QString& owner)
{
    // The constructor's listing and NameOwnerChanged can both report the same owner; the second is
    // ignored.
    if (m_players.contains(owner))
        return;
    Player p;
    p.name = name;
    p.owner = owner;
    m_players.insert(owner, p);
    qCInfo(lcUi).noquote() << "Music player found:" << name;
    fetch(owner);
}

void MprisTitleSource::fetch(const QString& owner)
{
    QDBusMessage get = QDBusMessage::createMethodCall(owner, objectPath, propertiesInterface,
                                                      QStringLiteral("GetAll"));
    get << playerInterface;
    auto* w = new QDBusPendingCallWatcher(m_bus.asyncCall(get), this);
    connect(w, &QDBusPendingCallWatcher::finished, this, [this, owner](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QVariantMap> reply = *w;
        // Looked up again because the player may have gone while the call waited.
        auto it = m_players.find(owner);
        if (it == m_players.end())
            return;
        if (reply.isError()) {
            qCWarning(lcUi).noquote()
                << "Music player" << it->name << "does not answer:" << reply.error().message();
            return;
        }
        apply(*it, reply.value());
    });
}

void MprisTitleSource::onPropertiesChanged(const QDBusMessage& message)
{
    const QList<QVariant> args = message.arguments();
    // The arguments are the interface name, the changed values and, third, the names of properties
    // whose values were dropped.
    if (args.size() < 2 || args.at(0).toString() != playerInterface)
        return;
    // service() is the sender's unique name, the key of m_players.
    auto it = m_players.find(message.service());
    if (it == m_players.end())
        return; // not (yet) known as a player; its GetAll will tell
    const QStringList invalidated =
        args.size() > 2 ? plain(args.at(2)).toStringList() : QStringList();
    apply(*it, plainMap(args.at(1)));
    // Invalidated properties come without a value, so they are read again with GetAll.
    if (invalidated.contains(QStringLiteral("Metadata")) ||
        invalidated.contains(QStringLiteral("PlaybackStatus")))
        fetch(it->owner);
}

void MprisTitleSource::apply(Player& player, const QVariantMap& properties)
{
    const auto status = properties.find(QStringLiteral("PlaybackStatus"));
    if (status != properties.end()) {
        const bool playing = plain(*status).toString() == QStringLiteral("Playing");
        // playingSince changes only when playing starts, so a player that keeps playing keeps its
        // place; ++m_order gives the latest start the largest value.
        if (playing && !player.playing)
            player.playingSince = ++m_order;
        player.playing = playing;
    }
    const auto metadata = properties.find(QStringLiteral("Metadata"));
    if (metadata != properties.end())
        player.title = titleFrom(plainMap(*metadata));
    choose();
}

void MprisTitleSource::choose()
{
    const QString current = currentPlayer();
    if (current.isEmpty())
        return; // paused or gone: the last title stays
    for (const Player& p : std::as_const(m_players)) {
        // Only the current player's title counts; an empty or unchanged title emits nothing.
        if (p.name != current || p.title.isEmpty() || p.title == m_title)
            continue;
        m_title = p.title;
        m_titleFrom = p.name;
        ++m_unlogged;
        // The first title, or one coming at least logIntervalMs after the last log, is logged now.
        // Others wait for m_logLater, which logs the latest with a count: 300 ms after a log, the
        // timer is set to 700 ms.
        if (!m_logClock.isValid() || m_logClock.elapsed() >= logIntervalMs)
            logTitle();
        else if (!m_logLater.isActive())
            m_logLater.start(int(logIntervalMs - m_logClock.elapsed()));
        emit titleChanged(m_title);
        return;
    }
}

void MprisTitleSource::logTitle()
{
    // Nothing is logged when no title came since the last log.
    if (m_unlogged == 0)
        return;
    m_logLater.stop();
    m_logClock.start();
    if (m_unlogged == 1)
        qCInfo(lcUi).noquote() << "Title from" << m_titleFrom << ":" << m_title;
    else
        qCInfo(lcUi).noquote() << "Title from" << m_titleFrom << ":" << m_title << "(the last of"
                               << m_unlogged << "titles within" << logIntervalMs << "ms)";
    m_unlogged = 0;
}
