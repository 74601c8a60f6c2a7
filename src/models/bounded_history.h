/*
 * Keeps the newest readings in a fixed-size ring. The vector fills in order up to the capacity;
 * from then on each new item overwrites the oldest slot and the head moves on by one. Indexing,
 * iteration and copying out all count from the head, so callers see oldest to newest wherever the
 * items lie.
 */
#pragma once

#include <cstddef>
#include <iterator>
#include <vector>

// One reading: when the message was processed (epoch seconds) and its value.
template <typename T>
struct HistoryEntry {
    double timestamp = 0.0;
    T value{};
};

// A sequence of at most `capacity` items, oldest first. Appending to a full
// sequence drops the oldest item, so memory stays fixed however long it runs.
template <typename T>
class BoundedHistory
{
public:
    explicit BoundedHistory(std::size_t capacity) : m_capacity(capacity) {}

    void push_back(T item)
    {
        // Without this, a capacity of zero would fall through to the ring step and index an empty
        // vector.
        if (m_capacity == 0)
            return;
        if (m_items.size() < m_capacity) {
            if (m_items.empty())
                m_items.reserve(m_capacity);
            m_items.push_back(std::move(item));
            return;
        }
        // With capacity 3 and items 1, 2, 3, pushing 4 overwrites slot 0 and moves the head to 1,
        // so reading gives 2, 3, 4.
        m_items[m_head] = std::move(item);
        m_head = (m_head + 1) % m_capacity;
    }

    std::size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    std::size_t capacity() const { return m_capacity; }

    // 0 is the oldest item.
    const T &operator[](std::size_t index) const { return m_items[(m_head + index) % m_items.size()]; }
    // Indexing takes a remainder by the size, so front, back and [] need a non-empty sequence.
    const T &front() const { return (*this)[0]; }
    const T &back() const { return (*this)[m_items.size() - 1]; }

    void clear()
    {
        m_items.clear();
        // Refilling starts at slot 0, so a head left over from before would misplace the oldest
        // item.
        m_head = 0;
    }

    std::vector<T> to_vector() const
    {
        std::vector<T> out;
        out.reserve(m_items.size());
        for (std::size_t i = 0; i < m_items.size(); ++i)
            out.push_back((*this)[i]);
        return out;
    }

    class const_iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T *;
        using reference = const T &;

        const_iterator() = default;
        // Holds a position counted from the oldest item, not an address: after a push into a full
        // history the same iterator yields the next newer item.
        const_iterator(const BoundedHistory *owner, std::size_t index) : m_owner(owner), m_index(index) {}
        reference operator*() const { return (*m_owner)[m_index]; }
        pointer operator->() const { return &(*m_owner)[m_index]; }
        const_iterator &operator++()
        {
            ++m_index;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++m_index;
            return before;
        }
        // Compares positions only, so both iterators must come from the same history.
        bool operator==(const const_iterator &other) const { return m_index == other.m_index; }

    private:
        const BoundedHistory *m_owner = nullptr;
        std::size_t m_index = 0;
    };

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_items.size()); }

private:
    std::vector<T> m_items;
    std::size_t m_head = 0; // index of the oldest item once full
    std::size_t m_capacity;
};
