#include "update_dialog.h"

#include "core/update_downloader.h"
#include "ui/theme/theme_manager.h"
#include "ui/widgets/screen_fit.h"
#include "utils/logging.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace {

// Starts from the widget's current font, so the family is kept and just size and weight change.
QFont sized_font(const QWidget *w, int points, bool bold = false)
{
    QFont f = w->font();
    f.setPointSize(points);
    f.setBold(bold);
    return f;
}

} // namespace

// The downloader, the timer and a ThemeManager made here are children of the dialog and are
// deleted with it. A manager passed in stays with its caller and has to outlive the dialog's use
// of it.
UpdateDialog::UpdateDialog(const UpdateInfo &update_info, ThemeManager *theme_manager, QWidget *parent)
    : QDialog(parent)
    , m_update_info(update_info)
    , m_theme_manager(theme_manager ? theme_manager : new ThemeManager(this))
    , m_downloader(new UpdateDownloader(this))
    , m_install_timer(new QTimer(this))
{
    // apply_theme() selects widgets by object name, so this name and the ones set in _build() must
    // match the selectors there.
    setObjectName(QStringLiteral("update_dialog"));
    _build();
    // One start() gives one installation, INSTALL_DELAY_MS (1 second) after the download ends; a
    // stop() within that second prevents it.
    m_install_timer->setSingleShot(true);
    m_install_timer->setInterval(INSTALL_DELAY_MS);
    connect(m_install_timer, &QTimer::timeout, m_downloader, &UpdateDownloader::install_downloaded_update);

    connect(m_downloader, &UpdateDownloader::download_started, this, &UpdateDialog::on_download_started);
    connect(m_downloader, &UpdateDownloader::progress_updated, this, &UpdateDialog::on_download_progress);
    connect(m_downloader, &UpdateDownloader::download_completed, this, &UpdateDialog::on_download_completed);
    connect(m_downloader, &UpdateDownloader::download_failed, this, &UpdateDialog::on_download_failed);
    connect(m_downloader, &UpdateDownloader::installation_started, this, &UpdateDialog::on_installation_started);
    connect(m_downloader, &UpdateDownloader::installation_completed, this, &UpdateDialog::on_installation_completed);
    connect(m_downloader, &UpdateDownloader::installation_failed, this, &UpdateDialog::on_installation_failed);
    connect(m_theme_manager, &ThemeManager::theme_changed, this, &UpdateDialog::apply_theme);
    // theme_changed reports later switches, so the first colours have to be applied by hand.
    apply_theme();
}

UpdateDialog::~UpdateDialog() = default;

// Used when the button is made and again in reset_ui_state(), so the label that returns after a
// failed or cancelled run is the one first offered.
QString UpdateDialog::confirm_text() const
{
    return m_update_info.is_force_update ? QStringLiteral("立即升级") : QStringLiteral("升级");
}

