/*
 * Picks the delay before each reconnection knock. afterDeath resets the retry count, and resets
 * the doubling too after a steady cast, then takes the first short delay. Each afterFailure draws
 * below the current cap and then advances the doubling, even on a refusal, whose delay comes from
 * its own band. The clock and the random source are read only through m_clock and m_random.
 */
#include "reconnectschedule.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

namespace {

// The doubling at which the cap reaches MaxCapMs.
constexpr int maxStep()
{
    int step = 0;
    // Finds the first doubling at which the cap reaches MaxCapMs: 1000 << 5 = 32000 is still below
    // 60000, and 1000 << 6 = 64000 is not, so the result is 6.
    while ((ReconnectSchedule::FirstCapMs << step) < ReconnectSchedule::MaxCapMs)
        ++step;
    return step;
}

} // namespace

ReconnectSchedule::ReconnectSchedule(RandomFn random, ClockFn clock)
    : m_random(std::move(random)), m_clock(std::move(clock))
{
    if (!m_random) {
        auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
        m_random = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
    }
    if (!m_clock) {
        m_clock = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    }
}

void ReconnectSchedule::onAir()
{
    m_onAir = true;
    m_onAirSinceMs = m_clock();
}

int ReconnectSchedule::afterDeath()
{
    if (m_onAir && m_clock() - m_onAirSinceMs >= SteadyOnAirMs)
        m_step = 0;
    m_onAir = false;
    m_retries = 0;
    return afterFailure(Cadence::Short);
}

int ReconnectSchedule::afterFailure(Cadence cadence)
{
    ++m_retries;
    // Caps by step 0 to 6: 1000, 2000, 4000, 8000, 16000, 32000, then 60000 from then on.
    const int cap = std::min(MaxCapMs, FirstCapMs << m_step);
    m_step = std::min(m_step + 1, maxStep());
    if (cadence == Cadence::Refused)
        return RefusedMinMs + draw(RefusedMaxMs - RefusedMinMs);
    return draw(cap);
}

int ReconnectSchedule::draw(int capMs)
{
    const double r = std::clamp(m_random(), 0.0, 1.0);
    // The result always lies in [0, capMs - 1]. For example, r = 1.0 with cap 1000 gives 999.
    return std::min(capMs - 1, static_cast<int>(r * capMs));
}
