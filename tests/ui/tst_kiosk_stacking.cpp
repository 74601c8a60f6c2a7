// A kiosk station runs without a window manager: nothing keeps a modal box
// above the window that opened it, nothing draws a title bar to close a
// window with, nothing moves a window back onto the screen. Under a private
// 1024 x 768 Xvfb with no window manager, a message box the main window opens
// at the start must stay above the main window (the X stacking order) and
// hold the keyboard, also after the main window is raised as the login window
// does at the end of the start-up; the login window asks a window manager for
// a title bar and a close button only; and each window a nurse opens (the
// detail PIN among them) lies wholly on the screen, closes with a button of
// its own pressed on the X server, and with Escape where Escape closes it.
// The test starts its own X server and runs the windows in a child process
// of this executable on the xcb platform, whatever platform the other tests
// use.
#include "core/api_client.h"
#include "core/data_manager.h"
#include "core/settings.h"
#include "core/update_checker.h"
#include "models/device_data.h"
#include "support/temp_env.h"
#include "ui/detail/device_detail_dialog.h"
#include "ui/dialogs/password_dialog.h"
#include "ui/dialogs/todo_dialog.h"
#include "ui/login/login_window.h"
#include "ui/main_window/main_window.h"
#include "ui/report/shift_report_window.h"
#include "ui/settings/settings_dialog.h"
#include "ui/update/update_dialog.h"
#include "ui/widgets/modal_box.h"
#include "utils/json.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

const char *const CHILD_FLAG = "--kiosk-child";
const QSize SCREEN(1024, 768);

// The windows a nurse opens, each checked the same way (see check_window).
const char *const WINDOWS[] = {"report", "settings", "pin", "detail", "update", "todo", "login"};
// Escape leaves these open: the login window is the program's only window
// before a sign-in, and closing it ends the program.
bool escape_closes(const QString &window)
{
    return window != QLatin1String("login");
}
// What each check of a window is called.
QStringList window_checks(const char *window)
{
    QStringList names;
    for (const char *check : {"_on_screen", "_parts", "_close_button", "_escape"})
        names.append(QLatin1String(window) + QLatin1String(check));
    return names;
}

QString run_tool(const QString &program, const QStringList &arguments)
{
    QProcess tool;
    tool.start(program, arguments);
    if (!tool.waitForFinished(5000))
        return QString();
    return QString::fromLocal8Bit(tool.readAllStandardOutput());
}

// Top-level X windows, topmost first.
QList<quint64> stacking_top_first()
{
    // xwininfo lists the root's children topmost first.
    const QString tree = run_tool(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-children")});
    QList<quint64> ids;
    static const QRegularExpression line(QStringLiteral("^\\s+(0x[0-9a-fA-F]+) "));
    for (const QString &text : tree.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = line.match(text);
        if (match.hasMatch())
            ids.append(match.captured(1).toULongLong(nullptr, 16));
    }
    return ids;
}

quint64 keyboard_focus()
{
    return run_tool(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")}).trimmed().toULongLong();
}

void report(const char *name, bool ok, const QString &detail)
{
    std::printf("CHECK %s %s %s\n", name, ok ? "ok" : "fail", qPrintable(detail));
    std::fflush(stdout);
}

// The box above the window and holding the keyboard.
void check_box(const char *name, QWidget *box, QWidget *window)
{
    const QList<quint64> order = stacking_top_first();
    const qsizetype box_at = order.indexOf(box->winId());
    const qsizetype window_at = order.indexOf(window->winId());
    report(name, box_at >= 0 && window_at >= 0 && box_at < window_at,
           QStringLiteral("stacking box %1 window %2").arg(box_at).arg(window_at));
    const quint64 focus = keyboard_focus();
    const QByteArray keyboard = QByteArray(name) + "_keyboard";
    report(keyboard.constData(), focus == box->winId(),
           QStringLiteral("focus %1 box %2").arg(focus).arg(box->winId()));
}

// Calls `then` with the visible box of that name once it is on screen.
void when_box_shows(const QString &name, const std::function<void(QMessageBox *)> &then)
{
    auto *poll = new QTimer;
    poll->setInterval(50);
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, name, then, tries] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (box && box->objectName() == name && box->isVisible() && box->windowHandle()
                && box->windowHandle()->isExposed()) {
                poll->stop();
                poll->deleteLater();
                then(box);
                return;
            }
        }
        if (++*tries > 200) {
            report(qPrintable(name), false, QStringLiteral("never shown"));
            poll->stop();
            poll->deleteLater();
            QCoreApplication::exit(1);
        }
    });
    poll->start();
}

