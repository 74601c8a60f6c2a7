/*
 * Shows one day of a device's posture, temperature and breathing rate as three line charts, with
 * controls to change the day and export it. The constructor builds controls and charts, and the
 * views follow one per event-loop pass. A new day goes through _set_day to update_charts, which
 * requests the readings and keeps the request's serial; the answer comes back by signal to _draw,
 * which ignores any other serial. Charts, view holders, stacks and hints are all found by the
 * chart's name. An export runs beside this and reports to _export_done.
 */
#include "ui/detail/detail_charts_tab.h"

#include "core/device_day_export.h"
#include "core/device_history_reader.h"
#include "models/device_data.h"
#include "models/device_enums.h"
#include "ui/detail/detail_format.h"
#include "ui/report/export_folder.h"
#include "utils/clock.h"
#include "utils/logging.h"

#include <QCalendarWidget>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>

#include <iterator>

namespace {

const QColor LINE_COLOR(0x10, 0xC8, 0xBF);
// 24 * 3600 * 1000 milliseconds. The last one of a day is DAY_MS - 1, which is where day_end and
// the hour axis stop.
constexpr qreal DAY_MS = 86400000.0;

// A chart that only shows: no panning, zooming or menu, and the wheel goes
// on to the scroll area around it.
class StillChartView final : public QChartView
{
public:
    explicit StillChartView(QChart *chart, QWidget *parent) : QChartView(chart, parent)
    {
        setRubberBand(QChartView::NoRubberBand);
        setInteractive(false);
        setContextMenuPolicy(Qt::NoContextMenu);
        setRenderHint(QPainter::Antialiasing);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void wheelEvent(QWheelEvent *event) override { event->ignore(); }
};

// Local time, as QDateTime takes it by default; the points are placed by milliseconds since the
// epoch, so both meet on the same axis.
QDateTime day_start(const QDate &day)
{
    return QDateTime(day, QTime(0, 0));
}

// Ends on the day's last millisecond, so a reading at the next midnight belongs to the next day
// alone.
QDateTime day_end(const QDate &day)
{
    return QDateTime(day, QTime(23, 59, 59, 999));
}

} // namespace

// Colours and theme are set before the body runs because the chart blocks built there read them.
// No readings are requested here: the charts stay empty until update_charts is called.
DetailChartsTab::DetailChartsTab(DeviceData &record, DeviceHistoryReader &reader, int retention_days,
                                 const QHash<QString, QString> &colors, const QString &theme, QWidget *parent)
    : QWidget(parent), m_record(record), m_reader(reader), m_retention_days(retention_days), m_colors(colors),
      m_theme(theme), m_current_date(_today())
{
    setObjectName(QStringLiteral("detail_charts_tab"));
    auto *layout = new QVBoxLayout(this);

    auto *controls = new QHBoxLayout;
    controls->setSpacing(10);
    const QString arrow_sheet =
        QStringLiteral("QPushButton { background: %1; color: %2; border: 2px solid %3; border-radius: 8px;"
                       " font-size: 18pt; font-weight: bold; }"
                       "QPushButton:hover { border-color: %2; }"
                       "QPushButton:disabled { background: %4; color: %5; }")
            .arg(m_colors[QStringLiteral("bg_card")], m_colors[QStringLiteral("primary")],
                 m_colors[QStringLiteral("border")], m_colors[QStringLiteral("bg_secondary")],
                 m_colors[QStringLiteral("text_hint")]);
    m_prev_button = new QPushButton(QStringLiteral("◀"), this);
    m_prev_button->setObjectName(QStringLiteral("prev_date_btn"));
    m_prev_button->setFixedSize(48, 48);
    m_prev_button->setStyleSheet(arrow_sheet);
    // The date is a flat button so that a click on it can open the calendar.
    m_date_label = new QPushButton(m_current_date.toString(QStringLiteral("yyyy-MM-dd")), this);
    m_date_label->setObjectName(QStringLiteral("date_label"));
    m_date_label->setFlat(true);
    m_date_label->setFixedHeight(48);
    m_date_label->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-size: 16pt; font-weight: bold;"
                                               " border: none; background: transparent; padding: 0 12px; }"
                                               "QPushButton:hover { color: %2; }")
                                    .arg(m_colors[QStringLiteral("primary")], m_colors[QStringLiteral("secondary")]));
    m_next_button = new QPushButton(QStringLiteral("▶"), this);
    m_next_button->setObjectName(QStringLiteral("next_date_btn"));
    m_next_button->setFixedSize(48, 48);
    m_next_button->setStyleSheet(arrow_sheet);
    auto *refresh = new QPushButton(QStringLiteral("🔄 刷新"), this);
    refresh->setObjectName(QStringLiteral("refresh_btn"));
    refresh->setMinimumHeight(48);
    refresh->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #FFFFFF; font-size: 14pt;"
                                          " font-weight: bold; border: none; border-radius: 8px; padding: 0 20px; }"
                                          "QPushButton:hover { background: %2; }"
                                          "QPushButton:pressed { background: %3; }")
                               .arg(m_colors[QStringLiteral("primary")], m_colors[QStringLiteral("secondary")],
                                    m_colors[QStringLiteral("text_secondary")]));
    controls->addWidget(m_prev_button);
    controls->addWidget(m_date_label);
    controls->addWidget(m_next_button);
    m_export_button = new QPushButton(QStringLiteral("导出"), this);
    m_export_button->setObjectName(QStringLiteral("export_btn"));
    m_export_button->setMinimumHeight(48);
    // Builds on the refresh button's sheet, so that one must be set first. The added rule greys
    // the button out while an export runs.
    m_export_button->setStyleSheet(refresh->styleSheet()
                                   + QStringLiteral("QPushButton:disabled { background: %1; color: %2; }")
                                         .arg(m_colors[QStringLiteral("bg_secondary")],
                                              m_colors[QStringLiteral("text_hint")]));
    controls->addStretch();
    controls->addWidget(m_export_button);
    controls->addWidget(refresh);
    layout->addLayout(controls);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("charts_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the scroll area, while the charts keep their fixed height
    // and scroll when the window is too low.
    scroll->setWidgetResizable(true);
    auto *content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("charts_content"));
    content->setAttribute(Qt::WA_TranslucentBackground);
    auto *blocks = new QVBoxLayout(content);
    blocks->setSpacing(14);
    // The first argument is more than an object name: it selects the kind of vertical axis and is
    // the key under which _draw later finds the chart.
    blocks->addWidget(_build_chart_block(QStringLiteral("posture"), QStringLiteral("📊 姿态图表")));
    blocks->addWidget(_build_chart_block(QStringLiteral("temperature"), QStringLiteral("🌡️ 体温图表")));
    blocks->addWidget(_build_chart_block(QStringLiteral("breathing_rate"), QStringLiteral("💨 呼吸率图表")));
    blocks->addStretch();
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    connect(m_prev_button, &QPushButton::clicked, this, &DetailChartsTab::on_prev_date_clicked);
    connect(m_next_button, &QPushButton::clicked, this, &DetailChartsTab::on_next_date_clicked);
    connect(m_date_label, &QPushButton::clicked, this, &DetailChartsTab::on_date_label_clicked);
    connect(refresh, &QPushButton::clicked, this, &DetailChartsTab::refresh_clicked);
    m_exporter = new DeviceDayExporter(this);
    connect(m_export_button, &QPushButton::clicked, this, &DetailChartsTab::_choose_export_directory);
    connect(m_exporter, &DeviceDayExporter::finished, this,
            [this](const DayExportResult &result) { _export_done(result); });
    // Answers to other requests arrive here as well; _draw sorts them out by serial. With this tab
    // as context, the connection ends when the tab is destroyed.
    connect(&m_reader, &DeviceHistoryReader::day_ready, this,
            [this](int serial, const DayHistory &history) { _draw(serial, history); });

    update_date_buttons_state();
    // A chart view and its scene are most of the window's first layout:
    // made on the next pass, so opening the window never holds the ward
    // for the whole of it at once.
    QTimer::singleShot(0, this, [this] { _attach_views(); });
}

