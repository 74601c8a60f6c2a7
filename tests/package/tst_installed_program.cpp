// The real program, started as its own process offscreen against the broker and the centre
// simulator with a stored token: from the package unpacked into a temporary root, from the
// unpacked archive, from the build tree without a resource override, and as a portable copy with its resources beside it.
// Each must find every resource it reads and keep its writable files where its layout says;
// the installed one never writes beside its executable.
#include "build_info.h"
#include "core/settings.h"
#include "support/child_process.h"
#include "support/event_loop.h"
#include "support/mosquitto_fixture.h"
#include "support/simulator_fixture.h"
#include "utils/app_info.h"
#include "utils/json.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Lines the program prints when a resource it reads is missing or unreadable.
const QStringList RESOURCE_FAILURES = {
    QStringLiteral("读取SVG失败"),
    QStringLiteral("numeral font missing"),
    QStringLiteral("numeral font could not be loaded"),
    QStringLiteral("numeral font has no family"),
    QStringLiteral("报警声音文件不存在"),
    QStringLiteral("加载报警声音失败"),
    QStringLiteral("无法读取样式文件"),
    QStringLiteral("读取样式文件失败"),
    QStringLiteral("无法打开迁移日志"),
};

// Lists files, directories and hidden entries by relative path, sorted, because a directory is
// read in no fixed order and two lists must compare equal. Only names are compared: a file
// rewritten in place goes unnoticed. A directory that does not exist gives an empty list.
QStringList tree_of(const QString &dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        entries.append(QDir(dir).relativeFilePath(it.next()));
    entries.sort();
    return entries;
}

// Copies files only, so empty directories are not recreated and hidden files are left out. It
// stops at the first failure and leaves what was copied so far; a file already at the target is
// such a failure, as QFile::copy does not overwrite.
bool copy_tree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(file);
        // QFile::copy does not create directories, so the target's folder has to be made first.
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(file, target))
            return false;
    }
    return true;
}

// The user's data location of the program for a given XDG_DATA_HOME.
QString app_data_under(const QString &xdg_data_home)
{
    // Follows the layout of Qt's application data location, organization and then application
    // name, so it has to match what the program sets for itself.
    return xdg_data_home + QLatin1Char('/') + app_info::get_organization() + QLatin1Char('/')
           + app_info::get_app_name();
}

} // namespace

// The rows share one broker and one simulator, while each gets its own home directory and its own
// process, so no row sees another's token, history or logs.
class TestInstalledProgram final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void finds_resources_and_keeps_data_in_place_data();
    void finds_resources_and_keeps_data_in_place();
    void cleanupTestCase();

private:
    // The simulator is declared after the broker and so destroyed before it, the same order in
    // which cleanupTestCase stops them.
    std::unique_ptr<MosquittoFixture> m_broker;
    std::unique_ptr<SimulatorFixture> m_sim;
};

void TestInstalledProgram::initTestCase()
{
    jsonutil::register_metatype();
    m_broker = std::make_unique<MosquittoFixture>();
    QVERIFY2(m_broker->start(), qPrintable(m_broker->last_error()));
    m_sim = std::make_unique<SimulatorFixture>();
    SimulatorOptions options;
    options.devices = 3;
    // The broker picks its port when it starts, so it has to be running before the simulator's
    // options are filled in.
    options.mqtt_port = m_broker->port();
    options.rate_hz = 2;
    options.scenarios = {QStringLiteral("1=fever")}; // an alarm at once, so the sound plays
    QVERIFY2(m_sim->start(options), qPrintable(m_sim->error_string()));
    // Without this connection no device data reaches the broker, and the alarm that the rows wait
    // for might not come in time.
    QVERIFY(m_sim->wait_mqtt_connected());
}

void TestInstalledProgram::cleanupTestCase()
{
    // Qt Test calls this even when initTestCase has failed, and a pointer is still null if the
    // setup ended before it was set.
    if (m_sim)
        m_sim->stop();
    if (m_broker)
        m_broker->stop();
}

