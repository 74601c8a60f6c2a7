// Identity, resource paths and the log line format.
#include "support/file_mode.h"
#include "support/temp_env.h"
#include "utils/app_info.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

// Checks the application's fixed identity, where it finds its resources and data, and what its log
// writes to disk. The log tests install the log on a file in a TempEnv, write records, uninstall
// it and then read the file back. Installation and rotation limits are shared by the whole
// process, so a test has to undo what it sets before the next one runs. The permission checks use
// the same steps and look at the file mode instead of the text.
class TestAppShell : public QObject
{
    Q_OBJECT

private slots:
    void identity()
    {
        const Json info = app_info::get_version_info();
        // Together with the six comparisons below, the size makes the test fail when a key is
        // added as well as when one is missing.
        QCOMPARE(info.size(), 6u);
        QCOMPARE(info["version"], "1.0.2");
        QCOMPARE(info["app_name"], "诺维婴宁安眠台");
        QCOMPARE(info["organization"], "诺维电子有限公司");
        QCOMPARE(info["bundle_id"], "com.nuvea.DashBoard");
        QCOMPARE(info["build_date"], "2025-12-04");
        QCOMPARE(info["build_type"], "Release");
        QCOMPARE(app_info::get_app_name(), QStringLiteral("诺维婴宁安眠台"));
    }

    void resource_paths_data()
    {
        QTest::addColumn<QString>("actual");
        QTest::addColumn<QString>("relative");
        // Without a second argument the icon comes from the light theme; the next row names the
        // dark one.
        QTest::newRow("icon light") << paths::get_theme_icon_path(QStringLiteral("temp.svg"))
                                    << QStringLiteral("Assets/image/light/temp.svg");
        QTest::newRow("icon dark") << paths::get_theme_icon_path(QStringLiteral("rr.svg"), QStringLiteral("dark"))
                                   << QStringLiteral("Assets/image/dark/rr.svg");
        QTest::newRow("font") << paths::get_font_path(QStringLiteral("oswald_bold.otf"))
                              << QStringLiteral("Assets/font/oswald_bold.otf");
        QTest::newRow("qss") << paths::get_qss_path(QStringLiteral("dark.qss")) << QStringLiteral("qss/dark.qss");
        QTest::newRow("sound") << paths::get_sound_path(QStringLiteral("alarm_soft.mp3"))
                               << QStringLiteral("Assets/alarm_soft.mp3");
        QTest::newRow("logo") << paths::get_logo_path() << QStringLiteral("Assets/image/logo512.png");
        // The path is tidied as well as joined: qss/../qss/./light.qss becomes qss/light.qss.
        QTest::newRow("normalised") << paths::get_resource_path(QStringLiteral("qss/../qss/./light.qss"))
                                    << QStringLiteral("qss/light.qss");
    }

    void resource_paths()
    {
        QFETCH(QString, actual);
        QFETCH(QString, relative);
        QVERIFY(QFileInfo(actual).isAbsolute());
        // The expected side is cleaned too, so a root containing ".." or a double slash does not
        // cause a false mismatch.
        QCOMPARE(actual, QDir::cleanPath(paths::resource_root() + QLatin1Char('/') + relative));
    }

    void db_path_creates_data_dir()
    {
        TempEnv env;
        // TempEnv leaves the data directory out. This check proves that the directory found below
        // was created by get_db_path().
        QVERIFY(!QFileInfo::exists(env.data_dir()));
        const QString db = paths::get_db_path();
        QCOMPARE(db, env.data_dir() + QStringLiteral("/dashboard.db"));
        QVERIFY(QFileInfo(env.data_dir()).isDir());
        QCOMPARE(paths::get_db_path(QStringLiteral("other.db")), env.data_dir() + QStringLiteral("/other.db"));
    }