DetailChartsTab::~DetailChartsTab() = default;

// One view per pass: each is a scene and a first layout of its own.
void DetailChartsTab::_attach_views()
{
    for (auto it = m_view_holders.cbegin(); it != m_view_holders.cend(); ++it) {
        // A holder that already has its view is passed over, so each pass continues where the last
        // one stopped without keeping a position.
        if (it.value()->layout()->count() > 0)
            continue;
        auto *view = new StillChartView(m_charts.value(it.key()), it.value());
        view->setObjectName(it.key() + QStringLiteral("_chart_view"));
        it.value()->layout()->addWidget(view);
        // With three charts the first two passes each schedule another, and the third runs out of
        // the loop and sets the flag.
        if (std::next(it) != m_view_holders.cend()) {
            QTimer::singleShot(0, this, [this] { _attach_views(); });
            return;
        }
    }
    m_views_attached = true;
}

QWidget *DetailChartsTab::_build_chart_block(const QString &name, const QString &title)
{
    auto *block = new QWidget(this);
    block->setObjectName(name + QStringLiteral("_block"));
    auto *column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    auto *heading = new QLabel(title, block);
    heading->setStyleSheet(QStringLiteral("font-size: 15pt; font-weight: bold; color: %1; background: transparent;")
                               .arg(m_colors[QStringLiteral("text_primary")]));
    column->addWidget(heading);

    // The chart is complete without a view: axes, series and even points can be set before
    // _attach_views shows it.
    auto *chart = new QChart;
    chart->setObjectName(name);
    chart->legend()->hide();
    chart->setMargins(QMargins(4, 4, 24, 4)); // room for the 24:00 label
    auto *x_axis = new QDateTimeAxis(chart);
    x_axis->setFormat(QStringLiteral("HH:mm"));
    x_axis->setTickCount(13); // every two hours of a day
    chart->addAxis(x_axis, Qt::AlignBottom);
    if (name == QLatin1String("posture")) {
        auto *y_axis = new QCategoryAxis(chart);
        y_axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
        const QStringList &order = detail_format::posture_order();
        // Runs backwards so that the first name ends up on top: with eight names the last sits at
        // 0 and the first at 7, which is the range set below. Counting this way also gives the
        // rising values that QCategoryAxis requires.
        for (qsizetype i = order.size() - 1; i >= 0; --i)
            y_axis->append(order[i], static_cast<qreal>(order.size() - 1 - i));
        y_axis->setStartValue(0);
        y_axis->setRange(0, 7);
        y_axis->setTruncateLabels(false);
        // Eight names on a 260 px chart: a smaller face so none is dropped as overlapping.
        QFont names = y_axis->labelsFont();
        names.setPointSizeF(8);
        y_axis->setLabelsFont(names);
        chart->addAxis(y_axis, Qt::AlignLeft);
    } else {
        auto *y_axis = new QValueAxis(chart);
        const bool temperature = name == QLatin1String("temperature");
        // Range and tick count belong together: 14 °C over 7 steps gives 2 °C each, and 80 over 4
        // steps gives 20. Changing one alone would put ticks on fractions, which the whole-number
        // format would hide.
        y_axis->setRange(temperature ? 28 : 0, temperature ? 42 : 80);
        y_axis->setTickCount(temperature ? 8 : 5); // a label every 2 °C, every 20 breaths
        y_axis->setLabelFormat(QStringLiteral("%d"));
        // QtCharts sizes a value axis by the labels at its ends: "0" at the
        // foot of 0..80 leaves too little room for "10" to "80", and it
        // would draw every one of them as "…".
        y_axis->setTruncateLabels(false);
        y_axis->setTitleText(temperature ? QStringLiteral("体温(°C)") : QStringLiteral("次/分"));
        chart->addAxis(y_axis, Qt::AlignLeft);
    }
    // Until the first redraw: the last 24 hours.
    const QDateTime now = clock_source::now_datetime();
    x_axis->setRange(now.addDays(-1), now);

    // Must be in the map before apply_chart_theme runs at the end, or this chart would miss its
    // colours.
    m_charts.insert(name, chart);
    // One series per chart for the window's life: a redraw replaces its
    // points instead of rebuilding series and axes.
    auto *series = new QLineSeries(chart);
    QPen pen(LINE_COLOR);
    pen.setWidth(2);
    series->setPen(pen);
    if (name == QLatin1String("posture")) {
        // A single posture entry makes no line, so the markers are what keeps it visible.
        series->setPointsVisible(true);
        series->setMarkerSize(3);
    }
    // The series has to be in the chart before axes can be attached to it. The loop runs before
    // the hour axis is added, which is what leaves that axis unattached.
    chart->addSeries(series);
    for (QAbstractAxis *axis : chart->axes())
        series->attachAxis(axis);
    // The day ends at 23:59:59.999, so the date-time axis would label its
    // ticks 01:59, 03:59, ...; its labels give way to whole hours on a
    // category axis over the same span (see _apply_axes_range).
    x_axis->setLabelsVisible(false);
    auto *hours = new QCategoryAxis(chart);
    hours->setObjectName(QStringLiteral("hour_labels"));
    hours->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    hours->setTitleText(QStringLiteral("时间"));
    // The date-time axis still draws the grid and the line although its labels are off; a second
    // set would lie on top of it.
    hours->setGridLineVisible(false);
    hours->setLineVisible(false);
    hours->setTruncateLabels(false);
    // Attached to no series, it spans the plot on its own scale: milliseconds
    // into the day, so its labels never change with the day shown.
    hours->setStartValue(0);
    // The span is as long as the one from day_start to day_end, 86399999 milliseconds, so the hour
    // labels stand under the matching points.
    hours->setRange(0, DAY_MS - 1);
    chart->addAxis(hours, Qt::AlignBottom);
    // Two-hour steps give thirteen labels, 00:00 to 24:00, until the plot first reports its size.
    _label_hours(hours, 2);
    // As many hour labels as the plot's width holds apart (a narrow window
    // would run them together).
    connect(chart, &QChart::plotAreaChanged, this, [this, hours](const QRectF &plot) {
        // The measured label plus 16 pixels of space is the room each hour needs. This runs on
        // every change of the plot area, and _label_hours returns at once if the step is still the
        // same.
        const int label = QFontMetrics(hours->labelsFont()).horizontalAdvance(QStringLiteral("00:00")) + 16;
        _label_hours(hours, detail_format::hour_label_step(plot.width(), label));
    });

    auto *holder = new QWidget(block);
    holder->setFixedHeight(CHART_HEIGHT);
    auto *stack = new QStackedLayout(holder);
    // The view comes a pass after the window is built (see _attach_views).
    auto *view_holder = new QWidget(holder);
    auto *view_column = new QVBoxLayout(view_holder);
    view_column->setContentsMargins(0, 0, 0, 0);
    // The order of adding fixes the page numbers: 0 is the chart and 1 the retention hint.
    // update_charts switches by these numbers.
    stack->addWidget(view_holder);
    m_view_holders.insert(name, view_holder);
    auto *hint = new QLabel(holder);
    hint->setObjectName(name + QStringLiteral("_retention_hint"));
    hint->setAlignment(Qt::AlignCenter);
    stack->addWidget(hint);
    m_stacks.insert(name, stack);
    m_hints.insert(name, hint);
    column->addWidget(holder);
    // Runs after both axes and the hint exist, so all of them are coloured. Blocks built earlier
    // are coloured again with the same values.
    apply_chart_theme(m_theme);
    return block;
}