void TestInstalledProgram::finds_resources_and_keeps_data_in_place_data()
{
    // program and resource_root: empty for "portable", which is made in the test's own directory.
    QTest::addColumn<QString>("program");
    // This path is not handed to the program. It is where the program should find its resources by
    // itself, and the log line about the alarm sound must name it.
    QTest::addColumn<QString>("resource_root");
    // "user data": history, logs/ and dashboard.log in the user's data location;
    // "override": history in DASHBOARD_DATA_DIR, dashboard.log in the working directory;
    // "beside": data/ and logs/ beside the executable, dashboard.log in the working directory.
    QTest::addColumn<QString>("writes");

    const QString unpacked = QStringLiteral(DASHBOARD_UNPACKED_ROOT);
    QTest::newRow("unpacked package") << unpacked + QStringLiteral("/usr/bin/NuveaDashBoard")
                                      << unpacked + QStringLiteral("/usr/share/") + QString::fromUtf8(build_info::SHARE_NAME)
                                      << QStringLiteral("user data");
    const QString archive = QStringLiteral(DASHBOARD_UNPACKED_ARCHIVE);
    QTest::newRow("unpacked archive") << archive + QStringLiteral("/bin/NuveaDashBoard")
                                      << archive + QStringLiteral("/share/") + QString::fromUtf8(build_info::SHARE_NAME)
                                      << QStringLiteral("user data");
    QTest::newRow("build tree") << QStringLiteral(DASHBOARD_PROGRAM) << QString::fromUtf8(build_info::SOURCE_DIR)
                                << QStringLiteral("override");
    QTest::newRow("portable copy with its resources beside it") << QString() << QString() << QStringLiteral("beside");
}

