#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

// First-in first-out queue with a fixed capacity, for one producer and one
// consumer thread. Putting never waits: a full queue refuses the item
// (put_always excepted).
template<typename T>
class BoundedQueue final
{
public:
    explicit BoundedQueue(std::size_t capacity)
        : m_capacity(capacity)
    {
    }
    BoundedQueue(const BoundedQueue &) = delete;
    BoundedQueue &operator=(const BoundedQueue &) = delete;

    std::size_t capacity() const { return m_capacity; }

    // False, without waiting, when the queue is full.
    bool try_put(T item)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_items.size() >= m_capacity)
                return false;
            m_items.push_back(std::move(item));
        }
        m_ready.notify_one();
        return true;
    }

    // The oldest item, waiting up to timeout for one; nothing when the wait
    // ran out or wake() was called.
    // Puts even beyond the capacity, for the few records that must never be
    // refused (alarm events, status changes).
    void put_always(T item)
    {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(item));
        }
        m_ready.notify_one();
    }

    std::optional<T> take(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait_for(lock, timeout, [this] { return !m_items.empty() || m_woken; });
        m_woken = false;
        return pop_locked();
    }

    // Like take(), but moves up to max items into out at once, sparing the
    // consumer a lock round trip per item. Returns how many were moved.
    template<typename Container>
    std::size_t take_up_to(Container &out, std::size_t max, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait_for(lock, timeout, [this] { return !m_items.empty() || m_woken; });
        m_woken = false;
        std::size_t moved = 0;
        while (moved < max && !m_items.empty()) {
            out.push_back(std::move(m_items.front()));
            m_items.pop_front();
            ++moved;
        }
        return moved;
    }

    std::optional<T> try_take()
    {
        std::lock_guard lock(m_mutex);
        return pop_locked();
    }

    // Ends a waiting take() early (stop or flush requests).
    void wake()
    {
        {
            std::lock_guard lock(m_mutex);
            m_woken = true;
        }
        m_ready.notify_all();
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }

private:
    std::optional<T> pop_locked()
    {
        if (m_items.empty())
            return std::nullopt;
        std::optional<T> item(std::move(m_items.front()));
        m_items.pop_front();
        return item;
    }

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<T> m_items;
    bool m_woken = false;
};
