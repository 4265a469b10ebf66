#pragma once
#include <QObject>
#include <QString>

class QSocketNotifier;

// One running program per user. The first launch holds an exclusive lock on a file in the
// user's runtime folder and listens on a local socket beside it; a later launch finds the lock
// taken, asks the first through the socket to bring its front window to the front, and ends.
// The lock is the kernel's (flock): it goes with the process that held it, so a run that
// crashed blocks nothing, and the socket file it left is replaced by the next first launch.
//
// Whatever connects, however often, the listener holds at most maxClients connections (the
// others are closed at once), each for at most a few seconds; when the process has no
// descriptor left it stops accepting for a moment instead of trying again and again. It never
// takes the descriptors the broadcast needs.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr int maxClients = 32;
    // id: the program's application id. folder: where the lock and the socket live; empty:
    // the user's runtime folder (XDG_RUNTIME_DIR).
    explicit SingleInstance(const QString& id, const QString& folder = {},
                            QObject* parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    enum class Role {
        Primary,   // this process is the running program; later launches are heard
        Forwarded, // another one runs and has brought its window to the front
        Failed,    // another one holds the lock but did not answer
    };
    // Decides this process's role; for a later launch, waits up to timeoutMs for the running
    // one to answer. Failures to make the lock or the socket leave the program running alone
    // (Primary) with a warning.
    Role claim(int timeoutMs = 5000);

    QString lockPath() const;
    QString socketPath() const;

signals:
    // A later launch asks for the front window. token: its Wayland activation token
    // (XDG_ACTIVATION_TOKEN), empty when the launcher gave none.
    void activationRequested(const QString& token);

private:
    class Client;
    bool listen();
    void acceptClients();
    void pauseAccepting(int error);
    Role forward(int timeoutMs);

    QString m_id;
    QString m_folder;
    int m_lockFd = -1;
    int m_listenFd = -1; // the socket later launches connect to
    QSocketNotifier* m_listening = nullptr;
    int m_clients = 0; // connections held now
    int m_refused = 0; // connections closed at once since the listener was last at ease
    int m_pauses = 0;  // pauses for want of a descriptor, in a row
};
