/*
 * Asks for a numeric PIN before a protected step and, on request, for a length of time as well.
 * The constructor builds the widgets and connects them; both the confirm button and Enter lead to
 * verify_password, which checks the text against the PIN in Settings and keeps the count of
 * remaining attempts there, so the count outlives the dialog. A correct PIN sets password_correct
 * and accepts the dialog, while a wrong one is reported through show_error. set_subject and
 * ask_duration adapt the dialog to its purpose, and minutes then reads the chosen time. Whatever
 * changes the visible text or style ends in _fit_height, because the window has a fixed size.
 */
#include "ui/dialogs/password_dialog.h"

#include "core/settings.h"
#include "ui/theme/theme_manager.h"
#include "utils/logging.h"

#include <QComboBox>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

namespace {

// An integer validator takes a sign as the start of a number; a PIN has none.
class DigitsValidator final : public QIntValidator
{
public:
    // The range admits short numbers too: "12" is acceptable, so Enter on it still reaches
    // verify_password, which does the length check.
    explicit DigitsValidator(QObject *parent) : QIntValidator(0, 9999, parent) {}
    State validate(QString &input, int &pos) const override
    {
        // Empty input passes this loop and is left to the base class, so the field can be cleared
        // while typing.
        for (const QChar ch : std::as_const(input))
            if (!ch.isDigit())
                return Invalid;
        return QIntValidator::validate(input, pos);
    }
};

} // namespace

PasswordDialog::PasswordDialog(Settings &settings, QWidget *parent, ThemeManager *theme_manager)
    : QDialog(parent), m_settings(settings), m_theme_manager(theme_manager)
{
    // The connection and the styling below dereference the manager, so there must be one. The
    // substitute is a child of the dialog and goes with it.
    if (!m_theme_manager)
        m_theme_manager = new ThemeManager(this);
    // The style sheet selects the widgets by object name; renaming one here without changing
    // apply_theme_styles loses its style.
    setObjectName(QStringLiteral("password_dialog"));
    setWindowTitle(QStringLiteral("设备详情访问验证"));
    setModal(true);
    // Starting size only: _fit_height raises the height when the content needs more.
    setFixedSize(500, 280);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 30, 30, 30);
    layout->setSpacing(20);

    m_title = new QLabel(QStringLiteral("🔒 设备详情访问验证"), this);
    m_title->setObjectName(QStringLiteral("password_title"));
    m_title->setAlignment(Qt::AlignCenter);
    QFont title_font = m_title->font();
    title_font.setPointSize(16);
    title_font.setBold(true);
    m_title->setFont(title_font);
    layout->addWidget(m_title);

    m_subject = new QLabel(this);
    m_subject->setObjectName(QStringLiteral("password_subject"));
    m_subject->setAlignment(Qt::AlignCenter);
    // A hidden widget takes no room in the layout, so the line costs no height until set_subject
    // fills it.
    m_subject->hide();
    layout->addWidget(m_subject);

    m_hint = new QLabel(QStringLiteral("请输入四位数字密码"), this);
    m_hint->setObjectName(QStringLiteral("password_hint"));
    m_hint->setAlignment(Qt::AlignCenter);
    QFont hint_font = m_hint->font();
    hint_font.setPointSize(11);
    m_hint->setFont(hint_font);
    layout->addWidget(m_hint);

    m_password_edit = new QLineEdit(this);
    m_password_edit->setObjectName(QStringLiteral("password_edit"));
    m_password_edit->setPlaceholderText(QStringLiteral("请输入密码"));
    m_password_edit->setEchoMode(QLineEdit::Password);
    m_password_edit->setMaxLength(PIN_LENGTH);
    m_password_edit->setAlignment(Qt::AlignCenter);
    QFont edit_font = m_password_edit->font();
    edit_font.setPointSize(14);
    m_password_edit->setFont(edit_font);
    m_password_edit->setMinimumHeight(50);
    m_password_edit->setValidator(new DigitsValidator(m_password_edit));
    layout->addWidget(m_password_edit);

    m_error_label = new QLabel(this);
    m_error_label->setObjectName(QStringLiteral("password_error"));
    m_error_label->setAlignment(Qt::AlignCenter);
    m_error_label->hide();
    layout->addWidget(m_error_label);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(15);
    buttons->addStretch();
    m_cancel_button = new QPushButton(QStringLiteral("取消"), this);
    m_cancel_button->setObjectName(QStringLiteral("password_cancel"));
    m_cancel_button->setMinimumSize(100, 45);
    // With autoDefault on, QDialog could pick this button as its default and click it on Enter, in
    // addition to the returnPressed connection below.
    m_cancel_button->setAutoDefault(false);
    m_confirm_button = new QPushButton(QStringLiteral("确定"), this);
    m_confirm_button->setObjectName(QStringLiteral("password_confirm"));
    m_confirm_button->setMinimumSize(100, 45);
    m_confirm_button->setAutoDefault(false);
    buttons->addWidget(m_cancel_button);
    buttons->addWidget(m_confirm_button);
    buttons->addStretch();
    layout->addLayout(buttons);

    connect(m_cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_confirm_button, &QPushButton::clicked, this, &PasswordDialog::verify_password);
    connect(m_password_edit, &QLineEdit::returnPressed, this, &PasswordDialog::verify_password);
    connect(m_theme_manager, &ThemeManager::theme_changed, this, [this] { apply_theme_styles(); });

    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(20);
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(0, 0, 0, 100));
    setGraphicsEffect(shadow);

    // Comes after all widgets are in the layout, since it ends by measuring them.
    apply_theme_styles();
    m_password_edit->setFocus();
}

