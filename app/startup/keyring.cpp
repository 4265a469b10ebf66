// GLib's headers name struct members "signals", Qt's keyword: they come first, without it.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "keyring.h"

#include "wllog.h"

#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <memory>

namespace {

// One static schema serves every call: two string attributes, the e-mail and the station, then the
// null-named entry that ends the list; with SECRET_SCHEMA_NONE items are matched by the schema's
// name as well.
const SecretSchema* schema()
{
    static const SecretSchema s = {Keyring::kSchemaName,
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"email", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"station", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

struct HashFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashFree>;

Attributes attributes(std::initializer_list<std::pair<const char*, QString>> pairs)
{
    // The table owns copies of its keys and values (g_free for both), so the temporary from toUtf8
    // may go at once; an empty list gives an empty table, which matches every item of the schema.
    Attributes t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    for (const auto& [name, value] : pairs)
        g_hash_table_insert(t.get(), g_strdup(name), g_strdup(value.toUtf8().constData()));
    return t;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

QString textOf(const GError* e)
{
    // A null error gives an empty text.
    return e ? QString::fromUtf8(e->message) : QString();
}

QString attribute(GHashTable* table, const char* name)
{
    // A missing attribute yields a null pointer and so an empty QString.
    return QString::fromUtf8(static_cast<const char*>(g_hash_table_lookup(table, name)));
}

} // namespace

// One call: its steps run in libsecret's callbacks, on the GUI thread. Owned by the keyring's
// list until it answers; freed by its last callback (which may come after the keyring is gone,
// or after the bound told the caller).
struct Keyring::Call {
    // Store and Forget both begin with a clear of every item; Lookup searches instead.
    enum class Op { Store, Lookup, Forget };
    Call(Op o, Keyring* k, Done d) : op(o), owner(k), done(std::move(d)) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    Op op;
    // A QPointer, so a callback arriving after the keyring is destroyed finds null and leaves it
    // alone.
    QPointer<Keyring> owner;
    Done done;
    StationCredentials credentials; // Store
    QString email;                  // Lookup
    // Made with the call and unreferenced in its destructor; both the bound and the keyring's
    // destructor cancel the library's requests through it.
    GCancellable* cancel = g_cancellable_new();
    SecretService* service = nullptr;
    // Null once answer() has handed the timer to deleteLater or the keyring's destructor has reset
    // it.
    std::unique_ptr<QTimer> bound;
    bool answered = false;

    ~Call()
    {
        if (service)
            g_object_unref(service);
        g_object_unref(cancel);
    }

    // Tells the caller once (unless the keyring is gone).
    void answer(const Result& r)
    {
        // Stops a second answer when the bound has already told the caller and the library's
        // callback comes later.
        if (answered)
            return;
        answered = true;
        if (bound) // this may run in the bound's own timeout
            bound.release()->deleteLater();
        Keyring* k = owner.data();
        if (!k)
            return;
        // The call leaves the keyring's list before done runs, so pending() inside the caller's
        // callback no longer counts it.
        k->finished(this);
        if (done)
            done(r);
    }
    // The last callback of the call: answers (when the bound did not already) and frees it.
    static void end(Call* call, const Result& r)
    {
        call->answer(r);
        delete call;
    }
    static void endWithError(Call* call, Failure f, const GError* e)
    {
        Result r;
        r.failure = f;
        r.text = textOf(e);
        // After a bound or a cancellation the library ends with a cancelled error; that is
        // reported as TimedOut instead of the step's own failure, and answer() ignores it when the
        // bound already answered.
        if (call->answered || g_cancellable_is_cancelled(call->cancel))
            r.failure = Failure::TimedOut;
        end(call, r);
    }

    static void onService(GObject*, GAsyncResult* res, gpointer data)
    {
        auto* call = static_cast<Call*>(data);
        GError* raw = nullptr;
        // The service object stays in the call, released by its destructor, because every later
        // step uses it.
        call->service = secret_service_get_finish(res, &raw);
        const Error e(raw);
        if (!call->service)
            return endWithError(call, Failure::Unavailable, e.get());
        switch (call->op) {
        case Op::Store:
        case Op::Forget:
            // A store first removes what an earlier station left.
            secret_service_clear(call->service, schema(), attributes({}).get(), call->cancel,
                                 &Call::onCleared, call);
            break;
        case Op::Lookup: {
            // An empty e-mail searches with no attribute over every item of the schema;
            // SECRET_SEARCH_ALL returns all matches, not just the first, and LOAD_SECRETS loads
            // the secrets of unlocked items so onFound can read them.
            const Attributes a =
                call->email.isEmpty() ? attributes({}) : attributes({{"email", call->email}});
            secret_service_search(
                call->service, schema(), a.get(),
                static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                call->cancel, &Call::onFound, call);
            break;
        }
        }
    }

    static void onCleared(GObject*, GAsyncResult* res, gpointer data)
    {
        auto* call = static_cast<Call*>(data);
        GError* raw = nullptr;
        // Only an error ends the call here; a false return without an error goes on to the store
        // or the Forget answer.
        secret_service_clear_finish(call->service, res, &raw); // false also for "none there"
        const Error e(raw);
        if (e)
            return endWithError(call, Failure::Failed, e.get());
        if (call->op == Op::Forget)
            return end(call, {});
        const StationCredentials& c = call->credentials;
        // The value holds the password's UTF-8 text (length -1 reads up to the terminating null);
        // the local reference is dropped once it has been handed to the store call.
        SecretValue* value = secret_value_new(c.password.toUtf8().constData(), -1, "text/plain");
        secret_service_store(call->service, schema(),
                             attributes({{"email", c.email}, {"station", c.station}}).get(),
                             SECRET_COLLECTION_DEFAULT, labelFor(c.station).toUtf8().constData(),
                             value, call->cancel, &Call::onStored, call);
        secret_value_unref(value);
    }

    static void onStored(GObject*, GAsyncResult* res, gpointer data)
    {
        auto* call = static_cast<Call*>(data);
        GError* raw = nullptr;
        const bool ok = secret_service_store_finish(call->service, res, &raw);
        const Error e(raw);
        if (!ok)
            return endWithError(call, Failure::Failed, e.get());
        end(call, {});
    }

    static void onFound(GObject*, GAsyncResult* res, gpointer data)
    {
        auto* call = static_cast<Call*>(data);
        GError* raw = nullptr;
        GList* items = secret_service_search_finish(call->service, res, &raw);
        const Error e(raw);
        if (e)
            return endWithError(call, Failure::Failed, e.get());
        Result r;
        // The result starts as NotFound; a locked item turns it into Locked only while nothing
        // readable has been found, and any readable item makes it None.
        r.failure = Failure::NotFound;
        guint64 newest = 0;
        for (GList* i = items; i; i = i->next) {
            auto* item = static_cast<SecretItem*>(i->data);
            if (secret_item_get_locked(item)) {
                if (r.failure == Failure::NotFound)
                    r.failure = Failure::Locked;
                continue;
            }
            SecretValue* value = secret_item_get_secret(item);
            // An item whose secret was not loaded is skipped without changing the result.
            if (!value)
                continue;
            const guint64 modified = secret_item_get_modified(item);
            // The first readable item is always taken, later ones only when modified at least as
            // recently, so the newest wins and a tie goes to the later item: modified times 100
            // then 200 give the second item's credentials.
            if (r.failure != Failure::None || modified >= newest) {
                GHashTable* a = secret_item_get_attributes(item);
                r.credentials.email = attribute(a, "email");
                r.credentials.station = attribute(a, "station");
                r.credentials.password = QString::fromUtf8(secret_value_get_text(value));
                g_hash_table_unref(a);
                r.failure = Failure::None;
                newest = modified;
            }
            secret_value_unref(value);
        }
        // The list and every item reference the search returned are released here, after their
        // values were copied into r.
        g_list_free_full(items, g_object_unref);
        if (r.failure == Failure::Locked)
            r.text = QStringLiteral("the collection is locked");
        end(call, r);
    }
};

Keyring::Keyring(QObject* parent) : QObject(parent) {}

// Cancelling makes each pending call end with a cancelled error, which endWithError turns into
// TimedOut before freeing the call; with owner null nobody is told, and resetting the bound stops
// a timeout from firing later.
Keyring::~Keyring()
{
    for (Call* c : m_calls) {
        c->owner = nullptr;
        c->bound.reset();
        g_cancellable_cancel(c->cancel);
    }
}

QString Keyring::labelFor(const QString& station)
{
    return QStringLiteral("Wavelorn Encoder – ") + station;
}

// Short names for the log; "?" only for a value outside the enum.
const char* Keyring::failureName(Failure failure)
{
    switch (failure) {
    case Failure::None:
        return "none";
    case Failure::Unavailable:
        return "no keyring";
    case Failure::Locked:
        return "keyring locked";
    case Failure::NotFound:
        return "not in the keyring";
    case Failure::TimedOut:
        return "keyring timed out";
    case Failure::Failed:
        return "keyring failed";
    }
    return "?";
}

void Keyring::store(const StationCredentials& credentials, Done done)
{
    // Each call is made on the heap and freed by its own last callback, never by the keyring.
    auto* call = new Call(Call::Op::Store, this, std::move(done));
    call->credentials = credentials;
    begin(call, kChangeBound);
}

void Keyring::lookup(const QString& email, Done done)
{
    auto* call = new Call(Call::Op::Lookup, this, std::move(done));
    call->email = email;
    begin(call, kLookupBound);
}

void Keyring::forget(Done done)
{
    auto* call = new Call(Call::Op::Forget, this, std::move(done));
    begin(call, kChangeBound);
}

void Keyring::begin(Call* call, std::chrono::milliseconds bound)
{
    // The bound's timer and the caller's answer run on the keyring's thread, so every call must
    // start there.
    Q_ASSERT(QThread::currentThread() == thread());
    m_calls.push_back(call);
    call->bound = std::make_unique<QTimer>();
    call->bound->setSingleShot(true);
    // On timeout the library's requests are cancelled and the caller is answered at once; the call
    // itself lives on until the library's cancelled callback frees it.
    connect(call->bound.get(), &QTimer::timeout, this, [call] {
        g_cancellable_cancel(call->cancel);
        Result r;
        r.failure = Failure::TimedOut;
        r.text = QStringLiteral("no answer from the Secret Service");
        call->answer(r);
    });
    // The bound starts before the first request, so a service that never answers
    // secret_service_get is cut off too.
    call->bound->start(bound);
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, call->cancel, &Call::onService, call);
}

// Called from answer(); erase-remove takes the call out wherever it sits, and a call not in the
// list changes nothing.
void Keyring::finished(Call* call)
{
    m_calls.erase(std::remove(m_calls.begin(), m_calls.end(), call), m_calls.end());
}
