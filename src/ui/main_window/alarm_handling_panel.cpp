/*
 * Shows one alarm of one device and passes the user's choice about it to the DeviceHub. Opening
 * copies the alarm's identity into m_target, and each refresh compares that copy with the hub's
 * current record, so a choice is applied to the episode on display and not to a later one. Records
 * are looked up again by key instead of being kept, because a device can leave while the panel is
 * open. An empty m_target means nothing is open. Nothing here runs a timer, so the countdown moves
 * only when refresh is called.
 */
#include "ui/main_window/alarm_handling_panel.h"

#include "models/alarm_format.h"
#include "models/device_data.h"
#include "ui/card/eliding_label.h"
#include "ui/main_window/alarm_pane_model.h"
#include "utils/clock.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// wall is in seconds since the epoch with a fraction, shown as local time; the milliseconds are
// dropped by the format.
QString clock_text(double wall)
{
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(wall * 1000.0)).toString(QStringLiteral("HH:mm:ss"));
}

// Whole values lose the decimal, others keep one: 5.0 gives "5" and 2.5 gives "2.5".
QString minutes_text(double minutes)
{
    return minutes == std::floor(minutes) ? QString::number(static_cast<int>(minutes)) : QString::number(minutes, 'f', 1);
}

// The object name is what the selectors in _apply_style match, so the two must change together.
QLabel *make_label(const QString &name, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    return label;
}

} // namespace