PasswordDialog::~PasswordDialog() = default;

void PasswordDialog::verify_password()
{
    int attempts = m_settings.value(setting::device_detail_password_attempts);
    const QString entered = m_password_edit->text().trimmed();
    // Returns before the count is touched: an incomplete entry costs no attempt and stays in the
    // field to be completed.
    if (entered.size() != PIN_LENGTH) {
        show_error(QStringLiteral("请输入完整的四位数字密码"));
        return;
    }
    // Compared as text: a leading zero is part of the PIN.
    if (entered == m_settings.value(setting::device_detail_password)) {
        // Set before accept(), so that whoever is notified of the dialog's end already sees the
        // result.
        password_correct = true;
        // Success restores the full count; earlier mistakes do not add up across successful
        // entries.
        m_settings.set(setting::device_detail_password_attempts, MAX_ATTEMPTS);
        accept();
        return;
    }
    attempts -= 1;
    // Stored before anything is shown, so closing the dialog does not win the attempt back. With 2
    // left, a wrong PIN stores 1 and reports 1 remaining; the next stores 0 and falls through to
    // the lock below.
    m_settings.set(setting::device_detail_password_attempts, attempts);
    if (attempts > 0) {
        show_error(QStringLiteral("密码错误！还剩 %1 次尝试机会").arg(attempts));
        m_password_edit->clear();
        m_password_edit->setFocus();
        return;
    }
    show_error(QStringLiteral("密码错误次数过多！请在设置中重置密码"));
    // Disabling the field stops Enter and disabling the button stops the click, the two ways into
    // this method. Cancel stays usable.
    m_password_edit->setEnabled(false);
    m_confirm_button->setEnabled(false);
}

void PasswordDialog::set_subject(const QString &room, const QString &baby_name)
{
    // Blank parts are dropped along with their separator: room "301" without a name gives "房间
    // 301", and with both blank the line is hidden.
    QStringList parts;
    if (!room.trimmed().isEmpty())
        parts << QStringLiteral("房间 ") + room.trimmed();
    if (!baby_name.trimmed().isEmpty())
        parts << baby_name.trimmed();
    m_subject->setText(parts.join(QStringLiteral(" · ")));
    m_subject->setVisible(!parts.isEmpty());
    // Measured after the visibility change, because hidden labels do not count towards the minimum
    // size.
    _fit_height();
}

void PasswordDialog::_fit_height()
{
    // Polishing applies the style sheet's fonts and activate() recomputes the layout; without them
    // the height could be measured from outdated sizes.
    ensurePolished();
    layout()->activate();
    const int needed = layout()->minimumSize().height();
    // Grows only: at a height of 280, a need of 310 gives 310, while a need of 250 changes
    // nothing. The window therefore does not jump back when a message gets shorter.
    if (needed > height())
        setFixedSize(width(), needed);
}

