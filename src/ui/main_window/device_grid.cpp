#include "ui/main_window/device_grid.h"

#include "models/device_data.h"
#include "ui/card/device_card.h"
#include "ui/theme/theme_manager.h"
#include "ui/widgets/card_shadow_container.h"
#include "utils/json.h"
#include "utils/logging.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>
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
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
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
    delete_cards();
}

void DeviceGrid::set_placeholder_text(const QString &text)
{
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
    QList<QPointer<DeviceCard>> waiting;
    for (int i = 0; i < m_layout->count(); ++i) {
        if (auto *card = qobject_cast<DeviceCard *>(m_layout->itemAt(i)->widget())) {
            card->hide();
            waiting.append(card);
        }
    }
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
        if (card && m_layout->indexOf(card) >= 0)
            card->show();
    }
    if (!waiting->isEmpty())
        QTimer::singleShot(0, this, [this, waiting, generation] { _reveal_step(waiting, generation); });
}

void DeviceGrid::_release_card(DeviceCard *card)
{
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
    // A card beyond the grid's capacity is not drawn; it catches up when a
    // layout pass shows it. Its record keeps every value and alarm meanwhile.
    if (card->isHidden()) {
        m_stale_cards.insert(key);
        return;
    }
    card->update_display();
}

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
            if (x.digits.size() != y.digits.size())
                return x.digits.size() < y.digits.size();
            const int c = QString::compare(x.digits, y.digits, Qt::CaseSensitive);
            if (c != 0)
                return c < 0;
        }
    }
    return a.parts.size() < b.parts.size(); // a prefix sorts first
}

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
        while (QLayoutItem *item = m_layout->takeAt(0))
            delete item; // the widget stays; only its place goes
        m_placeholder->hide();
        m_hidden.clear();

        const QStringList keys = sorted_device_keys();
        if (keys.isEmpty()) {
            m_layout->addWidget(m_placeholder, 0, 0, 6, 8);
            m_placeholder->show();
            return;
        }
        for (qsizetype i = 0; i < keys.size(); ++i) {
            DeviceCard *card = m_cards.value(keys.at(i));
            const int row = static_cast<int>(i / m_max_cols);
            const int column = static_cast<int>(i % m_max_cols);
            if (row < m_max_rows) {
                m_layout->addWidget(card, row, column);
                card->show();
                if (m_stale_cards.remove(keys.at(i)))
                    card->update_display();
            } else {
                card->hide(); // beyond the capacity: counted and alarming, not shown
                m_hidden.insert(keys.at(i));
            }
        }
        update_card_geometry();
        emit view_changed();
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("更新设备网格失败: ") + qs(e.what()));
    }
}

bool DeviceGrid::is_in_view(const QString &key) const
{
    const DeviceCard *card = m_cards.value(key);
    if (!card || m_hidden.contains(key) || card->width() <= 0 || card->height() <= 0)
        return false;
    const QRect on_viewport = card->geometry().translated(m_container->pos());
    const QRect seen = on_viewport.intersected(viewport()->rect());
    return seen.width() * 2 >= card->width() && seen.height() * 2 >= card->height();
}

int DeviceGrid::not_shown_count() const
{
    int count = 0;
    for (const QString &key : m_cards.keys()) {
        if (!is_in_view(key))
            ++count;
    }
    return count;
}

QStringList DeviceGrid::unseen_alarming_keys() const
{
    QStringList unseen;
    for (const QString &key : sorted_device_keys()) {
        const DeviceCard *card = m_cards.value(key);
        // A hidden card is not redrawn, so ask its record rather than the card.
        if (DeviceCard::alarm_shown(card->device_data) && !is_in_view(key))
            unseen.append(key);
    }
    return unseen;
}

bool DeviceGrid::scroll_to_card(const QString &key)
{
    DeviceCard *card = m_cards.value(key);
    if (!card || m_hidden.contains(key))
        return false;
    ensureWidgetVisible(card, GRID_MARGIN, GRID_MARGIN);
    return true;
}

