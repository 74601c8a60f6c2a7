/*
 * Answers each time query from the real clocks or from two stored fake values, chosen by one
 * atomic flag. Entering fake time fills the values before it raises the flag with release order,
 * so a reader that sees the flag also sees them.
 */
#include "clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

namespace clock_source {

namespace {
std::atomic<bool> g_fake{false};
std::atomic<double> g_fake_time{0.0};
std::atomic<double> g_fake_steady{0.0};

double real_wall()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double real_steady()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void add(std::atomic<double> &value, double seconds)
{
    // A failed exchange reloads current, so the retry adds to the fresh value and no concurrent
    // addition is lost.
    double current = value.load();
    while (!value.compare_exchange_weak(current, current + seconds)) {
    }
}
} // namespace

double now()
{
    if (g_fake.load(std::memory_order_acquire))
        return g_fake_time.load(std::memory_order_acquire);
    return real_wall();
}

QDateTime now_datetime()
{
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(now() * 1000.0));
}

double steady()
{
    if (g_fake.load(std::memory_order_acquire))
        return g_fake_steady.load(std::memory_order_acquire);
    return real_steady();
}

qint64 steady_ms()
{
    // Rounding keeps a product that lands just under a whole millisecond from losing one.
    return static_cast<qint64>(std::llround(steady() * 1000.0));
}

void set_fake_time(double epoch_seconds)
{
    // With the real steady clock at 100.3 and the wall set 60 s ahead, the steady face starts at
    // ceil(160.3) = 161; a wall set back adds 0 and gives 101.
    if (!g_fake.load(std::memory_order_acquire)) {
        // Records made under real time keep measuring sensibly; whole seconds
        // keep the tests' sums exact.
        g_fake_steady.store(std::ceil(real_steady() + std::max(0.0, epoch_seconds - real_wall())),
                            std::memory_order_release);
    }
    g_fake_time.store(epoch_seconds, std::memory_order_release);
    g_fake.store(true, std::memory_order_release);
}

void advance(double seconds)
{
    add(g_fake_time, seconds);
    add(g_fake_steady, seconds);
}

void step_wall(double seconds)
{
    add(g_fake_time, seconds);
}

void use_real_time()
{
    g_fake.store(false, std::memory_order_release);
}

bool is_fake()
{
    return g_fake.load(std::memory_order_acquire);
}

} // namespace clock_source
