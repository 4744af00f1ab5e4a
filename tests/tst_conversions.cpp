// SPDX-License-Identifier: MIT
#include "platform/core/Conversions.h"
#include "platform/core/Exceptions.h"
#include "support/Expect.h"

#include <QtTest>

using namespace thsensor;

// Checks three text conversions against tables of input and expected output: text to integer,
// number to text in a given locale, and text made fit for quoting in a message. Qt Test runs each
// slot once for every row that its `_data` partner adds, and the slot fetches the row's columns by
// name, so names and types must agree between the two. The slots share no members and can run in
// any order. The integer test builds its expected error text with the quoting function, so a
// change to the quoting reaches both tests.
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
    void quotedInMessage_data();
    void quotedInMessage();
};

void TestConversions::strToInt_data()
{
    // Rows with valid false carry 0 only to fill the column; the test never compares it.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");

    QTest::newRow("12") << "12" << true << 12;
    QTest::newRow("leading zeros 01") << "01" << true << 1;
    QTest::newRow("leading blanks ' 12'") << " 12" << true << 12;
    QTest::newRow("plus sign +7") << "+7" << true << 7;
    QTest::newRow("minus sign -5") << "-5" << true << -5;
    QTest::newRow("dollar hex $10") << "$10" << true << 16;
    // The sign comes before the hex prefix and applies to the whole number: -$10 is -(16).
    QTest::newRow("signed hex -$10") << "-$10" << true << -16;
    QTest::newRow("0x1F") << "0x1F" << true << 31;
    QTest::newRow("0Xff lower digits") << "0Xff" << true << 255;
    QTest::newRow("x1F") << "x1F" << true << 31;
    QTest::newRow("X1F") << "X1F" << true << 31;
    QTest::newRow("blanks, sign, hex ' -0x10'") << " -0x10" << true << -16;
    QTest::newRow("2147483647") << "2147483647" << true << 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would have
    // a wider type than the int column.
    QTest::newRow("-2147483648") << "-2147483648" << true << int(-2147483647 - 1);
    QTest::newRow("$7FFFFFFF") << "$7FFFFFFF" << true << 2147483647;
    // The magnitude 80000000 hex is 2147483648, which fits an int only with the minus sign.
    // Without it the text is refused further down, not wrapped to a negative number.
    QTest::newRow("-$80000000") << "-$80000000" << true << int(-2147483647 - 1);

    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blanks only") << "   " << false << 0;
    // Blanks are skipped only in front of the number; after it, inside it or behind the sign they
    // make it invalid.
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
    // Far past any integer width, so the overflow check must hold on every digit, not just on the
    // last one.
    QTest::newRow("many digits") << QString(10000, u'9') << false << 0;
    QTest::newRow("tab before digits") << "\t1" << false << 0;
    // Unicode counts these as digits, but only the ASCII ones are accepted.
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
        QStringLiteral("'%1' is not a valid integer value").arg(thsensor::quotedInMessage(text)));
}

void TestConversions::floatToText_data()
{
    QTest::addColumn<int>("tenths");
    QTest::addColumn<QString>("text");

    QTest::newRow("0") << 0 << "0";
    QTest::newRow("5") << 5 << "0.5";
    // A whole number is written without a decimal part: 250 tenths give "25", not "25.0".
    QTest::newRow("250") << 250 << "25";
    QTest::newRow("253") << 253 << "25.3";
    QTest::newRow("1000") << 1000 << "100";
    QTest::newRow("65535") << 65535 << "6553.5";
}

void TestConversions::floatToText()
{
    QFETCH(int, tenths);
    QFETCH(QString, text);
    // Dividing by 10.0 keeps the fraction: 253 gives 25.3, where an integer division would give
    // 25.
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
    // The minus is the plain ASCII one, with no direction mark or sign of the region's own.
    QTest::newRow("ar_EG -12.5") << "ar_EG" << -12.5 << QStringLiteral("-12\u066B5");
}

void TestConversions::floatToTextUsesTheRegionsSeparatorOnly()
{
    QFETCH(QString, region);
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(FloatToText(value, QLocale(region)), text);
}

