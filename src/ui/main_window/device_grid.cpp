#include "ui/main_window/device_grid.h"

#include "models/device_data.h"
#include "ui/card/device_card.h"
#include "ui/theme/theme_manager.h"
#include "ui/widgets/card_shadow_container.h"
#include "utils/json.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <memory>

using jsonutil::qs;

namespace {

QString empty_ward_text()
{
    return QStringLiteral("暂无设备\n\n点击右上角\"添加设备\"按钮添加第一个设备");
}

} // namespace

DeviceGrid::DeviceGrid(const Settings *card_settings, int rows, int cols, QWidget *parent)
    : QScrollArea(parent)
    , m_card_settings(card_settings)
    , m_max_rows(rows)
    , m_max_cols(cols)
{
    setObjectName(QStringLiteral("device_scroll_area"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    // Sideways the nurse would lose babies off the edge: the columns always
    // fit the width instead.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->installEventFilter(this);
    // The page keys ignore alarms; the scroll area must not take them for scrolling.
    setFocusPolicy(Qt::NoFocus);
    installEventFilter(this);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &DeviceGrid::view_changed);
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, &DeviceGrid::view_changed);

    m_container = new CardShadowContainer(this);
    m_container->setObjectName(QStringLiteral("device_grid_container"));
    m_layout = new QGridLayout(m_container);
    m_layout->setObjectName(QStringLiteral("device_grid_layout"));
    m_layout->setHorizontalSpacing(GRID_SPACING);
    m_layout->setVerticalSpacing(GRID_SPACING);
    m_layout->setContentsMargins(GRID_MARGIN, GRID_MARGIN, GRID_MARGIN, GRID_MARGIN);
    m_layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    m_placeholder = new QLabel(empty_ward_text(), m_container);
    m_placeholder->setObjectName(QStringLiteral("device_placeholder"));
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setStyleSheet(QStringLiteral("QLabel#device_placeholder { font-size: 16pt; color: %1;"
                                                " border: 2px dashed %2; padding: 50px; background: transparent;"
                                                " border-radius: 8px; }")
                                     .arg(THEME_COLORS.value(QStringLiteral("TEXT_SECONDARY")),
                                          THEME_COLORS.value(QStringLiteral("BORDER"))));
    m_layout->addWidget(m_placeholder, 0, 0, 6, 8);

    setWidget(m_container);
}

DeviceGrid::~DeviceGrid()
{
    // The cards are children of the container and would go with it anyway; deleting them here does
    // it while the grid's own members still exist.
    delete_cards();
}

void DeviceGrid::set_placeholder_text(const QString &text)
{
    // An empty text brings back the standard hint for a ward without devices.
    if (m_placeholder)
        m_placeholder->setText(text.isEmpty() ? empty_ward_text() : text);
}

QString DeviceGrid::placeholder_text() const
{
    return m_placeholder ? m_placeholder->text() : QString();
}

bool DeviceGrid::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == viewport() && event->type() == QEvent::Resize && !m_resize_pass_queued) {
        // On a turn of its own: the first show of the window resizes the
        // viewport inside a long turn, and restyling every card there doubled it.
        m_resize_pass_queued = true;
        QTimer::singleShot(0, this, [this] {
            // Cleared before the pass, so a resize caused by the pass can queue another one. While
            // it is set, further resizes add nothing: the waiting pass reads the viewport size
            // when it runs.
            m_resize_pass_queued = false;
            update_card_geometry();
            emit view_changed();
        });
    }
    // A page key pressed while a card's button has the focus travels up to
    // the scroll area, which would scroll with it.
    if (watched == this && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
            emit page_key_pressed();
            event->accept();
            return true;
        }
    }
    return QScrollArea::eventFilter(watched, event);
}

// ---------------------------------------------------------------- cards

DeviceCard *DeviceGrid::add_card(DeviceData &record)
{
    const QString key = record.mac_address.toLower();
    if (DeviceCard *old_card = m_cards.take(key))
        _release_card(old_card);
    auto *card = new DeviceCard(record, m_container, m_card_settings);
    card->hide(); // shown by the next layout pass
    connect(card, &DeviceCard::card_clicked, this, &DeviceGrid::card_clicked);
    connect(card, &DeviceCard::todo_clicked, this, &DeviceGrid::todo_clicked);
    connect(card, &DeviceCard::alarm_action_requested, this, &DeviceGrid::alarm_action_requested);
    // A card shown late (see reveal_cards_in_steps) keeps its cell meanwhile.
    QSizePolicy policy = card->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    card->setSizePolicy(policy);
    m_cards.insert(key, card);
    return card;
}

