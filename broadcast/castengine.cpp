/*
 * Turns raw readings into what the console shows: a capture level into a held position on the bar,
 * a server's statistics text into a listener count, and a failure kind into Italian words for the
 * owner. barForPeak maps a peak onto the dB bar, and meterTick holds that position and lets it
 * fall in the EngineState it is given. listenerCount asks its query callback for the Icecast
 * statistics first and the SHOUTcast status next, and listenersAfterTag reads the number that
 * follows the tag.
 */
#include "castengine.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace castengine {

int barForPeak(int peak)
{
    if (peak <= 0)
        return 0;
    // Peaks above full scale are capped at 32768, so dB never goes above 0; a peak of 16384 gives
    // about -6.02 dB.
    const double db = 20.0 * std::log10(std::min(peak, 32768) / 32768.0);
    // Maps -60..0 dB linearly onto 0..128: -6.02 dB gives 128 * 53.98 / 60, about 115.2.
    const double bar = MeterBarMax * (db - MeterFloorDb) / -MeterFloorDb;
    // Below -60 dB the bar value is negative, and the clamp makes it 0.
    return std::clamp(static_cast<int>(std::lround(bar)), 0, MeterBarMax);
}

int meterTick(EngineState& s, DWORD level)
{
    int now = 0;
    // The low and high 16 bits hold one channel each, and the louder of the two is used.
    if (level != 0xFFFFFFFFu)
        now = barForPeak(static_cast<int>(std::max(level & 0xFFFFu, level >> 16)));
    // A held 100 falls to 92 on a silent tick; a louder reading takes over at once.
    s.MeterBar = std::max(now, s.MeterBar - MeterFallPerTick);
    return s.MeterBar;
}

int listenersAfterTag(const QByteArray& stats, const QByteArray& tag)
{
    const qsizetype at = stats.indexOf(tag);
    if (at < 0)
        return 0;
    qsizetype i = at + tag.size();
    // A tag at the very end or followed by a non-digit gives -1, which is kept apart from an
    // absent tag (0).
    if (i >= stats.size() || stats[i] < '0' || stats[i] > '9')
        return -1;
    long long n = 0;
    for (; i < stats.size() && stats[i] >= '0' && stats[i] <= '9'; ++i)
        n = std::min<long long>(INT_MAX, n * 10 + (stats[i] - '0'));
    return static_cast<int>(n);
}

int listenerCount(const std::function<QByteArray(DWORD type)>& query)
{
    const QByteArray ice = query(BASS_ENCODE_STATS_ICE);
    // A non-empty Icecast answer decides on its own, even when it lacks the tag (0); SHOUTcast is
    // then never asked.
    if (!ice.isEmpty())
        return listenersAfterTag(ice, QByteArrayLiteral("<Listeners>"));
    const QByteArray shout = query(BASS_ENCODE_STATS_SHOUT);
    if (!shout.isEmpty())
        return listenersAfterTag(shout, QByteArrayLiteral("<CURRENTLISTENERS>"));
    return 0;
}

QString failureText(CastFailure kind)
{
    // CastFailure::Other, and any value the switch does not name, falls through to the general
    // sentence at the end.
    switch (kind) {
    case CastFailure::None:
        return QString();
    case CastFailure::BadAddress:
        return QStringLiteral("l'indirizzo del server non è valido");
    case CastFailure::HostNotFound:
        return QStringLiteral("il nome del server non è stato trovato");
    case CastFailure::ConnectRefused:
        return QStringLiteral("il server ha rifiutato la connessione");
    case CastFailure::TimedOut:
        return QStringLiteral("il server non risponde");
    case CastFailure::WrongPassword:
        return QStringLiteral("Il server ha rifiutato la password della stazione");
    case CastFailure::MountInUse:
        return QStringLiteral("il punto di trasmissione della stazione è già occupato");
    case CastFailure::ServerFull:
        return QStringLiteral("il server è al completo");
    case CastFailure::LoginRefused:
        return QStringLiteral("il server ha rifiutato la trasmissione");
    case CastFailure::ConnectionLost:
        return QStringLiteral("il server ha chiuso la connessione");
    case CastFailure::NotAcknowledged:
        return QStringLiteral("il server non riceve più i dati");
    case CastFailure::EncoderDied:
        return QStringLiteral("il codificatore audio si è fermato");
    case CastFailure::CaptureFailed:
        return QStringLiteral("l'ingresso audio non è disponibile");
    case CastFailure::Other:
        break;
    }
    return QStringLiteral("la trasmissione si è interrotta");
}

} // namespace castengine
