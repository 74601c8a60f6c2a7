/*
 * Turns one to-do record into a row with icon, texts, time and a button, and holds the palette
 * shared with the dialog. Only the event id, the action and the theme flag are kept from
 * construction; the other record fields go straight into labels. A press runs the action, then
 * marks the card handled, then emits resolved, and listeners rely on that order when they ask
 * is_resolved().
 */
#include "ui/dialogs/todo_item_card.h"

#include "ui/theme/theme_manager.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QColor>
#include <QDateTime>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <algorithm>
#include <QVBoxLayout>

#include <cmath>
#include <exception>

TodoItemCard::TodoItemCard(const Json &record, ResolveAction resolve_action, bool is_dark, QWidget *parent)
    : QFrame(parent)
    , m_event_id(jsonutil::get_string(record, "event_id"))
    , m_resolve_action(std::move(resolve_action))
    , m_dark(is_dark)
{
    setObjectName(QStringLiteral("todo_item_card"));
    const QString message = jsonutil::get_string(record, "message");
    const QString metric_text = jsonutil::get_string(record, "metric_value_text");

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);

    auto *left = new QHBoxLayout();
    left->setSpacing(12);
    const QString icon_path =
        paths::get_theme_icon_path(icon_name_for_message(message), is_dark ? QStringLiteral("dark") : QStringLiteral("light"));
    // Without an icon file no label is made, and the texts move to the left edge. A file that
    // exists but does not load leaves an empty 24 x 24 label instead.
    if (QFileInfo::exists(icon_path)) {
        auto *icon = new QLabel(this);
        icon->setObjectName(QStringLiteral("todo_icon"));
        icon->setFixedSize(24, 24);
        icon->setAlignment(Qt::AlignCenter);
        icon->setProperty("icon_path", icon_path);
        const QPixmap pixmap(icon_path);
        if (!pixmap.isNull())
            icon->setPixmap(pixmap.scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        // Aligned to the top, the icon stays beside the first line when a message wraps.
        left->addWidget(icon, 0, Qt::AlignTop);
    }
    auto *texts = new QVBoxLayout();
    texts->setSpacing(4);
    auto *message_label = new QLabel(message, this);
    message_label->setObjectName(QStringLiteral("todo_message"));
    message_label->setWordWrap(true);
    texts->addWidget(message_label);
    // No label for an empty value, as it would still take up a line and its spacing.
    if (!metric_text.isEmpty()) {
        auto *metric_label = new QLabel(metric_text, this);
        metric_label->setObjectName(QStringLiteral("todo_metric"));
        metric_label->setWordWrap(true);
        texts->addWidget(metric_label);
    }
    left->addLayout(texts, 1);
    // The left side takes the spare width, which keeps time and button at the right edge.
    row->addLayout(left, 1);

    auto *right = new QVBoxLayout();
    right->setSpacing(8);
    right->setAlignment(Qt::AlignTop);
    // The key is tested first because operator[] on a const JSON object cannot add a missing one.
    // A record without a time passes null and gets an empty label.
    auto *time_label = new QLabel(format_time(record.is_object() && record.contains("timestamp") ? record["timestamp"]
                                                                                                : Json()),
                                  this);
    time_label->setObjectName(QStringLiteral("todo_time"));
    time_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    right->addWidget(time_label);
    m_button = new QPushButton(QStringLiteral("办理"), this);
    m_button->setObjectName(QStringLiteral("todo_resolve_button"));
    m_button->setFixedSize(80, 32);
    m_button->setCursor(Qt::PointingHandCursor);
    // Keeps the dialog from choosing this button as its default, where Enter would mark a to-do as
    // handled.
    m_button->setAutoDefault(false);
    right->addWidget(m_button, 0, Qt::AlignRight);
    row->addLayout(right);

    connect(m_button, &QPushButton::clicked, this, &TodoItemCard::_on_resolve_clicked);

    // A black shadow would not show on a dark background, so the dark theme uses white. Alpha 25
    // of 255 is about a tenth.
    const int shade = is_dark ? 255 : 0;
    setGraphicsEffect(ThemeManager::create_drop_shadow_effect(8, 0, 2, QColor(shade, shade, shade, 25)));
    _apply_style();
}

TodoItemCard::~TodoItemCard() = default;

// Searches for fixed Chinese words, and the first match wins: a message naming both temperature
// and breathing gets temp.svg.
QString TodoItemCard::icon_name_for_message(const QString &message)
{
    const auto has = [&message](const char *part) { return message.contains(QString::fromUtf8(part)); };
    if (has("温度") || has("低温") || has("高温"))
        return QStringLiteral("temp.svg");
    // Must stand before the plain "呼吸" test, which matches the same messages: "呼吸急促" gives rr.svg,
    // while "呼吸" without "急促" falls through to wave.svg.
    if (has("呼吸") && has("急促"))
        return QStringLiteral("rr.svg");
    if (has("呼吸"))
        return QStringLiteral("wave.svg");
    if (has("姿态") || has("趴睡"))
        return QStringLiteral("pos.svg");
    return QStringLiteral("alarm.svg");
}

