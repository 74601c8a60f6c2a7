/*
 * Turns the alarm state held in the device hub into a sorted flat list of rows and reports
 * differences to the attached views as small insert, remove and change steps. Rows are built from
 * the records by append_rows_of(), put in comes_before() order, and reworded where another station
 * handled the event. The two refresh paths then match these fresh rows against m_rows by episode
 * rather than by position. Both depend on m_rows staying in that order. Remembered choices and the
 * open episode are kept beside the rows, so they survive when rows are rebuilt.
 */
#include "ui/main_window/alarm_pane_model.h"

#include "models/alarm_format.h"
#include "models/device_data.h"
#include "ui/card/device_card.h"
#include "ui/main_window/device_grid.h"
#include "utils/clock.h"
#include "utils/display_text.h"

#include <QDateTime>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace {

QString clock_text(double wall)
{
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(wall * 1000.0)).toString(QStringLiteral("HH:mm:ss"));
}

QString countdown(double until_steady)
{
    // Rounds up, so 117.2 seconds left counts as 118 and reads "1:58", and "0:00" appears only
    // once the time is used up. The clamp keeps a pause that has already run out from showing a
    // negative time.
    const int left = std::max(0, static_cast<int>(std::ceil(until_steady - clock_source::steady())));
    return QStringLiteral("%1:%2").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
}

QString paused_label(const AlarmCondition &c, const QHash<QString, DeviceHub::AlarmChoice> &choices)
{
    if (c.todo)
        return QStringLiteral("已加入待办");
    // An alarm without an event id can't be matched to a choice, so the lookup is skipped.
    const auto it = c.event_id.isEmpty() ? choices.constEnd() : choices.constFind(c.event_id);
    if (it != choices.constEnd()) {
        switch (*it) {
        case DeviceHub::AlarmChoice::IGNORE:
            return QStringLiteral("已忽略");
        case DeviceHub::AlarmChoice::TODO:
            return QStringLiteral("已加入待办");
        case DeviceHub::AlarmChoice::CLOSED:
            break;
        }
    }
    return QStringLiteral("已暂停");
}

} // namespace

QColor priority_color(AlarmPriority priority)
{
    switch (priority) {
    case AlarmPriority::HIGH:
        return QColor(QString::fromLatin1(DeviceCard::ALARM_COLOR));
    case AlarmPriority::MEDIUM:
        return QColor(QString::fromLatin1(DeviceCard::MEDIUM_COLOR));
    case AlarmPriority::LOW:
        break;
    }
    // LOW leaves the switch to end here, so any value outside the three cases also gets the low
    // colour.
    return QColor(QString::fromLatin1(DeviceCard::LOW_COLOR));
}

QColor text_on_priority(AlarmPriority priority)
{
    // White reads on the red; the yellow and the cyan are light and need dark text.
    return priority == AlarmPriority::HIGH ? QColor(Qt::white) : QColor(0x1A, 0x1A, 0x1A);
}

AlarmPaneModel::AlarmPaneModel(const DeviceHub &hub, QObject *parent)
    : QAbstractListModel(parent)
    , m_hub(hub)
{
}

int AlarmPaneModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

// The pointer goes into m_rows, so it must not be kept across a refresh, which can move or erase
// the row. An index out of range gives null.
const AlarmPaneRow *AlarmPaneModel::row(int i) const
{
    return i >= 0 && i < static_cast<int>(m_rows.size()) ? &m_rows[static_cast<std::size_t>(i)] : nullptr;
}

int AlarmPaneModel::count_of(AlarmPriority priority) const
{
    return static_cast<int>(
        std::count_if(m_rows.cbegin(), m_rows.cend(), [priority](const AlarmPaneRow &r) { return r.priority == priority; }));
}

bool AlarmPaneModel::_is_open(const AlarmPaneRow &row) const
{
    return m_open && m_open->same_episode(row);
}

