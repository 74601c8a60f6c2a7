#include "clock.h"

#include <atomic>
#include <chrono>

namespace clock_source {

namespace {
std::atomic<bool> g_fake{false};
std::atomic<double> g_fake_time{0.0};
} // namespace

double now()
{
    if (g_fake.load(std::memory_order_acquire))
        return g_fake_time.load(std::memory_order_acquire);
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

QDateTime now_datetime()
{
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(now() * 1000.0));
}

void set_fake_time(double epoch_seconds)
{
    g_fake_time.store(epoch_seconds, std::memory_order_release);
    g_fake.store(true, std::memory_order_release);
}

void advance(double seconds)
{
    double current = g_fake_time.load();
    while (!g_fake_time.compare_exchange_weak(current, current + seconds)) {
    }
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
