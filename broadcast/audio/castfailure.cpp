/*
 * Turns failure kinds into log names, tells the server's refusals apart from other failures, and
 * reads a server's answer to a source login as a failure kind. refusalInAnswer lowercases the
 * answer once, then decides in order: a SHOUTcast "OK" greeting, a non-HTTP refusal line, the HTTP
 * status, and finally words in the text.
 */
#include "castfailure.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

// Other, and any value outside the listed kinds, falls through to "other".
const char* castFailureName(CastFailure kind)
{
    switch (kind) {
    case CastFailure::None:
        return "none";
    case CastFailure::BadAddress:
        return "bad address";
    case CastFailure::HostNotFound:
        return "host not found";
    case CastFailure::ConnectRefused:
        return "connection refused";
    case CastFailure::TimedOut:
        return "timed out";
    case CastFailure::WrongPassword:
        return "wrong password";
    case CastFailure::MountInUse:
        return "mount in use";
    case CastFailure::ServerFull:
        return "server full";
    case CastFailure::LoginRefused:
        return "login refused";
    case CastFailure::ConnectionLost:
        return "connection lost";
    case CastFailure::NotAcknowledged:
        return "nothing acknowledged";
    case CastFailure::EncoderDied:
        return "encoder died";
    case CastFailure::CaptureFailed:
        return "capture failed";
    case CastFailure::Other:
        break;
    }
    return "other";
}

bool isRefusal(CastFailure kind)
{
    return kind == CastFailure::WrongPassword || kind == CastFailure::MountInUse ||
           kind == CastFailure::ServerFull || kind == CastFailure::LoginRefused;
}

namespace {

std::string lower(std::string s)
{
    // Each char goes through unsigned char, so bytes above 127 are valid arguments to
    // std::tolower.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

CastFailure refusalInAnswer(const std::string& answer)
{
    // Nothing received reads as no refusal.
    if (answer.empty())
        return CastFailure::None;
    const std::string text = lower(answer);
    // A SHOUTcast server's greeting: "OK2" takes the source; it refuses with a line of its own.
    if (text.rfind("ok", 0) == 0)
        return CastFailure::None;
    // A line that is neither "ok" nor HTTP is a SHOUTcast refusal. For example, "invalid password"
    // gives WrongPassword and any other line gives LoginRefused.
    if (text.rfind("http/", 0) != 0)
        return text.find("password") != std::string::npos ? CastFailure::WrongPassword
                                                          : CastFailure::LoginRefused;
    const std::size_t sp = text.find(' ');
    // The status is read after the first space, so "http/1.0 403 forbidden" gives 403. No space,
    // or no number there, gives 0.
    const int status = sp == std::string::npos ? 0 : std::atoi(text.c_str() + sp + 1);
    if (status >= 200 && status < 300)
        return CastFailure::None;
    if (status == 401)
        return CastFailure::WrongPassword;
    // Icecast says which 403 it is in the body ("Mountpoint in use", "too many sources
    // connected"); other servers in the reason phrase.
    if (text.find("in use") != std::string::npos)
        return CastFailure::MountInUse;
    // Checked after "in use", so a body naming both reads as MountInUse. A 503 is ServerFull even
    // when the text names no cause.
    if (text.find("too many") != std::string::npos || text.find("full") != std::string::npos ||
        status == 503)
        return CastFailure::ServerFull;
    // A readable status with no telling words, such as "http/1.1 403 forbidden", is LoginRefused.
    // An unreadable status of 0 is treated as no refusal.
    return status > 0 ? CastFailure::LoginRefused : CastFailure::None;
}