void PasswordDialog::ask_duration(const QString &title, const QString &hint)
{
    setWindowTitle(title);
    m_title->setText(title);
    m_hint->setText(hint);
    // The box is made on the first call only; later calls replace the texts and keep the user's
    // selection.
    if (!m_duration) {
        m_duration = new QComboBox(this);
        m_duration->setObjectName(QStringLiteral("pause_duration"));
        // The number travels as item data, which minutes() reads, so the label can be reworded
        // freely.
        for (int minutes : {5, 10, 15, 30, 60})
            m_duration->addItem(QStringLiteral("%1 分钟").arg(minutes), minutes);
        // Index 2 is the 15 minute entry.
        m_duration->setCurrentIndex(2);
        m_duration->setMinimumHeight(40);
        auto *layout = qobject_cast<QVBoxLayout *>(this->layout());
        // Placed by the error label's position, which puts the box directly between the PIN field
        // and the error message.
        layout->insertWidget(layout->indexOf(m_error_label), m_duration);
        // The 60 pixels above the initial 280 are the box's minimum height of 40 plus the layout
        // spacing of 20.
        setFixedSize(500, 340);
    }
    m_password_edit->setFocus();
}

int PasswordDialog::minutes() const
{
    // 0 means that ask_duration was not called; the offered entries start at 5.
    return m_duration ? m_duration->currentData().toInt() : 0;
}

void PasswordDialog::show_error(const QString &message)
{
    m_error_label->setText(message);
    // Shown before fitting, so that the message's own height is included.
    m_error_label->show();
    _fit_height();
}

void PasswordDialog::apply_theme_styles()
{
    // The first arg() call fills %1 to %9 and the second the remaining %10 and %11, in order of
    // number and not of appearance in the sheet. A new colour must keep both the numbering and the
    // argument order in step.
    try {
        const ColorTable &c = m_theme_manager->get_current_colors();
        // Decides the cancel button's translucent hover and pressed shades: white over a dark
        // theme, black over a light one.
        const bool dark = m_theme_manager->theme() == Theme::Dark;
        const auto color = [&c](const char *role) { return c.value(QLatin1String(role)); };
        // Font sizes here too: the application sheet's font-size would win over setFont.
        setStyleSheet(
            QStringLiteral("QDialog#password_dialog { background-color: %1; color: %2; border-radius: 8px; }"
                           "QLabel#password_title { color: %2; background: transparent; font-size: 16pt;"
                           " font-weight: bold; }"
                           "QLabel#password_subject { color: %2; background: transparent; font-size: 13pt;"
                           " font-weight: bold; }"
                           "QLabel#password_hint { color: %3; background: transparent; font-size: 11pt; }"
                           "QLabel#password_error { color: %11; background: transparent; font-weight: bold; }"
                           "QLineEdit#password_edit { background-color: %4; color: %2; border: 2px solid %5;"
                           " border-radius: 8px; padding: 10px; font-size: 14pt; }"
                           "QLineEdit#password_edit:focus { border: 2px solid %6; }"
                           "QPushButton#password_confirm { background-color: %6; color: #FFFFFF; font-weight: bold;"
                           " border: none; border-radius: 8px; padding: 8px 16px; }"
                           "QPushButton#password_confirm:hover { background-color: %8; }"
                           "QPushButton#password_confirm:pressed { background-color: %9; }"
                           "QPushButton#password_confirm:disabled { background-color: %5; color: %3; }"
                           "QPushButton#password_cancel { background-color: %4; color: %2; border: 2px solid %5;"
                           " border-radius: 8px; padding: 8px 16px; }"
                           "QPushButton#password_cancel:hover { background-color: %7; }"
                           "QPushButton#password_cancel:pressed { background-color: %10; }")
                .arg(color("background"), color("text_primary"), color("text_secondary"), color("surface"),
                     color("border_light"), color("primary"),
                     dark ? QStringLiteral("rgba(255,255,255,0.08)") : QStringLiteral("rgba(0,0,0,0.04)"),
                     color("primary_hover"), color("primary_pressed"))
                .arg(dark ? QStringLiteral("rgba(255,255,255,0.14)") : QStringLiteral("rgba(0,0,0,0.08)"),
                     color("error")));
        // The sheet sets font sizes and padding, so the needed height may have changed with it.
        _fit_height();
    } catch (const std::exception &e) {
        // Also runs as a slot of theme_changed, and exceptions must not travel through Qt's signal
        // delivery; the failure is logged and the dialog stays usable.
        logging::diag(QStringLiteral("应用密码对话框主题失败: ") + QString::fromUtf8(e.what()));
    }
}
