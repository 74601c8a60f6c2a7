/*
 * Builds the settings dialog, fills its fields from the store and writes them back on request. The
 * constructor creates the tabs, loads the stored values and then takes a snapshot of the form,
 * which Escape uses to see whether there are edits to lose. Editing a field changes nothing in
 * force: save_settings checks the station name and then stores the form, the alarm delay tab can
 * store its own part through the same helper, and the password actions write separately. Numeric
 * combos show a number with its unit, taken from the range table, and saving parses that text
 * back.
 */
#include "settings_dialog.h"

#include "core/alarm_escalation.h"
#include "core/alarm_sound_player.h"
#include "core/data_manager.h"
#include "core/setting_ranges.h"
#include "core/settings.h"
#include "core/update_checker.h"
#include "core/ward_message.h"
#include "deployment.h"
#include "ui/theme/theme_manager.h"
#include "ui/widgets/form_snapshot.h"
#include "ui/widgets/screen_fit.h"
#include "utils/display_text.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGraphicsDropShadowEffect>
#include <QGroupBox>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QSysInfo>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace {

// Pairs a silence setting with its label. Index i here and m_silence_combos[i] belong together
// wherever the rows are created, loaded, stored or reset, and the key's name also serves as the
// combo's object name.
struct SilenceRow
{
    SettingKey<double> key;
    const char *label;
};

// In the order the tab lists them.
constexpr SilenceRow SILENCE_ROWS[SettingsDialog::SILENCE_ROW_COUNT] = {
    {setting::silence_posture_minutes, "姿态警报忽略时长:"},
    {setting::silence_breathing_pause_minutes, "呼吸暂停警报忽略时长:"},
    {setting::silence_temperature_minutes, "体温警报忽略时长:"},
    {setting::silence_rapid_breathing_minutes, "呼吸急促警报忽略时长:"},
    {setting::silence_choking_minutes, "呛奶警报忽略时长:"},
    {setting::silence_intense_activity_minutes, "激烈运动忽略时长:"},
    {setting::silence_technical_minutes, "设备技术报警忽略时长:"},
};

// A tab's page scrolls when the screen is lower than the page (1280 x 800).
QWidget *scrollable(QWidget *page)
{
    auto *area = new QScrollArea;
    area->setWidget(page);
    // Lets the page follow the area's width; otherwise it would stay at its own size. As the
    // horizontal bar is off, anything wider than the area could not be reached.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    area->viewport()->setAutoFillBackground(false);
    // Has to come after setWidget, which switches the page's background fill on.
    page->setAutoFillBackground(false);
    return area;
}

QString what(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

// The number before the unit, or the fallback.
int parse_with_unit(const QString &text, const QString &unit, int fallback)
{
    // Removes the unit wherever it occurs and reads the trimmed rest as a whole number. "30分钟"
    // with the unit "分钟" gives 30; "1.5分钟", an empty text or another unit gives the fallback.
    QString rest = text;
    rest.remove(unit);
    bool ok = false;
    const int value = rest.trimmed().toInt(&ok);
    return ok ? value : fallback;
}

template <typename T>
QComboBox *ranged_combo(SettingKey<T> key, const char *name)
{
    // A key without an entry in the range table gets an empty combo. _find_combo_index then
    // answers 0 and parsing its empty text gives the fallback, so nothing fails visibly: a new key
    // needs its range entry.
    auto *combo = new QComboBox();
    combo->setObjectName(QString::fromLatin1(name));
    if (const setting_ranges::Range *range = setting_ranges::find(key.name))
        combo->addItems(setting_ranges::choice_texts(*range));
    return combo;
}

template <typename T>
QString unit_of(SettingKey<T> key)
{
    // offer_stored and _find_combo_index compare number plus this unit with the item texts, so it
    // has to be exactly what the choices carry.
    const setting_ranges::Range *range = setting_ranges::find(key.name);
    return range ? QString::fromUtf8(range->unit) : QString();
}

// The table's default of a numeric key.
template <typename T>
double default_number(SettingKey<T> key)
{
    // Read as a double whatever T is, so whole and fractional settings share one path. It is both
    // the fallback for a stored value and the target of a reset.
    return Settings::defaults().at(key.name).template get<double>();
}

// A numeric key read as a number, the way the combos show it.
template <typename T>
double stored_number(const Settings &settings, SettingKey<T> key)
{
    return settings.get_double(key.name, default_number(key));
}

QGroupBox *shadowed_group(const QString &title)
{
    auto *group = new QGroupBox(title);
    group->setGraphicsEffect(ThemeManager::create_drop_shadow_effect(8, 0, 2, QColor(0, 0, 0, 20)));
    return group;
}

QPushButton *button(const QString &text, const char *name, QWidget *parent = nullptr)
{
    // A button made without a parent gets one when its layout is installed on a widget, and is
    // deleted with that parent.
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setMinimumHeight(50);
    return b;
}

// A value's display in a combo of unit-suffixed numbers.
// A whole stored value outside the choices (set by hand in config.json)
// joins them in order: a save must not put another one in force unasked.
template <typename T>
void offer_stored(QComboBox *combo, const Settings &settings, SettingKey<T> key)
{
    // Only a finite whole number within the key's limits is offered. With the choices 5, 10 and
    // 15, a stored 7 goes in at index 1; a stored 7.5 adds nothing, and select_in then shows the
    // nearest choice.
    const double number = stored_number(settings, key);
    const setting_ranges::Range *range = setting_ranges::find(key.name);
    if (!range || !std::isfinite(number) || number != std::trunc(number) || number < range->min || number > range->max)
        return;
    const QString unit = unit_of(key);
    const QString text = QString::number(static_cast<int>(number)) + unit;
    if (combo->findText(text) >= 0)
        return;
    // Stops at the first choice that is not below the number, which keeps an ascending list
    // ascending; a number above them all goes to the end. Inserting can shift the current index,
    // so select_in has to follow.
    int at = 0;
    while (at < combo->count() && parse_with_unit(combo->itemText(at), unit, 0) < number)
        ++at;
    combo->insertItem(at, text);
}

template <typename T>
void select_in(QComboBox *combo, const Settings &settings, SettingKey<T> key)
{
    // A missing value reads as the default, so the combo ends on a usable item in that case too.
    const double number = stored_number(settings, key);
    combo->setCurrentIndex(SettingsDialog::_find_combo_index(combo, number, unit_of(key)));
}

} // namespace

