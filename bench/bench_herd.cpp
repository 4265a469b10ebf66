// The service's one host serves every station's server: when it goes away, every station's
// engine knocks until it is back. This runs the engine's own reconnection schedule
// (ReconnectSchedule, the very code of the course) for many stations on a simulated clock, no
// sockets, through an outage of the host, and prints what the host gets: attempts per second
// (the peak while it is down, and the peak and the mean from its return until 99 % of the
// stations are back) and how long after its return 99 % are back. Beside it the fixed schedule
// the engine had before (1 s, then every 2 s).
//
//   bench_herd [stations] [outage seconds] [seed]      (default 10000 60 1)
//
// Each station has been on the air for an hour; the outage cuts them all, each noticing it
// within its first second (the next send fails). An attempt while the host is down fails at
// once; one after its return succeeds. Goal: the peak after the return at most 5x the mean,
// 99 % back within 90 s of the return.
#include "reconnectschedule.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <vector>

namespace {

constexpr std::int64_t hourMs = 3600 * 1000;
constexpr std::int64_t noticeSpreadMs = 1000; // each station sees the outage within this
constexpr double goalPeakToMean = 5.0;
constexpr double goalBackSeconds = 90.0;

// One station's schedule, as the course drives it.
class Station {
public:
    virtual ~Station() = default;
    virtual void onAir() = 0;
    virtual int afterDeath() = 0;
    virtual int afterFailure() = 0;
};

class CurrentStation : public Station {
public:
    CurrentStation(ReconnectSchedule::RandomFn random, ReconnectSchedule::ClockFn clock)
        : m_schedule(std::move(random), std::move(clock))
    {}
    void onAir() override { m_schedule.onAir(); }
    int afterDeath() override { return m_schedule.afterDeath(); }
    // The host is down: a fault of the path, the short cadence.
    int afterFailure() override
    {
        return m_schedule.afterFailure(ReconnectSchedule::Cadence::Short);
    }

private:
    ReconnectSchedule m_schedule;
};

// The engine's schedule before: the first attempt a second after the death, then every 2 s.
class FixedStation : public Station {
public:
    void onAir() override {}
    int afterDeath() override { return 1000; }
    int afterFailure() override { return 2000; }
};

struct Result {
    long long attempts = 0;
    long long peakDown = 0;    // attempts in the busiest second while the host is down
    long long peakUp = 0;      // ... from its return until 99 % are back
    double meanUp = 0;         // attempts per second over the same stretch
    double back99Seconds = -1; // after the return
    double back100Seconds = -1;
};

Result simulate(int stations, std::int64_t outageMs, unsigned seed,
                const std::function<std::unique_ptr<Station>(ReconnectSchedule::RandomFn,
                                                             ReconnectSchedule::ClockFn)>& make)
{
    std::int64_t now = -hourMs;
    auto engine = std::make_shared<std::mt19937_64>(seed);
    const ReconnectSchedule::RandomFn random = [engine] {
        return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
    };
    const ReconnectSchedule::ClockFn clock = [&now] { return now; };

    std::vector<std::unique_ptr<Station>> herd;
    herd.reserve(static_cast<std::size_t>(stations));
    for (int i = 0; i < stations; ++i) {
        herd.push_back(make(random, clock));
        herd.back()->onAir();
    }
    using Event = std::pair<std::int64_t, int>; // when, which station
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
    std::uniform_int_distribution<std::int64_t> notice(0, noticeSpreadMs - 1);
    std::vector<std::int64_t> deathAt(static_cast<std::size_t>(stations));
    for (int i = 0; i < stations; ++i)
        deathAt[static_cast<std::size_t>(i)] = notice(*engine);
    for (int i = 0; i < stations; ++i) {
        now = deathAt[static_cast<std::size_t>(i)];
        events.emplace(now + herd[static_cast<std::size_t>(i)]->afterDeath(), i);
    }

    std::map<std::int64_t, long long> perSecond; // attempts by whole second
    std::vector<std::int64_t> backAt;
    backAt.reserve(static_cast<std::size_t>(stations));
    Result r;
    while (!events.empty()) {
        const auto [when, who] = events.top();
        events.pop();
        now = when;
        ++r.attempts;
        ++perSecond[when / 1000];
        Station& s = *herd[static_cast<std::size_t>(who)];
        if (when >= outageMs) {
            s.onAir();
            backAt.push_back(when);
        } else {
            events.emplace(when + s.afterFailure(), who);
        }
    }
    std::sort(backAt.begin(), backAt.end());
    const std::size_t n99 = (backAt.size() * 99 + 99) / 100;
    const std::int64_t at99 = backAt[std::max<std::size_t>(n99, 1) - 1];
    r.back99Seconds = static_cast<double>(at99 - outageMs) / 1000.0;
    r.back100Seconds = static_cast<double>(backAt.back() - outageMs) / 1000.0;
    long long upAttempts = 0;
    for (const auto& [second, count] : perSecond) {
        if (second * 1000 < outageMs) {
            r.peakDown = std::max(r.peakDown, count);
        } else if (second * 1000 <= at99) {
            r.peakUp = std::max(r.peakUp, count);
            upAttempts += count;
        }
    }
    const double upSeconds = std::max(1.0, std::ceil(r.back99Seconds));
    r.meanUp = static_cast<double>(upAttempts) / upSeconds;
    return r;
}

void print(const char* name, const Result& r, int stations)
{
    const double ratio = r.meanUp > 0 ? static_cast<double>(r.peakUp) / r.meanUp : 0;
    std::printf("%-8s attempts %7lld (%.1f per station)  peak/s while down %6lld  after the "
                "return: peak/s %6lld, mean/s %8.1f, peak/mean %5.2f  99%% back after %6.1f s "
                "(all %6.1f s)\n",
                name, r.attempts, static_cast<double>(r.attempts) / stations, r.peakDown, r.peakUp,
                r.meanUp, ratio, r.back99Seconds, r.back100Seconds);
}

} // namespace

int main(int argc, char** argv)
{
    const int stations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int outageSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1;
    const std::int64_t outageMs = std::int64_t{outageSeconds} * 1000;
    std::printf("%d stations, the host away for %d s\n", stations, outageSeconds);

    const Result fixed = simulate(stations, outageMs, seed, [](auto, auto) {
        return std::unique_ptr<Station>(std::make_unique<FixedStation>());
    });
    const Result current = simulate(stations, outageMs, seed, [](auto random, auto clock) {
        return std::unique_ptr<Station>(
            std::make_unique<CurrentStation>(std::move(random), std::move(clock)));
    });
    print("old", fixed, stations);
    print("new", current, stations);
    const bool met = current.meanUp > 0 &&
                     static_cast<double>(current.peakUp) <= goalPeakToMean * current.meanUp &&
                     current.back99Seconds <= goalBackSeconds;
    std::printf("goal (new: peak after the return <= %.0fx the mean, 99%% back within %.0f s): "
                "%s\n",
                goalPeakToMean, goalBackSeconds, met ? "met" : "NOT met");
    return met ? 0 : 1;
}
