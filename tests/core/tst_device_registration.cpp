// What a nurse types when registering a device: the accepted MAC address
// forms and the birthday calendar.
#include "models/device_registration.h"

#include <QtTest>

using namespace device_registration;

// Runs the registration checks as tables: each _data slot fills rows of typed input and expected
// result, and Qt Test calls the slot of the same name once per row. A new address form or month is
// therefore a new row, not new code. The birthday text has no table and is compared directly. The
// slots share no state, so their order does not matter.
class TestDeviceRegistration : public QObject
{
    Q_OBJECT

private slots:
    void mac_address_forms_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("valid");
        QTest::newRow("twelve digits") << "A1B2C3D4E5F6" << true;
        QTest::newRow("colons, lower case") << "a1:b2:c3:d4:e5:f6" << true;
        QTest::newRow("dashes") << "A1-B2-C3-D4-E5-F6" << true;
        // Each gap between pairs is judged alone, so the separators need not agree with each
        // other.
        QTest::newRow("mixed separators") << "A1:B2-C3:D4-E5:F6" << true;
        QTest::newRow("spaces around") << "  A1B2C3D4E5F6 " << true;
        QTest::newRow("ten digits") << "A1B2C3D4E5" << false;
        QTest::newRow("not hexadecimal") << "G1B2C3D4E5F6" << false;
        QTest::newRow("dots") << "A1B2.C3D4.E5F6" << false;
        QTest::newRow("trailing separator") << "A1:B2:C3:D4:E5:F6:" << false;
        QTest::newRow("spaces inside") << "A1 B2 C3 D4 E5 F6" << false;
        // Beyond the table: the edges an anchored pattern must hold.
        QTest::newRow("empty") << "" << false;
        QTest::newRow("fourteen digits") << "A1B2C3D4E5F6A7" << false;
        QTest::newRow("seven pairs") << "A1:B2:C3:D4:E5:F6:A7" << false;
        QTest::newRow("newline inside") << "A1B2C3\nD4E5F6" << false;
        // Twelve digits and five colons, as in a valid address, but the first colon splits a pair.
        // Stripping separators before counting digits would wrongly accept it.
        QTest::newRow("separator in a pair") << "A:1B2:C3:D4:E5:F6" << false;
        // Separators are all or nothing: one missing gap is enough to refuse the text.
        QTest::newRow("separators partly left out") << "A1B2:C3:D4:E5:F6" << false;
        QTest::newRow("underscore") << "A1_B2_C3_D4_E5_F6" << false;
        QTest::newRow("full-width digits") << QString::fromUtf8("Ａ1B2C3D4E5F6") << false;
    }
    void mac_address_forms()
    {
        QFETCH(QString, typed);
        QFETCH(bool, valid);
        QCOMPARE(is_valid_mac_address(typed), valid);
    }

    void days_in_month_data()
    {
        QTest::addColumn<int>("year");
        QTest::addColumn<int>("month");
        QTest::addColumn<int>("days");
        QTest::newRow("January") << 2025 << 1 << 31;
        QTest::newRow("April") << 2025 << 4 << 30;
        QTest::newRow("June") << 2025 << 6 << 30;
        QTest::newRow("August") << 2025 << 8 << 31;
        QTest::newRow("September") << 2025 << 9 << 30;
        QTest::newRow("November") << 2025 << 11 << 30;
        QTest::newRow("December") << 2025 << 12 << 31;
        QTest::newRow("February, common year") << 2025 << 2 << 28;
        QTest::newRow("February, leap year") << 2024 << 2 << 29;
        // 1900 divides by 100 but not by 400, so it has no leap day; 2000 divides by 400 and has
        // one.
        QTest::newRow("February, century") << 1900 << 2 << 28;
        QTest::newRow("February, 400th year") << 2000 << 2 << 29;
        QTest::newRow("February, 2100") << 2100 << 2 << 28;
        // Months just outside 1 to 12 give 0 days, not the length of a neighbouring month.
        QTest::newRow("no month 0") << 2025 << 0 << 0;
        QTest::newRow("no month 13") << 2025 << 13 << 0;
    }
    void days_in_month()
    {
        QFETCH(int, year);
        QFETCH(int, month);
        QFETCH(int, days);
        // The namespace is spelled out because this slot has the same name and would be found
        // first inside the class.
        QCOMPARE(device_registration::days_in_month(year, month), days);
    }

    // The year is padded to four digits, the month and day to two: year 987 becomes 0987.
    void birthday_text_pads()
    {
        QCOMPARE(birthday_text(2025, 3, 7), QStringLiteral("2025-03-07"));
        QCOMPARE(birthday_text(2024, 12, 31), QStringLiteral("2024-12-31"));
        QCOMPARE(birthday_text(987, 1, 1), QStringLiteral("0987-01-01"));
    }
};

QTEST_GUILESS_MAIN(TestDeviceRegistration)
#include "tst_device_registration.moc"
