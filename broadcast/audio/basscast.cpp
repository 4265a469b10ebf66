// The cast side of the audio library: an encoder's output sent to a streaming server.
#include "bassenc.h"
#include "castfailure.h"
#include "layer.h"

using namespace audiolayer;

namespace {
// The kind of the calling thread's last failed CastInit. Because it is thread_local, callers on
// different threads each read their own result through castInitFailure.
thread_local CastFailure t_initFailure = CastFailure::None;

// Records the failure kind for castInitFailure, then returns whatever fail returns for the reason
// text.
BOOL failInit(CastFailure kind, std::string reason)
{
    t_initFailure = kind;
    return fail(std::move(reason));
}
} // namespace

CastFailure castInitFailure()
{
    return t_initFailure;
}

// Reads the failure of the cast the encoder holds now. It gives None for an unknown handle or when
// the encoder has no cast.
CastFailure castDeathCause(HENCODE handle)
{
    auto e = layer().encoder(handle);
    auto cast = e ? e->currentCast() : nullptr;
    return cast ? cast->failure() : CastFailure::None;
}

BOOL BASS_Encode_CastInit(HENCODE handle, const char* server, const char* pass, const char* content,
                          const char* name, const char* url, const char* genre, const char* desc,
                          const char* headers, DWORD bitrate, BOOL pub)
{
    auto e = layer().encoder(handle);
    // A freed handle and an encoder whose process was given up are both reported as EncoderDied.
    if (!e || !e->active.load())
        return failInit(CastFailure::EncoderDied, "no running encoder");
    if (!server)
        return failInit(CastFailure::BadAddress, "no server");
    const auto address = parseCastAddress(server);
    if (!address)
        return failInit(CastFailure::BadAddress, std::string("not a server address: ") + server);
    // Held for the whole start, so two CastInit calls on one encoder cannot both pass the alive
    // check and both open a connection.
    std::lock_guard initLock(e->castInitMutex);
    if (auto old = e->currentCast(); old && old->isAlive())
        return failInit(CastFailure::Other, "the encoder is casting already");
    CastSettings s;
    s.address = *address;
    s.password = pass ? pass : "";
    s.contentType = content ? content : "audio/mpeg";
    s.name = name ? name : "";
    s.url = url ? url : "";
    s.genre = genre ? genre : "";
    s.description = desc ? desc : "";
    s.bitrate = bitrate;
    s.isPublic = pub != 0;
    (void)headers; // extra headers are not sent
    // The new cast is installed under castMutex before it opens. Any old cast is swapped out and
    // stopped outside the lock.
    auto cast = std::make_shared<ShoutCast>(std::move(s));
    std::shared_ptr<ShoutCast> previous;
    {
        std::lock_guard lock(e->castMutex);
        previous.swap(e->cast);
        e->cast = cast;
    }
    if (previous)
        previous->stop();
    // Weak pointers, so a pending death callback keeps neither the encoder nor the cast alive.
    std::weak_ptr<Encoder> weakEncoder = e;
    std::weak_ptr<ShoutCast> weakCast = cast;
    // The death callback runs the notification on the layer's worker thread, not on the thread
    // that saw the connection die.
    const bool ok = cast->open([weakEncoder, weakCast] {
        layer().worker.post([weakEncoder, weakCast] {
            auto enc = weakEncoder.lock();
            auto dead = weakCast.lock();
            // A cast that its encoder has let go of (stopped, replaced, or taken down with a
            // dead encoder) is no news.
            if (enc && dead && enc->currentCast() == dead)
                enc->sendNotify(BASS_ENCODE_NOTIFY_CAST);
        });
    });
    if (!ok) {
        {
            std::lock_guard lock(e->castMutex);
            // The cast is cleared only if it is still the current one; the encoder's exit handler
            // may already have taken it.
            if (e->cast == cast)
                e->cast.reset();
        }
        return failInit(cast->failure(), cast->error());
    }
    // A success clears any failure kind left by an earlier call on this thread.
    t_initFailure = CastFailure::None;
    return BASS_TRUE;
}

BOOL BASS_Encode_CastSetTitle(HENCODE handle, const char* title, const char* url)
{
    (void)url;
    auto e = layer().encoder(handle);
    if (!e)
        return fail("no such encoder");
    auto cast = e->currentCast();
    // Titles go only to a live cast; a dead one that is still held is refused.
    if (!cast || !cast->isAlive())
        return fail("no cast");
    cast->setTitle(title ? title : "");
    return BASS_TRUE;
}

BOOL BASS_Encode_CastIsAlive(HENCODE handle)
{
    auto e = layer().encoder(handle);
    if (!e)
        return BASS_FALSE;
    auto cast = e->currentCast();
    return cast && cast->isAlive() ? BASS_TRUE : BASS_FALSE;
}
