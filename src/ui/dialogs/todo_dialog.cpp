/*
 * Lays out a header with room, baby and count, a scrolling column of cards and a footer, all once,
 * in the constructor. A list from the data store is first turned into JSON records, so both
 * constructors share one path into the cards. Each card runs the caller's action itself and then
 * signals; the dialog answers by recounting the open cards and rewriting badge and footer. The
 * theme is read once into m_dark, from which cards and style sheet take their colours, so a theme
 * changed later does not reach an open dialog.
 */
#include "ui/dialogs/todo_dialog.h"

#include "core/settings.h"
#include "ui/widgets/screen_fit.h"
#include "utils/logging.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace {

// The object name ties a label to its rule in _apply_style, so a name changed at a call must
// change in the style sheet too.
QLabel *make_label(const QString &text, const QString &name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    return label;
}

} // namespace

// m_dark is set before the body runs because _build_content hands it to the cards.
TodoDialog::TodoDialog(const QString &room, const QString &baby_name, const Json &todos,
                       TodoItemCard::ResolveAction resolve_action, QWidget *parent, int approx_height,
                       const Settings *settings)
    : QDialog(parent)
    , m_dark(theme_is_dark(settings))
{
    setObjectName(QStringLiteral("todo_dialog"));
    setWindowTitle(QStringLiteral("待办理清单"));
    // size() of a JSON object would count its keys, hence the array test. _build_content makes the
    // same one, so the starting count equals the number of cards.
    const int count = todos.is_array() ? static_cast<int>(todos.size()) : 0;

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_build_header(room, baby_name, count));
    // The only part with a stretch factor: spare height goes to the list, while header and footer
    // keep their own.
    layout->addWidget(_build_content(todos, resolve_action), 1);
    layout->addWidget(_build_footer(count));
    _apply_style();
    resize(800, approx_height);
    fit_to_screen(*this);
    screen_fit::keep_on_screen(*this);
}

// Converts the list and delegates; all building stays in the other constructor.
TodoDialog::TodoDialog(const QString &room, const QString &baby_name, const QList<TodoItem> &todos,
                       TodoItemCard::ResolveAction resolve_action, QWidget *parent, int approx_height,
                       const Settings *settings)
    : TodoDialog(room, baby_name, records_from(todos), std::move(resolve_action), parent, approx_height, settings)
{
}

TodoDialog::~TodoDialog() = default;

// Gives one record per item, in the list's order. A text that is not set becomes JSON null, not an
// empty string.
Json TodoDialog::records_from(const QList<TodoItem> &todos)
{
    Json records = Json::array();
    const auto text = [](const std::optional<QString> &value) { return value ? Json(jsonutil::ss(*value)) : Json(); };
    for (const TodoItem &item : todos) {
        records.push_back(Json{
            {"event_id", text(item.event_id)},
            {"timestamp", item.timestamp.isValid() ? Json(item.timestamp.toMSecsSinceEpoch() / 1000.0) : Json()},
            {"message", text(item.message)},
            {"metric_type", text(item.metric_type)},
            {"metric_value_text", text(item.metric_value_text)},
        });
    }
    return records;
}

bool TodoDialog::theme_is_dark(const Settings *settings)
{
    return settings && settings->theme() == Theme::Dark;
}

// Besides returning the frame for the constructor to place, this sets m_badge, which _show_count
// rewrites later.
QWidget *TodoDialog::_build_header(const QString &room, const QString &baby_name, int count)
{
    auto *header = new QFrame(this);
    header->setObjectName(QStringLiteral("header_frame"));
    auto *column = new QVBoxLayout(header);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    column->addWidget(make_label(QStringLiteral("📋 待办理清单"), QStringLiteral("todo_title"), header));

    auto *row = new QHBoxLayout();
    row->setSpacing(24);
    row->addWidget(make_label(QStringLiteral("🏠"), QStringLiteral("room_icon"), header));
    row->addWidget(make_label(QStringLiteral("房间: %1").arg(room), QStringLiteral("room_text"), header));
    row->addWidget(make_label(QStringLiteral("👶"), QStringLiteral("baby_icon"), header));
    row->addWidget(make_label(QStringLiteral("宝宝: %1").arg(baby_name), QStringLiteral("baby_text"), header));
    m_badge = make_label(QString::number(count), QStringLiteral("count_badge"), header);
    // The style sheet rounds the badge by 16px, half of this side, which makes it a circle; change
    // the two together.
    m_badge->setFixedSize(32, 32);
    m_badge->setAlignment(Qt::AlignCenter);
    row->addWidget(m_badge);
    row->addStretch();
    column->addLayout(row);
    return header;
}