    // Writes one record per level and takes the lines apart again, so a change in the separators,
    // the time format or the level names fails here.
    void log_lines_match_format()
    {
        TempEnv env;
        const QString file = env.path(QStringLiteral("dashboard.log"));
        logging::install(file);
        // noquote() is needed because qDebug-style streams put a QString in quotes, and the line
        // would then not end with the plain text.
        qCInfo(lcMain).noquote() << QStringLiteral("使用字体: Arial");
        qCWarning(lcMqtt).noquote() << QStringLiteral("连接断开");
        qCCritical(lcMigrate).noquote() << QStringLiteral("迁移失败");
        // Debug records are dropped, which is why three lines are expected after four calls.
        qCDebug(lcData) << "not logged";
        // The log is uninstalled before the file is read, so that the reading starts after the
        // last record.
        logging::uninstall();

        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        // The first group is the component and the second the level; the milliseconds follow a
        // comma.
        const QRegularExpression re(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (\S+) - (INFO|WARNING|ERROR) - (.*)$)"));
        // The component is the category's name, not its variable: lcMigrate writes db.migrate. A
        // critical record appears as ERROR.
        const QStringList components = {QStringLiteral("main"), QStringLiteral("mqtt"), QStringLiteral("db.migrate")};
        const QStringList levels = {QStringLiteral("INFO"), QStringLiteral("WARNING"), QStringLiteral("ERROR")};
        for (int i = 0; i < 3; ++i) {
            const auto m = re.match(lines[i]);
            QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
            QCOMPARE(m.captured(1), components[i]);
            QCOMPARE(m.captured(2), levels[i]);
        }
        QVERIFY(lines[0].endsWith(QStringLiteral(" - 使用字体: Arial")));
    }

