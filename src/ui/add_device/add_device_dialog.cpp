/*
 * Shows the modal form that registers a baby's device and sends it to the server. The constructor
 * builds the widgets, and from then on edits run validate_inputs, which decides whether the add
 * button is enabled and what the hint under it says. A click freezes the form into a JSON body,
 * reads the device list to look for the same MAC address, then sends the creation request; both
 * answers return through callbacks on this object. m_adding marks a running attempt and m_closed
 * makes late answers be ignored, so an attempt that ends while the dialog is open must clear
 * m_adding through _finish. After a success m_device_info holds the device for the caller, while
 * closing the dialog in another way empties it.
 */
#include "ui/add_device/add_device_dialog.h"
#include "ui/widgets/screen_fit.h"

#include "core/api_call.h"
#include "core/api_client.h"
#include "core/settings.h"
#include "models/device_registration.h"
#include "ui/theme/theme_manager.h"
#include "utils/clock.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStringList>
#include <QSvgRenderer>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

using device_registration::is_valid_mac_address;
using jsonutil::qs;
using jsonutil::ss;

namespace {

// Shared by line_edit and combo, so text fields and lists have the same minimum height.
constexpr int FIELD_MIN_HEIGHT = 44;

QLabel *field_label(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    return label;
}

// The name becomes the object name, by which style rules and findChild can reach the field. It is
// read as Latin-1, so keep it plain ASCII.
QLineEdit *line_edit(const char *name, const QString &placeholder, QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setPlaceholderText(placeholder);
    edit->setMinimumHeight(FIELD_MIN_HEIGHT);
    edit->setAttribute(Qt::WA_InputMethodEnabled, true); // Chinese names are composed
    return edit;
}

// Style sheets cannot draw a triangle without an image file, so the list
// paints its own arrow in the colour the dialog's theme gives it.
class ArrowComboBox final : public QComboBox
{
public:
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        // The base class draws the frame and the text first. The style sheet in apply_theme gives
        // the native arrow no image and no size, so the triangle painted afterwards is the one
        // that shows.
        QComboBox::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(property("arrow_color").toString()));
        // Eighteen pixels from the right edge is the middle of the drop-down area: a 2 px border
        // plus half of its 32 px width, both set in apply_theme. In a box 200 wide and 44 high the
        // tip is at (182, 27) and the upper corners at (175, 17) and (189, 17), which centres the
        // arrow vertically. Change the style rules and these offsets together.
        const QPointF tip(width() - 18.0, height() / 2.0 + 5.0);
        const QPointF points[] = {tip + QPointF(-7, -10), tip + QPointF(7, -10), tip};
        painter.drawPolygon(points, 3);
    }
};

QComboBox *combo(const char *name, QWidget *parent)
{
    auto *box = new ArrowComboBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setMinimumHeight(FIELD_MIN_HEIGHT);
    box->setAttribute(Qt::WA_InputMethodEnabled, true);
    return box;
}

// The returned column has no parent yet. The callers hand it to addLayout, which takes ownership;
// the label belongs to the given parent widget.
QVBoxLayout *labelled(const QString &label, QWidget *field, QWidget *parent)
{
    auto *column = new QVBoxLayout;
    column->setSpacing(6);
    column->addWidget(field_label(label, parent));
    column->addWidget(field);
    return column;
}

// A server error value as text: usually a string, otherwise whatever JSON it was.
QString error_text(const Json &error)
{
    // A string is unwrapped rather than dumped, because dump() would show it with its JSON quotes
    // and escapes.
    return error.is_string() ? qs(error.get<std::string>()) : qs(error.dump());
}

// Recognises an expired login by the wording of the server's error, so a changed wording falls
// through to the general failure message. The English phrase matches in any case, e.g. "Not
// authenticated".
bool is_auth_failure(const QString &text)
{
    return text.contains(QStringLiteral("认证失败")) || text.contains(QLatin1String("not authenticated"), Qt::CaseInsensitive);
}

} // namespace