// Null and other JSON types leave the time invalid and give an empty text.
QString TodoItemCard::format_time(const Json &timestamp)
{
    QDateTime when;
    if (timestamp.is_number()) {
        const double seconds = timestamp.get<double>();
        // Rounding a NaN or an infinity to an integer has no defined result, so such a number
        // stays an invalid time. For finite ones, rounding keeps a product just below a whole
        // millisecond from losing it: 1.5 becomes 1500.
        if (std::isfinite(seconds))
            when = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(seconds * 1000.0)));
    } else if (timestamp.is_string()) {
        const QString text = jsonutil::qs(timestamp.get<std::string>());
        when = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!when.isValid())
            when = QDateTime::fromString(text, Qt::ISODate);
        // Text that is no ISO time is shown as it came rather than dropped.
        if (!when.isValid())
            return text;
    }
    // An ISO text with an offset or "Z" is shifted to the station's local time; one without is
    // taken as local already.
    return when.isValid() ? when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

// The values are matched to the fields by position, so both lists must follow the order of the
// struct's declaration.
TodoPalette TodoPalette::for_theme(bool is_dark)
{
    const ColorTable &l = LIGHT_THEME_COLORS;
    const ColorTable &d = DARK_THEME_COLORS;
    // The two tables name their colours differently, so each branch has its own keys. In the dark
    // theme, header and cards share one surface colour.
    if (is_dark)
        return {d.value(QStringLiteral("BACKGROUND")),   d.value(QStringLiteral("SURFACE")),
                d.value(QStringLiteral("SURFACE")),      QStringLiteral("rgba(255,255,255,0.10)"),
                d.value(QStringLiteral("TEXT_PRIMARY")), d.value(QStringLiteral("TEXT_SECONDARY")),
                d.value(QStringLiteral("SUCCESS"))};
    return {l.value(QStringLiteral("BG_PRIMARY")),     l.value(QStringLiteral("BG_SECONDARY")),
            l.value(QStringLiteral("BG_OVERLAY")),     l.value(QStringLiteral("BORDER_DEFAULT")),
            l.value(QStringLiteral("TEXT_PRIMARY")),   l.value(QStringLiteral("TEXT_SECONDARY")),
            l.value(QStringLiteral("PRIMARY"))};
}

void TodoItemCard::_on_resolve_clicked()
{
    if (m_resolved)
        return;
    // Calling an empty std::function throws, so a card without an action skips the call.
    if (m_resolve_action) {
        // Qt does not support exceptions that leave a slot and pass through its event loop, so
        // they end here in the log.
        try {
            m_resolve_action(m_event_id);
        } catch (const std::exception &e) {
            logging::diag(QStringLiteral("[TodoItemCard] resolve failed: %1").arg(QString::fromUtf8(e.what())));
        }
    }
    // Set before the signal below: the dialog recounts inside it and would otherwise still count
    // this card as open.
    m_resolved = true;
    m_button->setText(QStringLiteral("✓ 已办理"));
    // A disabled button sends no more clicks; the test of m_resolved at the top holds even if this
    // slot is reached another way.
    m_button->setEnabled(false);
    // The longer text gets the width it needs; 80 stays the least.
    m_button->setFixedWidth(std::max(80, m_button->sizeHint().width()));
    emit resolved(m_event_id);
}

// The selector carries the card's object name because QLabel is itself a QFrame: a plain QFrame
// rule would draw the border and the rounded corners around the labels too.
void TodoItemCard::_apply_style()
{
    const TodoPalette p = TodoPalette::for_theme(m_dark);
    // A pressed button is also hovered and both rules weigh the same, so the pressed rule has to
    // come after the hover rule to show.
    setStyleSheet(
        QStringLiteral(
            "QFrame#todo_item_card { background: %1; border: 1px solid %2; border-radius: 10px; padding: 0px; }"
            "QFrame#todo_item_card:hover { border: 1px solid %3; }"
            "QLabel { background: transparent; border: none; }"
            "QLabel#todo_message { font-size: 13pt; font-weight: 500; color: %4; }"
            "QLabel#todo_metric { font-size: 11pt; color: %5; }"
            "QLabel#todo_time { font-size: 10pt; color: %5; }"
            "QPushButton#todo_resolve_button { background: %3; color: #FFFFFF; border: none; border-radius: 8px;"
            " padding: 6px 12px; font-size: 11pt; font-weight: 500; min-height: 0px; }"
            "QPushButton#todo_resolve_button:hover { background: #0EB4AC; }"
            "QPushButton#todo_resolve_button:pressed { background: #0C9F98; }"
            "QPushButton#todo_resolve_button:disabled { background: #CCCCCC; color: #666666; }")
            .arg(p.card_background, p.border, p.accent, p.text_primary, p.text_secondary));
}