void UpdateDialog::_build()
{
    const bool forced = m_update_info.is_force_update;
    setWindowTitle(QStringLiteral("软件更新"));
    setModal(true);
    setFixedSize(WIDTH, HEIGHT);
    screen_fit::keep_on_screen(*this);
    if (forced)
        setWindowFlags(Qt::Dialog);
    else
        setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint | Qt::WindowTitleHint);

    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(20);
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(0, 0, 0, 30));
    setGraphicsEffect(shadow);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(20);

    auto *header = new QHBoxLayout;
    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("update_icon"));
    m_icon->setFixedSize(48, 48);
    const QIcon reload = style()->standardIcon(QStyle::SP_BrowserReload);
    if (!reload.isNull()) {
        m_icon->setPixmap(reload.pixmap(48, 48));
    } else {
        m_icon->setText(QStringLiteral("🔄"));
        QFont f = m_icon->font();
        f.setPixelSize(32);
        m_icon->setFont(f);
    }
    header->addWidget(m_icon);
    auto *heading = new QVBoxLayout;
    m_title = new QLabel(forced ? QStringLiteral("强制更新") : QStringLiteral("发现新版本"), this);
    m_title->setObjectName(QStringLiteral("update_title"));
    m_title->setFont(sized_font(m_title, 16, true));
    m_version = new QLabel(QStringLiteral("最新版本：") + m_update_info.latest_version, this);
    m_version->setObjectName(QStringLiteral("update_version"));
    m_version->setFont(sized_font(m_version, 12));
    heading->addWidget(m_title);
    heading->addWidget(m_version);
    header->addLayout(heading, 1);
    layout->addLayout(header);

    m_notes_title = new QLabel(QStringLiteral("更新内容："), this);
    m_notes_title->setObjectName(QStringLiteral("update_notes_title"));
    m_notes_title->setFont(sized_font(m_notes_title, 11, true));
    layout->addWidget(m_notes_title);
    m_notes = new QTextEdit(this);
    m_notes->setObjectName(QStringLiteral("update_notes"));
    m_notes->setReadOnly(true);
    m_notes->setMaximumHeight(120);
    m_notes->setPlainText(m_update_info.description.isEmpty() ? QStringLiteral("此版本包含功能改进和问题修复。")
                                                              : m_update_info.description);
    layout->addWidget(m_notes);
    if (forced) {
        m_warning = new QLabel(QStringLiteral("⚠️ 这是一个强制更新，必须升级后才能继续使用应用。"), this);
        m_warning->setObjectName(QStringLiteral("update_warning"));
        m_warning->setFont(sized_font(m_warning, 10));
        m_warning->setWordWrap(true);
        layout->addWidget(m_warning);
    }

    m_progress_area = new QWidget(this);
    m_progress_area->setObjectName(QStringLiteral("update_progress_area"));
    auto *progress = new QVBoxLayout(m_progress_area);
    progress->setContentsMargins(0, 0, 0, 0);
    m_progress_label = new QLabel(QStringLiteral("准备下载..."), m_progress_area);
    m_progress_label->setObjectName(QStringLiteral("update_progress_label"));
    m_progress_label->setFont(sized_font(m_progress_label, 10));
    m_progress_bar = new QProgressBar(m_progress_area);
    m_progress_bar->setObjectName(QStringLiteral("update_progress_bar"));
    m_progress_bar->setRange(0, 100);
    m_progress_bar->setValue(0);
    m_progress_bar->setFixedHeight(8);
    m_progress_bar->setTextVisible(false);
    progress->addWidget(m_progress_label);
    progress->addWidget(m_progress_bar);
    m_progress_area->hide();
    layout->addWidget(m_progress_area);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel_button = new QPushButton(forced ? QStringLiteral("退出应用") : QStringLiteral("取消"), this);
    m_cancel_button->setObjectName(QStringLiteral("update_cancel_button"));
    m_confirm_button = new QPushButton(confirm_text(), this);
    m_confirm_button->setObjectName(QStringLiteral("update_confirm_button"));
    for (QPushButton *b : {m_cancel_button, m_confirm_button}) {
        b->setFixedHeight(36);
        b->setMinimumWidth(90);
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    m_confirm_button->setDefault(true);
    layout->addLayout(buttons);

    connect(m_cancel_button, &QPushButton::clicked, this, &UpdateDialog::on_cancel_clicked);
    connect(m_confirm_button, &QPushButton::clicked, this, &UpdateDialog::on_confirm_clicked);
}