void DeviceGrid::reveal_cards_in_steps()
{
    // Guarded pointers, because a card may be deleted between two steps; such an entry then reads
    // as null.
    QList<QPointer<DeviceCard>> waiting;
    for (int i = 0; i < m_layout->count(); ++i) {
        if (auto *card = qobject_cast<DeviceCard *>(m_layout->itemAt(i)->widget())) {
            card->hide();
            waiting.append(card);
        }
    }
    // Raising the generation makes an earlier reveal that is still under way stop at its next
    // step.
    _reveal_step(std::make_shared<QList<QPointer<DeviceCard>>>(std::move(waiting)), ++m_reveal_generation);
}

void DeviceGrid::_reveal_step(std::shared_ptr<QList<QPointer<DeviceCard>>> waiting, quint64 generation)
{
    if (generation != m_reveal_generation)
        return; // a newer layout pass showed them itself
    QElapsedTimer spent;
    spent.start();
    while (!waiting->isEmpty() && spent.elapsed() < REVEAL_STEP_MS) {
        const QPointer<DeviceCard> card = waiting->takeFirst();
        if (card && m_placed.contains(card)) {
            card->show();
            if (m_stale_cards.remove(card->device_data.mac_address.toLower()))
                card->update_display();
        }
    }
    if (!waiting->isEmpty())
        QTimer::singleShot(0, this, [this, waiting, generation] { _reveal_step(waiting, generation); });
}

void DeviceGrid::_release_card(DeviceCard *card)
{
    m_placed.remove(card);
    m_layout->removeWidget(card);
    card->hide();
    card->disconnect(this);
    card->deleteLater();
}

bool DeviceGrid::remove_card(const QString &key)
{
    DeviceCard *card = m_cards.take(key);
    if (!card)
        return false;
    _release_card(card);
    return true;
}

void DeviceGrid::delete_cards()
{
    m_placed.clear();
    for (const QString &key : m_cards.keys())
        delete m_cards.value(key);
    m_cards.clear();
    m_stale_cards.clear();
}

// ---------------------------------------------------------------- redraws

void DeviceGrid::refresh_card(const QString &key)
{
    DeviceCard *card = m_cards.value(key);
    if (!card)
        return;
    // A card not yet placed (or held back by reveal_cards_in_steps) is not
    // drawn; it catches up when it is shown. Its record keeps every value and
    // alarm meanwhile.
    if (card->isHidden()) {
        // The set keeps a key once, so many updates of a hidden card cost a single redraw later.
        m_stale_cards.insert(key);
        return;
    }
    card->update_display();
}

// Draws the card even while it is hidden, for callers that cannot wait for a layout pass.
void DeviceGrid::refresh_card_now(const QString &key)
{
    if (DeviceCard *card = m_cards.value(key))
        card->update_display();
}

void DeviceGrid::restyle_cards(bool reload_icons)
{
    for (const QString &key : m_cards.keys()) {
        try {
            DeviceCard *card = m_cards.value(key);
            // Reloading the icons ends in a full refresh already.
            if (reload_icons)
                card->reload_theme_icons();
            else
                card->update_theme_colors();
        } catch (const std::exception &) {
            // a failing card is skipped
        }
    }
}

// ---------------------------------------------------------------- order
bool operator<(const RoomSortKey &a, const RoomSortKey &b)
{
    // An empty key sorts after any other. Two empty keys are not less than each other in either
    // direction, which makes them equal, as a sort requires.
    if (a.empty || b.empty)
        return !a.empty && b.empty;
    const std::size_t n = std::min(a.parts.size(), b.parts.size());
    for (std::size_t i = 0; i < n; ++i) {
        const RoomSortKey::Part &x = a.parts[i];
        const RoomSortKey::Part &y = b.parts[i];
        if (x.is_text != y.is_text)
            return !x.is_text; // numbers before text
        if (x.is_text) {
            const int c = QString::compare(x.text, y.text, Qt::CaseSensitive);
            if (c != 0)
                return c < 0;
        } else {
            // Without leading zeros the longer digit run is the larger number, so 9 comes before
            // 10 by length, and 12 before 15 by text. Nothing is converted to an integer, so long
            // runs cannot overflow.
            if (x.digits.size() != y.digits.size())
                return x.digits.size() < y.digits.size();
            const int c = QString::compare(x.digits, y.digits, Qt::CaseSensitive);
            if (c != 0)
                return c < 0;
        }
    }
    // All shared parts are equal here: "12" has one part and "12A" has two, so "12" comes first.
    return a.parts.size() < b.parts.size(); // a prefix sorts first
}