// Builds the widgets once; later calls change texts, colours and enabled states. The panel starts
// hidden, and open_alarm is what shows it.
AlarmHandlingPanel::AlarmHandlingPanel(DeviceHub &hub, QWidget *parent)
    : QFrame(parent)
    , m_hub(hub)
{
    setObjectName(QStringLiteral("alarm_handling_panel"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(4);

    m_head = new QFrame(this);
    m_head->setObjectName(QStringLiteral("handling_head"));
    auto *head = new QVBoxLayout(m_head);
    head->setContentsMargins(10, 2, 8, 6);
    head->setSpacing(0);
    auto *who = new QHBoxLayout();
    who->setSpacing(10);
    m_room = make_label(QStringLiteral("handling_room"), m_head);
    who->addWidget(m_room);
    // _show_details casts m_baby and m_alarm back to ElidingLabel without a check, so both must be
    // created as that type.
    auto *baby = new ElidingLabel(m_head);
    baby->setObjectName(QStringLiteral("handling_baby"));
    m_baby = baby;
    who->addWidget(m_baby, 1);
    m_dismiss = new QPushButton(QStringLiteral("✕"), m_head);
    m_dismiss->setObjectName(QStringLiteral("handling_close"));
    m_dismiss->setToolTip(QStringLiteral("收起（不处理）"));
    // Half of 44 is the 22px border radius in the style sheet, which makes the button round;
    // change both together.
    m_dismiss->setFixedSize(44, 44);
    m_dismiss->setFocusPolicy(Qt::NoFocus);
    m_dismiss->setCursor(Qt::PointingHandCursor);
    // Closes without a choice: the hub is not called and alarm_handled is not emitted.
    connect(m_dismiss, &QPushButton::clicked, this, &AlarmHandlingPanel::close_panel);
    who->addWidget(m_dismiss, 0, Qt::AlignTop);
    head->addLayout(who);
    auto *what = new QHBoxLayout();
    what->setSpacing(8);
    auto *alarm = new ElidingLabel(m_head);
    alarm->setObjectName(QStringLiteral("handling_alarm"));
    m_alarm = alarm;
    what->addWidget(m_alarm, 1);
    m_state = make_label(QStringLiteral("handling_state"), m_head);
    what->addWidget(m_state);
    head->addLayout(what);
    column->addWidget(m_head);

    auto *details = new QGridLayout();
    details->setHorizontalSpacing(10);
    details->setVerticalSpacing(2);
    const auto add_detail = [this, details](const QString &caption, QLabel *value, int row) {
        auto *label = make_label(QStringLiteral("handling_caption"), this);
        label->setText(caption);
        details->addWidget(label, row, 0);
        details->addWidget(value, row, 1);
    };
    m_value = make_label(QStringLiteral("handling_value"), this);
    m_since = make_label(QStringLiteral("handling_since"), this);
    add_detail(QStringLiteral("读数"), m_value, 0);
    add_detail(QStringLiteral("开始"), m_since, 1);
    details->setColumnStretch(1, 1);
    column->addLayout(details);

    // Two lines kept free for it: a notice that comes never moves the buttons.
    m_notice = make_label(QStringLiteral("handling_notice"), this);
    m_notice->setWordWrap(true);
    m_notice->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(m_notice);

    auto *buttons = new QHBoxLayout();
    buttons->setSpacing(6);
    m_ignore = new QPushButton(QStringLiteral("忽略"), this);
    m_ignore->setObjectName(QStringLiteral("ignore_button"));
    m_todo = new QPushButton(QStringLiteral("加入待办"), this);
    m_todo->setObjectName(QStringLiteral("todo_button"));
    m_close_choice = new QPushButton(QStringLiteral("关闭"), this);
    m_close_choice->setObjectName(QStringLiteral("close_choice_button"));
    for (QPushButton *button : {m_ignore, m_todo, m_close_choice}) {
        button->setMinimumHeight(BUTTON_HEIGHT);
        button->setFocusPolicy(Qt::NoFocus); // the page keys and Escape stay the window's
        button->setCursor(Qt::PointingHandCursor);
        button->setAutoDefault(false);
        // Stretch 3:4:3, so the to-do button gets the largest share of the row.
        buttons->addWidget(button, button == m_todo ? 4 : 3);
    }
    connect(m_ignore, &QPushButton::clicked, this, [this] { choose(DeviceHub::AlarmChoice::IGNORE); });
    connect(m_todo, &QPushButton::clicked, this, [this] { choose(DeviceHub::AlarmChoice::TODO); });
    connect(m_close_choice, &QPushButton::clicked, this, [this] { choose(DeviceHub::AlarmChoice::CLOSED); });
    column->addLayout(buttons);

    _apply_style();
    hide();
}

// Derived from the alarm type in m_target; nullopt while no alarm is open.
std::optional<AlarmCategory> AlarmHandlingPanel::category() const
{
    return m_target ? std::optional<AlarmCategory>(category_of(m_target->type)) : std::nullopt;
}

std::optional<AlarmType> AlarmHandlingPanel::alarm_type() const
{
    return m_target ? std::optional<AlarmType>(m_target->type) : std::nullopt;
}

QString AlarmHandlingPanel::notice_text() const
{
    return m_notice->text();
}

// Names one episode by type and steady start time, for example a start of 12.5 ends in
// "|12.500000". An alarm that ends and begins again gets a new start and so counts as a different
// episode.
QString AlarmHandlingPanel::_episode_id(AlarmType type, double since_steady)
{
    return value_of(type) + u'|' + QString::number(since_steady, 'f', 6);
}

// Opens the first shown alarm of the category, in the order shown_alarms gives them. False when
// the device is unknown or shows none.
bool AlarmHandlingPanel::open_category(const QString &key, AlarmCategory category)
{
    const DeviceData *record = m_hub.record(key);
    if (!record)
        return false;
    for (AlarmType type : record->shown_alarms()) {
        if (category_of(type) == category)
            return open_alarm(key, type);
    }
    return false;
}

// Returns false when the device is unknown or the alarm is not shown. m_target is replaced only
// after the last of these checks, so a failed call leaves an alarm that was already open in place.
bool AlarmHandlingPanel::open_alarm(const QString &key_in, AlarmType type)
{
    const QString key = key_in.toLower();
    const DeviceData *record = m_hub.record(key);
    if (!record || !record->alarm_condition(type).shown())
        return false;
    const AlarmCondition &c = record->alarm_condition(type);
    const AlarmCategory category = category_of(type);
    Target target;
    target.key = key;
    target.type = type;
    target.since_steady = c.since_steady;
    // The general text for the type; it is kept unless this episode's own stored event supplies a
    // message.
    target.message = alarm_message_of(type);
    if (!c.event_id.isEmpty()) {
        // This episode's own event; its reading as it was stored.
        target.event_id = c.event_id;
        // The cache holds one event per device and category, which may belong to another alarm of
        // that category. Without the id comparison the panel could show that alarm's message and
        // reading.
        if (const auto cached = m_hub.latest_event(key, category); cached && cached->event_id == c.event_id) {
            target.message = cached->message.isEmpty() ? target.message : cached->message;
            target.metric_text = cached->metric_value_text.value_or(QString());
        }
    } else if (const std::optional<AlarmActionEvent> event = m_hub.event_for_action(key, category)) {
        // No event of its own (it could not be stored): the newest of the
        // category, or one stored now, takes the choice.
        target.event_id = event->event_id;
        // The message is left general here, since this event may not describe the episode being
        // opened.
        target.metric_text = event->metric_text;
    }
    // event_for_action may store an event; the record is still the same one.
    record = m_hub.record(key);
    if (!record)
        return false;
    // Marks what the category shows at this moment as seen, the opened alarm included. Only
    // episodes that start later make choose ask for a second press.
    for (AlarmType other : record->shown_alarms()) {
        if (category_of(other) == category_of(type))
            target.seen.insert(_episode_id(other, record->alarm_condition(other).since_steady));
    }
    m_target = std::move(target);
    m_warning.clear();
    // Both calls read m_target, so they follow its assignment: first the details fixed at opening,
    // then the state that changes with time.
    _show_details();
    refresh();
    show();
    return true;
}

void AlarmHandlingPanel::close_panel()
{
    // Closing a closed panel does nothing, so closed is not emitted a second time.
    if (!m_target && isHidden())
        return;
    m_target.reset();
    m_warning.clear();
    hide();
    emit closed();
}

// Tells whether the copy in m_target still matches the live record. The tests run from the widest
// to the narrowest: device missing, alarm no longer shown, same type but another episode.
AlarmHandlingPanel::Presence AlarmHandlingPanel::_presence(const QString &leaving) const
{
    if (!m_target)
        return Presence::ENDED;
    // leaving names a device to be treated as gone even if the hub still finds its record. The
    // comparison is exact and open_alarm stores lower-case keys, so leaving must be lower case
    // too.
    const DeviceData *record = m_target->key == leaving ? nullptr : m_hub.record(m_target->key);
    if (!record)
        return Presence::DEVICE_GONE;
    const AlarmCondition &c = record->alarm_condition(m_target->type);
    if (!c.shown())
        return Presence::ENDED;
    // A missing id on either side is no mismatch: an episode may have no event of its own, and
    // then m_target holds a borrowed id or none.
    const bool same_event = c.event_id.isEmpty() || m_target->event_id.isEmpty() || c.event_id == m_target->event_id;
    // Comparing doubles exactly works because the start time was copied from the record, not
    // computed again.
    if (c.since_steady != m_target->since_steady || !same_event)
        return Presence::REPLACED;
    return Presence::HERE;
}

// Messages of alarms in the same category that began after opening and have not been announced.
// The open type itself is skipped, since _presence already catches a restart of it.
QStringList AlarmHandlingPanel::_unseen_in_category() const
{
    QStringList messages;
    const DeviceData *record = m_target ? m_hub.record(m_target->key) : nullptr;
    if (!record)
        return messages;
    for (AlarmType other : record->shown_alarms()) {
        if (category_of(other) != category_of(m_target->type) || other == m_target->type)
            continue;
        if (!m_target->seen.contains(_episode_id(other, record->alarm_condition(other).since_steady)))
            messages.append(alarm_message_of(other));
    }
    return messages;
}

// Needs m_target to be set. The message and reading come from the copy taken at opening, the names
// and start time from the current record, with placeholders where something is missing.
void AlarmHandlingPanel::_show_details()
{
    const DeviceData *record = m_hub.record(m_target->key);
    const QString room = record && !record->room_number.isEmpty() ? record->room_number : QStringLiteral("未设置");
    m_room->setText(room);
    static_cast<ElidingLabel *>(m_baby)->set_full_text(record && !record->baby_name.isEmpty() ? record->baby_name
                                                                                             : QStringLiteral("未设置"));
    static_cast<ElidingLabel *>(m_alarm)->set_full_text(m_target->message);
    m_value->setText(m_target->metric_text.isEmpty() ? QStringLiteral("--") : m_target->metric_text);
    m_since->setText(record ? clock_text(record->alarm_condition(m_target->type).since) : QStringLiteral("--"));
    // The head takes its colour from the alarm's priority, so a new target needs the style
    // rebuilt.
    _apply_style();
}

// The dismiss button is left out, so the panel can still be closed when there is nothing left to
// choose.
void AlarmHandlingPanel::_set_choices_enabled(bool enabled)
{
    for (QPushButton *button : {m_ignore, m_todo, m_close_choice})
        button->setEnabled(enabled);
}

// Brings state, notice and buttons up to date with the live record. When the alarm is gone, ended
// or replaced, the panel stays open with the choices disabled, so the user can read why.
void AlarmHandlingPanel::refresh(const QString &leaving)
{
    if (!m_target)
        return;
    const Presence presence = _presence(leaving);
    const DeviceData *record = presence == Presence::DEVICE_GONE ? nullptr : m_hub.record(m_target->key);
    switch (presence) {
    case Presence::DEVICE_GONE:
        m_state->setText(QStringLiteral("--"));
        m_notice->setText(QStringLiteral("该设备已不在面板上，未做任何处理。"));
        _set_choices_enabled(false);
        return;
    case Presence::ENDED:
        m_state->setText(QStringLiteral("已结束"));
        m_notice->setText(QStringLiteral("此警报已结束或已被处理，无需再处理。"));
        _set_choices_enabled(false);
        return;
    case Presence::REPLACED:
        m_state->setText(QStringLiteral("已结束"));
        m_notice->setText(QStringLiteral("此警报已结束，该宝宝又有新的同类警报：请在列表中点选新警报处理。"));
        _set_choices_enabled(false);
        return;
    case Presence::HERE:
        break;
    }
    // HERE was returned only after the record was found, so record is not null from this point on.
    const AlarmCondition &c = record->alarm_condition(m_target->type);
    // Tested before the pause, so a recovered alarm shows when it ended even if a pause is still
    // running.
    if (c.latched) {
        m_state->setText(QStringLiteral("已恢复 ") + clock_text(c.ended));
    } else if (record->is_alarm_paused(m_target->type)) {
        // Rounded up, so the display does not reach 0:00 while time remains: 125.3 seconds left
        // become 126 and show as 2:06. The max keeps a pause that has just run out from showing a
        // negative time.
        const int left = std::max(0, static_cast<int>(std::ceil(*c.paused_until_steady - clock_source::steady())));
        m_state->setText(QStringLiteral("%1 %2:%3")
                             .arg(c.todo ? QStringLiteral("已加入待办") : QStringLiteral("已暂停"))
                             .arg(left / 60)
                             .arg(left % 60, 2, 10, QLatin1Char('0')));
    } else {
        m_state->setText(QStringLiteral("正在报警"));
    }
    _set_choices_enabled(true);
    // The warning stays through repeated refreshes until the alarm is handled, closed or another
    // is opened; otherwise the next refresh would wipe it before it was read.
    if (!m_warning.isEmpty()) {
        m_notice->setText(m_warning);
        return;
    }
    const QString minutes = minutes_text(record->silence_minutes_for(category_of(m_target->type)));
    m_notice->setText(c.latched ? QStringLiteral("已恢复的警报：任一选择都会确认并移除它。")
                                : QStringLiteral("三个选择都会暂停此类警报声音 %1 分钟。").arg(minutes));
}

// Returns true only when the choice was passed to the hub. False means nothing was handled, either
// because the alarm is no longer the one shown or because a second press is wanted.
bool AlarmHandlingPanel::choose(DeviceHub::AlarmChoice choice)
{
    if (!m_target)
        return false;
    // Checked again here because the record may have changed since the last refresh, while the
    // buttons were still enabled.
    if (_presence() != Presence::HERE) {
        refresh();
        return false;
    }
    // A choice pauses the whole category: a new episode in it is seen first.
    const QStringList unseen = _unseen_in_category();
    // The first press marks the new episodes as seen and names them instead of acting. If A is
    // open and B of the same category starts, one press warns about B and the next applies to
    // both, unless a third alarm has begun in between.
    if (!unseen.isEmpty()) {
        const DeviceData *record = m_hub.record(m_target->key);
        for (AlarmType other : record->shown_alarms()) {
            if (category_of(other) == category_of(m_target->type))
                m_target->seen.insert(_episode_id(other, record->alarm_condition(other).since_steady));
        }
        m_warning = QStringLiteral("又有同类新警报：%1。此选择会一并暂停，请再按一次确认。").arg(unseen.join(u'、'));
        refresh();
        return false;
    }
    // A copy, because m_target is reset before the signals that still need the key and event id.
    const Target target = *m_target;
    const DeviceData *record = m_hub.record(target.key);
    // Read before handle_alarm, which acknowledges and removes a recovered alarm; afterwards the
    // record could no longer tell which effect to report.
    const bool was_latched = record->alarm_condition(target.type).latched;
    const AlarmCategory category = category_of(target.type);
    const QString minutes = minutes_text(record->silence_minutes_for(category));
    const QString who = QStringLiteral("%1 %2 %3").arg(record->room_number, record->baby_name, alarm_short_name(target.type));
    m_hub.handle_alarm(target.key, category, choice, target.event_id);

    QString how;
    switch (choice) {
    case DeviceHub::AlarmChoice::IGNORE:
        how = QStringLiteral("已忽略");
        break;
    case DeviceHub::AlarmChoice::TODO:
        how = QStringLiteral("已加入待办");
        break;
    case DeviceHub::AlarmChoice::CLOSED:
        how = QStringLiteral("已关闭");
        break;
    }
    // A recovered alarm has no sound left to pause, so its summary says acknowledged instead of
    // giving the minutes.
    const QString effect = was_latched ? QStringLiteral("已确认") : QStringLiteral("声音暂停 %1 分钟").arg(minutes);
    const QString summary = QStringLiteral("%1 %2：%3，%4").arg(clock_text(clock_source::now()), how, who, effect);
    // The panel is cleared and hidden before the signals go out, so a slot that opens another
    // alarm does not have it reset on return. alarm_handled comes before closed.
    m_target.reset();
    m_warning.clear();
    hide();
    emit alarm_handled(target.key, category, choice, target.event_id, summary);
    emit closed();
    return true;
}

void AlarmHandlingPanel::set_dark(bool dark)
{
    // Setting a style sheet makes Qt restyle the panel and its children, so an unchanged theme is
    // skipped.
    if (m_dark == dark)
        return;
    m_dark = dark;
    _apply_style();
}

// The whole sheet is set again on each call. The eight colours fill %1 to %8 in one arg call; the
// button height is a number and needs a second one for %9.
void AlarmHandlingPanel::_apply_style()
{
    // With nothing open, as in the constructor, HIGH stands in so that the head still gets valid
    // colours.
    const AlarmPriority priority = m_target ? priority_of(m_target->type) : AlarmPriority::HIGH;
    const QString head = priority_color(priority).name();
    const QString on_head = text_on_priority(priority).name();
    const QString surface = m_dark ? QStringLiteral("#1F2326") : QStringLiteral("#FFFFFF");
    const QString text = m_dark ? QStringLiteral("#FFFFFF") : QStringLiteral("#212121");
    const QString secondary = m_dark ? QStringLiteral("#C8CCD0") : QStringLiteral("#555B61");
    const QString border = m_dark ? QStringLiteral("#5A6066") : QStringLiteral("#9E9E9E");
    const QString button = m_dark ? QStringLiteral("#2C3236") : QStringLiteral("#F1F3F5");
    const QString accent = m_dark ? QStringLiteral("#10C8BF") : QStringLiteral("#0C9F98");
    // Pixel sizes in the sheet: an application sheet's font-size would win over setFont.
    setStyleSheet(QStringLiteral(
        "QFrame#alarm_handling_panel { background: %1; border: 2px solid %2; border-radius: 10px; }"
        "QFrame#handling_head { background: %3; border: none; border-radius: 8px; }"
        "QFrame#handling_head QLabel { background: transparent; color: %4; }"
        "QLabel#handling_room { font-size: 28px; font-weight: bold; }"
        "QLabel#handling_baby { font-size: 24px; }"
        "QLabel#handling_alarm { font-size: 26px; font-weight: bold; }"
        "QPushButton#handling_close { font-size: 22px; font-weight: bold; color: %4; background: transparent;"
        " border: 2px solid %4; border-radius: 22px; padding: 0px; min-height: 0px; }"
        "QLabel#handling_caption { font-size: 20px; color: %5; background: transparent; }"
        "QLabel#handling_value, QLabel#handling_since { font-size: 22px; color: %6; background: transparent; }"
        "QLabel#handling_state { font-size: 22px; font-weight: bold; }"
        "QLabel#handling_notice { font-size: 20px; color: %5; background: transparent; min-height: 56px; }"
        "QPushButton#ignore_button, QPushButton#todo_button, QPushButton#close_choice_button {"
        " font-size: 22px; font-weight: bold; min-height: %9px; border-radius: 10px; padding: 4px 6px; }"
        "QPushButton#ignore_button, QPushButton#close_choice_button { background: %7; color: %6;"
        " border: 2px solid %2; }"
        "QPushButton#todo_button { background: %8; color: #FFFFFF; border: none; }"
        "QPushButton:disabled { background: %7; color: %5; border: 2px dashed %2; }")
                      .arg(surface, border, head, on_head, secondary, text, button, accent)
                      .arg(BUTTON_HEIGHT));
}
