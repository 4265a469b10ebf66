#pragma once
// Why a cast could not start or ended: one kind per cause the owner can tell apart, decided
// from what the library returned and what the server answered, never from a message's words.
// The library's or the server's own text travels beside it, for the log.
#include "bassenc.h"

#include <string>

enum class CastFailure {
    None,
    BadAddress,      // the server's address cannot be read
    HostNotFound,    // the host name does not resolve
    ConnectRefused,  // nothing listens at the address (connection refused)
    TimedOut,        // no answer within the attempt's time
    WrongPassword,   // the server refused the source's credentials
    MountInUse,      // another source holds the mount
    ServerFull,      // the server takes no more sources
    LoginRefused,    // the server refused the source for another reason (or gave none)
    ConnectionLost,  // the server closed or reset the connection
    NotAcknowledged, // nothing sent was acknowledged for a while with data waiting
    EncoderDied,     // the encoder process ended
    CaptureFailed,   // the capture could not start
    Other,
};

// A short English name for the log ("wrong password").
const char* castFailureName(CastFailure kind);

// True for the server's refusals (password, mount, full, other refusals): the answer will not
// change at the next knock, so they are retried on the long cadence.
bool isRefusal(CastFailure kind);

// The refusal a server's answer to a source login says, from the answer's head (status line
// and headers, or a SHOUTcast greeting line) and body as far as they came: None when the
// answer is an acceptance or cannot be read.
CastFailure refusalInAnswer(const std::string& answer);

// The kind of the calling thread's last failed BASS_Encode_CastInit (None after a success).
CastFailure castInitFailure();
// The kind of failure that ended the encoder's current cast (None while it lives or when it
// has none). Valid inside its BASS_ENCODE_NOTIFY_CAST notification.
CastFailure castDeathCause(HENCODE handle);