QVariant AlarmPaneModel::data(const QModelIndex &index, int role) const
{
    const AlarmPaneRow *r = index.isValid() ? row(index.row()) : nullptr;
    if (!r)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        // The five texts go in with a single arg() call, so a "%1" inside a room or baby name is
        // not taken for a placeholder.
        return QStringLiteral("%1 %2 %3 %4 %5").arg(r->room, r->baby, r->alarm_text, r->since_text, r->state_text);
    case KeyRole:
        return r->key;
    case TypeRole:
        return value_of(r->type);
    case CategoryRole:
        return value_of(category_of(r->type));
    case PriorityRole:
        return static_cast<int>(r->priority);
    case RoomRole:
        return r->room;
    case BabyRole:
        return r->baby;
    case AlarmTextRole:
        return r->alarm_text;
    case SinceTextRole:
        return r->since_text;
    case StateRole:
        return static_cast<int>(r->state);
    case StateTextRole:
        return r->state_text;
    case EventIdRole:
        return r->event_id;
    case OpenRole:
        return _is_open(*r);
    default:
        return {};
    }
}

QHash<int, QByteArray> AlarmPaneModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(KeyRole, "key");
    names.insert(TypeRole, "alarm_type");
    names.insert(CategoryRole, "category");
    names.insert(PriorityRole, "priority");
    names.insert(RoomRole, "room");
    names.insert(BabyRole, "baby");
    names.insert(AlarmTextRole, "alarm_text");
    names.insert(SinceTextRole, "since_text");
    names.insert(StateRole, "state");
    names.insert(StateTextRole, "state_text");
    names.insert(EventIdRole, "event_id");
    names.insert(OpenRole, "open");
    return names;
}

// Must stay a strict ordering that agrees with the sort in rows_of(), because refresh_device()
// does a binary search with it. The later keys only break ties.
bool AlarmPaneModel::comes_before(const AlarmPaneRow &a, const AlarmPaneRow &b)
{
    if (a.priority != b.priority)
        return more_urgent(a.priority, b.priority);
    if (a.since_steady != b.since_steady)
        return a.since_steady < b.since_steady; // the oldest first: it has waited longest
    const RoomSortKey ra = DeviceGrid::_get_room_sort_key(a.room);
    const RoomSortKey rb = DeviceGrid::_get_room_sort_key(b.room);
    // Two different spellings can have equal sort keys: "007" and "7" both reduce to the digits
    // "7". Neither is then less than the other, and the device key decides.
    if (ra < rb || rb < ra)
        return ra < rb;
    if (a.key != b.key)
        return a.key < b.key;
    return order_within_priority(a.type) < order_within_priority(b.type);
}

void AlarmPaneModel::append_rows_of(const DeviceData &record, const QString &key,
                                    const QHash<QString, DeviceHub::AlarmChoice> &choices,
                                    std::vector<AlarmPaneRow> &out)
{
    if (record.current_alarms.empty())
        return;
    for (AlarmType type : record.shown_alarms()) {
        const AlarmCondition &c = record.alarm_condition(type);
        AlarmPaneRow row;
        row.key = key;
        row.type = type;
        row.priority = priority_of(type);
        row.since = c.since;
        row.since_steady = c.since_steady;
        row.event_id = c.event_id;
        row.room = record.room_number;
        row.baby = record.baby_name;
        row.alarm_text = alarm_short_name(type);
        row.since_text = clock_text(c.since);
        // Latched is tested before paused, so an alarm that is both reads as recovered and shows
        // no countdown.
        if (c.latched) {
            row.state = AlarmPaneRow::State::LATCHED;
            row.state_text = QStringLiteral("已恢复"); // the alarm's name matters more than the end time
        } else if (record.is_alarm_paused(type)) {
            row.state = AlarmPaneRow::State::PAUSED;
            // Dereferencing the pause end relies on is_alarm_paused() being true only while that
            // value is set. The space before the countdown is also a separator:
            // _name_other_stations() cuts the text there.
            row.state_text = paused_label(c, choices) + u' ' + countdown(*c.paused_until_steady);
        } else {
            row.state = AlarmPaneRow::State::SOUNDING;
            row.state_text = QStringLiteral("正在报警");
        }
        out.push_back(std::move(row));
    }
}