// The order matters. The theme is set before _build because the title icon is chosen by the
// current theme, and theme_changed is connected after _build because apply_theme uses the three
// birthday lists. Without a theme manager from the caller, the dialog creates one as its own
// child, which is deleted with it.
AddDeviceDialog::AddDeviceDialog(APIClient &api_client, Settings &settings, ThemeManager *theme_manager,
                                 QWidget *parent)
    : QDialog(parent)
    , m_api_client(api_client)
    , m_settings(settings)
    , m_theme_manager(theme_manager ? theme_manager : new ThemeManager(this))
{
    setObjectName(QStringLiteral("add_device_dialog"));
    _align_token();
    m_theme_manager->set_theme(m_settings.theme());

    setWindowTitle(QStringLiteral("添加设备"));
    setMinimumSize(680, 860);
    resize(720, 900);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setModal(true);

    _build();
    validate_inputs();
    apply_theme();
    connect(m_theme_manager, &ThemeManager::theme_changed, this, [this] { apply_theme(); });
    fit_to_screen(*this);
}

AddDeviceDialog::~AddDeviceDialog() = default;

// ---------------------------------------------------------------- layout

void AddDeviceDialog::_build()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(16);
    layout->addWidget(_build_title_row());
    layout->addWidget(_build_device_group());
    layout->addWidget(_build_baby_group());
    layout->addWidget(_build_other_group());
    layout->addStretch(1);

    m_add_btn = new QPushButton(QStringLiteral("✚ 添加"), this);
    m_add_btn->setObjectName(QStringLiteral("add_btn"));
    QFont f = m_add_btn->font();
    f.setPointSize(12);
    f.setBold(true);
    m_add_btn->setFont(f);
    m_add_btn->setMinimumSize(100, 36);
    // A starting state; the constructor calls validate_inputs right after _build to set the real
    // one together with the hint.
    m_add_btn->setEnabled(false);
    // As the default button it also answers Enter typed in a line edit. While it is disabled,
    // Enter starts nothing.
    m_add_btn->setDefault(true);
    connect(m_add_btn, &QPushButton::clicked, this, [this] { on_add_device(); });
    layout->addWidget(m_add_btn, 0, Qt::AlignHCenter);

    // Why the button is grey, under it and on it: a touch screen shows no tooltip.
    m_add_hint = new QLabel(this);
    m_add_hint->setObjectName(QStringLiteral("add_hint"));
    m_add_hint->setAlignment(Qt::AlignCenter);
    m_add_hint->setWordWrap(true);
    layout->addWidget(m_add_hint);

    auto *note = new QLabel(QStringLiteral("* 表示必填项"), this);
    note->setObjectName(QStringLiteral("required_note"));
    QFont nf = note->font();
    nf.setPointSize(9);
    note->setFont(nf);
    note->setAlignment(Qt::AlignCenter);
    layout->addWidget(note);

    // Connected last, when the fields, the button and the hint label exist, since validate_inputs
    // uses them all once m_add_btn is set.
    for (QLineEdit *edit : {m_mac_edit, m_baby_name_edit, m_room_edit})
        connect(edit, &QLineEdit::textChanged, this, [this] { validate_inputs(); });
    for (QComboBox *box : {m_year_combo, m_month_combo})
        connect(box, &QComboBox::currentIndexChanged, this, [this] {
            // The day list is refitted before the check, so the form is judged with a day that
            // exists in the chosen month.
            on_month_changed();
            validate_inputs();
        });
    connect(m_day_combo, &QComboBox::currentIndexChanged, this, [this] { validate_inputs(); });
}