std::optional<QSize> DeviceGrid::compute_card_size(QSize viewport, int rows, int cols, int h_spacing, int v_spacing,
                                                   int margin)
{
    if (rows < 1 || cols < 1)
        return std::nullopt;
    const int usable_w = std::max(0, viewport.width() - 2 * margin);
    const int usable_h = std::max(0, viewport.height() - 2 * margin);
    if (usable_w < MIN_USABLE_VIEWPORT || usable_h < MIN_USABLE_VIEWPORT)
        return std::nullopt;
    const int hs = h_spacing > 0 ? h_spacing : GRID_SPACING;
    const int vs = v_spacing > 0 ? v_spacing : GRID_SPACING;
    const int available_w = usable_w - hs * (cols - 1);
    const int available_h = usable_h - vs * (rows - 1);
    if (available_w <= 0 || available_h <= 0)
        return std::nullopt;
    const int cell_w = available_w / cols;
    const int cell_h = available_h / rows;
    const int card_w = std::max(1, cell_w);
    const int from_width = static_cast<int>(card_w * CARD_ASPECT);
    const int card_h = cell_h >= MIN_CARD_HEIGHT ? std::min(cell_h, from_width) : MIN_CARD_HEIGHT;
    return QSize(card_w, card_h);
}

std::optional<DeviceGrid::Geometry> DeviceGrid::fit_grid(QSize viewport, int rows, int cols)
{
    const QSize floor = DeviceCardFloor::size();
    Geometry geometry{QSize(), GRID_SPACING, GRID_MARGIN};
    std::optional<QSize> size = compute_card_size(viewport, rows, cols, GRID_SPACING, GRID_SPACING);
    if (size && (size->width() < floor.width() || size->height() < floor.height())) {
        // Narrower gaps before the cards stop at the floor and the grid scrolls.
        geometry.spacing = TIGHT_SPACING;
        geometry.margin = TIGHT_MARGIN;
        size = compute_card_size(viewport, rows, cols, TIGHT_SPACING, TIGHT_SPACING, TIGHT_MARGIN);
    }
    if (!size)
        return std::nullopt;
    geometry.card = size->expandedTo(floor);
    return geometry;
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
        const std::optional<Geometry> fitted = fit_grid(viewport()->size(), m_max_rows, m_max_cols);
        std::optional<QSize> size;
        if (fitted) {
            size = fitted->card;
            if (m_layout->horizontalSpacing() != fitted->spacing) {
                m_layout->setHorizontalSpacing(fitted->spacing);
                m_layout->setVerticalSpacing(fitted->spacing);
                m_layout->setContentsMargins(fitted->margin, fitted->margin, fitted->margin, fitted->margin);
            }
        }
        if (!size) {
            logging::diag(QStringLiteral("视口过小，跳过卡片尺寸计算"));
        } else {
            for (const QString &key : m_cards.keys()) {
                // Cards beyond the capacity are sized when a layout pass places them:
                // restyling hundreds of unseen cards at every resize is a long pause.
                if (m_hidden.contains(key))
                    continue;
                DeviceCard *card = m_cards.value(key);
                try {
                    // A card already at this size and typography is left as it is.
                    const bool same = card->minimumSize() == *size && card->maximumSize() == *size
                                      && card->sizes().height == DeviceCardSizes::for_height(size->height()).height;
                    if (!same) {
                        card->setFixedSize(*size);
                        card->apply_scaled_typography(size->height());
                    }
                } catch (const std::exception &) {
                    // a failing card is skipped
                }
            }
            m_layout->activate();
            m_container->update();
            viewport()->update();
        }
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("更新卡片尺寸失败: ") + qs(e.what()));
    }
    m_geometry_running = false;
}

bool DeviceGrid::set_grid_size(int rows, int cols)
{
    if (rows == m_max_rows && cols == m_max_cols)
        return false;
    m_max_rows = rows;
    m_max_cols = cols;
    update_device_grid_layout();
    update_card_geometry();
    return true;
}