void TestConversions::quotedInMessage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("quoted");

    // Builds a string from code points. One above 0xFFFF becomes a surrogate pair, so 0x1F600 adds
    // two QChars, which matters to the length rows below.
    const auto u = [](std::initializer_list<char32_t> cs) {
        QString s;
        for (const char32_t c : cs)
            s += QChar::fromUcs4(c); // never read as a byte order mark
        return s;
    };
    QTest::newRow("plain") << "/dev/ttyUSB0"
                           << "/dev/ttyUSB0";
    QTest::newRow("markup stays as typed") << "<b>bold</b>"
                                           << "<b>bold</b>";
    QTest::newRow("ASCII blanks stay") << " 9600 "
                                       << " 9600 ";
    // The length is passed because the text holds a NUL, where a plain C string would end: six
    // characters, the NUL and the y make 8.
    QTest::newRow("NUL") << QString::fromLatin1("/tmp/x\0y", 8) << "/tmp/x\\0y";
    QTest::newRow("tab, newline, return") << "a\tb\nc\r"
                                          << "a\\tb\\nc\\r";
    QTest::newRow("escape and delete") << "\x1B[2J\x7F"
                                       << "\\x1B[2J\\x7F";
    QTest::newRow("C1 control") << u({'a', 0x85, 'b'}) << "a\\u0085b";
    QTest::newRow("right-to-left override") << u({0x202E, '1', '2'}) << "\\u202E12";
    QTest::newRow("isolates and marks")
        << u({0x2067, 'x', 0x2069, 0x200F, 0x061C}) << "\\u2067x\\u2069\\u200F\\u061C";
    QTest::newRow("zero-width space and joiner")
        << u({'9', 0x200B, '6', 0x200D, '0', '0'}) << "9\\u200B6\\u200D00";
    QTest::newRow("byte order mark") << u({0xFEFF, '1'}) << "\\uFEFF1";
    QTest::newRow("soft hyphen") << u({'9', 0xAD, '6'}) << "9\\u00AD6";
    QTest::newRow("no-break spaces")
        << u({'9', '6', 0xA0, '0', 0x202F, '0'}) << "96\\u00A00\\u202F0";
    QTest::newRow("ideographic space") << u({0x3000, '1'}) << "\\u30001";
    QTest::newRow("line separator") << u({'a', 0x2028, 'b'}) << "a\\u2028b";
    QTest::newRow("unpaired surrogate") << QString(QChar(0xD800)) + "x"
                                        << "\\uD800x";
    // Beyond 0xFFFF the escape is \U with eight digits, one for the whole code point and not one
    // for each surrogate.
    QTest::newRow("tag character") << u({'a', 0xE0041}) << "a\\U000E0041";
    QTest::newRow("letters of other scripts stay")
        << u({0x05E9, 0x0644, 0x6E29, 0x1F600}) << u({0x05E9, 0x0644, 0x6E29, 0x1F600});
    QTest::newRow("full-width marks stay") << u({0xFF01, 0xFF1A}) << u({0xFF01, 0xFF1A});

    // The rows below are built from the constant, so they follow a change of it. The limit counts
    // QChars of the quoted text; the ellipsis comes on top, making a cut quote up to n + 1 long.
    const qsizetype n = MessageQuoteLength;
    const QString whole(n, u'a');
    QTest::newRow("as long as a box shows whole") << whole << whole;
    QTest::newRow("one more is cut") << whole + "b" << whole + u({0x2026});
    QTest::newRow("a page is cut") << QString(100000, u'x') << QString(n, u'x') + u({0x2026});
    // After n - 1 letters one place is left, but the pair needs two, so it is dropped whole and
    // the quote ends one short of the limit.
    QTest::newRow("never half a pair")
        << QString(n - 1, u'a') + u({0x1F600, 'b'}) << QString(n - 1, u'a') + u({0x2026});
    QTest::newRow("never half an escape")
        << QString(n - 3, u'a') + u({0x202E}) << QString(n - 3, u'a') + u({0x2026});
    // Escapes count as they are shown: n / 2 NULs fill the quote.
    QTest::newRow("NULs that fill it whole")
        << QString(n / 2, QChar(0)) << QString("\\0").repeated(n / 2);
    QTest::newRow("one NUL more is cut")
        << QString(n / 2 + 1, QChar(0)) << QString("\\0").repeated(n / 2) + u({0x2026});
}

void TestConversions::quotedInMessage()
{
    QFETCH(QString, text);
    QFETCH(QString, quoted);
    // The namespace is needed: inside the class the bare name would find this slot, not the
    // function under test.
    QCOMPARE(thsensor::quotedInMessage(text), quoted);
}

QTEST_APPLESS_MAIN(TestConversions)
#include "tst_conversions.moc"