QWidget *AddDeviceDialog::_build_title_row()
{
    auto *row = new QWidget(this);
    row->setObjectName(QStringLiteral("title_row"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto *icon = new QLabel(row);
    icon->setObjectName(QStringLiteral("title_icon"));
    icon->setFixedSize(40, 40);
    const QString path = paths::get_theme_icon_path(QStringLiteral("add.svg"), m_theme_manager->current_theme());
    QSvgRenderer renderer(path);
    // Both conditions are needed for the drawn icon: a missing or unreadable SVG falls back to a
    // text badge, so the title row keeps its 40 by 40 icon space.
    if (QFileInfo::exists(path) && renderer.isValid()) {
        const qreal ratio = devicePixelRatioF();
        // The pixmap is allocated in physical pixels and then told its ratio, so painting still
        // uses 40 by 40 logical units. At a ratio of 1.5 it has 60 by 60 pixels and the icon stays
        // sharp at the same size.
        QPixmap pixmap(QSize(40, 40) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        renderer.setAspectRatioMode(Qt::KeepAspectRatio);
        QPainter painter(&pixmap);
        renderer.render(&painter, QRectF(0, 0, 40, 40));
        // Painting must end before the pixmap is handed on, because copying a pixmap that is still
        // being painted is not supported.
        painter.end();
        icon->setPixmap(pixmap);
    } else {
        icon->setText(QStringLiteral("✚"));
        icon->setAlignment(Qt::AlignCenter);
        icon->setProperty("badge", true);
        // A sheet set on the label itself outranks the dialog's, so the badge keeps its background
        // although apply_theme makes labels transparent. The radius of 20 is half the fixed size,
        // which gives a circle.
        icon->setStyleSheet(QStringLiteral("QLabel { background: #10C8BF; color: white; border-radius: 20px;"
                                           " font-size: 20px; font-weight: bold; }"));
    }
    layout->addWidget(icon);

    auto *title = new QLabel(QStringLiteral("添加设备"), row);
    title->setObjectName(QStringLiteral("title_label"));
    QFont f = title->font();
    f.setPointSize(18);
    f.setBold(true);
    title->setFont(f);
    layout->addWidget(title);
    layout->addStretch(1);
    return row;
}

QWidget *AddDeviceDialog::_build_device_group()
{
    auto *group = new QGroupBox(QStringLiteral("设备信息"), this);
    group->setObjectName(QStringLiteral("device_group"));
    auto *layout = new QHBoxLayout(group);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);
    m_mac_edit = line_edit("mac_edit", QStringLiteral("例如: A1B2C3D4E5F6"), group);
    m_room_edit = line_edit("room_edit", QStringLiteral("例如: 1001"), group);
    layout->addLayout(labelled(QStringLiteral("设备MAC地址 *"), m_mac_edit, group), 1);
    layout->addLayout(labelled(QStringLiteral("房间号 *"), m_room_edit, group), 1);
    return group;
}

QWidget *AddDeviceDialog::_build_baby_group()
{
    auto *group = new QGroupBox(QStringLiteral("宝宝信息"), this);
    group->setObjectName(QStringLiteral("baby_group"));
    auto *layout = new QVBoxLayout(group);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    m_baby_name_edit = line_edit("baby_name_edit", QStringLiteral("请输入宝宝姓名"), group);
    layout->addLayout(labelled(QStringLiteral("宝宝姓名 *"), m_baby_name_edit, group));

    auto *label_row = new QHBoxLayout;
    label_row->setSpacing(6);
    label_row->addWidget(new QLabel(QStringLiteral("📅"), group));
    label_row->addWidget(field_label(QStringLiteral("宝宝生日 *"), group));
    label_row->addStretch(1);
    layout->addLayout(label_row);

    auto *lists = new QHBoxLayout;
    lists->setSpacing(10);
    m_year_combo = combo("year_combo", group);
    m_month_combo = combo("month_combo", group);
    m_day_combo = combo("day_combo", group);
    for (QComboBox *box : {m_year_combo, m_month_combo, m_day_combo})
        lists->addWidget(box, 1);
    layout->addLayout(lists);
    // Needs all three lists to exist, as it fills them and then fits the days to the month.
    _fill_birthday_lists();
    return group;
}

QWidget *AddDeviceDialog::_build_other_group()
{
    auto *group = new QGroupBox(QStringLiteral("其他设置"), this);
    group->setObjectName(QStringLiteral("other_group"));
    group->setMinimumHeight(220);
    auto *layout = new QVBoxLayout(group);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);

    layout->addWidget(field_label(QStringLiteral("特别关注"), group));
    auto *radios = new QHBoxLayout;
    radios->setSpacing(24);
    m_special_care_no = new QRadioButton(QStringLiteral("否"), group);
    m_special_care_no->setObjectName(QStringLiteral("special_care_no"));
    m_special_care_yes = new QRadioButton(QStringLiteral("是"), group);
    m_special_care_yes->setObjectName(QStringLiteral("special_care_yes"));
    m_special_care_group = new QButtonGroup(this);
    m_special_care_group->setObjectName(QStringLiteral("special_care_group"));
    m_special_care_group->setExclusive(true);
    // The ids carry the meaning: creation_body sends is_special_care as true when the checked id
    // is 1. Swapping them would invert what is stored.
    m_special_care_group->addButton(m_special_care_no, 0);
    m_special_care_group->addButton(m_special_care_yes, 1);
    for (QRadioButton *radio : {m_special_care_no, m_special_care_yes}) {
        radio->setMinimumSize(90, 36);
        radios->addWidget(radio);
    }
    radios->addStretch(1);
    // One button is checked from the start, so checkedId() is 0 or 1 and not the -1 of an empty
    // selection.
    m_special_care_no->setChecked(true);
    layout->addLayout(radios);

    m_remarks_edit = new QTextEdit(group);
    m_remarks_edit->setObjectName(QStringLiteral("remarksTextEdit"));
    // Pasted text loses its formatting, which matches creation_body reading the remarks as plain
    // text.
    m_remarks_edit->setAcceptRichText(false);
    m_remarks_edit->setPlaceholderText(QStringLiteral("请输入备注信息"));
    m_remarks_edit->setMinimumHeight(70);
    m_remarks_edit->setMaximumHeight(90);
    m_remarks_edit->setAttribute(Qt::WA_InputMethodEnabled, true);
    layout->addLayout(labelled(QStringLiteral("备注信息（可选）"), m_remarks_edit, group));
    return group;
}

// ---------------------------------------------------------------- birthday

void AddDeviceDialog::_fill_birthday_lists()
{
    // The day is taken once, so the three preselected values belong to the same date even if
    // midnight passes while the lists are filled.
    const QDate today = clock_source::now_datetime().date();
    // Keeps the lists silent while they are half filled. The blocker on the day list is still
    // active when on_month_changed adds its own; the inner one restores the blocked state it
    // found, so nesting them is harmless.
    const QSignalBlocker year_blocker(m_year_combo);
    const QSignalBlocker month_blocker(m_month_combo);
    const QSignalBlocker day_blocker(m_day_combo);
    for (int i = 0; i < YEARS_SHOWN; ++i) {
        const int year = today.year() - i;
        // The number is stored as item data beside the visible text. The other methods read the
        // data, so the "年" suffix never has to be parsed. With today in 2025 the list starts 2025,
        // 2024, 2023.
        m_year_combo->addItem(QStringLiteral("%1年").arg(year), year);
    }
    m_year_combo->setCurrentIndex(0);
    for (int month = 1; month <= 12; ++month)
        m_month_combo->addItem(QStringLiteral("%1月").arg(month), month);
    m_month_combo->setCurrentIndex(today.month() - 1);
    // The first pass of on_month_changed trims this to the month's length.
    for (int day = 1; day <= 31; ++day)
        m_day_combo->addItem(QStringLiteral("%1日").arg(day), day);
    m_day_combo->setCurrentIndex(today.day() - 1);
    on_month_changed();
}

// Rebuilds the day list for the chosen year and month while keeping the chosen day where it
// exists. The year counts too, because 29 February comes and goes with leap years.
void AddDeviceDialog::on_month_changed()
{
    if (!m_year_combo || !m_month_combo || !m_day_combo)
        return;
    const int year = m_year_combo->currentData().toInt();
    const int month = m_month_combo->currentData().toInt();
    // With nothing selected the first day is assumed, since the data of an empty selection would
    // read as 0.
    const int kept = m_day_combo->currentIndex() >= 0 ? m_day_combo->currentData().toInt() : 1;
    const int count = device_registration::days_in_month(year, month);
    {
        // clear() and the first addItem would each change the current index and so run the day
        // list's slot on a partial list. The year and month slots validate once themselves when
        // this method returns.
        const QSignalBlocker blocker(m_day_combo);
        m_day_combo->clear();
        for (int day = 1; day <= count; ++day)
            m_day_combo->addItem(QStringLiteral("%1日").arg(day), day);
        // Limits the kept day to the month and turns it into a zero-based index. Day 31 moved to
        // February 2023 gives min(31, 28) - 1 = 27, the entry for day 28; going on to March keeps
        // 28, as the earlier 31 is not remembered. A count of 0 gives -1, which means no
        // selection.
        m_day_combo->setCurrentIndex(std::min(std::max(kept, 1), count) - 1);
    }
}

// ---------------------------------------------------------------- inputs

void AddDeviceDialog::validate_inputs()
{
    if (!m_add_btn)
        return;
    try {
        const QString hint = missing_inputs_text();
        // An empty hint means the input is complete, so missing_inputs_text is the one place to
        // add a new condition. m_adding is checked as well, or typing during a request would
        // enable the button again.
        m_add_btn->setEnabled(hint.isEmpty() && !m_adding);
        const QString shown = m_adding ? QStringLiteral("正在添加，请稍候…") : hint;
        m_add_btn->setToolTip(shown);
        m_add_hint->setText(shown);
        m_add_hint->setVisible(!shown.isEmpty());
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("输入检查失败: ") + qs(e.what()));
        m_add_btn->setEnabled(false);
    }
}

