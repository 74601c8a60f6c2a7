#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// Keyed by device key, iterated in the order the keys were first inserted.
// Holds pointers only; whoever inserts owns the values.
template <class T>
class InsertionOrderedMap
{
public:
    T *value(const QString &key) const { return m_values.value(key, nullptr); }
    bool contains(const QString &key) const { return m_values.contains(key); }
    void insert(const QString &key, T *value)
    {
        if (!m_values.contains(key))
            m_keys.append(key);
        m_values.insert(key, value);
    }
    T *take(const QString &key)
    {
        m_keys.removeOne(key);
        return m_values.take(key);
    }
    void clear()
    {
        m_keys.clear();
        m_values.clear();
    }
    qsizetype size() const { return m_keys.size(); }
    bool isEmpty() const { return m_keys.isEmpty(); }
    const QStringList &keys() const { return m_keys; }

private:
    QStringList m_keys;
    QHash<QString, T *> m_values;
};