// Brings the main window forward as the login window does once the start-up
// is over, lets the X server settle, then checks.
void raise_then_check(MainWindow *window, QMessageBox *box, const char *name, const std::function<void()> &after)
{
    modal_box::bring_forward(window);
    QTimer::singleShot(400, box, [window, box, name, after] {
        check_box(name, box, window);
        after();
    });
}

// The Motif hints Qt writes for a window manager: functions and decorations.
void check_close_only(const char *name, QWidget *window)
{
    const QString hints = run_tool(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window->winId()),
                                                             QStringLiteral("_MOTIF_WM_HINTS")});
    const QStringList fields = hints.section(QLatin1Char('='), 1).split(QLatin1Char(','));
    bool ok = fields.size() >= 3;
    const uint functions = fields.value(1).trimmed().toUInt(nullptr, 16);
    const uint decorations = fields.value(2).trimmed().toUInt(nullptr, 16);
    constexpr uint FUNC_ALL = 0x1, FUNC_MINIMIZE = 0x8, FUNC_MAXIMIZE = 0x10, FUNC_CLOSE = 0x20;
    constexpr uint DECOR_ALL = 0x1, DECOR_TITLE = 0x8, DECOR_MINIMIZE = 0x20, DECOR_MAXIMIZE = 0x40;
    ok = ok && !(functions & (FUNC_ALL | FUNC_MINIMIZE | FUNC_MAXIMIZE)) && (functions & FUNC_CLOSE)
         && !(decorations & (DECOR_ALL | DECOR_MINIMIZE | DECOR_MAXIMIZE)) && (decorations & DECOR_TITLE);
    report(name, ok, hints.trimmed());
}


// The window's place on the X server, as xwininfo reads it.
QRect x_geometry(QWidget *window)
{
    const QString info = run_tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window->winId())});
    auto field = [&info](const char *name) {
        static const QRegularExpression number(QStringLiteral("(-?\\d+)"));
        for (const QString &line : info.split(QLatin1Char('\n')))
            if (line.trimmed().startsWith(QLatin1String(name)))
                return number.match(line.section(QLatin1Char(':'), 1)).captured(1).toInt();
        return -100000;
    };
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
}

bool wait_until(const std::function<bool()> &condition, int ms = 5000)
{
    return QTest::qWaitFor(condition, ms);
}

// Shows the window as its opener would, then checks that it lies on the
// screen, that its own close button, pressed on the X server, closes it,
// and that Escape closes it (or, where it must not, leaves it open).
// Each named part shown whole inside the window: not hidden, not cut by the
// window's edge, not squeezed below what its text needs.
bool parts_whole(QWidget *window, const QStringList &parts, QString *detail)
{
    for (const QString &part : parts) {
        auto *widget = window->findChild<QWidget *>(part);
        if (!widget || !widget->isVisible()) {
            *detail = part + QStringLiteral(" not shown");
            return false;
        }
        const QRect in_window(widget->mapTo(window, QPoint(0, 0)), widget->size());
        if (!window->rect().contains(in_window)) {
            *detail = part + QStringLiteral(" runs off the window");
            return false;
        }
        const QSize needs = widget->minimumSizeHint().expandedTo(widget->minimumSize());
        if (auto *label = qobject_cast<QLabel *>(widget))
            if (label->fontMetrics().horizontalAdvance(label->text()) > label->contentsRect().width()) {
                *detail = part + QStringLiteral(" cut: ") + label->text();
                return false;
            }
        if (widget->width() < needs.width() || widget->height() < needs.height()) {
            *detail = part + QStringLiteral(" squeezed");
            return false;
        }
    }
    *detail = parts.join(QLatin1Char(' '));
    return true;
}

