#pragma once
// Titles from the desktop's music player: watches the session bus for MPRIS players
// (org.mpris.MediaPlayer2.*) and, for the one playing (the one that started playing last when
// several do), gives "Artist - Title" at each track change. A player that pauses or quits
// leaves the last title as it is: nothing is emitted. Every call on the bus is asynchronous.
// A title is cut here, once, to what a streaming server takes, before the log, the window or
// the server see it; the log gets at most one title a second (the rest summarised).
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

class MprisTitleSource : public QObject {
    Q_OBJECT
public:
    explicit MprisTitleSource(QDBusConnection bus = QDBusConnection::sessionBus(),
                              QObject* parent = nullptr);
    ~MprisTitleSource() override;

    // The longest title in UTF-8 bytes: what SHOUTcast v1 and Icecast 2 both take whole.
    static constexpr int maxTitleBytes = 255;
    // The shortest time between two titles in the log.
    static constexpr int logIntervalMs = 1000;

    // The current title: the last given ("" before the first), the playing song's once a
    // player plays.
    QString title() const { return m_title; }
    // The well-known name of the player the title comes from ("" when none plays).
    QString currentPlayer() const;

    // "Artist - Title" from an MPRIS metadata map (xesam:artist joined with ", "); just the
    // title without an artist; "" without a title. Control characters become blanks; the
    // whole is cut at a character boundary to maxTitleBytes of UTF-8.
    static QString titleFrom(const QVariantMap& metadata);
    // text with its control characters blanks, cut to maxBytes of UTF-8 at a character
    // boundary.
    static QString cutTitle(const QString& text, int maxBytes = maxTitleBytes);

signals:
    void titleChanged(const QString& title);

private slots:
    void onNameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);
    void onPropertiesChanged(const QDBusMessage& message);

private:
    struct Player {
        QString name;  // org.mpris.MediaPlayer2.…
        QString owner; // its unique name on the bus
        bool playing = false;
        quint64 playingSince = 0; // order in which players started playing
        QString title;
    };

    void addPlayer(const QString& name, const QString& owner);
    void fetch(const QString& owner);
    void apply(Player& player, const QVariantMap& properties);
    void choose();
    void logTitle();

    QDBusConnection m_bus;
    QHash<QString, Player> m_players; // by unique name
    quint64 m_order = 0;
    QString m_title;
    QString m_titleFrom; // the player of m_title
    QElapsedTimer m_logClock;
    QTimer m_logLater;  // logs the latest title at the end of the interval
    int m_unlogged = 0; // titles given since the last one logged
};