// The current step is remembered as a property on the axis. A fresh axis has none, which reads as
// 0, so the first call always writes the labels. The step must be above zero, or the loop below
// would not end.
void DetailChartsTab::_label_hours(QCategoryAxis *hours, int step)
{
    if (hours->property("hour_step").toInt() == step)
        return;
    hours->setProperty("hour_step", step);
    // Old labels go first because the axis does not accept a label it already has, and most hours
    // appear in more than one step.
    for (const QString &label : hours->categoriesLabels())
        hours->remove(label);
    // 24:00 is put one millisecond early, since 24 * 3600000 would lie just past the end of the
    // axis. A step of 3 gives nine labels; a step that does not divide 24 would leave 24:00 out.
    for (int hour = 0; hour <= 24; hour += step)
        hours->append(QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0')),
                      hour == 24 ? DAY_MS - 1 : hour * 3600000.0);
}

// The shown date, the limits of the arrows and the retention check all take today from this one
// clock.
QDate DetailChartsTab::_today()
{
    return clock_source::now_datetime().date();
}

// With 30 days kept and today the 31st, the 1st is still read, since part of it may remain; only
// earlier days count as beyond.
bool DetailChartsTab::beyond_retention() const
{
    // The daily cleanup drops readings older than the retention span from
    // now; a day ending before that holds nothing any more.
    return m_current_date < _today().addDays(-m_retention_days);
}

