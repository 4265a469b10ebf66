#pragma once
// When a station knocks again after its cast died: a quick first retry, then capped
// exponential backoff with full jitter (each delay drawn at random below a cap that doubles
// up to MaxCapMs), and the server's refusals on a long cadence of their own. Thousands of
// stations share one host: after it returns they must not knock on the same beat.
//
// Pure: the clock and the random source are given, so that the engine's course and the herd
// benchmark run the very same code, the one on the steady clock, the other on a simulated one.
#include <cstdint>
#include <functional>

class ReconnectSchedule {
public:
    // Milliseconds on any monotonic clock.
    using ClockFn = std::function<std::int64_t()>;
    // A number drawn uniformly from [0, 1).
    using RandomFn = std::function<double()>;

    // The first retry comes within this of the death.
    static constexpr int FirstCapMs = 1000;
    // The cap of the n-th retry after the first is FirstCapMs * 2^n, at most this.
    static constexpr int MaxCapMs = 60000;
    // A cast that stayed on the air this long starts the next reconnection from the start.
    static constexpr int SteadyOnAirMs = 60000;
    // A refusal (password, mount, full) is retried after a delay drawn from
    // [RefusedMinMs, RefusedMaxMs): the answer will not change at the next knock.
    static constexpr int RefusedMinMs = 30000;
    static constexpr int RefusedMaxMs = 60000;

    enum class Cadence {
        Short,   // faults of the path or the server: the backoff
        Refused, // the server's refusals: the long cadence
    };

    // Defaults: the steady clock and a generator seeded from the system's entropy.
    explicit ReconnectSchedule(RandomFn random = {}, ClockFn clock = {});

    // The cast reached the air.
    void onAir();
    // The cast died: the delay before the first attempt. Back to the start when it had been on
    // the air SteadyOnAirMs; otherwise the backoff goes on where it was.
    int afterDeath();
    // An attempt failed: the delay before the next.
    int afterFailure(Cadence cadence);

    // Retries made in this reconnection so far (0 before the first).
    int retries() const { return m_retries; }

private:
    int draw(int capMs);

    RandomFn m_random;
    ClockFn m_clock;
    int m_retries = 0;
    int m_step = 0; // the doubling reached: cap = FirstCapMs << m_step
    bool m_onAir = false;
    std::int64_t m_onAirSinceMs = 0;
};
