// The server's statistics, asked for the engine's listener count.
#include "bassenc.h"
#include "caststats.h"
#include "layer.h"

using namespace audiolayer;

namespace {
// The text handed back to the caller, kept per thread. The returned pointer stays valid until the
// same thread calls again.
thread_local std::string t_statsText;
constexpr int statsTimeoutMs = 3000;
} // namespace

const char* BASS_Encode_CastGetStats(HENCODE handle, DWORD type, const char* pass)
{
    auto e = layer().encoder(handle);
    if (!e) {
        setLastError("no such encoder");
        return nullptr;
    }
    auto cast = e->currentCast();
    if (!cast) {
        setLastError("no cast");
        return nullptr;
    }
    const CastSettings& s = cast->settings();
    // A null or empty pass falls back to the source password the cast was opened with.
    const std::string password = pass && *pass ? std::string(pass) : s.password;
    std::optional<HttpAnswer> answer;
    std::string why;
    // Icecast lists the mount's clients for the "source" user. SHOUTcast wants the admin page with
    // the password both in the query and as the "admin" user.
    if (type == BASS_ENCODE_STATS_ICE)
        answer = httpGet(s.address.host, s.address.port,
                         "/admin/listclients?mount=" + urlEncode(s.address.mount), "source",
                         password, statsTimeoutMs, &why);
    else if (type == BASS_ENCODE_STATS_SHOUT)
        answer = httpGet(s.address.host, s.address.port,
                         "/admin.cgi?mode=viewxml&pass=" + urlEncode(password), "admin", password,
                         statsTimeoutMs, &why);
    else
        return setLastError("unknown statistics type"), nullptr;
    // Any non-2xx status fails with its number (for example "the server answered 403"). No answer
    // at all fails with httpGet's reason.
    if (!answer || answer->status < 200 || answer->status >= 300) {
        setLastError(answer ? "no statistics: the server answered " + std::to_string(answer->status)
                            : "no statistics: " + why);
        return nullptr;
    }
    // The body is moved into the per-thread buffer, so the pointer refers to storage that outlives
    // this call.
    t_statsText = std::move(answer->body);
    return t_statsText.c_str();
}
