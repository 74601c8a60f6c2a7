// A kiosk station runs without a window manager: nothing keeps a modal box
// above the window that opened it. Under a private Xvfb with no window
// manager, a message box the main window opens at the start must
// stay above the main window (the X stacking order) and hold the keyboard,
// also after the main window is raised as the login window does at the end of
// the start-up; and the login window asks a window manager for a title bar
// and a close button only. The test starts its own X server and runs the windows in a
// child process of this executable on the xcb platform, whatever platform
// the other tests use.
#include "core/data_manager.h"
#include "core/settings.h"
#include "support/temp_env.h"
#include "ui/login/login_window.h"
#include "ui/main_window/main_window.h"
#include "ui/widgets/modal_box.h"
#include "utils/json.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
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
                            QStringLiteral("0"), QStringLiteral("1920x1080x24"), QStringLiteral("-nolisten"),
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
        const bool finished = child.waitForFinished(60000);
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        server.terminate();
        server.waitForFinished(5000);
        QVERIFY2(finished, qPrintable(out));

        QStringList seen;
        for (const QString &line : out.split(QLatin1Char('\n'))) {
            if (!line.startsWith(QLatin1String("CHECK ")))
                continue;
            const QStringList parts = line.split(QLatin1Char(' '));
            seen.append(parts.value(1));
            QVERIFY2(parts.value(2) == QLatin1String("ok"), qPrintable(line));
        }
        QCOMPARE(seen, (QStringList{QStringLiteral("login_close_only"), QStringLiteral("logout_question"),
                                    QStringLiteral("logout_question_keyboard")}));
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