void TestInstalledProgram::finds_resources_and_keeps_data_in_place()
{
    QFETCH(QString, program);
    QFETCH(QString, resource_root);
    QFETCH(QString, writes);

    // Configuration, data, home and working directory all lie below this one folder, which is
    // removed when the row ends, passed or failed.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString cwd = home.filePath(QStringLiteral("cwd"));
    const QString xdg_config = home.filePath(QStringLiteral("config"));
    const QString xdg_data = home.filePath(QStringLiteral("xdg-data"));
    const QString data_override = home.filePath(QStringLiteral("data"));
    QVERIFY(QDir().mkpath(cwd));
    if (program.isEmpty()) {
        // The unpacked program and its resources copied into one writable directory.
        const QString unpacked = QStringLiteral(DASHBOARD_UNPACKED_ROOT);
        // QFETCH made local copies, so they can be filled in here. Program and resources share one
        // directory, which makes exe_dir below the same as resource_root.
        resource_root = home.filePath(QStringLiteral("portable"));
        program = resource_root + QStringLiteral("/NuveaDashBoard");
        QVERIFY(copy_tree(unpacked + QStringLiteral("/usr/share/") + QString::fromUtf8(build_info::SHARE_NAME),
                          resource_root));
        // QFile::copy takes the permissions along, so the copy can be run; the check below would
        // show it if not.
        QVERIFY(QFile::copy(unpacked + QStringLiteral("/usr/bin/NuveaDashBoard"), program));
    }
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));

    // The stored token the program signs in with, where Qt's configuration location points.
    {
        // Lives only in this block, so it is gone before the program starts and reads the same
        // location.
        Settings settings(xdg_config + QLatin1Char('/') + app_info::get_organization() + QLatin1Char('/')
                          + app_info::get_app_name());
        settings.set("server_url", jsonutil::ss(m_sim->base_url()));
        settings.set("theme", "light");
        const QString token = m_sim->login();
        QVERIFY(!token.isEmpty());
        // An hour is far longer than the 30 s the program gets to show its lines, so the token
        // cannot run out during the test.
        settings.set_user_token(token, 3600);
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A value set in the developer's shell would lead the program to its files and hide a broken
    // lookup, so both are removed; only the build tree row sets the data directory again.
    env.remove(QStringLiteral("DASHBOARD_RESOURCE_ROOT"));
    env.remove(QStringLiteral("DASHBOARD_DATA_DIR"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), xdg_config);
    env.insert(QStringLiteral("XDG_DATA_HOME"), xdg_data);
    if (writes == QLatin1String("override"))
        env.insert(QStringLiteral("DASHBOARD_DATA_DIR"), data_override); // keeps the source tree's data/ clean

    const QString exe_dir = QFileInfo(program).absolutePath();
    // Taken before the start, because the directory may already hold other files; only what the
    // program adds or removes must show.
    const QStringList beside_before = tree_of(exe_dir);

    QProcess process;
    process.setProgram(program);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(cwd);
    process.setProcessChannelMode(QProcess::MergedChannels);
    end_with_this_process(process);
    QByteArray output;
    // Reading as the output comes keeps the pipe from filling up, which would block the program,
    // and gives the condition below something to look at.
    connect(&process, &QProcess::readyRead, this, [&] { output += process.readAll(); });
    process.start();
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));

    const QString font_loaded = QStringLiteral("[DeviceCard] numeral font loaded: Oswald");
    const QString sound_played = QStringLiteral("播放报警声音: ") + resource_root + QStringLiteral("/Assets/alarm_");
    // Decodes the collected bytes afresh each time: a Chinese character takes several bytes in
    // UTF-8 and may be split between two reads.
    const auto seen = [&](const QString &text) { return QString::fromUtf8(output).contains(text); };
    // Also ends when the program does, so a crash at the start does not cost the full 30 s.
    const bool started = run_loop_until(
        [&] { return process.state() != QProcess::Running || (seen(font_loaded) && seen(sound_played)); }, 30000);
    // Has to be noted before terminate. The wait above also succeeds when the program has died,
    // and only this value tells the two apart.
    const bool still_running = process.state() == QProcess::Running;
    process.terminate();
    // The checks wait until the program has ended, by force if it ignores the request, so that its
    // output and files no longer change.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    output += process.readAll();
    const QString text = QString::fromUtf8(output);
    QVERIFY2(started && still_running, qPrintable(text));

    // Looks at the whole output, including lines printed while closing, since the font and the
    // sound prove only two of the resources.
    for (const QString &failure : RESOURCE_FAILURES)
        QVERIFY2(!text.contains(failure), qPrintable(failure + QStringLiteral(" in:\n") + text));
    QVERIFY2(text.contains(font_loaded), qPrintable(text));
    QVERIFY2(text.contains(sound_played), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("应用程序启动成功")), qPrintable(text));

    const QString app_data = app_data_under(xdg_data);
    // This form, with logger name and level, is looked for in the log file; the plain text above
    // is looked for in the console output.
    const QString started_line = QStringLiteral(" - main - INFO - 应用程序启动成功");
    const auto log_has_start = [&](const QString &path) {
        QFile log(path);
        return log.open(QIODevice::ReadOnly) && QString::fromUtf8(log.readAll()).contains(started_line);
    };
    if (writes == QLatin1String("user data")) {
        QVERIFY(QFileInfo::exists(app_data + QStringLiteral("/data/dashboard.db")));
        QVERIFY(QFileInfo::exists(app_data + QStringLiteral("/logs/db_migration.log")));
        QVERIFY(log_has_start(app_data + QStringLiteral("/dashboard.log")));
        // The working directory must stay empty here, while the other layouts place dashboard.log
        // in it.
        QCOMPARE(tree_of(cwd), QStringList());
        QCOMPARE(tree_of(exe_dir), beside_before);
        return;
    }
    // The two remaining layouts must not touch the user's data location at all. If they do, the
    // message lists what appeared there.
    QVERIFY2(!QFileInfo::exists(app_data), qPrintable(tree_of(xdg_data).join(QLatin1Char('\n'))));
    QVERIFY(log_has_start(cwd + QStringLiteral("/dashboard.log")));
    if (writes == QLatin1String("override")) {
        QVERIFY(QFileInfo::exists(data_override + QStringLiteral("/dashboard.db")));
        QCOMPARE(tree_of(exe_dir), beside_before);
    } else {
        // The portable copy is meant to write beside itself, so its directory is not compared with
        // the earlier list.
        QVERIFY(QFileInfo::exists(exe_dir + QStringLiteral("/data/dashboard.db")));
        QVERIFY(QFileInfo::exists(exe_dir + QStringLiteral("/logs/db_migration.log")));
    }
}

// The test needs only an event loop; the user interface runs in the child process.
QTEST_GUILESS_MAIN(TestInstalledProgram)
#include "tst_installed_program.moc"
