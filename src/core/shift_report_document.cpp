/*
 * Turns a ShiftReport into HTML, printed or PDF pages, plain tables and CSV files. sections_of
 * lays the report out once as headings, lines and tables; to_html, render and detail_tables all
 * take that list, so a change there shows in each of them, while the CSV functions read the report
 * directly. Printing sends the same sections through PagePainter twice, first dry to count the
 * pages and then for real, because the footer of each page names the total. Times are written in
 * the machine's local zone by format_time.
 */
#include "core/shift_report_document.h"

#include <QDateTime>
#include <QFont>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPdfWriter>

#include <algorithm>
#include <cmath>

namespace shift_report_document {

namespace {

// Headings, lines and cells pass through here on their way into the HTML, so a name or message
// holding <, > or & shows as written and does not break the markup.
QString esc(const QString &text)
{
    return text.toHtmlEscaped();
}

// A room that is not set gets words of its own, so the cell is not blank. The CSV rows do not use
// this and leave the field empty.
QString room_text(const QString &room)
{
    return room.isEmpty() ? QStringLiteral("未设置") : room;
}

QString baby_text(const QString &baby)
{
    return baby.isEmpty() ? QStringLiteral("未命名") : baby;
}

// A missing value shows as a dash, so that "nothing measured" is not taken for zero.
QString number(std::optional<double> value, int decimals)
{
    return value ? QString::number(*value, 'f', decimals) : QStringLiteral("-");
}

QString pause_text(std::optional<double> seconds)
{
    return seconds ? QStringLiteral("%1 秒").arg(std::lround(*seconds)) : QStringLiteral("-");
}

QString readings_text(const BabySummary &baby)
{
    QString text = QStringLiteral("%1 / %2").arg(baby.readings_received).arg(baby.readings_expected);
    // The gap is added only when something is missing, and the test for a positive expected count
    // also keeps the division below from dividing by zero. With 43200 expected, 43195 received
    // gives a share of about 0.01% and shows just the 5 missing; 42000 received shows 1200 missing
    // and 2.8%.
    if (baby.readings_expected > 0 && baby.readings_received < baby.readings_expected) {
        const qint64 missing = baby.readings_expected - baby.readings_received;
        const double share = 100.0 * static_cast<double>(missing) / static_cast<double>(baby.readings_expected);
        // A few seconds lost at a reconnect read as a count; a real gap also as a share.
        text += share >= 1.0 ? QStringLiteral(" (缺 %1, %2%)").arg(missing).arg(share, 0, 'f', 1)
                             : QStringLiteral(" (缺 %1)").arg(missing);
    }
    return text;
}

QString category_counts_text(const QMap<QString, int> &counts)
{
    QStringList parts;
    // Goes through categories() and not through the map, whose keys are in alphabetical order, so
    // the parts come in priority order. Categories with a zero count are left out.
    for (const QString &category : shift_report::categories())
        if (counts.value(category) > 0)
            parts.append(QStringLiteral("%1 %2").arg(shift_report::category_label(category)).arg(counts.value(category)));
    return parts.isEmpty() ? QStringLiteral("无") : parts.join(QStringLiteral("，"));
}

QString actions_summary(const QList<ReportAction> &actions)
{
    QMap<QString, int> by_action;
    for (const ReportAction &a : actions)
        by_action[a.action] += 1;
    QStringList parts;
    // Known actions come first, in this fixed order. take() removes each one from the map as it is
    // written, so the loop after this one finds just the actions not named here and none is listed
    // twice.
    for (const char *name : {"ignored", "paused", "acknowledged", "added_to_todo", "resolved"}) {
        const QString key = QLatin1String(name);
        if (by_action.value(key) > 0)
            parts.append(QStringLiteral("%1 %2").arg(shift_report::action_label(key)).arg(by_action.take(key)));
    }
    for (auto it = by_action.cbegin(); it != by_action.cend(); ++it)
        parts.append(QStringLiteral("%1 %2").arg(shift_report::action_label(it.key())).arg(it.value()));
    return parts.isEmpty() ? QStringLiteral("无") : parts.join(QStringLiteral("，"));
}

// The report as a list of sections, shared by the HTML and the page painter
// so that both show the same.
struct Line
{
    QString text;
    enum Look { NORMAL, MUTED, BOLD, ALERT } look = NORMAL;
};

// One block of the report, shown as heading, then lines, then table. The HTML and the page painter
// leave the table out unless both header and rows are filled, so a section may set its header
// before knowing whether rows will follow. widths should have one entry per header column; the
// painter takes 1 for a missing one.
struct Section
{
    QString heading;
    QList<Line> lines;
    QStringList header; // a table when not empty
    QList<QStringList> rows;
    QList<double> widths; // relative column widths
    bool detail = false;  // one of the long per-row tables
};

} // namespace

QString format_time(double epoch_seconds)
{
    // Rounded down to the millisecond, and the format drops the fraction, so a time is never shown
    // as a later second than it was. The fixed-width, year-first form is also what the action
    // table in sections_of is sorted by.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(epoch_seconds * 1000.0)))
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString format_range(const ReportTimeRange &range)
{
    return QStringLiteral("%1 至 %2").arg(format_time(range.start), format_time(range.end));
}

QString title(const ShiftReport &report)
{
    QStringList names;
    // Empty names are skipped, so no stray spaces are left around the ones that remain.
    for (const QString &name : {report.center_name, report.branch_name})
        if (!name.isEmpty())
            names.append(name);
    names.append(QStringLiteral("交班报告"));
    return names.join(QLatin1Char(' '));
}

namespace {

// The single source of what is shown and in which order. The sections up to the alarm counts form
// the summary; those marked detail are the ones to_html can leave out and detail_tables hands on.
QList<Section> sections_of(const ShiftReport &report)
{
    QList<Section> out;
    Section top;
    top.lines.append({QStringLiteral("时间范围: %1　　生成时间: %2")
                          .arg(format_range(report.range), format_time(report.generated_at)),
                      Line::MUTED});
    out.append(top);

    // The state right now comes first: it is what the incoming nurse acts on.
    Section now;
    now.heading = QStringLiteral("当前状态");
    now.lines.append(report.alarm_blocked ? Line{QStringLiteral("警报已屏蔽"), Line::ALERT}
                                          : Line{QStringLiteral("警报: 已启用")});
    now.lines.append(report.sound_enabled ? Line{QStringLiteral("警报声音: 开启")}
                                          : Line{QStringLiteral("警报声音已关闭"), Line::ALERT});
    out.append(now);

    Section offline;
    // The line with the count stays even when it is 0; the table then has no rows and is not
    // drawn.
    offline.lines.append({QStringLiteral("离线设备: %1").arg(report.offline.size()), Line::BOLD});
    offline.header = {QStringLiteral("房间"), QStringLiteral("宝宝"), QStringLiteral("设备"), QStringLiteral("离线自")};
    offline.widths = {1, 2, 2, 2};
    for (const ReportOffline &o : report.offline)
        offline.rows.append({room_text(report.room_of(o.mac_address)), baby_text(report.baby_name_of(o.mac_address)),
                             o.mac_address, o.since ? format_time(*o.since) : QStringLiteral("未收到数据")});
    out.append(offline);

    Section silences;
    silences.lines.append({QStringLiteral("静音中: %1").arg(report.silences.size()), Line::BOLD});
    silences.header = {QStringLiteral("房间"), QStringLiteral("宝宝"), QStringLiteral("类别"), QStringLiteral("静音至")};
    silences.widths = {1, 2, 2, 2};
    for (const ReportSilence &s : report.silences)
        silences.rows.append({room_text(report.room_of(s.mac_address)), baby_text(report.baby_name_of(s.mac_address)),
                              shift_report::category_label(s.category), format_time(s.until)});
    out.append(silences);

    Section counts;
    counts.heading = QStringLiteral("报警统计");
    counts.lines.append({QStringLiteral("报警总数: %1").arg(report.alarm_total), Line::BOLD});
    counts.header = {QStringLiteral("类别")};
    counts.widths = {3};
    // Header and cells both loop over STATUSES, so the columns line up. A width is added with each
    // header cell to keep the two lists equally long.
    for (const QString &status : shift_report::STATUSES) {
        counts.header.append(shift_report::status_label(status));
        counts.widths.append(1);
    }
    counts.header.append(QStringLiteral("合计"));
    counts.widths.append(1);
    for (const QString &category : shift_report::categories()) {
        QStringList row{shift_report::category_label(category)};
        // The row's total is summed from the cells just written, so it always agrees with the
        // columns beside it.
        int sum = 0;
        for (const QString &status : shift_report::STATUSES) {
            const int n = report.ward_count(category, status);
            sum += n;
            row.append(QString::number(n));
        }
        if (category == QLatin1String(shift_report::UNKNOWN_CATEGORY) && sum == 0)
            continue; // only shown when the history holds such alarms
        row.append(QString::number(sum));
        counts.rows.append(row);
    }
    out.append(counts);

    Section todos;
    todos.detail = true;
    todos.heading = QStringLiteral("待办事项: %1").arg(report.open_todos.size());
    // With nothing pending the header stays empty too, so detail_tables passes on a table without
    // columns and just the heading with its 0 is shown.
    if (!report.open_todos.isEmpty()) {
        todos.header = {QStringLiteral("时间"), QStringLiteral("房间"), QStringLiteral("宝宝"), QStringLiteral("报警"),
                        QStringLiteral("数值")};
        todos.widths = {2.2, 1, 1.5, 3, 1.3};
    }
    for (const ReportTodo &t : report.open_todos)
        todos.rows.append({format_time(t.timestamp), room_text(report.room_of(t.mac_address)),
                           baby_text(report.baby_name_of(t.mac_address)), t.message, t.metric_value_text});
    out.append(todos);

    Section babies;
    babies.detail = true;
    babies.heading = QStringLiteral("宝宝明细");
    babies.header = {QStringLiteral("房间"),         QStringLiteral("宝宝"),
                     QStringLiteral("报警"),         QStringLiteral("报警类别"),
                     QStringLiteral("最长呼吸暂停"), QStringLiteral("体温 最低/最高 (°C)"),
                     QStringLiteral("读数 收到/应收"), QStringLiteral("护理操作")};
    // Shares of the page width, not lengths: they add up to 13, so the alarm categories with 3.2
    // get about a quarter of it. A new column needs a header, a width and a cell in each row.
    babies.widths = {0.8, 1.3, 0.7, 3.2, 1.2, 1.4, 2.2, 2.2};
    for (const BabySummary &b : report.babies)
        babies.rows.append({room_text(b.room_number), baby_text(b.baby_name), QString::number(b.alarm_total),
                            category_counts_text(b.alarms_by_category), pause_text(b.longest_pause_seconds),
                            QStringLiteral("%1 / %2").arg(number(b.temp_min, 1), number(b.temp_max, 1)),
                            readings_text(b), actions_summary(b.actions)});
    out.append(babies);

    Section actions;
    actions.detail = true;
    actions.heading = QStringLiteral("护理操作记录");
    // Rows are collected baby by baby, so they are in time order within one baby but not across
    // the ward until the sort below.
    for (const BabySummary &b : report.babies)
        for (const ReportAction &a : b.actions)
            actions.rows.append({format_time(a.timestamp), room_text(b.room_number), baby_text(b.baby_name),
                                 action_text_of(a), a.message});
    // Compares the time text in the first cell, which orders by date and clock time as it is
    // written year first with fixed widths. The sort is stable, so actions within the same second
    // keep the order in which the babies are listed.
    std::stable_sort(actions.rows.begin(), actions.rows.end(),
                     [](const QStringList &x, const QStringList &y) { return x.first() < y.first(); });
    if (actions.rows.isEmpty()) {
        actions.lines.append({QStringLiteral("无"), Line::MUTED});
    } else {
        actions.header = {QStringLiteral("时间"), QStringLiteral("房间"), QStringLiteral("宝宝"), QStringLiteral("操作"),
                          QStringLiteral("报警")};
        actions.widths = {2.2, 1, 1.5, 1.2, 3};
    }
    out.append(actions);
    return out;
}

} // namespace

QString to_html(const ShiftReport &report, bool dark, bool summary_only)
{
    // Text, muted text and borders follow the theme; the accent and alarm colours are the same in
    // both.
    const QString text = dark ? QStringLiteral("#FFFFFF") : QStringLiteral("#333333");
    const QString muted = dark ? QStringLiteral("#B0B0B0") : QStringLiteral("#666666");
    const QString border = dark ? QStringLiteral("#4A4A4A") : QStringLiteral("#D0D0D0");
    const QString accent = QStringLiteral("#10C8BF");
    const QString alarm = QStringLiteral("#FF3B3E");
    // One CJK family for Latin and Chinese cells alike, so the rows' baselines agree.
    QString html =
        QStringLiteral("<html><body style=\"color: %1; font-family: 'Noto Sans CJK SC';\">").arg(text);
    for (const Section &section : sections_of(report)) {
        // Skips the whole section, heading included, which leaves the current state and the alarm
        // counts.
        if (summary_only && section.detail)
            continue;
        // Both values go into one arg() call. With two calls in a row, a "%1" inside the first
        // text would be taken for a place to fill by the second.
        if (!section.heading.isEmpty())
            html += QStringLiteral("<h3 style=\"color: %1; margin-top: 14px;\">%2</h3>").arg(accent, esc(section.heading));
        for (const Line &line : section.lines) {
            switch (line.look) {
            case Line::MUTED:
                html += QStringLiteral("<p style=\"color: %1;\">%2</p>").arg(muted, esc(line.text));
                break;
            case Line::BOLD:
                html += QStringLiteral("<p><b>%1</b></p>").arg(esc(line.text));
                break;
            case Line::ALERT:
                html += QStringLiteral("<p><b style=\"color: %1;\">%2</b></p>").arg(alarm, esc(line.text));
                break;
            default:
                html += QStringLiteral("<p>%1</p>").arg(esc(line.text));
            }
        }
        // A header over no rows would say nothing, so the table is left out; the lines above have
        // already been written.
        if (section.header.isEmpty() || section.rows.isEmpty())
            continue;
        // The % of the width is not followed by a digit, so arg() leaves it alone and fills in
        // just the border colour.
        html += QStringLiteral("<table width=\"100%\" cellspacing=\"0\" cellpadding=\"4\" border=\"1\" "
                               "style=\"border-collapse: collapse; border-color: %1;\"><tr>")
                    .arg(border);
        for (const QString &h : section.header)
            html += QStringLiteral("<th align=\"left\">") + esc(h) + QStringLiteral("</th>");
        html += QStringLiteral("</tr>");
        for (const QStringList &row : section.rows) {
            html += QStringLiteral("<tr>");
            // Cells are joined with + and not through arg(), so a % in a message stays as it is.
            for (const QString &cell : row)
                html += QStringLiteral("<td>") + esc(cell) + QStringLiteral("</td>");
            html += QStringLiteral("</tr>");
        }
        html += QStringLiteral("</table>");
    }
    return html + QStringLiteral("</body></html>");
}

namespace {

// Paints sections on pages: rows are never split, a table's header is
// repeated on each page it continues on, and every page gets the report's
// names, its window and the printing time.
class PagePainter
{
public:
    // Reads resolution and page layout once, so both must be set on the device before this is
    // constructed. The painter, device and report are held by reference and have to outlive the
    // object.
    PagePainter(QPainter &painter, QPagedPaintDevice &device, const ShiftReport &report, double printed_at)
        : m_painter(painter)
        , m_device(device)
        , m_report(report)
        , m_printed_at(printed_at)
    {
        const int dpi = device.logicalDpiY();
        // In device pixels. Just its width and height are used, as drawing starts from 0, 0 at the
        // corner of the printable area.
        m_page = device.pageLayout().paintRectPixels(dpi);
        m_pt = dpi / 72.0;
        m_base = QFont(QStringLiteral("Noto Sans CJK SC"));
        m_base.setPointSizeF(8.5);
        // Leaves room for what _page_frame draws: the title down to 20 pt, the time line down to
        // 34 pt and the rule at 36 pt.
        m_top = 40 * m_pt;
        // The 18 pt kept free hold the footer, which starts 4 pt below this and is 14 pt high.
        m_bottom = m_page.height() - 18 * m_pt;
    }

    // Lays everything out without drawing and returns the page on which it ends. It goes through
    // the same _section code as paint, so page breaks fall in the same places; a step that moves
    // m_y must therefore do so in both passes.
    int pages_needed(const QList<Section> &sections)
    {
        m_dry = true;
        m_page_no = 1;
        m_y = m_top;
        for (const Section &s : sections)
            _section(s);
        return m_page_no;
    }

    bool paint(const QList<Section> &sections, int pages)
    {
        // Starts again from page 1 after the dry pass. The device already stands on its first
        // page, so its frame is drawn here; later frames come from _new_page. _page_frame also
        // puts m_y back to the top.
        m_dry = false;
        m_pages = pages;
        m_page_no = 1;
        _page_frame();
        for (const Section &s : sections)
            _section(s);
        return true;
    }

private:
    QFont _font(double points, bool bold = false) const
    {
        QFont f = m_base;
        f.setPointSizeF(points);
        f.setBold(bold);
        return f;
    }

    double _text_height(const QString &text, const QFont &font, double width) const
    {
        // Measured for the output device and not the screen, so the height comes in the same
        // pixels as m_y. The height of 1e6 is just a limit far beyond any page, so that the width
        // alone decides the wrapping.
        const QFontMetricsF metrics(font, &m_device);
        return metrics.boundingRect(QRectF(0, 0, width, 1e6), Qt::TextWordWrap, text).height();
    }

    void _new_page()
    {
        ++m_page_no;
        // In the dry pass a new page is just a higher count and a reset of m_y; the device must
        // not be touched, or blank pages would be put out.
        if (!m_dry) {
            m_device.newPage();
            _page_frame();
        }
        m_y = m_top;
    }

    void _page_frame()
    {
        // Called only in the drawing pass. It changes the painter's pen and font, so whatever is
        // drawn next has to set its own.
        m_y = m_top;
        const double w = m_page.width();
        m_painter.setPen(QColor(0x33, 0x33, 0x33));
        m_painter.setFont(_font(12, true));
        m_painter.drawText(QRectF(0, 0, w, 20 * m_pt), Qt::AlignLeft | Qt::AlignVCenter, title(m_report));
        m_painter.setFont(_font(8));
        m_painter.drawText(QRectF(0, 20 * m_pt, w, 14 * m_pt), Qt::AlignLeft | Qt::AlignVCenter,
                           QStringLiteral("时间范围: %1　　打印时间: %2")
                               .arg(format_range(m_report.range), format_time(m_printed_at)));
        m_painter.setPen(QPen(QColor(0x10, 0xC8, 0xBF), 1.2 * m_pt));
        m_painter.drawLine(QPointF(0, 36 * m_pt), QPointF(w, 36 * m_pt));
        m_painter.setPen(QColor(0x66, 0x66, 0x66));
        // m_pages must hold the result of the dry pass by now, since the first page already names
        // the total.
        m_painter.drawText(QRectF(0, m_bottom + 4 * m_pt, w, 14 * m_pt), Qt::AlignRight | Qt::AlignVCenter,
                           QStringLiteral("第 %1 / %2 页").arg(m_page_no).arg(m_pages));
    }

    void _ensure(double height)
    {
        // Does nothing when already at the top of a page: a block taller than a page would not fit
        // on the next one either, and breaking there would leave an empty page.
        if (m_y + height > m_bottom && m_y > m_top)
            _new_page();
    }

    // Measures first, breaks the page if needed, then draws and moves down. m_y is read after
    // _ensure, as a page break resets it. The gap is not part of the height checked, so a line may
    // end right at the bottom edge.
    void _text(const QString &text, const QFont &font, const QColor &color, double gap_after)
    {
        const double w = m_page.width();
        const double h = _text_height(text, font, w);
        _ensure(h);
        if (!m_dry) {
            m_painter.setFont(font);
            m_painter.setPen(color);
            m_painter.drawText(QRectF(0, m_y, w, h), Qt::TextWordWrap, text);
        }
        m_y += h + gap_after;
    }

    // Scales the shares to the full page width: shares of 1, 2, 2 and 2 on a page 700 pixels wide
    // give 100, 200, 200 and 200. The same rule for missing shares applies to the sum and to the
    // widths, so the columns always fill the page.
    QList<double> _columns(const Section &s) const
    {
        double sum = 0;
        for (int i = 0; i < s.header.size(); ++i)
            sum += i < s.widths.size() ? s.widths.at(i) : 1.0;
        QList<double> widths;
        for (int i = 0; i < s.header.size(); ++i)
            widths.append(m_page.width() * (i < s.widths.size() ? s.widths.at(i) : 1.0) / sum);
        return widths;
    }

    double _row_height(const QStringList &cells, const QList<double> &widths, const QFont &font) const
    {
        double h = 0;
        // The tallest cell sets the height of the row. The 6 pt taken off the width and the 4 pt
        // added to the height are the cell padding in _row, 3 pt at each side and 2 pt above and
        // below; change them together or the text will not fit its cell.
        for (int i = 0; i < widths.size(); ++i)
            h = std::max(h, _text_height(i < cells.size() ? cells.at(i) : QString(), font, widths.at(i) - 6 * m_pt));
        return h + 4 * m_pt;
    }

    // Draws at m_y without checking the space, so the caller must have made room for h first. The
    // height is passed in so that it is measured once and used for both the check and the drawing.
    void _row(const QStringList &cells, const QList<double> &widths, const QFont &font, bool head, double h)
    {
        if (!m_dry) {
            double x = 0;
            m_painter.setFont(font);
            for (int i = 0; i < widths.size(); ++i) {
                const QRectF cell(x, m_y, widths.at(i), h);
                // Filled before the border and the text, which would otherwise be covered.
                if (head)
                    m_painter.fillRect(cell, QColor(0xEE, 0xF8, 0xF7));
                m_painter.setPen(QPen(QColor(0xD0, 0xD0, 0xD0), 0.5 * m_pt));
                m_painter.drawRect(cell);
                m_painter.setPen(QColor(0x33, 0x33, 0x33));
                m_painter.drawText(cell.adjusted(3 * m_pt, 2 * m_pt, -3 * m_pt, -2 * m_pt), Qt::TextWordWrap,
                                   i < cells.size() ? cells.at(i) : QString());
                x += widths.at(i);
            }
        }
        // Outside the dry test, because both passes have to move down by the same amount.
        m_y += h;
    }

    void _section(const Section &s)
    {
        const QFont body = _font(8.5);
        const QFont bold = _font(8.5, true);
        if (!s.heading.isEmpty()) {
            // A heading is not left alone at the foot of a page.
            _ensure(_text_height(s.heading, _font(11, true), m_page.width()) + 40 * m_pt);
            // This gap comes out of the 40 pt reserved above, so _text does not break the page
            // again between the check and the heading.
            m_y += 6 * m_pt;
            _text(s.heading, _font(11, true), QColor(0x0C, 0x9F, 0x98), 4 * m_pt);
        }
        for (const Line &line : s.lines) {
            const QColor color = line.look == Line::ALERT   ? QColor(0xFF, 0x3B, 0x3E)
                                 : line.look == Line::MUTED ? QColor(0x66, 0x66, 0x66)
                                                            : QColor(0x33, 0x33, 0x33);
            // Alert lines are set in bold as well as in red, so they still stand out on a black
            // and white print.
            _text(line.text, line.look == Line::NORMAL || line.look == Line::MUTED ? body : bold, color, 3 * m_pt);
        }
        if (s.header.isEmpty() || s.rows.isEmpty())
            return;
        const QList<double> widths = _columns(s);
        const double head_h = _row_height(s.header, widths, bold);
        // Asks for the header and the first row together, so that a header is not left at the foot
        // of a page with its rows on the next.
        _ensure(head_h + _row_height(s.rows.first(), widths, body));
        _row(s.header, widths, bold, true, head_h);
        for (const QStringList &row : s.rows) {
            const double h = _row_height(row, widths, body);
            // Tested before each row, as the height differs with the wrapping. The repeated header
            // uses the same widths and height, so the columns continue unchanged on the new page.
            if (m_y + h > m_bottom) {
                _new_page();
                _row(s.header, widths, bold, true, head_h);
            }
            _row(row, widths, body, false, h);
        }
        m_y += 6 * m_pt;
    }

    QPainter &m_painter;
    QPagedPaintDevice &m_device;
    const ShiftReport &m_report;
    double m_printed_at;
    QRect m_page;
    // Device pixels per point of 1/72 inch, about 2.08 at 150 dpi. Distances are given in points
    // and multiplied by this, which keeps the layout the same at other resolutions; font sizes are
    // already in points and are not multiplied.
    double m_pt = 1;
    QFont m_base;
    double m_top = 0;
    double m_bottom = 0;
    // Where the next block starts, in pixels from the top of the printable area. It is the
    // layout's running state, shared by all the drawing methods.
    double m_y = 0;
    int m_page_no = 1;
    int m_pages = 1;
    bool m_dry = false;
};

} // namespace

bool render(const ShiftReport &report, QPagedPaintDevice &device, double printed_at)
{
    QPainter painter;
    // Fails when the device cannot be painted on, for example a PDF path that cannot be opened for
    // writing.
    if (!painter.begin(&device))
        return false;
    // Built once and used for both passes, so the pages counted and the pages painted come from
    // the same content.
    const QList<Section> sections = sections_of(report);
    PagePainter pages(painter, device, report, printed_at);
    const int count = pages.pages_needed(sections);
    pages.paint(sections, count);
    return painter.end();
}

QList<ReportTable> detail_tables(const ShiftReport &report)
{
    // Keeps the order of sections_of. Cells are plain text here, without the escaping done for
    // HTML.
    QList<ReportTable> tables;
    for (const Section &section : sections_of(report))
        if (section.detail)
            tables.append({section.heading, section.header, section.rows});
    return tables;
}

bool write_pdf(const ShiftReport &report, const QString &path, double printed_at, QString *error)
{
    QPdfWriter writer(path);
    // Page size, margins and resolution have to be set before render, which starts painting and
    // takes its measures from them.
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(15, 12, 15, 12), QPageLayout::Millimeter);
    writer.setResolution(150);
    writer.setTitle(title(report));
    writer.setCreator(QStringLiteral("NuveaDashBoard"));
    if (!render(report, writer, printed_at)) {
        // error may be null when the caller does not want the text; it is not touched on success.
        if (error)
            *error = QStringLiteral("无法写入文件: ") + path;
        return false;
    }
    return true;
}

// The order here must match the cells in events_rows, as nothing else ties a column to its name.
CsvWriter::Row events_header()
{
    return {QStringLiteral("时间"),     QStringLiteral("房间"),     QStringLiteral("宝宝"), QStringLiteral("设备"),
            QStringLiteral("类别"),     QStringLiteral("报警类型"), QStringLiteral("报警"), QStringLiteral("数值"),
            QStringLiteral("状态"),     QStringLiteral("事件编号"), QStringLiteral("处理记录")};
}

QList<CsvWriter::Row> events_rows(const ShiftReport &report)
{
    QList<CsvWriter::Row> rows;
    rows.reserve(report.events.size());
    for (const ReportEvent &e : report.events) {
        // The whole log of an event goes into one cell, oldest first and separated by "; ", so an
        // alarm with several actions still takes one row.
        QStringList log;
        for (const ReportAction &a : e.log)
            log.append(format_time(a.timestamp) + QLatin1Char(' ') + action_text_of(a));
        rows.append({format_time(e.timestamp), report.room_of(e.mac_address), report.baby_name_of(e.mac_address),
                     e.mac_address, shift_report::category_label(e.category), e.alarm_type, e.message,
                     e.metric_value_text, shift_report::status_label(e.status), e.event_id,
                     log.join(QStringLiteral("; "))});
    }
    return rows;
}

CsvWriter::Row summary_header()
{
    CsvWriter::Row header{QStringLiteral("房间"), QStringLiteral("宝宝"), QStringLiteral("设备")};
    // One column per category, from the same categories() call that summary_rows loops over. A
    // category added to the table therefore gets its header and its cells together.
    for (const QString &category : shift_report::categories())
        header.append(shift_report::category_label(category));
    header.append({QStringLiteral("报警合计"), QStringLiteral("最长呼吸暂停(秒)"), QStringLiteral("最低体温"),
                   QStringLiteral("最高体温"), QStringLiteral("收到读数"), QStringLiteral("应收读数"),
                   QStringLiteral("护理操作")});
    return header;
}

QList<CsvWriter::Row> summary_rows(const ShiftReport &report)
{
    QList<CsvWriter::Row> rows;
    for (const BabySummary &b : report.babies) {
        CsvWriter::Row row{b.room_number, b.baby_name, b.mac_address};
        // value() gives 0 for a category the baby had no alarms in, so each row has the same
        // number of cells.
        for (const QString &category : shift_report::categories())
            row.append(QString::number(b.alarms_by_category.value(category)));
        // Unlike the dash on the pages, a figure that was not measured is an empty field here,
        // which keeps the number columns free of text. The last cell is the number of actions and
        // not their list.
        row.append({QString::number(b.alarm_total),
                    b.longest_pause_seconds ? QString::number(*b.longest_pause_seconds, 'f', 0) : QString(),
                    b.temp_min ? QString::number(*b.temp_min, 'f', 1) : QString(),
                    b.temp_max ? QString::number(*b.temp_max, 'f', 1) : QString(),
                    QString::number(b.readings_received), QString::number(b.readings_expected),
                    QString::number(b.actions.size())});
        rows.append(row);
    }
    return rows;
}

bool write_csv_files(const ShiftReport &report, const QString &events_path, const QString &summary_path,
                     QString *error)
{
    // The summary is not written when the events file fails, and error then holds what the first
    // call set. If the second fails, the events file has already been written and stays.
    return CsvWriter::write_file(events_path, events_header(), events_rows(report), error)
           && CsvWriter::write_file(summary_path, summary_header(), summary_rows(report), error);
}

} // namespace shift_report_document