std::vector<AlarmPaneRow> AlarmPaneModel::rows_of(const DeviceHub &hub,
                                                   const QHash<QString, DeviceHub::AlarmChoice> &choices,
                                                   const QString &leaving)
{
    std::vector<AlarmPaneRow> rows;
    for (const QString &key : hub.keys()) {
        // The hub may still list the departing device at this point, so its key is skipped by
        // name.
        if (key == leaving)
            continue;
        if (const DeviceData *record = hub.record(key))
            append_rows_of(*record, key, choices, rows);
    }
    std::stable_sort(rows.begin(), rows.end(), &AlarmPaneModel::comes_before);
    return rows;
}

void AlarmPaneModel::_name_other_stations(std::vector<AlarmPaneRow> &rows) const
{
    // Calling an empty std::function would throw, so without a lookup the local wording stays.
    if (!m_handled_by)
        return;
    for (AlarmPaneRow &row : rows) {
        if (row.state != AlarmPaneRow::State::PAUSED || row.event_id.isEmpty())
            continue;
        const QString station = display_text::cleaned(m_handled_by(row.event_id));
        if (station.isEmpty())
            continue;
        // The countdown stays: it is what the nurse here waits for.
        const qsizetype space = row.state_text.lastIndexOf(u' ');
        // mid() starts at the space itself: in "已忽略 1:58" the space is at index 3, so " 1:58" is
        // carried over behind the station's name.
        row.state_text = QStringLiteral("由 %1 处理").arg(station) + (space < 0 ? QString() : row.state_text.mid(space));
    }
}

// If the hub has no record for the key, the fresh list is empty and every row of that device is
// removed. Remembered choices are not pruned here; only refresh() does that.
void AlarmPaneModel::refresh_device(const QString &key)
{
    std::vector<AlarmPaneRow> mine;
    if (const DeviceData *record = m_hub.record(key))
        append_rows_of(*record, key, m_choices, mine);
    _name_other_stations(mine);
    const auto in_mine = [&mine](const AlarmPaneRow &r) {
        return std::any_of(mine.cbegin(), mine.cend(), [&r](const AlarmPaneRow &o) { return o.same_episode(r); });
    };
    // Runs from the end so that erasing row i leaves the indexes still to be visited unchanged.
    for (int i = static_cast<int>(m_rows.size()) - 1; i >= 0; --i) {
        const AlarmPaneRow &have = m_rows[static_cast<std::size_t>(i)];
        if (have.key != key || in_mine(have))
            continue;
        beginRemoveRows(QModelIndex(), i, i);
        m_rows.erase(m_rows.begin() + i);
        endRemoveRows();
    }
    for (const AlarmPaneRow &wanted : mine) {
        const auto it = std::find_if(m_rows.begin(), m_rows.end(),
                                     [&wanted](const AlarmPaneRow &o) { return o.same_episode(wanted); });
        if (it != m_rows.end()) {
            // Unchanged rows emit nothing. Priority and alarm name aren't part of the comparison
            // because both follow from the type, which same_episode() has already matched.
            if (!it->same_look(wanted)) {
                *it = wanted;
                const int i = static_cast<int>(it - m_rows.begin());
                emit dataChanged(index(i), index(i));
            }
            continue;
        }
        // The order of a row never changes: a new one goes where it belongs.
        const auto at = std::upper_bound(m_rows.begin(), m_rows.end(), wanted, &AlarmPaneModel::comes_before);
        const int i = static_cast<int>(at - m_rows.begin());
        beginInsertRows(QModelIndex(), i, i);
        m_rows.insert(m_rows.begin() + i, wanted);
        endInsertRows();
    }
}

