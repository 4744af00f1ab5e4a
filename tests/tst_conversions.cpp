// SPDX-License-Identifier: MIT
#include "platform/core/Conversions.h"
#include "platform/core/Exceptions.h"
#include "support/Expect.h"

#include <QtTest>

using namespace thsensor;

class TestConversions : public QObject
{
    Q_OBJECT

private slots:
    void strToInt_data();
    void strToInt();
    void floatToText_data();
    void floatToText();
    void floatToTextUsesTheRegionsSeparatorOnly_data();
    void floatToTextUsesTheRegionsSeparatorOnly();
};

void TestConversions::strToInt_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");

    QTest::newRow("12") << "12" << true << 12;
    QTest::newRow("leading zeros 01") << "01" << true << 1;
    QTest::newRow("leading blanks ' 12'") << " 12" << true << 12;
    QTest::newRow("plus sign +7") << "+7" << true << 7;
    QTest::newRow("minus sign -5") << "-5" << true << -5;
    QTest::newRow("dollar hex $10") << "$10" << true << 16;
    QTest::newRow("signed hex -$10") << "-$10" << true << -16;
    QTest::newRow("0x1F") << "0x1F" << true << 31;
    QTest::newRow("0Xff lower digits") << "0Xff" << true << 255;
    QTest::newRow("x1F") << "x1F" << true << 31;
    QTest::newRow("X1F") << "X1F" << true << 31;
    QTest::newRow("blanks, sign, hex ' -0x10'") << " -0x10" << true << -16;
    QTest::newRow("2147483647") << "2147483647" << true << 2147483647;
    QTest::newRow("-2147483648") << "-2147483648" << true << int(-2147483647 - 1);
    QTest::newRow("$7FFFFFFF") << "$7FFFFFFF" << true << 2147483647;
    QTest::newRow("-$80000000") << "-$80000000" << true << int(-2147483647 - 1);

    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blanks only") << "   " << false << 0;
    QTest::newRow("trailing blank '12 '") << "12 " << false << 0;
    QTest::newRow("inner blank '1 2'") << "1 2" << false << 0;
    QTest::newRow("blank after sign '- 1'") << "- 1" << false << 0;
    QTest::newRow("sign only") << "-" << false << 0;
    QTest::newRow("two signs") << "+-1" << false << 0;
    QTest::newRow("$ alone") << "$" << false << 0;
    QTest::newRow("0x alone") << "0x" << false << 0;
    QTest::newRow("hex digit without prefix 1F") << "1F" << false << 0;
    QTest::newRow("1e3") << "1e3" << false << 0;
    QTest::newRow("decimal point 1.0") << "1.0" << false << 0;
    QTest::newRow("2147483648") << "2147483648" << false << 0;
    QTest::newRow("-2147483649") << "-2147483649" << false << 0;
    QTest::newRow("$80000000") << "$80000000" << false << 0;
    QTest::newRow("$FFFFFFFFF") << "$FFFFFFFFF" << false << 0;
    QTest::newRow("many digits") << QString(10000, u'9') << false << 0;
    QTest::newRow("tab before digits") << "\t1" << false << 0;
    QTest::newRow("non-ASCII digits") << QString::fromUtf8("\u0661\u0662") << false << 0;
    QTest::newRow("full-width digit") << QString::fromUtf8("\uFF11") << false << 0;
    QTest::newRow("non-ASCII letters") << QString::fromUtf8("温度") << false << 0;
}

void TestConversions::strToInt()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, value);

    if (valid) {
        QCOMPARE(StrToInt(text), value);
        return;
    }
    // A long text is quoted cut short (the error box tests say how).
    expectError<EConvertError>(
        [&] { StrToInt(text); },
        QStringLiteral("'%1' is not a valid integer value").arg(QuotedInMessage(text)));
}

void TestConversions::floatToText_data()
{
    QTest::addColumn<int>("tenths");
    QTest::addColumn<QString>("text");

    QTest::newRow("0") << 0 << "0";
    QTest::newRow("5") << 5 << "0.5";
    QTest::newRow("250") << 250 << "25";
    QTest::newRow("253") << 253 << "25.3";
    QTest::newRow("1000") << 1000 << "100";
    QTest::newRow("65535") << 65535 << "6553.5";
}

void TestConversions::floatToText()
{
    QFETCH(int, tenths);
    QFETCH(QString, text);
    QCOMPARE(FloatToText(tenths / 10.0, QLocale::c()), text);
    // A locale with a group separator must not put one into 6553.5.
    QCOMPARE(FloatToText(tenths / 10.0, QLocale(QLocale::English, QLocale::UnitedStates)), text);
}

void TestConversions::floatToTextUsesTheRegionsSeparatorOnly_data()
{
    QTest::addColumn<QString>("region");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("de_DE 25.3") << "de_DE" << 25.3 << "25,3";
    QTest::newRow("de_DE 6553.5, no group separator") << "de_DE" << 6553.5 << "6553,5";
    QTest::newRow("de_DE 25") << "de_DE" << 25.0 << "25";
    QTest::newRow("en_US 6553.5") << "en_US" << 6553.5 << "6553.5";
    // Native digits stay out; the separator is the region's.
    QTest::newRow("ar_EG 25.3") << "ar_EG" << 25.3 << QStringLiteral("25\u066B3");
    QTest::newRow("ar_EG 100") << "ar_EG" << 100.0 << "100";
    QTest::newRow("fa_IR 12.5") << "fa_IR" << 12.5 << QStringLiteral("12\u066B5");
    QTest::newRow("ar_EG -12.5") << "ar_EG" << -12.5 << QStringLiteral("-12\u066B5");
}

void TestConversions::floatToTextUsesTheRegionsSeparatorOnly()
{
    QFETCH(QString, region);
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(FloatToText(value, QLocale(region)), text);
}

QTEST_APPLESS_MAIN(TestConversions)
#include "tst_conversions.moc"
