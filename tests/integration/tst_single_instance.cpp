// The dashboard as processes: one per data directory. A second start on a
// directory in use is refused with a box and a non-zero code and leaves the
// first program's files alone; other directories run side by side; the lock
// of a program that was killed is taken over.
#include "core/settings.h"
#include "support/child_process.h"
#include "support/event_loop.h"
#include "support/mosquitto_fixture.h"
#include "ui/startup.h"
#include "utils/app_info.h"
#include "utils/json.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

const QString STARTED = QStringLiteral("应用程序启动成功");
const QString REFUSED = QStringLiteral("程序已在运行");

// One program with its own configuration, working directory and the given
// data directory; its output collected as it comes.
class Program final
{
public:
    Program(const QString &home, const QString &data_dir)
    {
        const QString config = home + QStringLiteral("/config");
        const QString cwd = home + QStringLiteral("/cwd");
        QDir().mkpath(cwd);
        {
            // Signed out: the program waits at the login window, against a server nobody runs.
            Settings settings(config + QLatin1Char('/') + app_info::get_organization() + QLatin1Char('/')
                              + app_info::get_app_name());
            settings.set("server_url", "http://127.0.0.1:" + std::to_string(loopback::free_port()));
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/xdg-data"));
        env.insert(QStringLiteral("DASHBOARD_DATA_DIR"), data_dir);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(cwd);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        end_with_this_process(m_process);
        QObject::connect(&m_process, &QProcess::readyRead, &m_process, [this] { m_output += m_process.readAll(); });
        m_process.start(QStringLiteral(DASHBOARD_BINARY_DIR "/src/NuveaDashBoard"), {});
    }
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    Q_DISABLE_COPY_MOVE(Program)

    QProcess &process() { return m_process; }
    bool running() const { return m_process.state() == QProcess::Running; }
    QString output()
    {
        m_output += m_process.readAll();
        return QString::fromUtf8(m_output);
    }
    // Until the text is printed or the program has ended.
    bool wait_for(const QString &text, int timeout_ms = 30000)
    {
        run_loop_until([&] { return output().contains(text) || m_process.state() == QProcess::NotRunning; },
                       timeout_ms);
        return output().contains(text);
    }
    bool signal_and_wait(int signal_number)
    {
        return ::kill(static_cast<pid_t>(m_process.processId()), signal_number) == 0
               && m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

// Every entry of the directory with its size, time and, for small files, bytes.
QStringList snapshot(const QString &dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        QString entry = QDir(dir).relativeFilePath(info.filePath()) + QLatin1Char(' ') + QString::number(info.size())
                        + QLatin1Char(' ') + QString::number(info.lastModified().toMSecsSinceEpoch());
        QFile file(info.filePath());
        if (info.isFile() && info.size() < 4096 && file.open(QIODevice::ReadOnly))
            entry += QLatin1Char(' ') + QString::fromLatin1(file.readAll().toHex());
        entries << entry;
    }
    entries.sort();
    return entries;
}

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { jsonutil::register_metatype(); }

    void other_data_dirs_run_side_by_side()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Program first(dir.filePath(QStringLiteral("one")), dir.filePath(QStringLiteral("data-1")));
        Program second(dir.filePath(QStringLiteral("two")), dir.filePath(QStringLiteral("data-2")));
        QVERIFY2(first.wait_for(STARTED), qPrintable(first.output()));
        QVERIFY2(second.wait_for(STARTED), qPrintable(second.output()));
        QVERIFY(first.running() && second.running());
        QVERIFY(!second.output().contains(REFUSED));
        for (Program *program : {&first, &second}) {
            QVERIFY(program->signal_and_wait(SIGTERM));
            QCOMPARE(program->process().exitCode(), 0);
        }
        QVERIFY(!QFileInfo::exists(startup::lock_file_path(dir.filePath(QStringLiteral("data-1")))));
    }

    // The second program waits on its box until answered (here by SIGTERM,
    // as a service manager would), then ends with its own code.
    void second_start_on_the_same_data_dir_is_refused()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString data_dir = dir.filePath(QStringLiteral("data"));
        Program first(dir.filePath(QStringLiteral("one")), data_dir);
        QVERIFY2(first.wait_for(STARTED), qPrintable(first.output()));
        const QStringList before = snapshot(data_dir);
        QVERIFY2(before.filter(QStringLiteral("dashboard.lock ")).size() == 1, qPrintable(before.join('\n')));

        Program second(dir.filePath(QStringLiteral("two")), data_dir);
        QVERIFY2(second.wait_for(REFUSED), qPrintable(second.output()));
        QTest::qWait(300);
        QVERIFY2(second.running(), qPrintable(second.output())); // the box is open
        QVERIFY(second.signal_and_wait(SIGTERM));
        QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process().exitCode(), startup::ALREADY_RUNNING_EXIT_CODE);
        QVERIFY(!second.output().contains(STARTED));
        QCOMPARE(snapshot(data_dir), before);

        QVERIFY(first.running());
        QVERIFY(first.signal_and_wait(SIGTERM));
        QCOMPARE(first.process().exitCode(), 0);
        QVERIFY(!QFileInfo::exists(startup::lock_file_path(data_dir)));
    }

    // A program killed without a word leaves its lock file: the next start
    // finds its owner gone and takes the directory.
    void lock_of_a_killed_program_is_taken_over()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString data_dir = dir.filePath(QStringLiteral("data"));
        {
            Program killed(dir.filePath(QStringLiteral("one")), data_dir);
            QVERIFY2(killed.wait_for(STARTED), qPrintable(killed.output()));
            QVERIFY(killed.signal_and_wait(SIGKILL));
        }
        QVERIFY(QFileInfo::exists(startup::lock_file_path(data_dir)));
        Program next(dir.filePath(QStringLiteral("two")), data_dir);
        QVERIFY2(next.wait_for(STARTED), qPrintable(next.output()));
        QVERIFY(!next.output().contains(REFUSED));
        QVERIFY(next.signal_and_wait(SIGTERM));
        QCOMPARE(next.process().exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