void check_window(const QString &name, const std::function<QWidget *()> &open, const char *close_button,
                  const QStringList &parts)
{
    const QByteArray tag = name.toUtf8();
    QWidget *window = open();
    QPointer<QWidget> alive = window;
    auto exposed = [&alive] { return alive && alive->windowHandle() && alive->windowHandle()->isExposed(); };
    if (!wait_until(exposed)) {
        report(QByteArray(tag + "_on_screen").constData(), false, QStringLiteral("never exposed"));
        return;
    }
    QTest::qWait(200); // the X server settles the place
    const QRect screen(QPoint(0, 0), SCREEN);
    const QRect placed = x_geometry(window);
    report(QByteArray(tag + "_on_screen").constData(), screen.contains(placed),
           QStringLiteral("window %1,%2 %3x%4 screen %5x%6")
               .arg(placed.x()).arg(placed.y()).arg(placed.width()).arg(placed.height())
               .arg(SCREEN.width()).arg(SCREEN.height()));

    QString detail;
    const bool whole = parts_whole(window, parts, &detail);
    report(QByteArray(tag + "_parts").constData(), whole, detail);

    // The button is pressed where the X server shows it: on the screen and in the window.
    auto *button = window->findChild<QPushButton *>(QLatin1String(close_button));
    const QPoint centre = button ? button->mapToGlobal(button->rect().center()) : QPoint(-1, -1);
    const bool reachable = button && button->isVisible() && screen.contains(centre) && placed.contains(centre);
    if (reachable)
        run_tool(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(centre.x()),
                                              QString::number(centre.y()), QStringLiteral("click"), QStringLiteral("1")});
    const bool closed = reachable && wait_until([&alive] { return !alive || !alive->isVisible(); });
    report(QByteArray(tag + "_close_button").constData(), closed,
           QStringLiteral("button %1 at %2,%3").arg(QLatin1String(close_button)).arg(centre.x()).arg(centre.y()));
    if (alive && alive->isVisible())
        alive->close();
    if (alive && !alive->testAttribute(Qt::WA_DeleteOnClose))
        delete alive.data();
    QTest::qWait(100);

    // Again, for Escape typed on the X server's keyboard.
    window = open();
    alive = window;
    if (!wait_until(exposed)) {
        report(QByteArray(tag + "_escape").constData(), false, QStringLiteral("never exposed again"));
        return;
    }
    window->activateWindow();
    const bool focused = wait_until([&alive] { return alive && keyboard_focus() == alive->winId(); });
    run_tool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
    bool ok = false;
    if (escape_closes(name)) {
        ok = wait_until([&alive] { return !alive || !alive->isVisible(); });
    } else {
        QTest::qWait(500); // Escape would have closed it by now
        ok = alive && alive->isVisible();
    }
    report(QByteArray(tag + "_escape").constData(), focused && ok, QStringLiteral("focused %1 visible %2").arg(focused).arg(alive && alive->isVisible()));
    if (alive && alive->isVisible())
        alive->close();
    if (alive && !alive->testAttribute(Qt::WA_DeleteOnClose))
        delete alive.data();
    QTest::qWait(100);
}

// Each window of the table over one private store and history.
void check_windows(Settings &settings, const TempEnv &env)
{
    APIClient api(QStringLiteral("http://127.0.0.1:9"), 1);
    DataManager store(env.path(QStringLiteral("windows.db")), 3);
    // A long name and a four-digit room: the header must keep the digits.
    DeviceData record(QStringLiteral("a4:c1:38:00:00:31"),
                      Json{{"id", 31}, {"baby_name", "欧阳安安小宝贝"}, {"room_number", "8131"}, {"baby_birthday", "2026-12-01"}});
    const UpdateInfo offer = UpdateInfo::from_map(Json{{"latest", "1.0.3"}, {"update", true}, {"forceUpdate", false},
                                                       {"description", "修复问题"}, {"downloadUrl", "u"}});
    for (const char *name : WINDOWS) {
        const QString window = QLatin1String(name);
        std::function<QWidget *()> open;
        const char *close_button = nullptr;
        QStringList parts;
        if (window == u"report") {
            close_button = "close_report_btn";
            parts = QStringList{QStringLiteral("export_pdf_btn"), QStringLiteral("print_btn")};
            open = [] {
                auto *w = new ShiftReportWindow([] { return ReportRequest{}; }, false);
                w->setAttribute(Qt::WA_DeleteOnClose);
                w->show();
                return w;
            };
        } else if (window == u"settings") {
            close_button = "cancel_button";
            parts = QStringList{QStringLiteral("save_settings_button"), QStringLiteral("reset_defaults_button")};
            open = [&settings] {
                auto *w = new SettingsDialog(settings, nullptr, nullptr);
                w->show();
                return w;
            };
        } else if (window == u"pin") {
            close_button = "password_cancel";
            parts = QStringList{QStringLiteral("password_edit"), QStringLiteral("password_confirm")};
            open = [&settings] {
                auto *w = new PasswordDialog(settings, nullptr, nullptr);
                w->set_subject(QStringLiteral("8131"), QStringLiteral("欧阳安安小宝贝"));
                w->show();
                return w;
            };
        } else if (window == u"detail") {
            close_button = "close_detail_btn";
            parts = QStringList{QStringLiteral("header_room"), QStringLiteral("header_mac"), QStringLiteral("detail_tabs")};
            open = [&] {
                auto *w = new DeviceDetailDialog(record, api, store, nullptr, nullptr, &settings);
                w->setAttribute(Qt::WA_DeleteOnClose);
                // Where the main window puts it: below and right of its own corner.
                w->move(40, 80);
                w->show();
                return w;
            };
        } else if (window == u"update") {
            close_button = "update_cancel_button";
            open = [&offer] {
                auto *w = new UpdateDialog(offer);
                w->show();
                return w;
            };
        } else if (window == u"todo") {
            close_button = "todo_close_button";
            open = [] {
                auto *w = new TodoDialog(QStringLiteral("8131"), QStringLiteral("欧阳安安小宝贝"), Json::array(), {},
                                         nullptr, 700);
                w->show();
                return w;
            };
        } else {
            close_button = "login_close_button";
            parts = QStringList{QStringLiteral("username_edit"), QStringLiteral("password_edit"),
                                QStringLiteral("remember_label"), QStringLiteral("remember_switch"),
                                QStringLiteral("login_button"), QStringLiteral("clear_data_button")};
            open = [&settings] {
                auto *w = new LoginWindow(settings);
                w->show();
                return w;
            };
        }
        check_window(window, open, close_button, parts);
    }
    // A closed login window with no main window asks the program to end:
    // that request is spent here, not on the loop that follows.
    QTest::qWait(200);
    store.stop();
}

