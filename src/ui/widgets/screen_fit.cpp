#include "ui/widgets/screen_fit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>

void fit_to_screen(QWidget &window)
{
    const QRect area = screen_fit::available_area(window);
    if (area.isEmpty())
        return;
    const QSize room = area.size();
    window.setMinimumSize(window.minimumSize().boundedTo(room));
    window.setMaximumSize(window.maximumSize().boundedTo(room).expandedTo(window.minimumSize()));
    window.resize(window.size().boundedTo(room));
}

namespace screen_fit {

QRect available_area(const QWidget &window)
{
    const QScreen *screen = window.screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QRect placed_inside(const QRect &wanted, const QRect &area)
{
    if (area.isEmpty())
        return wanted;
    QRect placed(wanted.topLeft(), wanted.size().boundedTo(area.size()));
    placed.moveLeft(std::clamp(placed.left(), area.left(), area.right() + 1 - placed.width()));
    placed.moveTop(std::clamp(placed.top(), area.top(), area.bottom() + 1 - placed.height()));
    return placed;
}

namespace {

class KeepOnScreen final : public QObject
{
public:
    static constexpr const char *NAME = "screen_fit_keep_on_screen";

    explicit KeepOnScreen(QWidget &window) : QObject(&window), m_window(&window)
    {
        setObjectName(QLatin1String(NAME));
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Show comes before the window is mapped: the place is right from
        // the first frame, after a dialog has centred itself on its owner.
        if (watched == m_window.data() && event->type() == QEvent::Show && m_window->isWindow())
            _fit();
        return QObject::eventFilter(watched, event);
    }

private:
    void _fit()
    {
        QWidget &window = *m_window;
        const QRect area = available_area(window);
        if (area.isEmpty())
            return;
        fit_to_screen(window);
        // A window manager adds its frame around the geometry; none adds nothing.
        const QRect frame = window.frameGeometry();
        const QRect inner = window.geometry();
        const QMargins decoration(inner.left() - frame.left(), inner.top() - frame.top(),
                                  frame.right() - inner.right(), frame.bottom() - inner.bottom());
        const QRect placed = placed_inside(frame, area);
        if (placed.topLeft() != frame.topLeft())
            window.move(placed.topLeft());
        // Known once a window manager has framed the window: from its second showing.
        const QSize inner_room = area.size().shrunkBy(decoration);
        if (window.width() > inner_room.width() || window.height() > inner_room.height()) {
            window.setMinimumSize(window.minimumSize().boundedTo(inner_room));
            window.setMaximumSize(window.maximumSize().boundedTo(inner_room).expandedTo(window.minimumSize()));
            window.resize(window.size().boundedTo(inner_room));
        }
    }

    QPointer<QWidget> m_window;
};

} // namespace

void keep_on_screen(QWidget &window)
{
    if (!window.findChild<QObject *>(QLatin1String(KeepOnScreen::NAME), Qt::FindDirectChildrenOnly))
        new KeepOnScreen(window);
}

} // namespace screen_fit