// Lists what still blocks the button, or returns an empty text when nothing does. With the MAC
// address "A1B2" and no baby name it gives "请填写：宝宝姓名；MAC地址格式不正确…", joining both kinds of problem.
// Blanks alone count as empty.
QString AddDeviceDialog::missing_inputs_text() const
{
    const QString mac = m_mac_edit->text().trimmed();
    QStringList missing;
    if (mac.isEmpty())
        missing << QStringLiteral("设备MAC地址");
    if (m_room_edit->text().trimmed().isEmpty())
        missing << QStringLiteral("房间号");
    if (m_baby_name_edit->text().trimmed().isEmpty())
        missing << QStringLiteral("宝宝姓名");
    QStringList parts;
    if (!missing.isEmpty())
        parts << QStringLiteral("请填写：") + missing.join(QStringLiteral("、"));
    // An empty address is already named among the missing fields, so the format complaint is kept
    // for text that is there but wrong.
    if (!mac.isEmpty() && !is_valid_mac_address(mac))
        parts << QStringLiteral("MAC地址格式不正确，应为12位十六进制数字，例如 A1B2C3D4E5F6");
    return parts.join(QStringLiteral("；"));
}

// Takes a snapshot of the form as the request body. Texts are trimmed and the MAC address is put
// in lower case, the form in which the duplicate check compares it; its separators stay as typed.
// A birthday of 5 March 2024 is sent as "2024-03-05".
Json AddDeviceDialog::creation_body() const
{
    const QString birthday = device_registration::birthday_text(
        m_year_combo->currentData().toInt(), m_month_combo->currentData().toInt(), m_day_combo->currentData().toInt());
    return Json{
        {"mac_address", ss(m_mac_edit->text().trimmed().toLower())},
        {"baby_name", ss(m_baby_name_edit->text().trimmed())},
        {"baby_birthday", ss(birthday)},
        {"room_number", ss(m_room_edit->text().trimmed())},
        {"is_special_care", m_special_care_group->checkedId() == 1},
        {"remarks", ss(m_remarks_edit->toPlainText().trimmed())},
    };
}