    // Two install and uninstall rounds on one file must leave two lines; a file emptied on opening
    // would hold one.
    void log_file_is_appended()
    {
        TempEnv env;
        const QString file = env.path(QStringLiteral("dashboard.log"));
        for (int run = 0; run < 2; ++run) {
            logging::install(file);
            qCInfo(lcApi) << "line";
            logging::uninstall();
        }
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll().count('\n'), 2);
    }

    // Text from a peer can neither forge a line of its own nor flood the file.
    void foreign_text_stays_one_short_line_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // The input has a real line break, and the expected text has a backslash and an n in its
        // place, so the forged record stays inside the first line.
        QTest::newRow("newline forges a line")
            << QStringLiteral("x\n2025-12-04 08:30:05,123 - main - ERROR - 伪造")
            << QStringLiteral("x\\n2025-12-04 08:30:05,123 - main - ERROR - 伪造");
        QTest::newRow("carriage return and escape") << QStringLiteral("a\rb\x1b[2Jc") << QStringLiteral("a\\rb\\u001b[2Jc");
        // U+2028 is a line break in Unicode although it is not a control character like the
        // others, so it has a row of its own.
        QTest::newRow("line separator") << QStringLiteral("a\u2028b") << QStringLiteral("a\\u2028b");
        QTest::newRow("short text as it is") << QStringLiteral("temp=36.5 宝宝") << QStringLiteral("temp=36.5 宝宝");
        // 5000 characters are cut to FOREIGN_TEXT_CHARS, and the note at the end gives the length
        // before the cut.
        QTest::newRow("long text cut") << QString(5000, QLatin1Char('y'))
                                       << QString(logging::FOREIGN_TEXT_CHARS, QLatin1Char('y'))
                                              + QStringLiteral("…(共5000字符)");
    }

    void foreign_text_stays_one_short_line()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(logging::foreign(text), shown);

        TempEnv env;
        const QString file = env.path(QStringLiteral("dashboard.log"));
        logging::install(file);
        // Also when a component forgets to pass it through foreign().
        qCWarning(lcMqtt).noquote() << QStringLiteral("无法解析JSON消息: ") + text;
        logging::uninstall();
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray all = f.readAll();
        // The one newline is the end of the record itself. Counting raw bytes keeps text decoding
        // from hiding a stray break.
        QCOMPARE(all.count('\n'), 1);
        QVERIFY(!all.contains('\r'));
    }

    void foreign_bytes_are_cut_before_decoding()
    {
        // The total is 5 bytes for the opening {"a": plus 16 * 1024 * 1024 = 16777216, which gives
        // the 16777221 in the note. For a byte array the note counts bytes, not characters.
        const QByteArray payload = QByteArray("{\"a\":") + QByteArray(16 * 1024 * 1024, '1');
        const QString shown = logging::foreign(payload);
        // The 40 extra characters leave room for the note after the cut text.
        QVERIFY2(shown.size() < logging::FOREIGN_TEXT_CHARS + 40, qPrintable(shown));
        QVERIFY(shown.startsWith(QStringLiteral("{\"a\":111")));
        QVERIFY(shown.endsWith(QStringLiteral("(共16777221字节)")));
    }

    // The log is rotated by size, the newest older file first, a fixed number kept.
    void log_is_rotated_by_size()
    {
        TempEnv env;
        const QString file = env.path(QStringLiteral("dashboard.log"));
        // Sets small limits of 4096 bytes and three older files, so that a few hundred records are
        // enough to rotate many times.
        logging::set_rotation(4096, 3);
        logging::install(file);
        const QString filler(100, QLatin1Char('z'));
        // A line takes 146 bytes with its prefix and newline, so 28 fit into one file. The four
        // files hold at most 112 of the 400 records, and the oldest ones have to be dropped.
        for (int i = 0; i < 400; ++i)
            qCInfo(lcData).noquote() << QStringLiteral("%1 ").arg(i, 4, 10, QLatin1Char('0')) + filler;
        logging::uninstall();
        // The limits outlive uninstall(), so the defaults are put back for the tests that follow.
        logging::set_rotation(logging::DEFAULT_ROTATE_BYTES, logging::DEFAULT_KEPT_FILES);

        QStringList names = QDir(env.root()).entryList({QStringLiteral("dashboard.log*")}, QDir::Files);
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("dashboard.log"), QStringLiteral("dashboard.log.1"),
                                     QStringLiteral("dashboard.log.2"), QStringLiteral("dashboard.log.3")}));
        // Rotated files must keep both promises of the current one: the size limit and access for
        // the owner alone.
        for (const QString &name : names) {
            QVERIFY2(QFileInfo(env.path(name)).size() <= 4096, qPrintable(name));
            QCOMPARE(file_mode(env.path(name)), 0600);
        }
        // Returns the record number at the start of a file. Field 3 after splitting at " - " is
        // the message, and its first four characters are the padded number, so "0399 zzz" gives
        // 399.
        const auto first_number = [&](const QString &name) {
            QFile f(env.path(name));
            if (!f.open(QIODevice::ReadOnly))
                return -1;
            const QString line = QString::fromUtf8(f.readLine());
            return line.section(QStringLiteral(" - "), 3).left(4).toInt();
        };
        // The last line written is in the current file; older files hold older lines.
        QVERIFY(first_number(QStringLiteral("dashboard.log.3")) < first_number(QStringLiteral("dashboard.log.2")));
        QVERIFY(first_number(QStringLiteral("dashboard.log.2")) < first_number(QStringLiteral("dashboard.log.1")));
        QVERIFY(first_number(QStringLiteral("dashboard.log.1")) < first_number(QStringLiteral("dashboard.log")));
        QFile current(file);
        QVERIFY(current.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(current.readAll()).contains(QStringLiteral(" - 0399 ")));
    }

    // The history, its directories and the log are for the station's user only.
    void written_files_are_private()
    {
        TempEnv env;
        // Called for its side effect of creating the data directory; the returned path is not
        // needed.
        paths::get_db_path();
        QCOMPARE(file_mode(env.data_dir()), 0700);
        const QString file = env.path(QStringLiteral("dashboard.log"));
        logging::install(file);
        qCInfo(lcMain).noquote() << QStringLiteral("一条");
        logging::uninstall();
        QCOMPARE(file_mode(file), 0600);
    }

    // A program in its build tree keeps the working-directory log and resource-root logs/.
    void default_log_file_opens_at_first_record()
    {
        TempEnv env;
        QVERIFY(!paths::uses_app_data_location());
        QCOMPARE(paths::log_dir(), paths::resource_root() + QStringLiteral("/logs"));
        const QString file = env.path(QStringLiteral("dashboard.log"));
        logging::install();
        // install() without a path does not create the file yet. It appears with the first record,
        // as the read below confirms.
        QVERIFY(!QFileInfo::exists(file));
        qCInfo(lcData).noquote() << QStringLiteral("第一条");
        logging::uninstall();
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(f.readAll()).endsWith(QStringLiteral(" - data - INFO - 第一条\n")));
    }
};

// As with the alarm tests, a QCoreApplication is enough, since nothing here opens a window.
QTEST_GUILESS_MAIN(TestAppShell)
#include "tst_app_shell.moc"