// Cards appear in the order of the array; nothing is sorted here. The action is copied into each
// card, so the caller's object need not outlive the dialog's construction.
QWidget *TodoDialog::_build_content(const Json &todos, const TodoItemCard::ResolveAction &resolve_action)
{
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("todo_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The list follows the width of the viewport, so long messages wrap. That matters because the
    // horizontal bar is off and anything wider could not be scrolled to.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    auto *list = new QWidget(scroll);
    list->setObjectName(QStringLiteral("todo_list"));
    auto *column = new QVBoxLayout(list);
    column->setContentsMargins(24, 12, 24, 12);
    column->setSpacing(12);
    // An empty array and a value that is no array both end in the placeholder text.
    if (todos.is_array() && !todos.empty()) {
        for (const Json &record : todos) {
            auto *card = new TodoItemCard(record, resolve_action, m_dark, list);
            // Counts afresh instead of subtracting one. The card marks itself handled before it
            // emits, so it is already left out here: of three open cards, the first press gives 2.
            // Handled cards stay in m_cards.
            connect(card, &TodoItemCard::resolved, this, [this] {
                _show_count(static_cast<int>(
                    std::count_if(m_cards.cbegin(), m_cards.cend(), [](const TodoItemCard *c) { return !c->is_resolved(); })));
            });
            // m_cards only refers to the cards; the list widget is their parent and deletes them.
            m_cards.append(card);
            column->addWidget(card);
        }
    } else {
        auto *empty = make_label(QStringLiteral("暂无待办事项 ✨"), QStringLiteral("empty_label"), list);
        empty->setAlignment(Qt::AlignCenter);
        column->addWidget(empty);
    }
    // Takes the height left under a few cards, which would otherwise be spread over them.
    column->addStretch();
    scroll->setWidget(list);
    return scroll;
}

// Must run after _build_header: its closing _show_count call also writes to the badge.
QWidget *TodoDialog::_build_footer(int count)
{
    auto *footer = new QFrame(this);
    footer->setObjectName(QStringLiteral("footer_frame"));
    auto *row = new QHBoxLayout(footer);
    row->setContentsMargins(24, 16, 24, 16);
    // Left empty here; _show_count below supplies the wording.
    m_footer_label = make_label(QString(), QStringLiteral("footer_label"), footer);
    row->addWidget(m_footer_label);
    row->addStretch();
    // The whole ward's hand-over; the dialog closes first, as it is modal.
    auto *report = new QPushButton(QStringLiteral("交班报告"), footer);
    report->setObjectName(QStringLiteral("report_button"));
    report->setCursor(Qt::PointingHandCursor);
    connect(report, &QPushButton::clicked, this, [this] {
        emit report_requested();
        accept();
    });
    row->addWidget(report);
    // Its own close button: a station without a window manager draws no title bar.
    auto *close = new QPushButton(QStringLiteral("关闭"), footer);
    close->setObjectName(QStringLiteral("todo_close_button"));
    close->setCursor(Qt::PointingHandCursor);
    // Push buttons in a dialog are auto-default unless told otherwise; without this, Enter could
    // pick the close button.
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(close);
    _show_count(count);
    return footer;
}

// The one place that writes the count, so badge and footer cannot show different numbers.
void TodoDialog::_show_count(int count)
{
    // The labels come from two different builders, so each is tested on its own.
    if (m_badge)
        m_badge->setText(QString::number(count));
    // A count of 3 gives "共 3 项待办理"; 0 gets its own wording instead of a zero.
    if (m_footer_label)
        m_footer_label->setText(count > 0 ? QStringLiteral("共 %1 项待办理").arg(count) : QStringLiteral("无待办事项"));
}

// The sheet is set on the dialog and so reaches the cards as well; where both speak, a card's own
// sheet wins.
void TodoDialog::_apply_style()
{
    const TodoPalette p = TodoPalette::for_theme(m_dark);
    // The badge rule repeats "QFrame#header_frame" on purpose. With "QLabel#count_badge" alone it
    // would weigh less than the transparent rule for all labels in the header, and the badge would
    // lose its accent background. The six colours fill %1 to %6 in the order of the arguments.
    setStyleSheet(
        QStringLiteral(
            "QDialog#todo_dialog { background: %1; }"
            "QFrame#header_frame { background: %2; border: none; border-bottom: 1px solid %3; border-radius: 0px; }"
            "QFrame#footer_frame { background: %2; border: none; border-top: 1px solid %3; border-radius: 0px; }"
            "QFrame#header_frame QLabel, QFrame#footer_frame QLabel { background: transparent; border: none; }"
            "QLabel#todo_title { font-size: 18pt; font-weight: bold; color: %4; }"
            "QLabel#room_icon, QLabel#baby_icon { font-size: 14pt; color: %4; }"
            "QLabel#room_text, QLabel#baby_text { font-size: 13pt; color: %4; }"
            "QFrame#header_frame QLabel#count_badge { background: %5; color: #FFFFFF; font-size: 12pt; font-weight: bold;"
            " border-radius: 16px; }"
            "QLabel#footer_label { font-size: 11pt; color: %6; }"
            "QPushButton#report_button { background: transparent; color: %5; border: 1px solid %5; border-radius: 8px;"
            " padding: 6px 14px; font-size: 11pt; }"
            "QPushButton#report_button:hover { background: %5; color: #FFFFFF; }"
            "QPushButton#todo_close_button { background: %5; color: #FFFFFF; border: none; border-radius: 8px;"
            " padding: 6px 22px; font-size: 11pt; font-weight: bold; }"
            "QScrollArea#todo_scroll, QWidget#todo_list { background: %1; border: none; }"
            "QLabel#empty_label { font-size: 14pt; color: #999999; padding: 40px; background: transparent; }"
            "QScrollBar:vertical { background: %2; width: 10px; border-radius: 5px; margin: 0px; }"
            "QScrollBar::handle:vertical { background: %3; border-radius: 5px; min-height: 30px; }"
            "QScrollBar::handle:vertical:hover { background: %6; }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; border: none; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(p.dialog_background, p.header_background, p.border, p.text_primary, p.accent, p.text_secondary));
}