void AddDeviceDialog::_align_token()
{
    // The main window's client may still hold a token the login has since replaced.
    const QString stored = m_settings.get_user_token();
    // An empty stored token does not wipe the client's own, and an equal one causes no needless
    // set.
    if (!stored.isEmpty() && stored != m_api_client.get_access_token())
        m_api_client.set_access_token(stored);
}

// ---------------------------------------------------------------- adding

void AddDeviceDialog::on_add_device()
{
    // One attempt at a time: a second call during a request would send the same device twice.
    if (m_adding)
        return;
    try {
        const Json body = creation_body();
        const QString mac = qs(body["mac_address"].get<std::string>());
        if (!is_valid_mac_address(mac)) {
            // m_adding is not set yet, so the result is emitted directly and there is nothing for
            // _finish to undo.
            QMessageBox::warning(this, QStringLiteral("输入错误"), QStringLiteral("请输入正确的MAC地址格式"));
            emit add_finished(false);
            return;
        }
        m_adding = true;
        // Called again after setting m_adding, to grey the button and show the waiting text before
        // the request starts.
        validate_inputs();
        // The callback holds its own copy of body. Edits made in the form while the list is being
        // read therefore do not change what is checked and created.
        run_api_call(
            endpoint_of(m_api_client), this, [](APIClient &client) { return client.get_devices(); },
            [this, body](const ApiCallResult &result) { _on_devices_read(body, result); });
    } catch (const std::exception &e) {
        _show_unexpected(qs(e.what()));
    }
}

