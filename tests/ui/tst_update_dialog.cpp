// The update dialog offscreen against the simulator's update site: both
// variants, progress texts, error boxes, cancelling and closing rules.
#include "core/update_downloader.h"
#include "support/simulator_fixture.h"
#include "support/update_site.h"
#include "ui/theme/theme_manager.h"
#include "ui/update/update_dialog.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <memory>

namespace {

// An upper limit, not a fixed pause: the waits that use it return as soon as their condition
// holds, so only a failing test takes this long.
constexpr int WAIT_MS = 15000;

// Answers every error box the dialog opens and remembers its text.
class BoxWatcher final : public QObject
{
public:
    // A modal box runs its own event loop inside the click that opened it. The timer keeps firing
    // there and presses Ok, so the test's click() can return and the texts can be compared at
    // once, without a further wait.
    BoxWatcher()
    {
        connect(&m_poll, &QTimer::timeout, this, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(w);
                // The name leaves other message boxes alone. The visibility check keeps a box that
                // is closed but not yet deleted from being recorded again at the next poll.
                if (box && box->isVisible() && box->objectName() == u"update_error_box") {
                    // The text is taken before the click, because the click ends the box.
                    texts << box->text();
                    box->button(QMessageBox::Ok)->click();
                }
            }
        });
        m_poll.start(10);
    }
    QStringList texts;

private:
    QTimer m_poll;
};

// Tries a label, then a button, then a text edit, so one helper reads every text the tests
// compare. An unknown name gives a "<missing ...>" text and not an empty one, which could pass for
// a real value.
QString text_of(const QWidget &root, const char *name)
{
    if (const auto *label = root.findChild<QLabel *>(QString::fromLatin1(name)))
        return label->text();
    if (const auto *button = root.findChild<QPushButton *>(QString::fromLatin1(name)))
        return button->text();
    if (const auto *edit = root.findChild<QTextEdit *>(QString::fromLatin1(name)))
        return edit->toPlainText();
    return QStringLiteral("<missing %1>").arg(QString::fromLatin1(name));
}

// Gives null when no button has this name, so callers pass only names they expect the dialog to
// have.
QPushButton *button(const QWidget &root, const char *name)
{
    return root.findChild<QPushButton *>(QString::fromLatin1(name));
}

// Goes through from_map() with the JSON keys of an update answer instead of filling the fields
// itself. The version is fixed, which is why variants() can expect 1.0.3 in its version line.
UpdateInfo info(bool forced, const QString &url, const QString &description = QStringLiteral("修复问题"))
{
    return UpdateInfo::from_map(Json{{"latest", "1.0.3"},
                                     {"update", true},
                                     {"forceUpdate", forced},
                                     {"description", description.toStdString()},
                                     {"downloadUrl", url.toStdString()}});
}

} // namespace

class TestUpdateDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // As in the product: only an explicit quit ends the application.
        qApp->setQuitOnLastWindowClosed(false);
        // Downloads go to the user's cache location: make it this test's own.
        m_cache = QDir(m_tmp.path()).canonicalPath() + QStringLiteral("/cache");
        // Set before a test asks for the download folder, since on Linux Qt takes the cache
        // location from this variable. The canonical path has its symbolic links resolved.
        qputenv("XDG_CACHE_HOME", m_cache.toUtf8());
        SimulatorOptions options;
        options.devices = 1;
        // The site is built on a running simulator. If the start fails, this function returns
        // early and Qt Test skips the test functions, so none of them meets an empty m_site.
        QVERIFY2(m_sim.start(options), qPrintable(m_sim.error_string()));
        m_site = std::make_unique<UpdateSite>(m_sim);
    }

    // Qt Test runs this before each test function and again for each data row, so neither
    // published files nor earlier downloads carry over from one to the next.
    void init()
    {
        QVERIFY(m_site->clear());
        QDir(m_cache).removeRecursively();
    }

    void variants_data()
    {
        QTest::addColumn<bool>("forced");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::newRow("optional") << false << "发现新版本" << "取消" << "升级";
        QTest::newRow("forced") << true << "强制更新" << "退出应用" << "立即升级";
    }
    // The empty description makes the dialog fall back to its stock sentence in the notes. Nothing
    // is clicked, so the address is never fetched.
    void variants()
    {
        QFETCH(bool, forced);
        QFETCH(QString, title);
        QFETCH(QString, left);
        QFETCH(QString, right);
        UpdateDialog dialog(info(forced, QStringLiteral("https://dl.example/a.deb"), QString()));
        dialog.show();
        QCOMPARE(dialog.windowTitle(), QStringLiteral("软件更新"));
        QCOMPARE(dialog.size(), QSize(480, 360));
        QCOMPARE(text_of(dialog, "update_title"), title);
        QCOMPARE(text_of(dialog, "update_version"), QStringLiteral("最新版本：1.0.3"));
        QCOMPARE(text_of(dialog, "update_notes"), QStringLiteral("此版本包含功能改进和问题修复。"));
        QCOMPARE(text_of(dialog, "update_cancel_button"), left);
        QCOMPARE(text_of(dialog, "update_confirm_button"), right);
        QVERIFY(button(dialog, "update_confirm_button")->isDefault());
        // The warning label must not exist at all in the optional variant; being hidden would not
        // be enough.
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("update_warning")) != nullptr, forced);
        if (forced)
            QCOMPARE(text_of(dialog, "update_warning"), QStringLiteral("⚠️ 这是一个强制更新，必须升级后才能继续使用应用。"));
        if (!forced)
            QVERIFY(dialog.windowFlags() & Qt::WindowCloseButtonHint);
        // isVisible() is false for every child of a window that is not shown. Only because show()
        // ran above does this prove that the progress area itself is hidden.
        QVERIFY(!dialog.findChild<QWidget *>(QStringLiteral("update_progress_area"))->isVisible());
    }

    void description_is_shown()
    {
        UpdateDialog dialog(info(false, QStringLiteral("u"), QStringLiteral("修复体温报警\n新增夜间模式")));
        QCOMPARE(text_of(dialog, "update_notes"), QStringLiteral("修复体温报警\n新增夜间模式"));
    }

    // An empty address must be caught before the downloader is asked: one box, no acceptance and
    // no started download. The watcher answers the box inside click(), so the checks need no wait.
    void no_address_starts_nothing()
    {
        BoxWatcher boxes;
        UpdateDialog dialog(info(false, QString()));
        QSignalSpy accepted(&dialog, &UpdateDialog::update_accepted);
        QSignalSpy started(dialog.downloader(), &UpdateDownloader::download_started);
        dialog.show();
        button(dialog, "update_confirm_button")->click();
        QCOMPARE(boxes.texts, QStringList{QStringLiteral("无法获取下载地址，请联系技术支持。")});
        QCOMPARE(accepted.count(), 0);
        QCOMPARE(started.count(), 0);
        QVERIFY(!dialog.is_downloading());
    }

    void failed_start_shows_two_boxes()
    {
        // A file where the folder of the download folder should be: the start itself fails.
        const QString parent = QFileInfo(UpdateDownloader::download_folder()).path();
        // init() has removed the cache, so the level above has to be made again. With a download
        // folder x/p/f, x becomes a directory and p a plain file, and f can then not be created
        // below p.
        QVERIFY(QDir().mkpath(QFileInfo(parent).path()));
        QFile blocker(parent);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        BoxWatcher boxes;
        UpdateDialog dialog(info(false, m_site->file_url(QStringLiteral("a.deb"))));
        QSignalSpy accepted(&dialog, &UpdateDialog::update_accepted);
        dialog.show();
        button(dialog, "update_confirm_button")->click();
        QCOMPARE(boxes.texts.size(), 2);
        // The first box carries the downloader's reason, which ends in a text that may vary, so
        // only its beginning is compared. The second is the dialog's own general message. The
        // order of the two is part of the check.
        QVERIFY2(boxes.texts[0].startsWith(QStringLiteral("下载失败：开始下载失败: ")), qPrintable(boxes.texts[0]));
        QCOMPARE(boxes.texts[1], QStringLiteral("启动下载失败，请稍后重试。"));
        QCOMPARE(accepted.count(), 0);
        QVERIFY(!dialog.is_downloading());
    }

    void unknown_size_progress_then_failed_install()
    {
        // In chunks of 8192 bytes this body takes seven pieces, six full ones and a last one of
        // 848 bytes, so there is room for progress reports before the end.
        const QByteArray body(50000, 'x');
        QVERIFY(m_site->publish_file(QStringLiteral("a.deb"), body)); // no signature published
        QVERIFY(m_site->set_file_options(QStringLiteral("a.deb"), Json{{"no_length", true}, {"chunk_size", 8192}}));
        BoxWatcher boxes;
        UpdateDialog dialog(info(false, m_site->file_url(QStringLiteral("a.deb"))));
        QSignalSpy accepted(&dialog, &UpdateDialog::update_accepted);
        QStringList lines;
        QSize downloading_size;
        QString busy_label;
        // Starts as the opposite of what is expected, so the check below fails if the started
        // signal never comes. The empty size and label do the same.
        bool busy_enabled = true;
        // Qt runs directly connected slots in the order of their connection. These lambdas are
        // connected after the dialog was built, so they read its texts after any slot connected in
        // its constructor.
        connect(dialog.downloader(), &UpdateDownloader::download_started, &dialog, [&] {
            downloading_size = dialog.size();
            busy_label = text_of(dialog, "update_confirm_button");
            busy_enabled = button(dialog, "update_confirm_button")->isEnabled();
        });
        connect(dialog.downloader(), &UpdateDownloader::progress_updated, &dialog,
                [&] { lines << text_of(dialog, "update_progress_label"); });
        connect(dialog.downloader(), &UpdateDownloader::download_completed, &dialog,
                [&] { lines << text_of(dialog, "update_progress_label"); });
        dialog.show();
        button(dialog, "update_confirm_button")->click();
        // Checked without a wait: acceptance has to be signalled within the click itself.
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(downloading_size, QSize(480, 420));
        QCOMPARE(busy_label, QStringLiteral("下载中..."));
        QVERIFY(!busy_enabled);
        // The download succeeds but has no signature beside it, so the install step is the one
        // that fails. Its box is the last event of the run, and the lines are complete by then.
        QVERIFY(QTest::qWaitFor([&] { return !boxes.texts.isEmpty(); }, WAIT_MS));
        // At least one progress line and the completion line. The latter is compared and taken
        // off, and each line left must show 0%, because without a known length there is no share
        // to work out.
        QVERIFY(lines.size() >= 2);
        QCOMPARE(lines.last(), QStringLiteral("下载完成，准备安装..."));
        lines.removeLast();
        for (const QString &line : lines)
            QCOMPARE(line, QStringLiteral("正在下载... 0%"));
        QCOMPARE(boxes.texts, QStringList{QStringLiteral("安装失败：启动安装程序失败")});
        QVERIFY(!dialog.is_downloading()); // back in the offer state
        QCOMPARE(dialog.size(), QSize(480, 360));
        QCOMPARE(text_of(dialog, "update_confirm_button"), QStringLiteral("升级"));
    }

    void known_size_progress_text()
    {
        UpdateDialog dialog(info(false, QStringLiteral("u")));
        // A signal can be invoked by name, so the texts are tested without a download. The Q_ARG
        // types must match the signal's parameters. 3 * 1048576 / 2 is 1572864 bytes, shown as 1.5
        // MB because 1 MB counts as 1048576 bytes; the 15% is passed in and not worked out from
        // the two sizes.
        QMetaObject::invokeMethod(dialog.downloader(), "progress_updated", Q_ARG(int, 3 * 1048576 / 2),
                                  Q_ARG(int, 10 * 1048576), Q_ARG(int, 15));
        QCOMPARE(text_of(dialog, "update_progress_label"), QStringLiteral("正在下载... 1.5 MB / 10.0 MB (15%)"));
        QCOMPARE(dialog.findChild<QProgressBar *>(QStringLiteral("update_progress_bar"))->value(), 15);
        // More bytes than the total give 110, which lies outside the bar's range. QProgressBar
        // ignores such a value, so the bar keeps 15 and does not jump to 100.
        QMetaObject::invokeMethod(dialog.downloader(), "progress_updated", Q_ARG(int, 11 * 1048576),
                                  Q_ARG(int, 10 * 1048576), Q_ARG(int, 110));
        QCOMPARE(dialog.findChild<QProgressBar *>(QStringLiteral("update_progress_bar"))->value(), 15);
    }

    void cancel_during_the_wait_prevents_the_start()
    {
        QTemporaryDir marks;
        const QString marker = marks.filePath(QStringLiteral("ran"));
        // Running the script creates the marker file, so the file's existence shows whether the
        // installer was really executed. The quotes keep the path one word for the shell.
        const QByteArray script = "#!/bin/sh\ntouch '" + marker.toUtf8() + "'\n";
        TestSigner publisher;
        QVERIFY(m_site->publish_file(QStringLiteral("a.AppImage"), script));
        QVERIFY(m_site->publish_file(QStringLiteral("a.AppImage.sig"), publisher.sign(script)));
        UpdateDialog dialog(info(false, m_site->file_url(QStringLiteral("a.AppImage"))));
        // With the matching key set and the signature published, the installer would be accepted.
        // The cancel is then the one thing that can keep it from starting.
        dialog.downloader()->set_publisher_key(publisher.public_key_hex());
        QSignalSpy completed(dialog.downloader(), &UpdateDownloader::download_completed);
        QSignalSpy install(dialog.downloader(), &UpdateDownloader::installation_started);
        dialog.show();
        button(dialog, "update_confirm_button")->click();
        // The spy was made before the click, and the click returns before the download is
        // finished, so the signal arrives during this wait.
        QVERIFY(completed.wait(WAIT_MS));
        button(dialog, "update_cancel_button")->click(); // within the one-second wait
        QVERIFY(!dialog.is_downloading());
        QVERIFY(dialog.isVisible());
        // 300 ms more than the delay between download and install. Checking sooner would prove
        // nothing, because the start would not have been due yet.
        QTest::qWait(UpdateDialog::INSTALL_DELAY_MS + 300); // past the moment it would have started
        QCOMPARE(install.count(), 0);
        QVERIFY(!QFileInfo::exists(marker));
    }

    void cancel_during_download_and_escape_ignored()
    {
        QVERIFY(m_site->publish_file(QStringLiteral("slow.deb"), QByteArray(100000, 'y')));
        // 100000 bytes make 13 chunks, and with 20 s between them the download would last about
        // four minutes. It is therefore still running at each check below.
        QVERIFY(m_site->set_file_options(QStringLiteral("slow.deb"), Json{{"chunk_size", 8192}, {"chunk_delay_ms", 20000}}));
        UpdateDialog dialog(info(false, m_site->file_url(QStringLiteral("slow.deb"))));
        QSignalSpy cancelled(&dialog, &UpdateDialog::update_cancelled);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        button(dialog, "update_confirm_button")->click();
        QVERIFY(dialog.is_downloading());
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(dialog.isVisible());
        // close() returns false when the dialog refuses the close event, so this tests the refusal
        // itself as well as the visibility.
        QVERIFY(!dialog.close());
        QVERIFY(dialog.isVisible());
        QElapsedTimer elapsed;
        elapsed.start();
        button(dialog, "update_cancel_button")->click();
        // Far below the 20 s between two chunks: cancelling must break off the transfer and not
        // wait for the next piece of data.
        QVERIFY2(elapsed.elapsed() <= 5500, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY(!dialog.is_downloading());
        QVERIFY(!dialog.downloader()->is_downloading());
        QVERIFY(dialog.isVisible());
        // The left button has two meanings. During a download it only stops the transfer and goes
        // back to the offer, so no cancelled signal is due yet.
        QCOMPARE(cancelled.count(), 0);
        // In the offer state the left button closes an optional dialog.
        button(dialog, "update_cancel_button")->click();
        QCOMPARE(cancelled.count(), 1);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    // A forced update with Escape is absent here because it must not close the dialog;
    // escape_keeps_a_forced_update_open() covers it.
    void closing_data()
    {
        QTest::addColumn<bool>("forced");
        QTest::addColumn<QString>("how");
        QTest::newRow("optional, close button") << false << "close";
        QTest::newRow("optional, escape") << false << "escape";
        QTest::newRow("forced, close button") << true << "close";
        QTest::newRow("forced, quit button") << true << "button";
    }
    void closing()
    {
        QFETCH(bool, forced);
        QFETCH(QString, how);
        UpdateDialog dialog(info(forced, QStringLiteral("u")));
        QSignalSpy exit_requested(&dialog, &UpdateDialog::app_exit_requested);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Runs once exec() below has started. A quit asked for before the loop runs would have no
        // effect, and the forced rows would then end with 7.
        QTimer::singleShot(0, &dialog, [&] {
            if (how == u"close")
                dialog.close();
            else if (how == u"escape")
                QTest::keyClick(&dialog, Qt::Key_Escape);
            else
                button(dialog, "update_cancel_button")->click();
        });
        // A quit ends this loop with 0; an optional dialog only closes.
        // Owned here, so that it cannot end a later test's loop.
        QTimer give_up;
        give_up.setSingleShot(true);
        // 7 tells the timeout apart from a real quit, which gives 0.
        connect(&give_up, &QTimer::timeout, qApp, [] { QCoreApplication::exit(7); });
        give_up.start(1500);
        const int code = QCoreApplication::exec();
        // The forced rows leave the loop as soon as the dialog quits. The optional rows sit out
        // the full 1500 ms, as their dialog must close without ending the program. This needs
        // setQuitOnLastWindowClosed(false) from initTestCase(), or closing the last window could
        // end the loop with 0.
        QCOMPARE(code, forced ? 0 : 7);
        QCOMPARE(exit_requested.count(), forced ? 1 : 0);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    // A stray Escape never ends the program: a forced update stays offered.
    void escape_keeps_a_forced_update_open()
    {
        UpdateDialog dialog(info(true, QStringLiteral("u")));
        QSignalSpy exit_requested(&dialog, &UpdateDialog::app_exit_requested);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::keyClick(&dialog, Qt::Key_Escape);
        // Lets a close or quit that was only queued by the key press take effect before the
        // checks.
        QCoreApplication::processEvents();
        QVERIFY(dialog.isVisible());
        QCOMPARE(exit_requested.count(), 0);
        // Its own button still quits.
        QVERIFY(button(dialog, "update_cancel_button")->isVisible());
        QCOMPARE(button(dialog, "update_cancel_button")->text(), QStringLiteral("退出应用"));
    }

    // The full path of a forced update: download, signature check, start of the installer, then
    // the end of the program with the dialog accepted.
    void signed_installer_closes_the_dialog_and_quits()
    {
        QTemporaryDir marks;
        const QString marker = marks.filePath(QStringLiteral("ran"));
        const QByteArray script = "#!/bin/sh\ntouch '" + marker.toUtf8() + "'\n";
        TestSigner publisher;
        QVERIFY(m_site->publish_file(QStringLiteral("b.AppImage"), script));
        QVERIFY(m_site->publish_file(QStringLiteral("b.AppImage.sig"), publisher.sign(script)));
        UpdateDialog dialog(info(true, m_site->file_url(QStringLiteral("b.AppImage"))));
        dialog.downloader()->set_publisher_key(publisher.public_key_hex());
        QSignalSpy exit_requested(&dialog, &UpdateDialog::app_exit_requested);
        QStringList seen;
        // The texts are noted at the moment of the signal, because the dialog closes soon
        // afterwards.
        connect(dialog.downloader(), &UpdateDownloader::installation_completed, &dialog, [&] {
            seen << text_of(dialog, "update_progress_label") << text_of(dialog, "update_confirm_button");
        });
        dialog.show();
        // Clicked from inside the loop, so that the quit which follows the installation ends the
        // exec() below.
        QTimer::singleShot(0, &dialog, [&] { button(dialog, "update_confirm_button")->click(); });
        // Owned here, so that it cannot end a later test's loop.
        QTimer give_up;
        give_up.setSingleShot(true);
        connect(&give_up, &QTimer::timeout, qApp, [] { QCoreApplication::exit(7); });
        give_up.start(WAIT_MS);
        QCOMPARE(QCoreApplication::exec(), 0);
        // The extra parentheses are needed: the preprocessor would take the comma inside the
        // braces for one between macro arguments.
        QCOMPARE(seen, (QStringList{QStringLiteral("安装程序已启动，应用将自动退出..."), QStringLiteral("安装完成")}));
        QVERIFY(QFileInfo::exists(marker));
        // The loop may end before the dialog is closed. qWaitFor() goes on processing events, so a
        // close that is still due can happen.
        QVERIFY(QTest::qWaitFor([&] { return !dialog.isVisible(); }, WAIT_MS));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // This quit follows from the installation and not from the user's wish to leave, so the
        // signal that closing() expects once for a forced dialog must stay silent.
        QCOMPARE(exit_requested.count(), 0);
    }

    void theme_switch_restyles()
    {
        // Declared before the dialog, so the theme manager outlives the dialog that was given a
        // pointer to it.
        ThemeManager themes;
        UpdateDialog dialog(info(false, QStringLiteral("u")), &themes);
        const QString light = dialog.styleSheet();
        QVERIFY(light.contains(themes.light_colors().value(QStringLiteral("background"))));
        themes.apply_dark_theme();
        // Read straight after the switch: the open dialog has to restyle itself at once, without
        // being built again.
        const QString dark = dialog.styleSheet();
        QVERIFY(dark != light);
        QVERIFY(dark.contains(themes.dark_colors().value(QStringLiteral("background"))));
        // The application's style sheet would outlast this test's objects, so it is emptied for
        // whatever runs next.
        qApp->setStyleSheet(QString());
    }

private:
    // Members are destroyed in reverse order: the site goes first, then the simulator it was built
    // on, and the temporary directory last.
    QTemporaryDir m_tmp;
    QString m_cache;
    SimulatorFixture m_sim;
    // A pointer because the site can be built only after the simulator has started, which happens
    // in initTestCase() and not in the constructor.
    std::unique_ptr<UpdateSite> m_site;
};

QTEST_MAIN(TestUpdateDialog)
#include "tst_update_dialog.moc"