int run_child(int argc, char **argv)
{
    QApplication app(argc, argv);
    jsonutil::register_metatype();
    TempEnv env;
    Settings settings(env.config_dir());
    {
        // Title bar and close button only.
        LoginWindow login(settings);
        login.show();
        if (!QTest::qWaitForWindowExposed(&login))
            report("login_close_only", false, QStringLiteral("never exposed"));
        check_close_only("login_close_only", &login);
    }
    check_windows(settings, env);
    settings.set("theme", "light");
    settings.set("device_detail_password_show_tip", true);
    auto *window = new MainWindow(settings);

    // The first-run PIN tip is no box: the box the main window opens itself
    // at the start is the logout question.
    when_box_shows(QStringLiteral("logout_question"), [window](QMessageBox *question) {
        raise_then_check(window, question, "logout_question", [question] {
            question->reject();
            QTimer::singleShot(100, qApp, [] { QCoreApplication::exit(0); });
        });
    });
    QTimer::singleShot(500, window, [window] { window->on_logout(); });
    const int code = app.exec();
    if (window->data_manager())
        window->data_manager()->stop();
    delete window;
    return code;
}

} // namespace

class TestKioskStacking final : public QObject
{
    Q_OBJECT

private slots:
    void boxes_stay_above_without_a_window_manager()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            QSKIP("Xvfb is not installed (scripts/bootstrap installs xvfb): no X server to test the stacking on");
        for (const char *tool : {"xwininfo", "xdotool", "xprop"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/bootstrap installs it)")
                                     .arg(QLatin1String(tool))));
        }
        // The server picks a free display itself and writes its number.
        QProcess server;
        server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                            QStringLiteral("0"),
                            QStringLiteral("%1x%2x24").arg(SCREEN.width()).arg(SCREEN.height()), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp")});
        QVERIFY(server.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 10000);
        const QString display = QStringLiteral(":") + QString::fromLatin1(server.readLine()).trimmed();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(CHILD_FLAG)});
        QVERIFY(child.waitForStarted());
        const bool finished = child.waitForFinished(120000);
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        server.terminate();
        server.waitForFinished(5000);
        QVERIFY2(finished, qPrintable(out));

        QStringList seen;
        for (const QString &line : out.split(QLatin1Char('\n'))) {
            if (!line.startsWith(QLatin1String("CHECK ")))
                continue;
            qInfo().noquote() << line;
            const QStringList parts = line.split(QLatin1Char(' '));
            seen.append(parts.value(1));
            QVERIFY2(parts.value(2) == QLatin1String("ok"), qPrintable(line));
        }
        QStringList expected{QStringLiteral("login_close_only")};
        for (const char *window : WINDOWS)
            expected += window_checks(window);
        expected += QStringList{QStringLiteral("logout_question"), QStringLiteral("logout_question_keyboard")};
        QCOMPARE(seen, expected);
        QCOMPARE(child.exitCode(), 0);
    }
};

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], CHILD_FLAG) == 0)
            return run_child(1, argv);
    }
    QApplication app(argc, argv);
    TestKioskStacking test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_kiosk_stacking.moc"