// Passes connection trouble on to whoever listens, for both requests. The two signals are
// independent and one result can raise both.
void AddDeviceDialog::_report_transport(const ApiCallResult &result)
{
    if (!result.network_error.isEmpty())
        emit network_error(result.network_error);
    if (result.token_expired)
        emit token_expired();
}

void AddDeviceDialog::_on_devices_read(const Json &body, const ApiCallResult &result)
{
    // Stops the chain when the dialog was closed during the read: neither a message box nor the
    // creation request follows.
    if (m_closed)
        return;
    try {
        _report_transport(result);
        const std::string mac = body["mac_address"].get<std::string>();
        const Json &list = result.value;
        // A failed read is no refusal: the server decides about duplicates then.
        if (!list.is_array() || (list.empty() && (result.token_expired || !result.network_error.isEmpty())))
            logging::diag(QStringLiteral("读取设备列表失败，跳过重复检查"));
        if (list.is_array()) {
            for (const Json &device : list) {
                // Entries that are not objects have no address to compare and are skipped, so one
                // odd entry does not end the check.
                if (!device.is_object())
                    continue;
                // Exact texts: a1:b2:... is not the same device as a1b2...
                if (jsonutil::get_string(device, "mac_address").toLower() == qs(mac)) {
                    QMessageBox::warning(this, QStringLiteral("设备已存在"),
                                         QStringLiteral("设备已存在，无法添加设备。\n\nMAC地址: ") + qs(mac).toUpper());
                    // Runs after the message box is dismissed, so the form stays locked while the
                    // refusal is on screen.
                    _finish(false);
                    return;
                }
            }
        }
        // The login may have stored a new token while the list was being read. This must come
        // before endpoint_of, so that the creation request starts from the client's current token.
        _align_token();
        run_api_call(
            endpoint_of(m_api_client), this, [body](APIClient &client) { return client.create_device(body); },
            [this, body](const ApiCallResult &created) { _on_created(body, created); });
    } catch (const std::exception &e) {
        _show_unexpected(qs(e.what()));
    }
}

void AddDeviceDialog::_on_created(const Json &body, const ApiCallResult &result)
{
    if (m_closed)
        return;
    try {
        _report_transport(result);
        const Json &answer = result.value;
        // An "error" member decides the outcome before anything else in the answer is looked at,
        // and the dialog stays open so the input can be corrected and sent again.
        if (answer.is_object() && answer.contains("error")) {
            const QString text = error_text(answer["error"]);
            if (is_auth_failure(text))
                QMessageBox::critical(this, QStringLiteral("认证失败"),
                                      QStringLiteral("登录已过期，请关闭对话框后重新登录"));
            else
                QMessageBox::critical(this, QStringLiteral("创建设备失败"), text);
            _finish(false);
            return;
        }
        // Starts from what was sent and lets the server's "data" members win. If the form sent
        // room_number "1001" and the answer holds "1002", the result says "1002"; fields the
        // server leaves out keep the sent values.
        Json info = body;
        if (answer.is_object() && answer.contains("data") && answer["data"].is_object()) {
            for (auto it = answer["data"].begin(); it != answer["data"].end(); ++it)
                info[it.key()] = it.value();
        }
        m_device_info = info;
        QMessageBox::information(this, QStringLiteral("设备添加成功"),
                                 QStringLiteral("设备 %1 添加成功！").arg(jsonutil::get_string(body, "baby_name")));
        // add_finished(true) goes out while the dialog is still open and m_device_info is already
        // filled. accept() then ends in done(), which keeps that value because the result is
        // Accepted.
        _finish(true);
        accept();
    } catch (const std::exception &e) {
        _show_unexpected(qs(e.what()));
    }
}

// The common end of an attempt. m_adding is cleared before validate_inputs, or the button would
// stay grey with the waiting text; the signal comes last, so listeners see the form in its settled
// state.
void AddDeviceDialog::_finish(bool created)
{
    m_adding = false;
    validate_inputs();
    emit add_finished(created);
}

// Called from the catch blocks of the slot and both callbacks, because an exception must not leave
// a Qt slot. It also releases the form when the exception came after m_adding was set.
void AddDeviceDialog::_show_unexpected(const QString &what)
{
    QMessageBox::critical(this, QStringLiteral("创建设备失败"), QStringLiteral("发生错误: ") + what);
    _finish(false);
}