// Cuts the trimmed, upper-case room number into alternating digit and text runs: " a-012b "
// becomes the text "A-", the digits "12" and the text "B". An absent or blank room gives an empty
// key.
RoomSortKey DeviceGrid::_get_room_sort_key(const std::optional<QString> &room_number)
{
    RoomSortKey key;
    const QString text = room_number ? room_number->trimmed().toUpper() : QString();
    if (text.isEmpty()) {
        key.empty = true;
        return key;
    }
    qsizetype i = 0;
    while (i < text.size()) {
        RoomSortKey::Part part;
        part.is_text = !text.at(i).isDigit();
        QString run;
        while (i < text.size() && text.at(i).isDigit() == !part.is_text) {
            // Digits of any script, by their value.
            run.append(part.is_text ? text.at(i) : QChar(u'0' + text.at(i).digitValue()));
            ++i;
        }
        if (part.is_text) {
            part.text = run;
        } else {
            // "007" and "7" end up with equal keys. A run of zeros only leaves no digits at all,
            // and its length of 0 puts it before 1.
            qsizetype zeros = 0;
            while (zeros < run.size() && run.at(zeros) == u'0')
                ++zeros;
            part.digits = run.mid(zeros);
        }
        key.parts.push_back(std::move(part));
    }
    return key;
}

QStringList DeviceGrid::sorted_device_keys() const
{
    std::vector<std::pair<RoomSortKey, QString>> keyed;
    keyed.reserve(static_cast<std::size_t>(m_cards.size()));
    for (const QString &key : m_cards.keys()) {
        const DeviceCard *card = m_cards.value(key);
        keyed.emplace_back(_get_room_sort_key(card->device_data.room_number), key);
    }
    // Stable, so cards with equal keys, such as rooms "7" and "07" or several without a room, keep
    // the order in which they were added and do not swap places between passes.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList keys;
    keys.reserve(static_cast<qsizetype>(keyed.size()));
    for (const auto &entry : keyed)
        keys.append(entry.second);
    return keys;
}

// ---------------------------------------------------------------- layout

void DeviceGrid::update_device_grid_layout()
{
    ++m_reveal_generation;
    try {
        m_order = sorted_device_keys();
        if (const std::optional<Geometry> fitted = fit_grid(layout_area(), m_max_rows, m_max_cols))
            m_columns = fitted->columns;
        _place_cards();
        if (!m_order.isEmpty())
            update_card_geometry();
        emit view_changed();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("更新设备网格失败: ") + qs(e.what()));
    }
}

void DeviceGrid::_place_cards()
{
    while (QLayoutItem *item = m_layout->takeAt(0))
        delete item; // the widget stays; only its place goes
    m_placed.clear();
    m_placeholder->hide();
    int placed = 0;
    int shown = 0;
    QList<QPointer<DeviceCard>> later; // a long list's new cards, shown in steps
    for (const QString &key : std::as_const(m_order)) {
        DeviceCard *card = m_cards.value(key);
        if (!card)
            continue; // removed since the layout pass
        m_layout->addWidget(card, placed / m_columns, placed % m_columns);
        m_placed.insert(card);
        ++placed;
        if (card->isHidden()) {
            // Showing a card for the first time polishes and lays out all
            // its parts: a thousand at once held the ward for a fifth of a second.
            if (shown >= SYNC_CARDS) {
                later.append(card);
                continue;
            }
            ++shown;
            card->show();
        }
        if (m_stale_cards.remove(key))
            card->update_display();
    }
    if (!later.isEmpty()) {
        auto waiting = std::make_shared<QList<QPointer<DeviceCard>>>(std::move(later));
        const quint64 generation = m_reveal_generation;
        QTimer::singleShot(0, this, [this, waiting, generation] { _reveal_step(waiting, generation); });
    }
    if (placed == 0) {
        m_layout->addWidget(m_placeholder, 0, 0, 6, 8);
        m_placeholder->show();
    }
}

bool DeviceGrid::is_hidden(const QString &key) const
{
    const DeviceCard *card = m_cards.value(key);
    return !card || !m_placed.contains(card);
}