void DetailChartsTab::_apply_axes_range()
{
    const QDateTime start = day_start(m_current_date);
    const QDateTime end = day_end(m_current_date);
    for (QChart *chart : std::as_const(m_charts)) {
        // The hour axis is horizontal too, but it is no date-time axis, so the cast leaves its
        // fixed scale alone.
        for (QAbstractAxis *axis : chart->axes(Qt::Horizontal))
            if (auto *x_axis = qobject_cast<QDateTimeAxis *>(axis))
                x_axis->setRange(start, end);
    }
}

// Either shows the retention hint at once or starts a read and returns; in the second case the
// points change only when _draw gets the answer. charts_drawn follows in both cases once the
// display is settled.
void DetailChartsTab::update_charts()
{
    try {
        // The old day's points fall outside the new span at once and are
        // replaced when the reads arrive: no second redraw to empty them.
        _apply_axes_range();
        if (beyond_retention()) {
            // The points are removed although the hint covers them, so no old day is left in the
            // series.
            for (QChart *chart : std::as_const(m_charts))
                qobject_cast<QLineSeries *>(chart->series().first())->clear();
            const QString text = QStringLiteral("超出数据保留期（%1 天）").arg(m_retention_days);
            for (auto it = m_hints.cbegin(); it != m_hints.cend(); ++it) {
                it.value()->setText(text);
                m_stacks[it.key()]->setCurrentIndex(1);
            }
            // Zero stands for no read awaited. An answer still on its way for the previous day is
            // then dropped and cannot draw behind the hint.
            m_waiting_serial = 0;
            emit charts_drawn();
            return;
        }
        // Brings the charts back after a day that showed the hint.
        for (QStackedLayout *stack : std::as_const(m_stacks))
            stack->setCurrentIndex(0);
        // The changes seen since start-up, once there are any, are drawn
        // instead of the stored posture rows (see _draw), which then need no read.
        m_waiting_serial =
            m_reader.request_day(m_record.mac_address, m_current_date, m_record.posture_history.size() == 0);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("更新图表失败: ") + QString::fromUtf8(e.what()));
    }
}