// Rebuilds the whole sheet from the current colours. If that throws, the error is logged and the
// dialog keeps the sheet it had.
void UpdateDialog::apply_theme()
{
    try {
        const ColorTable &c = m_theme_manager->get_current_colors();
        auto v = [&c](const char *key) { return c.value(QString::fromLatin1(key)); };
        // The nine-string arg() fills %1 to %9 in one pass and leaves %10 as the lowest marker,
        // which the second arg() then fills. A new colour needs the next free number and a further
        // arg().
        setStyleSheet(QStringLiteral(
                          "QDialog#update_dialog { background-color: %1; }"
                          "QLabel#update_title { color: %2; }"
                          "QLabel#update_version, QLabel#update_progress_label { color: %3; }"
                          "QLabel#update_notes_title, QLabel#update_warning { color: %2; }"
                          "QTextEdit#update_notes { background-color: %4; color: %2; border: 1px solid %5;"
                          " border-radius: 6px; }"
                          "QProgressBar#update_progress_bar { background-color: %4; border: 1px solid %5; }"
                          "QProgressBar#update_progress_bar::chunk { background-color: %6; }"
                          "QPushButton#update_cancel_button { background-color: %4; color: %2; border: 1px solid %5;"
                          " border-radius: 8px; }"
                          "QPushButton#update_cancel_button:hover { border-color: %6; }"
                          "QPushButton#update_confirm_button { background-color: %6; color: %7; font-weight: bold;"
                          " border: none; border-radius: 8px; }"
                          "QPushButton#update_confirm_button:hover { background-color: %8; }"
                          "QPushButton#update_confirm_button:pressed { background-color: %9; }"
                          "QPushButton#update_confirm_button:disabled { background-color: %3; color: %10; }")
                          .arg(v("background"), v("text_primary"), v("text_secondary"), v("surface"), v("border"),
                               v("primary"), v("text_on_primary"), v("primary_hover"), v("primary_pressed"))
                          .arg(v("text_disabled")));
    } catch (const std::exception &e) {
        logging::diag(QStringLiteral("更新对话框样式设置失败: ") + QString::fromUtf8(e.what()));
    }
}

void UpdateDialog::on_confirm_clicked()
{
    // Covers the installation as well, since the flag stays set until reset_ui_state().
    if (m_is_downloading)
        return;
    const QString url = m_update_info.get_download_url();
    if (url.isEmpty()) {
        show_error(QStringLiteral("无法获取下载地址，请联系技术支持。"));
        return;
    }
    // The controls are not changed here: on_download_started() does that when the downloader
    // reports the start. update_accepted is emitted after a successful start, not on the click
    // itself.
    if (m_downloader->start_download(url, m_update_info.latest_version))
        emit update_accepted();
    else
        show_error(QStringLiteral("启动下载失败，请稍后重试。"));
}

// The button has two meanings. During a run it stops the work and returns to the offer with the
// dialog still open; in the offer state it closes the dialog, or for a forced update leaves the
// application.
void UpdateDialog::on_cancel_clicked()
{
    if (m_is_downloading) {
        m_downloader->cancel_download();
        m_install_timer->stop(); // withdraws a pending installer start
        reset_ui_state();
        return;
    }
    // Emitted before reject(), so listeners hear of it while the dialog is still open. reject()
    // itself does not emit it.
    if (!m_update_info.is_force_update)
        emit update_cancelled();
    reject();
}

void UpdateDialog::reject()
{
    // Must come before the m_is_downloading test: that flag is still true after a successful
    // installation, and testing it first would keep the dialog open and hold up the quit.
    if (m_installer_started) {
        // The quit that follows a started installer closes every window.
        QDialog::accept();
        return;
    }
    if (m_is_downloading)
        return;
    // Closing a forced update means leaving: listeners are told first, then the dialog's own
    // exec() is ended, and last the application's event loop.
    if (m_update_info.is_force_update) {
        emit app_exit_requested();
        QDialog::reject();
        QCoreApplication::quit();
        return;
    }
    QDialog::reject();
}

void UpdateDialog::closeEvent(QCloseEvent *event)
{
    // Same rule as in reject(): a running download or installation blocks closing until the
    // installer has started. Ignoring the event keeps the window open.
    if (m_is_downloading && !m_installer_started) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event); // ends in reject()
}

void UpdateDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && m_update_info.is_force_update) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Enters the busy state; reset_ui_state() is its counterpart and has to undo whatever is changed
// here.
void UpdateDialog::on_download_started()
{
    m_is_downloading = true;
    m_progress_area->show();
    m_progress_label->setText(QStringLiteral("正在下载更新包..."));
    m_progress_bar->setValue(0);
    m_confirm_button->setEnabled(false);
    m_confirm_button->setText(QStringLiteral("下载中..."));
    setFixedSize(WIDTH, HEIGHT_DOWNLOADING);
}

// Shows sizes in units of 1048576 bytes with one decimal: 15728640 of 52428800 bytes at 30 percent
// reads "15.0 MB / 50.0 MB (30%)". The last % in the format is literal. Without a known total
// (zero or less) just the percentage is shown.
void UpdateDialog::on_download_progress(int bytes_written, int total_bytes, int percent)
{
    // The bar's range ends at 100; for a larger value it keeps its last position.
    if (percent <= 100)
        m_progress_bar->setValue(percent);
    if (total_bytes > 0) {
        const double current_mb = bytes_written / 1048576.0;
        const double total_mb = total_bytes / 1048576.0;
        m_progress_label->setText(QStringLiteral("正在下载... %1 MB / %2 MB (%3%)")
                                      .arg(current_mb, 0, 'f', 1)
                                      .arg(total_mb, 0, 'f', 1)
                                      .arg(percent));
    } else {
        m_progress_label->setText(QStringLiteral("正在下载... %1%").arg(percent));
    }
}

// The path is not needed, because the downloader installs its own download. Starting the timer
// instead of installing at once leaves the user a moment in which the cancel button still works.
void UpdateDialog::on_download_completed(const QString &)
{
    m_progress_label->setText(QStringLiteral("下载完成，准备安装..."));
    m_progress_bar->setValue(100);
    m_install_timer->start();
}

void UpdateDialog::on_download_failed(const QString &message)
{
    // show_error() returns when the box is closed, so m_is_downloading stays true and the dialog
    // cannot be closed behind the message. The offer comes back afterwards.
    show_error(QStringLiteral("下载失败：") + message);
    reset_ui_state();
}

// Changes texts alone: the confirm button has been disabled since the download started.
void UpdateDialog::on_installation_started()
{
    m_progress_label->setText(QStringLiteral("正在启动安装程序..."));
    m_confirm_button->setText(QStringLiteral("安装中..."));
}

void UpdateDialog::on_installation_completed()
{
    m_progress_label->setText(QStringLiteral("安装程序已启动，应用将自动退出..."));
    m_confirm_button->setText(QStringLiteral("安装完成"));
    // Set before the delayed accept(), so a quit that arrives within those CLOSE_DELAY_MS (2
    // seconds) can already close the dialog.
    m_installer_started = true;
    QTimer::singleShot(CLOSE_DELAY_MS, this, &QDialog::accept);
}

void UpdateDialog::on_installation_failed(const QString &message)
{
    show_error(QStringLiteral("安装失败：") + message);
    reset_ui_state();
}

// Returns to the offer state after a cancel or a failure, so the user can try again.
void UpdateDialog::reset_ui_state()
{
    m_is_downloading = false;
    m_progress_area->hide();
    m_confirm_button->setEnabled(true);
    m_confirm_button->setText(confirm_text());
    setFixedSize(WIDTH, HEIGHT);
}

// Blocks in a nested event loop until the user answers. The dialog's own sheet names its widgets
// one by one and matches nothing in this box, which is why the box gets its colours here, read
// afresh for the current theme.
void UpdateDialog::show_error(const QString &message)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("错误"), message, QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("update_error_box"));
    const ColorTable &c = m_theme_manager->get_current_colors();
    auto v = [&c](const char *key) { return c.value(QString::fromLatin1(key)); };
    box.setStyleSheet(QStringLiteral("QMessageBox { background-color: %1; } QLabel { color: %2; }"
                                     "QPushButton { background-color: %3; color: %4; border-radius: 6px;"
                                     " font-weight: bold; min-width: 60px; padding: 4px 12px; }")
                          .arg(v("background"), v("text_primary"), v("primary"), v("text_on_primary")));
    box.exec();
}