bool DeviceGrid::is_in_view(const QString &key) const
{
    const DeviceCard *card = m_cards.value(key);
    if (!card || is_hidden(key) || card->isHidden() || card->width() <= 0 || card->height() <= 0)
        return false;
    const QRect on_viewport = card->geometry().translated(m_container->pos());
    const QRect seen = on_viewport.intersected(viewport()->rect());
    return seen.width() * 2 >= card->width() && seen.height() * 2 >= card->height();
}

int DeviceGrid::not_shown_count() const
{
    int count = 0;
    for (const QString &key : m_cards.keys()) {
        // Counts the cards beyond the capacity as well as those scrolled out of view.
        if (!is_in_view(key))
            ++count;
    }
    return count;
}

QStringList DeviceGrid::unseen_alarming_keys() const
{
    // Asked once a second: the room order of the last layout pass, and a
    // sort only for alarming cards not placed since.
    QStringList unseen;
    QSet<QString> ordered;
    ordered.reserve(m_order.size());
    for (const QString &key : m_order) {
        ordered.insert(key);
        const DeviceCard *card = m_cards.value(key);
        // A card out of view may not be redrawn yet: ask its record.
        if (card && DeviceCard::alarm_shown(card->device_data) && !is_in_view(key))
            unseen.append(key);
    }
    std::vector<std::pair<RoomSortKey, QString>> unplaced;
    for (const QString &key : m_cards.keys()) {
        const DeviceCard *card = m_cards.value(key);
        if (!ordered.contains(key) && DeviceCard::alarm_shown(card->device_data))
            unplaced.emplace_back(_get_room_sort_key(card->device_data.room_number), key);
    }
    if (!unplaced.empty()) {
        std::stable_sort(unplaced.begin(), unplaced.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        // Merged into room order with the placed ones.
        std::vector<std::pair<RoomSortKey, QString>> all;
        for (const QString &key : std::as_const(unseen))
            all.emplace_back(_get_room_sort_key(m_cards.value(key)->device_data.room_number), key);
        all.insert(all.end(), unplaced.begin(), unplaced.end());
        std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        unseen.clear();
        for (const auto &entry : all)
            unseen.append(entry.second);
    }
    return unseen;
}

bool DeviceGrid::scroll_to_card(const QString &key)
{
    DeviceCard *card = m_cards.value(key);
    if (!card || is_hidden(key))
        return false;
    // The cells and the scroll range follow a layout pass on later turns of
    // the event loop: settled now, the card is where it will be.
    m_layout->activate();
    for (int i = 0; i < 3; ++i)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    ensureWidgetVisible(card, GRID_MARGIN, GRID_MARGIN);
    return true;
}

QSize DeviceGrid::layout_area() const
{
    const QRect inside = contentsRect();
    const QScrollBar *bar = verticalScrollBar();
    // Kept free while the bar is hidden too: it coming or going must not
    // change the columns (and so bring itself back or away again).
    const int bar_width = bar->isVisible()
                              ? inside.width() - viewport()->width()
                              : std::max(bar->sizeHint().width(), style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, bar));
    return QSize(std::max(0, inside.width() - std::max(0, bar_width)), viewport()->height());
}

std::optional<DeviceGrid::Geometry> DeviceGrid::fit_grid(QSize area, int rows, int cols)
{
    return fit_grid(area, rows, cols, DeviceCardFloor::size());
}

std::optional<DeviceGrid::Geometry> DeviceGrid::fit_grid(QSize area, int rows, int cols, QSize floor)
{
    if (rows < 1 || cols < 1 || floor.isEmpty())
        return std::nullopt;
    if (area.width() - 2 * TIGHT_MARGIN < MIN_USABLE_VIEWPORT || area.height() - 2 * TIGHT_MARGIN < MIN_USABLE_VIEWPORT)
        return std::nullopt;
    const auto columns_at = [&](int spacing, int margin) {
        const int usable = area.width() - 2 * margin;
        return std::clamp((usable + spacing) / (floor.width() + spacing), 1, cols);
    };
    Geometry g;
    g.columns = columns_at(GRID_SPACING, GRID_MARGIN);
    const int tight_columns = columns_at(TIGHT_SPACING, TIGHT_MARGIN);
    // More babies in view are worth narrower gaps; so is a card that would
    // not reach its floor width at the usual ones.
    if (tight_columns > g.columns || area.width() - 2 * GRID_MARGIN < floor.width()) {
        g.columns = tight_columns;
        g.spacing = TIGHT_SPACING;
        g.margin = TIGHT_MARGIN;
    }
    const int usable_w = area.width() - 2 * g.margin;
    const int card_w = std::max(1, (usable_w - g.spacing * (g.columns - 1)) / g.columns);

    const int floor_h = std::max(floor.height(), MIN_CARD_HEIGHT);
    const int usable_h = area.height() - 2 * g.margin;
    const int rows_in_view = std::clamp((usable_h + g.spacing) / (floor_h + g.spacing), 1, rows);
    const int cell_h = (usable_h - g.spacing * (rows_in_view - 1)) / rows_in_view;
    const int from_width = static_cast<int>(card_w * CARD_ASPECT);
    g.card = QSize(card_w, std::max(floor_h, std::min(cell_h, from_width)));
    return g;
}