void AddDeviceDialog::done(int result)
{
    // From here on a late answer is dropped, so a closed dialog adds nothing.
    m_closed = true;
    // Cancelling or closing the window leaves an empty value, so a caller cannot pick up a device
    // from an earlier success.
    if (result != Accepted)
        m_device_info = Json();
    QDialog::done(result);
}

// ---------------------------------------------------------------- theme

void AddDeviceDialog::showEvent(QShowEvent *event)
{
    // done() leaves the flag set, so without this reset a dialog shown a second time would drop
    // its answers.
    m_closed = false;
    apply_theme();
    QDialog::showEvent(event);
}

void AddDeviceDialog::apply_theme()
{
    const ColorTable &c = m_theme_manager->get_current_colors();
    // Looks up a colour by its role name in the current theme's table, so the sheet below holds no
    // fixed colours.
    const auto color = [&c](const char *role) { return c.value(QLatin1String(role)); };
    // Set on the dialog, so the rules reach its children; later rules of
    // equal weight win, hence the generic ones first.
    QString sheet = QStringLiteral(R"(
QWidget { background-color: %1; color: %2;
    font-family: "PingFang SC", "Source Han Sans CN", "Microsoft YaHei", sans-serif; }
QGroupBox { background-color: %3; border: none; border-radius: 8px; font-weight: bold; margin-top: 14px; padding-top: 6px; }
QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0 4px; color: %4; font-size: 13px; font-weight: bold; background: transparent; }
QGroupBox QWidget { background-color: %3; }
QLineEdit { border: 1px solid %5; border-radius: 6px; background-color: %3; padding: 0 10px; }
QLineEdit:focus { border: 2px solid %4; }
QComboBox { border: 2px solid %5; border-radius: 8px; background-color: %3; padding: 0 36px 0 10px; }
QComboBox:hover, QComboBox:focus { border: 2px solid %4; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 32px; border: none; background: transparent; }
QComboBox::down-arrow { image: none; width: 0px; height: 0px; border: none; }
QComboBox QAbstractItemView { background-color: %3; color: %2; border: 1px solid %5;
    selection-background-color: %4; selection-color: %6; }
QTextEdit#remarksTextEdit { border: 2px solid %5; border-radius: 8px; padding: 10px; background-color: %3; }
QTextEdit#remarksTextEdit:hover { border: 2px solid %4; }
QTextEdit#remarksTextEdit:focus { border: 3px solid %4; }
QPushButton { background-color: %4; color: %6; border: none; border-radius: 6px; font-weight: bold; font-size: 12px; padding: 6px 18px; }
QPushButton#add_btn { font-size: 12pt; }
QPushButton:hover { background-color: %7; }
QPushButton:pressed { background-color: %8; }
QPushButton:disabled { background-color: %9; color: %3; }
QRadioButton::indicator { width: 14px; height: 14px; border-radius: 9px; border: 2px solid %5; background-color: %3; }
QRadioButton::indicator:checked { width: 8px; height: 8px; border: 5px solid %4; }
QLabel, QRadioButton, QGroupBox QLabel, QGroupBox QRadioButton { background: transparent; }
QLineEdit, QComboBox, QTextEdit#remarksTextEdit { font-size: 11pt; }
QLabel#title_label { font-size: 18pt; font-weight: bold; }
QLabel#required_note { font-size: 9pt; }
QLabel#add_hint { font-size: 10pt; color: %10; }
)");
    // The call with nine values fills %1 to %9 in one pass and leaves %10 alone; the next arg()
    // then fills %10 as the lowest number remaining. Chaining single calls from the start would
    // also work by lowest number, but a new placeholder must keep this order of values.
    sheet = sheet.arg(color("background"), color("text_primary"), color("surface"), color("primary"), color("border"),
                      color("text_on_primary"), color("primary_hover"), color("primary_pressed"),
                      color("text_disabled"))
                .arg(color("text_secondary"));
    setStyleSheet(sheet);
    for (QComboBox *box : {m_year_combo, m_month_combo, m_day_combo}) {
        // The arrow is painted by code that no style rule reaches, so its colour travels as a
        // property. Setting a property does not repaint the box, hence the update().
        box->setProperty("arrow_color", color("primary"));
        box->update();
    }
}