// All tabs have to exist before load_current_settings runs, because it writes to their widgets
// without asking whether they are there. Without a theme manager from the caller the dialog makes
// one as its own child.
SettingsDialog::SettingsDialog(Settings &settings, ThemeManager *theme_manager, QWidget *parent)
    : QDialog(parent)
    , m_settings(settings)
    , m_theme_manager(theme_manager ? theme_manager : new ThemeManager(this))
    , m_lock(settings)
{
    setObjectName(QStringLiteral("settings_dialog"));
    setWindowTitle(QStringLiteral("设置"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setModal(true);

    QSize size(MIN_WIDTH, MIN_HEIGHT);
    // Asks for two thirds of the free width and five sixths of the free height, but no less than
    // the minimum in either direction: a free area of 1920 x 1080 gives 1280 x 900. Multiplying
    // before dividing keeps the integer result exact to the pixel.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        size = size.expandedTo(QSize(available.width() * 2 / 3, available.height() * 5 / 6));
    }
    resize(size);
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(15);
    shadow->setOffset(0, 3);
    shadow->setColor(QColor(0, 0, 0, 50));
    setGraphicsEffect(shadow);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 20);
    auto *heading = new QLabel(QStringLiteral("应用设置"));
    heading->setObjectName(QStringLiteral("settings_heading"));
    QFont heading_font = heading->font();
    heading_font.setPointSize(16);
    heading_font.setBold(true);
    heading->setFont(heading_font);
    heading->setAlignment(Qt::AlignCenter);
    root->addWidget(heading);

    m_tabs = new QTabWidget();
    m_tabs->setObjectName(QStringLiteral("settings_tabs"));
    m_tabs->setUsesScrollButtons(true);
    // Has to stay the first tab: save_settings goes to index 0 when it refuses the station name,
    // whose field is on this page.
    m_tabs->addTab(scrollable(create_general_tab()), QStringLiteral("通用"));
    m_tabs->addTab(scrollable(create_layout_tab()), QStringLiteral("显示布局"));
    m_tabs->addTab(scrollable(create_sound_tab()), QStringLiteral("声音"));
    m_tabs->addTab(scrollable(create_data_tab()), QStringLiteral("数据"));
    m_tabs->addTab(scrollable(create_connection_tab()), QStringLiteral("连接"));
    m_tabs->addTab(scrollable(create_alarm_delay_tab()), QStringLiteral("警报延时"));
    m_tabs->addTab(scrollable(create_version_tab()), QStringLiteral("版本信息"));
    m_tabs->addTab(scrollable(create_about_tab()), QStringLiteral("关于"));
    root->addWidget(m_tabs, 1);

    auto *buttons = new QHBoxLayout();
    auto *reset = button(QStringLiteral("重置为默认"), "reset_defaults_button");
    auto *cancel = button(QStringLiteral("取消"), "cancel_button");
    auto *save = button(QStringLiteral("保存设置"), "save_settings_button");
    buttons->addWidget(reset);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    root->addLayout(buttons);

    connect(reset, &QPushButton::clicked, this, [this] { reset_to_defaults(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(save, &QPushButton::clicked, this, [this] { save_settings(); });
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) { _on_tab_changed(index); });

    // Enter belongs to the field it is typed in (the connection password
    // submits itself): no button of the dialog is pressed by it, least of
    // all the reset.
    for (QPushButton *b : findChildren<QPushButton *>()) {
        // Push buttons in a QDialog are auto-default from the start, so both flags are cleared.
        // The loop reaches only buttons that exist by now; one created later needs the same.
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    connect(m_theme_manager, &ThemeManager::theme_changed, this, [this] { apply_theme_styles(); });
    apply_theme_styles();
    load_current_settings();
    // Taken after loading, so the stored values themselves do not count as edits when Escape
    // compares the form with it.
    m_opened_form = form_snapshot(*this);
    // Fitting comes before centring, because center_on_screen works from the width and height the
    // dialog has at that moment.
    fit_to_screen(*this);
    center_on_screen();
    screen_fit::keep_on_screen(*this);
}

// A dialog can be deleted without having been closed, so neither closeEvent nor done is sure to
// have run.
SettingsDialog::~SettingsDialog()
{
    _stop_update_check();
}

// The pointer is kept without ownership, so the player has to live as long as the dialog may use
// it.
void SettingsDialog::set_sound_player(AlarmSoundPlayer *player)
{
    m_sound_player = player;
}

// Without one, cleanup_data_now says that the storage is not available.
void SettingsDialog::set_data_manager(DataManager *data_manager)
{
    m_data_manager = data_manager;
}

// A player handed in wins, even if the dialog has already made its own. The own one is made on the
// first call and then kept, so stop_alarm_sound reaches the same player that test_alarm_sound
// started.
AlarmSoundPlayer *SettingsDialog::_player()
{
    if (m_sound_player)
        return m_sound_player;
    if (!m_own_player)
        m_own_player = std::make_unique<AlarmSoundPlayer>();
    return m_own_player.get();
}

// Returns only when the box has been answered, with the number of the button; other events go on
// being handled meanwhile. The int arguments are QMessageBox values: 0 for buttons means a single
// OK, and 0 for default_button leaves the choice to Qt.
int SettingsDialog::_message(int icon, const QString &title, const QString &text, int buttons, int default_button)
{
    QMessageBox box(static_cast<QMessageBox::Icon>(icon), title, text,
                    buttons ? QMessageBox::StandardButtons(buttons) : QMessageBox::StandardButtons(QMessageBox::Ok), this);
    box.setObjectName(QStringLiteral("settings_message_box"));
    if (default_button)
        box.setDefaultButton(static_cast<QMessageBox::StandardButton>(default_button));
    return box.exec();
}

void SettingsDialog::center_on_screen()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    // Half the spare room goes on each side: 1280 wide in a free width of 1920 starts 320 in.
    // Adding left() and top() keeps clear of a panel docked at those edges.
    move((available.width() - width()) / 2 + available.left(), (available.height() - height()) / 2 + available.top());
}

// --- tabs ---

QWidget *SettingsDialog::create_general_tab()
{
    auto *tab = new QWidget();
    auto *layout = new QVBoxLayout(tab);

    auto *appearance = shadowed_group(QStringLiteral("外观设置"));
    auto *form = new QFormLayout(appearance);
    m_theme_combo = new QComboBox();
    m_theme_combo->setObjectName(QStringLiteral("theme_combo"));
    m_theme_combo->addItems({QStringLiteral("浅色主题"), QStringLiteral("深色主题")});
    form->addRow(QStringLiteral("主题:"), m_theme_combo);
    m_language_combo = new QComboBox();
    m_language_combo->setObjectName(QStringLiteral("language_combo"));
    m_language_combo->addItems({QStringLiteral("简体中文"), QStringLiteral("English")});
    m_language_combo->setEnabled(false);
    form->addRow(QStringLiteral("语言:"), m_language_combo);
    layout->addWidget(appearance);
    layout->addWidget(_create_station_group());

    auto *privacy = shadowed_group(QStringLiteral("隐私设置"));
    auto *privacy_layout = new QVBoxLayout(privacy);
    privacy_layout->addWidget(new QLabel(QStringLiteral("设备详情访问密码（4位数字）")));
    // Without the length limit and validator of the new password's field, because the connection
    // password is accepted here as well and must not be cut to four characters.
    m_current_pin_edit = new QLineEdit();
    m_current_pin_edit->setObjectName(QStringLiteral("current_pin_edit"));
    m_current_pin_edit->setPlaceholderText(QStringLiteral("输入当前密码或连接密码"));
    m_current_pin_edit->setEchoMode(QLineEdit::Password);
    privacy_layout->addWidget(m_current_pin_edit);
    auto *pin_row = new QHBoxLayout();
    m_pin_edit = new QLineEdit();
    m_pin_edit->setObjectName(QStringLiteral("pin_edit"));
    m_pin_edit->setPlaceholderText(QStringLiteral("输入新密码（4位数字）"));
    m_pin_edit->setEchoMode(QLineEdit::Password);
    m_pin_edit->setMaxLength(4);
    // This and the length limit only guide the typing. "12" is a valid number and can still be
    // submitted, so update_device_password tests the length and the digits again.
    m_pin_edit->setValidator(new QIntValidator(0, 9999, m_pin_edit));
    auto *confirm = button(QStringLiteral("确认修改"), "update_pin_button");
    pin_row->addWidget(m_pin_edit, 1);
    pin_row->addWidget(confirm);
    privacy_layout->addLayout(pin_row);
    privacy_layout->addWidget(new QLabel(QStringLiteral("如果因密码错误次数过多被锁定，可点击下方按钮重置")));
    auto *reset_attempts = button(QStringLiteral("重置尝试次数"), "reset_pin_attempts_button");
    privacy_layout->addWidget(reset_attempts, 0, Qt::AlignLeft);
    layout->addWidget(privacy);
    layout->addStretch();

    connect(confirm, &QPushButton::clicked, this, [this] { update_device_password(); });
    connect(reset_attempts, &QPushButton::clicked, this, [this] { reset_password_attempts(); });
    return tab;
}

// The name the branch's other stations see on this station's actions and
// escalations. Empty is the host name; the broker carries at most
// ward::MAX_STATION_CHARS of it, so no more can be typed.
QGroupBox *SettingsDialog::_create_station_group()
{
    auto *group = shadowed_group(QStringLiteral("工作站"));
    auto *form = new QFormLayout(group);
    m_station_name_edit = new QLineEdit();
    m_station_name_edit->setObjectName(QStringLiteral("station_name_edit"));
    m_station_name_edit->setMaxLength(ward::MAX_STATION_CHARS);
    m_station_name_edit->setPlaceholderText(
        QStringLiteral("留空则使用本机名称 %1").arg(QSysInfo::machineHostName().left(ward::MAX_STATION_CHARS)));
    form->addRow(QStringLiteral("站点名称:"), m_station_name_edit);
    auto *note = new QLabel(QStringLiteral("本分店其他工作站的处理记录、交班报告和升级通知以此名称显示本站；重新登录后生效。"));
    note->setObjectName(QStringLiteral("station_name_note"));
    note->setProperty("secondary", true);
    note->setWordWrap(true);
    form->addRow(note);
    return group;
}

QString SettingsDialog::_station_name_problem() const
{
    // Trimmed in the same way as in _store_station_name, so the text that is checked is the text
    // that is stored. An empty result means the name is acceptable.
    const QString name = m_station_name_edit->text().trimmed();
    // size() counts UTF-16 units, so a character outside the basic plane, such as an emoji, uses
    // up two places.
    if (name.size() > ward::MAX_STATION_CHARS)
        return QStringLiteral("站点名称最多%1个字符").arg(ward::MAX_STATION_CHARS);
    // A name that cleaning would alter is refused rather than changed silently, so the user knows
    // exactly what is stored.
    if (display_text::cleaned(name) != name)
        return QStringLiteral("站点名称不能包含换行、制表符等控制字符或文字方向字符");
    return {};
}

void SettingsDialog::_store_station_name()
{
    // Checks nothing itself: save_settings has to ask _station_name_problem first.
    const QString name = m_station_name_edit->text().trimmed();
    // Untouched, it stays as stored: an empty setting keeps following the host name.
    if (name == m_loaded_station_name)
        return;
    m_settings.set(setting::station_name, name);
}

QWidget *SettingsDialog::create_layout_tab()
{
    auto *tab = new QWidget();
    auto *layout = new QVBoxLayout(tab);
    auto *group = shadowed_group(QStringLiteral("首页设备卡片布局"));
    auto *form = new QFormLayout(group);
    m_rows_combo = ranged_combo(setting::grid_rows, "grid_rows_combo");
    m_cols_combo = ranged_combo(setting::grid_cols, "grid_cols_combo");
    form->addRow(QStringLiteral("显示行数:"), m_rows_combo);
    form->addRow(QStringLiteral("显示列数:"), m_cols_combo);
    // This text stands only until the stored values are loaded; 54 is 6 rows by 9 columns, the
    // fallbacks of update_grid_capacity_label.
    m_capacity_label = new QLabel(QStringLiteral("调整后布局最大容量：54"));
    m_capacity_label->setObjectName(QStringLiteral("capacity_label"));
    m_capacity_label->setProperty("secondary", true);
    form->addRow(m_capacity_label);
    auto *note = new QLabel(QStringLiteral("提示：调整行列数后，保存设置即可立即生效。行列数是一屏显示的上限：屏幕放不下时自动减少列数，其余设备向下滚动即可看到，不会隐藏任何设备。"));
    note->setObjectName(QStringLiteral("layout_note"));
    note->setProperty("secondary", true);
    note->setWordWrap(true);
    form->addRow(note);
    layout->addWidget(group);
    layout->addStretch();

    // Connected only now because the slot reads both combos and writes the label, so all three
    // have to exist.
    connect(m_rows_combo, &QComboBox::currentIndexChanged, this, [this] { update_grid_capacity_label(); });
    connect(m_cols_combo, &QComboBox::currentIndexChanged, this, [this] { update_grid_capacity_label(); });
    return tab;
}

QWidget *SettingsDialog::create_sound_tab()
{
    auto *tab = new QWidget();
    auto *layout = new QVBoxLayout(tab);
    auto *group = new QGroupBox(QStringLiteral("报警声音设置"));
    auto *form = new QFormLayout(group);
    m_alarm_enabled_check = new QCheckBox(QStringLiteral("启用报警声音"));
    m_alarm_enabled_check->setObjectName(QStringLiteral("alarm_enabled_check"));
    form->addRow(m_alarm_enabled_check);
    m_technical_sound_check = new QCheckBox(QStringLiteral("启用设备技术报警声音"));
    m_technical_sound_check->setObjectName(QStringLiteral("technical_alarm_sound_check"));
    form->addRow(m_technical_sound_check);
    m_alarm_type_combo = new QComboBox();
    m_alarm_type_combo->setObjectName(QStringLiteral("alarm_type_combo"));
    m_alarm_type_combo->addItems({QStringLiteral("柔和"), QStringLiteral("强烈")});
    form->addRow(QStringLiteral("报警声音类型:"), m_alarm_type_combo);
    auto *volume_row = new QHBoxLayout();
    m_volume_slider = new QSlider(Qt::Horizontal);
    m_volume_slider->setObjectName(QStringLiteral("volume_slider"));
    // Whole percent here, a fraction in the store: 70 on the slider is saved as 0.7, and the sound
    // test divides by 100 in the same way.
    m_volume_slider->setRange(0, 100);
    m_volume_slider->setTickPosition(QSlider::TicksBelow);
    m_volume_slider->setTickInterval(10);
    m_volume_label = new QLabel(QStringLiteral("0%"));
    m_volume_label->setObjectName(QStringLiteral("volume_label"));
    m_volume_label->setMinimumWidth(60);
    volume_row->addWidget(m_volume_slider, 1);
    volume_row->addWidget(m_volume_label);
    form->addRow(QStringLiteral("音量:"), volume_row);
    layout->addWidget(group);

    auto *buttons = new QHBoxLayout();
    m_test_sound_button = button(QStringLiteral("测试声音"), "test_sound_button");
    m_stop_sound_button = button(QStringLiteral("停止播放"), "stop_sound_button");
    // A test that starts playing turns it on, and stop_alarm_sound turns it off again.
    m_stop_sound_button->setEnabled(false);
    buttons->addWidget(m_test_sound_button);
    buttons->addWidget(m_stop_sound_button);
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addStretch();

    connect(m_volume_slider, &QSlider::valueChanged, this,
            [this](int value) { m_volume_label->setText(QString::number(value) + QLatin1Char('%')); });
    connect(m_test_sound_button, &QPushButton::clicked, this, [this] { test_alarm_sound(); });
    connect(m_stop_sound_button, &QPushButton::clicked, this, [this] { stop_alarm_sound(); });
    return tab;
}

QWidget *SettingsDialog::create_data_tab()
{
    auto *tab = new QWidget();
    auto *layout = new QVBoxLayout(tab);
    auto *storage = new QGroupBox(QStringLiteral("数据存储设置"));
    auto *form = new QFormLayout(storage);
    // Saving strips fixed units from these three combos, "天" from the days and "毫秒" from the
    // intervals. If the range table gave one of them another unit, its texts would no longer parse
    // and a save would store the fallback of 3 days or 1000 ms.
    m_retention_combo = ranged_combo(setting::data_retention_days, "retention_combo");
    m_chart_interval_combo = ranged_combo(setting::chart_update_interval, "chart_interval_combo");
    m_card_interval_combo = ranged_combo(setting::card_update_interval, "card_interval_combo");
    form->addRow(QStringLiteral("本地数据保留天数:"), m_retention_combo);
    form->addRow(QStringLiteral("图表更新间隔:"), m_chart_interval_combo);
    form->addRow(QStringLiteral("卡片更新间隔:"), m_card_interval_combo);
    layout->addWidget(storage);

    auto *manage = new QGroupBox(QStringLiteral("数据管理"));
    auto *manage_layout = new QVBoxLayout(manage);
    manage_layout->addWidget(new QLabel(QStringLiteral("数据库状态: 正常")));
    auto *cleanup = button(QStringLiteral("立即清理过期数据"), "cleanup_button");
    manage_layout->addWidget(cleanup, 0, Qt::AlignLeft);
    layout->addWidget(manage);
    layout->addStretch();

    connect(cleanup, &QPushButton::clicked, this, [this] { cleanup_data_now(); });
    return tab;
}

QWidget *SettingsDialog::create_alarm_delay_tab()
{
    auto *tab = new QWidget();
    auto *layout = new QVBoxLayout(tab);
    auto *silence = new QGroupBox(QStringLiteral("警报忽略时长设置"));
    auto *form = new QFormLayout(silence);
    for (int i = 0; i < SILENCE_ROW_COUNT; ++i) {
        // These are read back with the unit "分钟", so each silence key needs that unit in the range
        // table.
        m_silence_combos[i] = ranged_combo(SILENCE_ROWS[i].key, SILENCE_ROWS[i].key.name);
        form->addRow(QString::fromUtf8(SILENCE_ROWS[i].label), m_silence_combos[i]);
    }
    layout->addWidget(silence);

    auto *offline = new QGroupBox(QStringLiteral("设备离线检测设置"));
    auto *offline_form = new QFormLayout(offline);
    m_offline_combo = ranged_combo(setting::offline_timeout_minutes, "offline_timeout_combo");
    m_offline_combo->setToolTip(QStringLiteral("设备超过此时间未发送数据将被标记为离线"));
    offline_form->addRow(QStringLiteral("离线超时时长:"), m_offline_combo);
    layout->addWidget(offline);

    auto *escalation = new QGroupBox(QStringLiteral("高优先级警报无人处理时"));
    auto *escalation_form = new QFormLayout(escalation);
    const auto seconds_spin = [](SettingKey<int> key, const char *name) {
        auto *spin = new QSpinBox();
        // The limits come from the range table, and a stored value outside them is pulled to the
        // nearer limit when it is loaded. A key without an entry keeps the standard 0 to 99 of a
        // QSpinBox.
        spin->setObjectName(QString::fromLatin1(name));
        if (const setting_ranges::Range *range = setting_ranges::find(key.name))
            spin->setRange(static_cast<int>(range->min), static_cast<int>(range->max));
        spin->setSuffix(QStringLiteral(" 秒"));
        return spin;
    };
    m_escalation_spin = seconds_spin(setting::escalation_delay_s, "escalation_delay_spin");
    m_escalation_spin->setToolTip(QStringLiteral("超过此时间无人处理：警报条显示在网格上方，声音加大一级"));
    m_escalation_message_spin = seconds_spin(setting::escalation_message_delay_s, "escalation_message_delay_spin");
    m_escalation_message_spin->setToolTip(QStringLiteral("超过此时间无人处理：通知本分店其他护士站及呼叫转发"));
    // The message always comes after the strip.
    connect(m_escalation_spin, &QSpinBox::valueChanged, this, [this](int first) {
        // setMinimum also lifts a value that is now too low. If the gap were 30, a first delay of
        // 60 would make the minimum 90 and turn a message delay of 70 into 90. Lowering the first
        // delay lowers the minimum but leaves the message delay where it is.
        m_escalation_message_spin->setMinimum(first + AlarmEscalation::MIN_MESSAGE_GAP_S);
    });
    escalation_form->addRow(QStringLiteral("显示警报条并加大音量:"), m_escalation_spin);
    escalation_form->addRow(QStringLiteral("通知其他护士站:"), m_escalation_message_spin);
    layout->addWidget(escalation);

    m_delay_save_button = button(QStringLiteral("保存设置"), "delay_save_button");
    layout->addWidget(m_delay_save_button, 0, Qt::AlignLeft);
    m_delay_result_label = new QLabel();
    m_delay_result_label->setObjectName(QStringLiteral("delay_result_label"));
    layout->addWidget(m_delay_result_label);
    layout->addStretch();

    connect(m_delay_save_button, &QPushButton::clicked, this, [this] { save_alarm_delay_settings(); });
    return tab;
}

// --- values ---

int SettingsDialog::_parse_minutes_from_combo(const QString &text)
{
    // A text that is not a whole number of minutes counts as 2, which is also what an empty combo
    // would store. The two parsers below differ only in unit and fallback.
    return parse_with_unit(text, QStringLiteral("分钟"), 2);
}

int SettingsDialog::_parse_milliseconds_from_combo(const QString &text)
{
    return parse_with_unit(text, QStringLiteral("毫秒"), 1000);
}

int SettingsDialog::_parse_days_from_combo(const QString &text)
{
    return parse_with_unit(text, QStringLiteral("天"), 3);
}

// Looks for the exact text first and then for the nearest number. With 5, 10 and 30 on offer, 20
// is 10 away from both neighbours and gives index 1, because a later item has to be strictly
// nearer to win. The answer is never -1: an empty combo, or one without numbers, gives 0.
int SettingsDialog::_find_combo_index(const QComboBox *combo, double value, const QString &suffix)
{
    if (!combo || combo->count() == 0)
        return 0;
    // Below 1e15 a whole double converts to qint64 without loss, so the text built from it is
    // exact. Fractions, larger numbers and non-finite values go straight to the search for the
    // nearest.
    if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 1e15) {
        const QString exact = QString::number(static_cast<qint64>(value)) + suffix;
        for (int i = 0; i < combo->count(); ++i) {
            if (combo->itemText(i) == exact)
                return i;
        }
    }
    int best = -1;
    double best_distance = std::numeric_limits<double>::infinity();
    for (int i = 0; i < combo->count(); ++i) {
        QString text = combo->itemText(i);
        if (!suffix.isEmpty() && text.endsWith(suffix))
            text.chop(suffix.size());
        bool ok = false;
        const int number = text.trimmed().toInt(&ok);
        if (!ok)
            continue;
        // For a NaN or infinite value no distance compares smaller than the best one, but the test
        // for best < 0 still accepts the first item that is a number.
        const double distance = std::abs(value - number);
        if (best < 0 || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return best < 0 ? 0 : best;
}

void SettingsDialog::update_grid_capacity_label()
{
    // Uses the same fallbacks as save_settings, 6 and 9, so the label states the capacity that a
    // save would store.
    const int rows = parse_with_unit(m_rows_combo->currentText(), unit_of(setting::grid_rows), 6);
    const int cols = parse_with_unit(m_cols_combo->currentText(), unit_of(setting::grid_cols), 9);
    m_capacity_label->setText(QStringLiteral("调整后布局最大容量：%1").arg(rows * cols));
}

// Copies the store into the widgets and writes nothing back. The theme and the alarm type have two
// items each, where index 0 is light or soft and index 1 stands for every other value.
void SettingsDialog::load_current_settings()
{
    m_theme_combo->setCurrentIndex(m_settings.theme() == Theme::Light ? 0 : 1);
    // Remembered so that _store_station_name can tell whether the user has changed the field.
    m_loaded_station_name = m_settings.station_name();
    m_station_name_edit->setText(m_loaded_station_name);
    m_alarm_enabled_check->setChecked(m_settings.value(setting::alarm_enabled));
    m_technical_sound_check->setChecked(m_settings.value(setting::technical_alarm_sound));
    m_alarm_type_combo->setCurrentIndex(m_settings.value(setting::alarm_type) == AlarmSound::Soft ? 0 : 1);
    const double volume = m_settings.value(setting::alarm_volume);
    m_volume_slider->setValue(static_cast<int>(volume * 100.0));
    m_volume_label->setText(QString::number(m_volume_slider->value()) + QLatin1Char('%'));
    select_in(m_retention_combo, m_settings, setting::data_retention_days);
    select_in(m_chart_interval_combo, m_settings, setting::chart_update_interval);
    select_in(m_card_interval_combo, m_settings, setting::card_update_interval);
    select_in(m_rows_combo, m_settings, setting::grid_rows);
    select_in(m_cols_combo, m_settings, setting::grid_cols);
    try {
        for (int i = 0; i < SILENCE_ROW_COUNT; ++i)
            select_in(m_silence_combos[i], m_settings, SILENCE_ROWS[i].key);
        // Offering has to come before selecting, or a stored timeout outside the list would show
        // as its nearest neighbour and be saved as that.
        offer_stored(m_offline_combo, m_settings, setting::offline_timeout_minutes);
        select_in(m_offline_combo, m_settings, setting::offline_timeout_minutes);
    } catch (const std::exception &) {
        // The remaining combos keep their first item.
    }
    _load_escalation_delays(m_settings.value(setting::escalation_delay_s),
                            m_settings.value(setting::escalation_message_delay_s));
    m_server_url_edit->setText(m_settings.value(setting::server_url));
    m_timeout_spin->setValue(m_settings.value(setting::api_timeout));
    // Called outright, since the combos send no signal when the stored choice is already the
    // current one.
    update_grid_capacity_label();
}

// Shared by the dialog's save and the tab's own save button, so both write the same values.
// Exceptions are left to the caller, each of which reports them in its own way, and nothing here
// takes back the values set before a failure.
void SettingsDialog::_store_alarm_delays()
{
    for (int i = 0; i < SILENCE_ROW_COUNT; ++i)
        // Whole minutes, as the combos offer them, are stored as integers.
        m_settings.set(SILENCE_ROWS[i].key.name, _parse_minutes_from_combo(m_silence_combos[i]->currentText()));
    m_settings.set(setting::offline_timeout_minutes.name, _parse_minutes_from_combo(m_offline_combo->currentText()));
    m_settings.set(setting::escalation_delay_s, m_escalation_spin->value());
    m_settings.set(setting::escalation_message_delay_s, m_escalation_message_spin->value());
}

// The order matters. Going from a first delay of 120 to the pair 30 and 60, setting the message
// delay first would meet the old minimum, at least 120, and end there instead of at 60.
void SettingsDialog::_load_escalation_delays(int first, int message)
{
    m_escalation_spin->setValue(first); // moves the message's minimum first
    m_escalation_message_spin->setValue(message);
}

void SettingsDialog::save_settings()
{
    // Checked before anything is stored: a refused name leaves every setting as it was.
    if (const QString problem = _station_name_problem(); !problem.isEmpty()) {
        // Brings the user to the tab and field at fault before the box opens, so the name can be
        // corrected as soon as the box is closed.
        m_tabs->setCurrentIndex(0);
        m_station_name_edit->setFocus();
        _message(QMessageBox::Warning, QStringLiteral("输入错误"), problem);
        return;
    }
    // Each field is turned back into the store's terms: an index into an enum, percent into a
    // fraction, a text with its unit into a number. The password fields are left out, as they have
    // their own button and check.
    try {
        _store_station_name();
        m_settings.set(setting::theme, m_theme_combo->currentIndex() == 0 ? Theme::Light : Theme::Dark);
        m_settings.set(setting::alarm_enabled, m_alarm_enabled_check->isChecked());
        m_settings.set(setting::technical_alarm_sound, m_technical_sound_check->isChecked());
        m_settings.set(setting::alarm_type, m_alarm_type_combo->currentIndex() == 0 ? AlarmSound::Soft : AlarmSound::Strong);
        m_settings.set(setting::alarm_volume, m_volume_slider->value() / 100.0);
        m_settings.set(setting::data_retention_days, _parse_days_from_combo(m_retention_combo->currentText()));
        m_settings.set(setting::chart_update_interval, _parse_milliseconds_from_combo(m_chart_interval_combo->currentText()));
        m_settings.set(setting::card_update_interval, _parse_milliseconds_from_combo(m_card_interval_combo->currentText()));
        m_settings.set(setting::server_url, m_server_url_edit->text().trimmed());
        m_settings.set(setting::api_timeout, m_timeout_spin->value());
        m_settings.set(setting::grid_rows, parse_with_unit(m_rows_combo->currentText(), unit_of(setting::grid_rows), 6));
        m_settings.set(setting::grid_cols, parse_with_unit(m_cols_combo->currentText(), unit_of(setting::grid_cols), 9));
        _store_alarm_delays();
    } catch (const std::exception &e) {
        // After a failure no signal is sent and the dialog stays open with the fields as typed, so
        // the save can be tried again.
        _message(QMessageBox::Critical, QStringLiteral("保存失败"), QStringLiteral("保存设置时发生错误: ") + what(e));
        return;
    }
    // Sent before the box, because _message returns only when the user has answered; the listeners
    // are told of the change without waiting for that.
    emit settings_changed();
    _message(QMessageBox::Information, QStringLiteral("保存成功"),
             QStringLiteral("设置已保存，部分设置需要重启应用后生效。"));
    accept();
}

// Changes only the fields. Nothing is stored until a save follows, so cancelling the dialog
// afterwards keeps the settings in force.
void SettingsDialog::reset_to_defaults()
{
    const int answer = _message(QMessageBox::Question, QStringLiteral("确认重置"),
                                QStringLiteral("确定要重置为默认设置吗？\n当前的所有设置将被清除。"),
                                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // Only an explicit yes goes on; closing the box counts as no, which is also its default
    // button.
    if (answer != QMessageBox::Yes)
        return;
    const Json &d = Settings::defaults();
    m_theme_combo->setCurrentIndex(0); // light, not the store's factory dark
    m_station_name_edit->clear(); // the host name
    m_alarm_enabled_check->setChecked(d.at(setting::alarm_enabled.name).get<bool>());
    m_technical_sound_check->setChecked(d.at(setting::technical_alarm_sound.name).get<bool>());
    m_alarm_type_combo->setCurrentIndex(0);
    m_volume_slider->setValue(static_cast<int>(default_number(setting::alarm_volume) * 100.0));
    // Takes the key as auto because SettingKey is a template and the settings behind the combos
    // need not share one value type. The index comes from the nearest-number search, so a default
    // missing from the list still lands on an item.
    const auto reset_combo = [](QComboBox *combo, auto key) {
        combo->setCurrentIndex(_find_combo_index(combo, default_number(key), unit_of(key)));
    };
    reset_combo(m_retention_combo, setting::data_retention_days);
    reset_combo(m_chart_interval_combo, setting::chart_update_interval);
    reset_combo(m_card_interval_combo, setting::card_update_interval);
    reset_combo(m_rows_combo, setting::grid_rows);
    reset_combo(m_cols_combo, setting::grid_cols);
    for (int i = 0; i < SILENCE_ROW_COUNT; ++i)
        reset_combo(m_silence_combos[i], SILENCE_ROWS[i].key);
    reset_combo(m_offline_combo, setting::offline_timeout_minutes);
    // Goes through the helper so that the message delay meets the new minimum and not the one left
    // by the values being replaced.
    _load_escalation_delays(d.at(setting::escalation_delay_s.name).get<int>(),
                            d.at(setting::escalation_message_delay_s.name).get<int>());
    // The address comes from the deployment's constant and the timeout from the number below, not
    // from the table of defaults used for the other fields.
    m_server_url_edit->setText(QString::fromUtf8(deployment::SERVER_URL));
    m_timeout_spin->setValue(30);
    update_grid_capacity_label();
}

// Stores the values of this tab only and keeps the dialog open, so edits on the other tabs still
// wait for the main save. The outcome goes into the label under the button instead of a box.
void SettingsDialog::save_alarm_delay_settings()
{
    m_delay_save_button->setEnabled(false);
    m_delay_save_button->setText(QStringLiteral("保存中..."));
    try {
        _store_alarm_delays();
        m_delay_result_label->setText(QStringLiteral("已保存成功"));
        emit settings_changed();
    } catch (const std::exception &e) {
        m_delay_result_label->setText(QStringLiteral("保存失败: ") + what(e));
    }
    // Reached after success and failure alike, so the button gets its text back and can be pressed
    // again.
    m_delay_save_button->setText(QStringLiteral("保存设置"));
    m_delay_save_button->setEnabled(true);
}

void SettingsDialog::update_device_password()
{
    try {
        // The new password is tested before the current one is looked at, so a typing mistake in
        // it never reaches the check of the secret. "42" fails on its length and "0042" passes.
        // The digits are compared with 0 to 9 because QChar::isDigit() would also accept those of
        // other scripts.
        const QString pin = m_pin_edit->text().trimmed();
        QString problem;
        if (pin.isEmpty())
            problem = QStringLiteral("密码不能为空");
        else if (pin.size() != 4)
            problem = QStringLiteral("密码必须是4位数字");
        else if (!std::all_of(pin.begin(), pin.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
            problem = QStringLiteral("密码只能包含数字");
        if (!problem.isEmpty()) {
            _message(QMessageBox::Warning, QStringLiteral("输入错误"), problem);
            return;
        }
        const QString current = m_current_pin_edit->text();
        // Cleared before the check, so the typed secret does not stay in the field whatever the
        // outcome.
        m_current_pin_edit->clear();
        QString refusal;
        // The flag is true here and false in reset_password_attempts, which asks for the
        // connection password alone. On a refusal the new password stays in its field, so only the
        // current one has to be typed again.
        if (!_secret_accepted(current, true, &refusal)) {
            _message(QMessageBox::Warning, QStringLiteral("修改失败"),
                     QStringLiteral("未能验证当前密码，设备详情访问密码未修改。\n") + refusal);
            return;
        }
        // Passed on as text, not as a number, which keeps the leading zeros of a password such as
        // "0042".
        m_settings.set(setting::device_detail_password, pin);
        m_pin_edit->clear();
        _message(QMessageBox::Information, QStringLiteral("修改成功"),
                 QStringLiteral("设备详情访问密码已成功修改！\n新密码将立即生效。"));
    } catch (const std::exception &e) {
        _message(QMessageBox::Critical, QStringLiteral("修改失败"), QStringLiteral("修改密码时发生错误: ") + what(e));
    }
}

void SettingsDialog::reset_password_attempts()
{
    try {
        QString typed;
        // A cancelled prompt ends the action without a message; only a password that was entered
        // and refused gets a warning.
        if (!_ask_connection_password(QStringLiteral("重置尝试次数需要连接密码"), &typed))
            return;
        QString refusal;
        if (!_secret_accepted(typed, false, &refusal)) {
            _message(QMessageBox::Warning, QStringLiteral("重置失败"),
                     QStringLiteral("未能验证连接密码，尝试次数未重置。\n") + refusal);
            return;
        }
        // The number appears again in the message below, so the two have to be changed together.
        m_settings.set(setting::device_detail_password_attempts, 5);
        _message(QMessageBox::Information, QStringLiteral("重置成功"),
                 QStringLiteral("密码尝试次数已重置为5次！\n现在可以重新尝试输入密码。"));
    } catch (const std::exception &e) {
        _message(QMessageBox::Critical, QStringLiteral("重置失败"),
                 QStringLiteral("重置尝试次数时发生错误: ") + what(e));
    }
}

// --- sound and data ---

void SettingsDialog::test_alarm_sound()
{
    try {
        // Type and volume come from the fields, not from the store, so a choice can be heard
        // before it is saved.
        const QString type = m_alarm_type_combo->currentIndex() == 0 ? QStringLiteral("soft") : QStringLiteral("strong");
        // Used only in the warning text; the file looked for is the one sound_file_for names.
        const QString relative = type == u"soft" ? QStringLiteral("Assets/alarm_soft.mp3")
                                                 : QStringLiteral("Assets/alarm_strong.mp3");
        AlarmSoundPlayer *player = _player();
        // The output is tried first, then the file, then the playing itself, so each cause gets
        // its own message instead of one general failure.
        if (!player->ensure_output_open()) {
            _message(QMessageBox::Warning, QStringLiteral("功能不可用"),
                     QStringLiteral("播放声音需要音频库 SDL2_mixer 支持，当前无法打开音频输出。"));
            return;
        }
        if (!QFileInfo::exists(AlarmSoundPlayer::sound_file_for(type))) {
            _message(QMessageBox::Warning, QStringLiteral("文件不存在"),
                     QStringLiteral("声音文件 %1 不存在").arg(relative));
            return;
        }
        if (!player->play_test_sound(type, m_volume_slider->value() / 100.0)) {
            // A sounding alarm keeps the stream; the test does not cut it off.
            const QString reason = player->is_alarm_playing() ? QStringLiteral("报警声音正在播放")
                                                              : player->unavailable_reason();
            _message(QMessageBox::Critical, QStringLiteral("播放失败"), QStringLiteral("播放测试声音失败: ") + reason);
            return;
        }
        // Enabled before the box opens, because _message does not return until the box is closed.
        m_stop_sound_button->setEnabled(true);
        _message(QMessageBox::Information, QStringLiteral("测试声音"), QStringLiteral("正在播放测试声音"));
    } catch (const std::exception &e) {
        _message(QMessageBox::Critical, QStringLiteral("播放失败"), QStringLiteral("播放测试声音失败: ") + what(e));
    }
}

// While an alarm is sounding the output stays open, but the button goes off all the same, as there
// is no test left for it to stop.
void SettingsDialog::stop_alarm_sound()
{
    AlarmSoundPlayer *player = _player();
    // An alarm that took over from the test is not the test's to stop.
    if (!player->is_alarm_playing())
        player->close_output();
    m_stop_sound_button->setEnabled(false);
}

void SettingsDialog::cleanup_data_now()
{
    const int answer = _message(QMessageBox::Question, QStringLiteral("确认清理"),
                                QStringLiteral("确定要立即清理过期数据吗？\n此操作无法撤销。"),
                                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // No is the default button, and any answer but yes leaves the data alone.
    if (answer != QMessageBox::Yes)
        return;
    try {
        // Checked only after the question. The data manager is optional, and its absence is
        // reported as a failed cleanup.
        if (!m_data_manager) {
            _message(QMessageBox::Critical, QStringLiteral("清理失败"),
                     QStringLiteral("清理数据时发生错误: 数据存储不可用"));
            return;
        }
        m_data_manager->schedule_cleanup();
        _message(QMessageBox::Information, QStringLiteral("清理完成"), QStringLiteral("过期数据清理完成"));
    } catch (const std::exception &e) {
        _message(QMessageBox::Critical, QStringLiteral("清理失败"), QStringLiteral("清理数据时发生错误: ") + what(e));
    }
}

void SettingsDialog::closeEvent(QCloseEvent *event)
{
    // For a visible dialog QDialog::closeEvent goes on to reject(), which ends in done(), so the
    // stop is called twice on this path and has to bear being repeated.
    _stop_update_check();
    QDialog::closeEvent(event);
}

void SettingsDialog::keyPressEvent(QKeyEvent *event)
{
    // Only Escape without a modifier is handled here. The rest, Enter included, goes to QDialog,
    // which would close at once on Escape without asking about edits.
    if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier) {
        QDialog::keyPressEvent(event);
        return;
    }
    event->accept();
    // The question is asked only when the form differs from the snapshot, because the second half
    // is not evaluated otherwise. Without a yes the dialog stays open, and the event is already
    // accepted, so nothing else acts on the key.
    if (form_snapshot(*this) == m_opened_form
        || _message(QMessageBox::Question, QStringLiteral("放弃修改"),
                    QStringLiteral("设置有未保存的修改，确定放弃修改并关闭吗？"), QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::No)
               == QMessageBox::Yes)
        reject();
}

// accept() and reject() both end here, so saving, cancelling and Escape share this clean-up.
// Closing only hides the dialog and the object may live on, so its timer has to be stopped by
// hand; the timer may not exist, hence the test.
void SettingsDialog::done(int result)
{
    _stop_update_check();
    if (m_lockout_timer)
        m_lockout_timer->stop();
    QDialog::done(result);
}