void AlarmPaneModel::refresh(const QString &leaving)
{
    std::vector<AlarmPaneRow> next = rows_of(m_hub, m_choices, leaving);
    _name_other_stations(next);

    // Forget the choices of episodes no longer shown.
    if (!m_choices.isEmpty()) {
        // Done after rows_of() has used the choices. A choice whose event has no row in this pass
        // is dropped, even if it was only just remembered.
        QSet<QString> shown;
        for (const AlarmPaneRow &r : next)
            shown.insert(r.event_id);
        for (auto it = m_choices.begin(); it != m_choices.end();) {
            if (shown.contains(it.key()))
                ++it;
            else
                it = m_choices.erase(it);
        }
    }

    const auto in = [](const std::vector<AlarmPaneRow> &list, const AlarmPaneRow &r) {
        return std::any_of(list.cbegin(), list.cend(), [&r](const AlarmPaneRow &o) { return o.same_episode(r); });
    };
    // Rows that stay must keep their order for the small steps below; a
    // room renamed under a row may reorder them, and then the list is rebuilt.
    std::vector<const AlarmPaneRow *> kept_old, kept_new;
    // These pointers go into m_rows and next, so they are good only until either list is changed.
    // They are not used after the order check.
    for (const AlarmPaneRow &r : m_rows)
        if (in(next, r))
            kept_old.push_back(&r);
    for (const AlarmPaneRow &r : next)
        if (in(m_rows, r))
            kept_new.push_back(&r);
    bool same_order = kept_old.size() == kept_new.size();
    for (std::size_t i = 0; same_order && i < kept_old.size(); ++i)
        same_order = kept_old[i]->same_episode(*kept_new[i]);
    // With old rows A, B and new rows B, A, no series of plain inserts and removes would keep both
    // in place, so the views are told to start over.
    if (!same_order) {
        beginResetModel();
        m_rows = std::move(next);
        endResetModel();
        return;
    }

    for (int i = static_cast<int>(m_rows.size()) - 1; i >= 0; --i) {
        if (in(next, m_rows[static_cast<std::size_t>(i)]))
            continue;
        beginRemoveRows(QModelIndex(), i, i);
        m_rows.erase(m_rows.begin() + i);
        endRemoveRows();
    }
    // After the removals m_rows holds just the kept rows, in the order of next, and before step j
    // its first j rows already match. A mismatch at j therefore means a new row. With m_rows A, C
    // and next A, B, C, step 1 finds C, inserts B there, and step 2 finds C in its place.
    for (int j = 0; j < static_cast<int>(next.size()); ++j) {
        const AlarmPaneRow &wanted = next[static_cast<std::size_t>(j)];
        if (j < static_cast<int>(m_rows.size()) && m_rows[static_cast<std::size_t>(j)].same_episode(wanted)) {
            AlarmPaneRow &have = m_rows[static_cast<std::size_t>(j)];
            if (!have.same_look(wanted)) {
                have = wanted;
                emit dataChanged(index(j), index(j));
            }
            continue;
        }
        beginInsertRows(QModelIndex(), j, j);
        m_rows.insert(m_rows.begin() + j, wanted);
        endInsertRows();
    }
}

// Only stores the choice; the row's text changes at the next refresh of its device or of the ward.
void AlarmPaneModel::remember_choice(const QString &event_id, DeviceHub::AlarmChoice choice)
{
    if (!event_id.isEmpty())
        m_choices.insert(event_id, choice);
}

void AlarmPaneModel::set_open(const std::optional<AlarmPaneRow> &open)
{
    const auto row_of = [this](const std::optional<AlarmPaneRow> &r) {
        // The test of r inside the loop condition makes an empty optional fall straight through to
        // -1.
        for (int i = 0; r && i < static_cast<int>(m_rows.size()); ++i)
            if (m_rows[static_cast<std::size_t>(i)].same_episode(*r))
                return i;
        return -1;
    };
    // Looked up before m_open is overwritten, or the row that was open would never be told to
    // redraw. Either lookup gives -1 when the episode has no row.
    const int before = row_of(m_open);
    m_open = open;
    const int after = row_of(m_open);
    for (int i : {before, after})
        if (i >= 0)
            emit dataChanged(index(i), index(i), {OpenRole});
}