void DetailChartsTab::_draw(int serial, const DayHistory &history)
{
    // When the user steps quickly, only the last request counts: of serials 5, 6 and 7, the first
    // two are dropped. The serial is stored after request_day returns, so an answer has to arrive
    // later than that call.
    if (serial != m_waiting_serial)
        return; // an older day, or another window's
    m_waiting_serial = 0;
    try {
        // An error does not stop the drawing: whatever came with it is shown, and empty lists
        // clear the old day's points.
        if (!history.error.isEmpty())
            logging::diag(QStringLiteral("更新图表失败: ") + history.error);
        auto series_of = [this](const QString &name) {
            return qobject_cast<QLineSeries *>(m_charts[name]->series().first());
        };
        // Points are collected first and handed over in one replace, so the chart updates once and
        // not for each reading. A reading without a value is left out, and the line then joins its
        // neighbours.
        auto numeric = [&](const QString &name, const QList<ChartPoint> &points) {
            QList<QPointF> xy;
            xy.reserve(points.size());
            for (const ChartPoint &p : points)
                if (p.value)
                    xy.append(QPointF(static_cast<qreal>(p.timestamp.toMSecsSinceEpoch()), *p.value));
            series_of(name)->replace(xy);
        };
        numeric(QStringLiteral("temperature"), history.temperature);
        numeric(QStringLiteral("breathing_rate"), history.breathing_rate);

        // Posture: the changes seen since start-up, else what the store holds.
        QList<QPointF> xy;
        if (m_record.posture_history.size() > 0) {
            // Entries of all days are added without a filter; the axis range set by update_charts
            // decides which of them can be seen.
            for (const auto &entry : m_record.posture_history) {
                const auto y = detail_format::posture_axis_value_of(jsonutil::ss(value_of(entry.value)));
                // A posture without a place on the axis is skipped. These timestamps are in
                // seconds and the axis counts milliseconds, hence the factor of 1000 that the
                // stored rows below do not need.
                if (y)
                    xy.append(QPointF(entry.timestamp * 1000.0, *y));
            }
        } else {
            for (const DataPoint &row : history.posture) {
                Json value;
                // A posture inside the row's data object goes before the row's plain value. If
                // neither is there the value stays null, and the row is drawn only if a null has a
                // place on the axis.
                if (row.data && row.data->is_object() && row.data->contains("posture"))
                    value = (*row.data)["posture"];
                else if (row.value)
                    value = *row.value;
                if (const auto y = detail_format::posture_axis_value_of(value))
                    xy.append(QPointF(static_cast<qreal>(row.timestamp.toMSecsSinceEpoch()), *y));
            }
        }
        // An empty list is passed on as well, which clears the posture of the day shown before.
        series_of(QStringLiteral("posture"))->replace(xy);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("更新图表失败: ") + QString::fromUtf8(e.what()));
    }
    // Outside the try block, so listeners hear of every accepted answer, even one whose drawing
    // failed. Dropped answers emit nothing.
    emit charts_drawn();
}