void DeviceGrid::update_card_geometry()
{
    // Resizing cards can resize the viewport (a scroll bar comes or goes);
    // that pass runs once this one is done.
    if (m_geometry_running) {
        QTimer::singleShot(0, this, [this] { update_card_geometry(); });
        return;
    }
    m_geometry_running = true;
    try {
        const std::optional<Geometry> fitted = fit_grid(layout_area(), m_max_rows, m_max_cols);
        std::optional<QSize> size;
        if (fitted) {
            size = fitted->card;
            if (fitted->columns != m_columns) {
                m_columns = fitted->columns;
                _place_cards();
            }
            if (m_layout->horizontalSpacing() != fitted->spacing) {
                m_layout->setHorizontalSpacing(fitted->spacing);
                m_layout->setVerticalSpacing(fitted->spacing);
                m_layout->setContentsMargins(fitted->margin, fitted->margin, fitted->margin, fitted->margin);
            }
        }
        if (!size) {
            logging::diag(QStringLiteral("视口过小，跳过卡片尺寸计算"));
        } else {
            const int typography_height = DeviceCardSizes::for_height(size->height()).height;
            // The cards in view first, then room order, then cards not placed yet.
            QList<QPointer<DeviceCard>> in_view;
            QList<QPointer<DeviceCard>> others;
            QSet<const DeviceCard *> listed;
            const auto consider = [&](const QString &key) {
                DeviceCard *card = m_cards.value(key);
                if (!card || listed.contains(card))
                    return;
                listed.insert(card);
                // A card already at this size and typography is left as it is.
                if (card->minimumSize() == *size && card->maximumSize() == *size
                    && card->sizes().height == typography_height)
                    return;
                (is_in_view(key) ? in_view : others).append(card);
            };
            for (const QString &key : std::as_const(m_order))
                consider(key);
            for (const QString &key : m_cards.keys())
                consider(key);
            in_view.append(others);
            _size_step(std::make_shared<QList<QPointer<DeviceCard>>>(std::move(in_view)), *size,
                       ++m_size_generation, SYNC_CARDS);
            m_layout->activate();
            m_container->update();
            viewport()->update();
        }
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("更新卡片尺寸失败: ") + qs(e.what()));
    }
    m_geometry_running = false;
}

void DeviceGrid::_size_step(std::shared_ptr<QList<QPointer<DeviceCard>>> waiting, QSize size, quint64 generation,
                            int at_least)
{
    if (generation != m_size_generation)
        return; // a newer pass sizes them
    QElapsedTimer spent;
    spent.start();
    int done = 0;
    while (!waiting->isEmpty() && (done < at_least || spent.elapsed() < REVEAL_STEP_MS)) {
        const QPointer<DeviceCard> card = waiting->takeFirst();
        if (!card)
            continue;
        ++done;
        try {
            card->setFixedSize(size);
            card->apply_scaled_typography(size.height());
        } catch (const std::exception &) {
            // a failing card is skipped
        }
    }
    if (!waiting->isEmpty())
        QTimer::singleShot(0, this, [this, waiting, size, generation] { _size_step(waiting, size, generation, 0); });
}

// Returns false, without touching the layout, when nothing changed. The column count must be at
// least 1, because the layout pass divides by it.
bool DeviceGrid::set_grid_size(int rows, int cols)
{
    if (rows == m_max_rows && cols == m_max_cols)
        return false;
    m_max_rows = rows;
    m_max_cols = cols;
    update_device_grid_layout();
    // With no cards the layout pass returns before sizing, so this call is what brings the spacing
    // and margins in line with the new grid.
    update_card_geometry();
    return true;
}
