#pragma once
// The station's sign-in in the desktop's keyring (the Secret Service, through libsecret): one
// item per station, its attributes the e-mail and the station's name, its label the one the
// owner sees in the keyring's own tools ("Wavelorn Encoder – <station>"). Nothing of it is
// written anywhere else.
//
// Every call is asynchronous and answers on the GUI thread (libsecret's callbacks come through
// the GLib loop that Qt runs there), within a bound: a keyring that does not answer in time is
// told as TimedOut and the call is cancelled. The GUI thread never waits for the keyring.
//
//   keyring.lookup({}, [](const Keyring::Result& r) { if (r.ok()) signIn(r.credentials); });
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <vector>

struct StationCredentials {
    QString email;
    QString station;
    QString password;
};

class Keyring : public QObject {
    Q_OBJECT
public:
    enum class Failure {
        None,
        Unavailable, // no Secret Service on the session bus (or no session bus)
        Locked,      // the items are there, in a locked collection
        NotFound,    // no item of this program (for that e-mail)
        TimedOut,    // no answer within the bound
        Failed,      // the service refused or failed the call
    };
    struct Result {
        Failure failure = Failure::None;
        QString text;                   // the library's or the service's own words
        StationCredentials credentials; // lookup()
        bool ok() const { return failure == Failure::None; }
    };
    using Done = std::function<void(const Result&)>;

    // Lookups answer within this, stores and removals (which may prompt the owner to unlock
    // the keyring) within kChangeBound.
    static constexpr std::chrono::milliseconds kLookupBound{10000};
    static constexpr std::chrono::milliseconds kChangeBound{120000};
    // The label's start: "Wavelorn Encoder – <station>".
    static QString labelFor(const QString& station);
    // The schema's name, also the xdg:schema attribute of every item.
    static constexpr char kSchemaName[] = "it.wavelorn.Encoder.Station";

    explicit Keyring(QObject* parent = nullptr);
    // Calls still out are cancelled; their callbacks find nobody to answer.
    ~Keyring() override;

    // Keeps the station's sign-in, replacing the item of any other station of ours (one
    // station starts with the session).
    void store(const StationCredentials& credentials, Done done);
    // The station's sign-in: for this e-mail, or (empty) the item stored last.
    void lookup(const QString& email, Done done);
    // Removes every item of ours.
    void forget(Done done);

    // Calls that have not answered yet.
    int pending() const { return static_cast<int>(m_calls.size()); }

    static const char* failureName(Failure failure);

    struct Call;

private:
    void begin(Call* call, std::chrono::milliseconds bound);
    void finished(Call* call);

    std::vector<Call*> m_calls;
};