// The one way to change the day. The date is stored first because the button states and the
// request are both worked out from it. It does not check the range: the arrows and the calendar do
// that before calling.
void DetailChartsTab::_set_day(const QDate &day)
{
    m_current_date = day;
    m_date_label->setText(day.toString(QStringLiteral("yyyy-MM-dd")));
    update_date_buttons_state();
    update_charts();
}

// The limit counts today as one of the days offered: if DAYS_OFFERED were 7, the earliest day
// would be today minus 6. It is tested here again because today may have moved on since the button
// was last enabled.
void DetailChartsTab::on_prev_date_clicked()
{
    if (m_current_date > _today().addDays(-(DAYS_OFFERED - 1)))
        _set_day(m_current_date.addDays(-1));
}

void DetailChartsTab::on_next_date_clicked()
{
    if (m_current_date < _today())
        _set_day(m_current_date.addDays(1));
}

// Uses the same limits as the two click handlers and the calendar, so a change to the span has to
// be made in all of them.
void DetailChartsTab::update_date_buttons_state()
{
    const QDate today = _today();
    m_prev_button->setEnabled(m_current_date > today.addDays(-(DAYS_OFFERED - 1)));
    m_next_button->setEnabled(m_current_date < today);
}

void DetailChartsTab::on_date_label_clicked()
{
    // The dialog lives on the stack and owns the widgets created below, so they go with it when
    // the method returns. exec() runs an event loop of its own, and answers from the reader may
    // still be drawn while the calendar is open.
    QDialog picker(this);
    picker.setObjectName(QStringLiteral("date_picker"));
    picker.setWindowTitle(QStringLiteral("选择日期"));
    picker.setFixedSize(350, 300);
    auto *column = new QVBoxLayout(&picker);
    auto *calendar = new QCalendarWidget(&picker);
    calendar->setObjectName(QStringLiteral("date_calendar"));
    calendar->setGridVisible(true);
    const QDate today = _today();
    // The calendar offers exactly the days the arrows can reach, so the chosen date needs no
    // further check.
    calendar->setDateRange(today.addDays(-(DAYS_OFFERED - 1)), today);
    calendar->setSelectedDate(m_current_date);
    calendar->setStyleSheet(QStringLiteral("QCalendarWidget QAbstractItemView { selection-background-color: #10C8BF; }"));
    column->addWidget(calendar);
    auto *row = new QHBoxLayout;
    auto *cancel = new QPushButton(QStringLiteral("取消"), &picker);
    cancel->setObjectName(QStringLiteral("date_cancel"));
    cancel->setStyleSheet(QStringLiteral("QPushButton { background: #6c757d; color: white; border: none;"
                                         " border-radius: 6px; padding: 6px 18px; }"
                                         "QPushButton:hover { background: #5a6268; }"));
    auto *ok = new QPushButton(QStringLiteral("确定"), &picker);
    ok->setObjectName(QStringLiteral("date_ok"));
    ok->setStyleSheet(QStringLiteral("QPushButton { background: #10C8BF; color: white; border: none;"
                                     " border-radius: 6px; padding: 6px 18px; }"
                                     "QPushButton:hover { background: #17924f; }"));
    row->addStretch();
    row->addWidget(cancel);
    row->addWidget(ok);
    column->addLayout(row);
    connect(cancel, &QPushButton::clicked, &picker, &QDialog::reject);
    connect(ok, &QPushButton::clicked, &picker, &QDialog::accept);
    // Cancelling or closing the dialog leaves the day as it is. Confirming the day already shown
    // reads it again.
    if (picker.exec() == QDialog::Accepted)
        _set_day(calendar->selectedDate());
}

// Any theme other than "dark" gets the light colours. It covers all charts built so far, so it
// serves both a new block and a later change of theme; the colour of the data lines stays the
// same.
void DetailChartsTab::apply_chart_theme(const QString &theme)
{
    m_theme = theme;
    const bool dark = theme == QLatin1String("dark");
    const QColor background(dark ? QStringLiteral("#161819") : QStringLiteral("#FFFFFF"));
    const QColor axis_color(dark ? QStringLiteral("#FFFFFF") : QStringLiteral("#757575"));
    const qreal grid_opacity = dark ? 0.3 : 0.15;
    // The grid is the axis colour made mostly transparent, and less so on dark, where it is harder
    // to see.
    QColor grid = axis_color;
    grid.setAlphaF(static_cast<float>(grid_opacity));
    for (QChart *chart : std::as_const(m_charts)) {
        chart->setBackgroundBrush(background);
        chart->setPlotAreaBackgroundVisible(false);
        for (QAbstractAxis *axis : chart->axes()) {
            axis->setLinePenColor(axis_color);
            axis->setLabelsColor(axis_color);
            axis->setTitleBrush(axis_color);
            axis->setGridLineColor(grid);
        }
    }
    // The hint takes the chart's background, so switching pages changes only what is written on
    // it.
    for (QLabel *hint : std::as_const(m_hints))
        hint->setStyleSheet(QStringLiteral("background: %1; color: %2; font-size: 14pt; border-radius: 8px;")
                                .arg(background.name(), axis_color.name()));
}

bool DetailChartsTab::is_exporting() const
{
    return m_exporter->is_running();
}

void DetailChartsTab::_choose_export_directory()
{
    try {
        // Parented to the detail window: a kiosk station has no window manager to raise it.
        const QString directory =
            QFileDialog::getExistingDirectory(window(), QStringLiteral("导出"), export_folder::start_directory());
        // An empty path means the dialog was cancelled, and nothing is started.
        if (!directory.isEmpty())
            export_day_to(directory);
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("导出失败: ") + QString::fromUtf8(e.what()));
    }
}

// Fills a request with the day shown at this moment, so stepping to another day during the export
// does not change what is written. Returns false, with the button left as it was, when the
// exporter does not start.
bool DetailChartsTab::export_day_to(const QString &directory)
{
    DayExportRequest request;
    request.db_path = m_reader.db_path();
    request.mac_address = m_record.mac_address;
    request.room_number = m_record.room_number;
    request.baby_name = m_record.baby_name;
    request.day = m_current_date;
    request.directory = directory;
    if (!m_exporter->start(request))
        return false;
    // Disabled only after a successful start, because only then will _export_done come to enable
    // it again. The finished signal has to arrive after this line, or the button would stay
    // disabled.
    m_export_button->setEnabled(false);
    return true;
}

void DetailChartsTab::_export_done(const DayExportResult &result)
{
    // Done before the result is looked at, so a failed export can be tried again.
    m_export_button->setEnabled(true);
    // The two paths go in through one arg call, which fills both places in a single pass. In
    // separate calls, a folder name containing "%4" would be taken for the next placeholder.
    const QString message =
        result.ok ? QStringLiteral("已导出 %1 条读数、%2 条报警事件到:\n%3\n%4")
                        .arg(result.reading_rows)
                        .arg(result.event_rows)
                        .arg(QDir::toNativeSeparators(result.readings_path),
                             QDir::toNativeSeparators(result.events_path))
                  : QStringLiteral("无法写入CSV文件: ") + result.error;
    if (!result.ok)
        logging::diag(QStringLiteral("导出失败: ") + result.error);
    // Not modal to the ward: the box waits on the detail window only.
    auto *box = new QMessageBox(result.ok ? QMessageBox::Information : QMessageBox::Warning,
                                result.ok ? QStringLiteral("导出完成") : QStringLiteral("导出失败"), message,
                                QMessageBox::Ok, window());
    box->setObjectName(QStringLiteral("export_result_box"));
    // open() returns at once, so the box must outlive this method and delete itself when the user
    // closes it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    // Sent while the box is still open, with the same text it shows.
    emit export_finished(result.ok, message);
}
