// SPDX-License-Identifier: MIT
// The search on its own, over a pseudo-terminal, against the virtual sensor at chosen places
// and against a line the test speaks for itself, with a small allowance.
#include "VirtualSensor.h"
#include "comm/SensorSearch.h"
#include "platform/core/Exceptions.h"
#include "platform/serial/TComm.h"
#include "protocol/Crc.h"
#include "protocol/FunctionCodes.h"
#include "support/Fixtures.h"
#include "support/PseudoTerminal.h"
#include "support/SensorOptions.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace thsensor;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::chrono::milliseconds)

namespace {

// Small, so that sweeps take seconds, but room for an in-process sensor on a busy machine.
constexpr auto Allowance = 25ms;
// What a busy machine may add to a search of seconds.
constexpr qint64 LoadSlackMs = 500;

struct Frame
{
    QByteArray bytes;
    qint64 atNs;
};

// A search over the virtual sensor's line, with everything the sensor heard kept.
struct Bench
{
    explicit Bench(VirtualSensor::Options o)
        : sensor(std::move(o))
    {
        comm.CommName = sensor.devicePath();
        comm.SetBaudRate(9600);
        QObject::connect(&sensor, &VirtualSensor::frameReceived, &search,
                         [this](const QByteArray &frame, qint64 ns) {
                             heard << Frame {frame, ns};
                         });
        QObject::connect(&search, &SensorSearch::found, &search,
                         [this](const SearchHit &hit) { hits << hit; });
    }

    SearchOptions options(int lastAddress = 247) const
    {
        SearchOptions o;
        o.allowance = Allowance;
        o.lastAddress = std::uint8_t(lastAddress);
        return o;
    }

    // Runs the search to its end; false when it did not end in time.
    bool run(const SearchOptions &o, std::chrono::milliseconds timeout = 30s)
    {
        comm.OpenPort();
        QSignalSpy finished(&search, &SensorSearch::finished);
        search.start(o);
        return finished.wait(int(timeout.count()));
    }

    VirtualSensor sensor;
    TComm comm;
    SensorSearch search {comm};
    QList<Frame> heard;
    QList<SearchHit> hits;
};

QString tryName(const SearchTry &t)
{
    return QStringLiteral("%1@%2").arg(t.address).arg(t.baudRate);
}

} // namespace

class tst_Search : public QObject
{
    Q_OBJECT

private slots:
    void order_data();
    void order();
    void findingTry_data();
    void findingTry();
    void places();
    void floor();
    void lowAddressesInSeconds_data();
    void lowAddressesInSeconds();
    void findsAt_data();
    void findsAt();
    void waits();
    void severalDevices();
    void devicesAnsweringInPieces();
    void noiseIsTriedOnceMore_data();
    void noiseIsTriedOnceMore();
    void echoIsPassedOver();
    void lateAnswerIsNoOtherTrys_data();
    void lateAnswerIsNoOtherTrys();
    void notFound();
    void cancel();
    void portLost();
    void putsThePortBack_data();
    void putsThePortBack();
    void portThatWillNotOpenStartsNothing();
};

void tst_Search::order_data()
{
    QTest::addColumn<int>("preferredAddress");
    QTest::addColumn<int>("preferredBaud");
    QTest::addColumn<QStringList>("first"); // the tries that open the search
    QTest::addColumn<int>("total");

    QTest::newRow("factory: address 1 at each rate, 9600 first")
        << 1 << 9600 << QStringList {"1@9600", "1@19200", "1@4800", "1@2400", "1@1200", "2@9600"}
        << 5 * 247;
    QTest::newRow("address 37, port at 4800: both at each rate, then 2 at 4800")
        << 37 << 4800
        << QStringList {"37@4800", "1@4800", "37@9600", "1@9600", "37@19200", "1@19200",
                        "37@2400", "1@2400", "37@1200", "1@1200", "2@4800",   "3@4800"}
        << 5 * 247;
    QTest::newRow("a typed rate outside the list goes first")
        << 1 << 38400 << QStringList {"1@38400", "1@9600", "1@19200", "1@4800", "1@2400", "1@1200"}
        << 6 * 247;
    QTest::newRow("no broadcast: address 0 is not preferred")
        << 0 << 9600 << QStringList {"1@9600", "1@19200"} << 5 * 247;
    QTest::newRow("reserved 250 is not tried")
        << 250 << 9600 << QStringList {"1@9600", "1@19200"} << 5 * 247;
}

void tst_Search::order()
{
    QFETCH(int, preferredAddress);
    QFETCH(int, preferredBaud);
    QFETCH(QStringList, first);
    QFETCH(int, total);

    SearchOptions o;
    o.preferredAddress = std::uint8_t(preferredAddress);
    o.preferredBaud = preferredBaud;
    const std::vector<SearchTry> tries = SensorSearch::tryOrder(o);
    QStringList opening;
    for (std::size_t i = 0; i < std::size_t(first.size()); ++i)
        opening << tryName(tries[i]);
    QCOMPARE(opening, first);
    QCOMPARE(int(tries.size()), total);

    // Every address 1-247 once at each rate, nothing else.
    QSet<QString> seen;
    for (const SearchTry &t : tries) {
        QVERIFY2(t.address >= 1 && t.address <= 247, qPrintable(tryName(t)));
        QVERIFY2(!seen.contains(tryName(t)), qPrintable(tryName(t) + " twice"));
        seen << tryName(t);
    }
    // After the opening, rate by rate, addresses ascending; every low address before the rest.
    const std::size_t opened = o.preferredAddress == 1 || o.preferredAddress > 247 ? 1 : 2;
    const std::size_t rates = std::size_t(total / 247);
    for (std::size_t i = opened * rates + 1; i < tries.size(); ++i) {
        if (tries[i].baudRate == tries[i - 1].baudRate)
            QVERIFY2(tries[i].address > tries[i - 1].address, qPrintable(tryName(tries[i])));
    }
    const auto firstHigh = std::find_if(tries.begin(), tries.end(), [&](const SearchTry &t) {
        return t.address > 16 && t.address != o.preferredAddress;
    });
    QCOMPARE(
        std::count_if(tries.begin(), firstHigh, [](const SearchTry &t) { return t.address <= 16; }),
        qint64(16 * rates));
}

void tst_Search::findingTry_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("baudRate");
    QTest::addColumn<int>("preferredAddress");
    QTest::addColumn<int>("preferredBaud");
    QTest::addColumn<int>("at"); // the try, counted from 1, that reaches it

    // The factory's place typed: address 1 at 5 rates, then 2-16 at 9600, 19200, 4800, ...
    QTest::newRow("9@4800: after 2-16 at 9600 and 19200") << 9 << 4800 << 1 << 9600 << 5 + 30 + 8;
    QTest::newRow("16@1200: the last low one") << 16 << 1200 << 1 << 9600 << 5 + 75;
    QTest::newRow("17@9600: the first of the rest") << 17 << 9600 << 1 << 9600 << 5 + 75 + 1;
    QTest::newRow("247@1200: the very last") << 247 << 1200 << 1 << 9600 << 5 * 247;
    QTest::newRow("9@4800 typed: the first") << 9 << 4800 << 9 << 4800 << 1;
    QTest::newRow("9@4800, 9 typed at 9600") << 9 << 4800 << 9 << 9600 << 5;
}

void tst_Search::findingTry()
{
    QFETCH(int, address);
    QFETCH(int, baudRate);
    QFETCH(int, preferredAddress);
    QFETCH(int, preferredBaud);
    QFETCH(int, at);

    SearchOptions o;
    o.preferredAddress = std::uint8_t(preferredAddress);
    o.preferredBaud = preferredBaud;
    const std::vector<SearchTry> tries = SensorSearch::tryOrder(o);
    const auto found
        = std::find(tries.begin(), tries.end(), SearchTry {baudRate, std::uint8_t(address)});
    QVERIFY(found != tries.end());
    QCOMPARE(int(found - tries.begin()) + 1, at);
}

void tst_Search::places()
{
    // Given places, exactly those are tried.
    SearchOptions o;
    o.places = {{19200, 7}, {9600, 1}};
    QCOMPARE(SensorSearch::tryOrder(o), o.places);
}

void tst_Search::floor()
{
    // The request's 80 bits on the wire plus the allowance, summed over the tries.
    const auto all = SensorSearch::floorOf(SensorSearch::tryOrder({}), 50ms);
    QVERIFY2(all > 93'500ms && all < 93'800ms, qPrintable(QString::number(all.count())));
    std::vector<SearchTry> oneRate;
    for (int a = 1; a <= 247; ++a)
        oneRate.push_back({9600, std::uint8_t(a)});
    const auto at9600 = SensorSearch::floorOf(oneRate, 50ms);
    QVERIFY2(at9600 > 14'350ms && at9600 < 14'450ms, qPrintable(QString::number(at9600.count())));
}

void tst_Search::findsAt_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("baudRate");
    QTest::addColumn<int>("preferredAddress");
    QTest::addColumn<int>("preferredBaud");
    QTest::addColumn<int>("lastAddress");
    QTest::addColumn<int>("tries"); // requests sent up to and including the answered one

    QTest::newRow("first try: address 1 at 9600") << 1 << 9600 << 1 << 9600 << 247 << 1;
    QTest::newRow("rate forgotten: address 1 at 2400") << 1 << 2400 << 1 << 9600 << 247 << 4;
    QTest::newRow("the fifth rate: address 1 at 1200") << 1 << 1200 << 1 << 9600 << 247 << 5;
    QTest::newRow("preferred address at the third rate") << 37 << 19200 << 37 << 4800 << 247 << 5;
    QTest::newRow("last try: 12 at 1200, bus up to 12") << 12 << 1200 << 1 << 9600 << 12 << 5 * 12;
    QTest::newRow("address 9 at 1200 after 2-12 at the others")
        << 9 << 1200 << 1 << 9600 << 12 << 5 + 4 * 11 + 8;
}

void tst_Search::findsAt()
{
    QFETCH(int, address);
    QFETCH(int, baudRate);
    QFETCH(int, preferredAddress);
    QFETCH(int, preferredBaud);
    QFETCH(int, lastAddress);
    QFETCH(int, tries);

    Bench b(sensorAt(address, baudRate));
    QVERIFY(b.sensor.isValid());
    SearchOptions o = b.options(lastAddress);
    o.preferredAddress = std::uint8_t(preferredAddress);
    o.preferredBaud = preferredBaud;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(b.run(o));

    QCOMPARE(b.hits.size(), 1);
    QCOMPARE(int(b.hits[0].address), address);
    QCOMPARE(b.hits[0].baudRate, baudRate);
    QCOMPARE(b.hits[0].verdict.check, ReplyCheck::Valid);
    QCOMPARE(b.hits[0].verdict.reading.temperature(), 253);
    QCOMPARE(b.hits[0].reply, readingReply(std::uint8_t(address), {253, 625}));
    QCOMPARE(b.search.requestsSent(), tries + 1);
    // Each request was the read request, for the tries in order, then the answered one once
    // more to confirm it, and nothing else went out. A sensor at a slow rate hears the quick
    // tries at a fast one run together: cut what it heard into requests.
    const std::vector<SearchTry> order = SensorSearch::tryOrder(o);
    QByteArray all;
    for (const Frame &f : b.heard)
        all += f.bytes;
    QCOMPARE(all.size(), (tries + 1) * 8);
    for (int i = 0; i < tries; ++i)
        QCOMPARE(all.mid(i * 8, 8), readRequest(order[std::size_t(i)].address));
    QCOMPARE(all.right(8), readRequest(std::uint8_t(address)));
    QCOMPARE(b.search.lateAnswers(), 0);
    // Found no sooner than the silent tries before it allow, and not much later.
    const std::vector<SearchTry> before(order.begin(), order.begin() + tries - 1);
    const qint64 floorMs = SensorSearch::floorOf(before, Allowance).count() / 1000;
    QVERIFY2(
        b.hits[0].after.count() >= floorMs,
        qPrintable(QStringLiteral("%1 ms, floor %2").arg(b.hits[0].after.count()).arg(floorMs)));
    QVERIFY2(
        b.hits[0].after.count() < floorMs * 3 / 2 + 1000,
        qPrintable(QStringLiteral("%1 ms, floor %2").arg(b.hits[0].after.count()).arg(floorMs)));
    // Left as found: open, at the rate it had.
    QVERIFY(b.comm.IsOpen());
    QCOMPARE(b.comm.BaudRate(), 9600);
}

void tst_Search::lowAddressesInSeconds_data()
{
    QTest::addColumn<int>("baudRate");
    for (const std::int32_t rate : SensorSearch::LikelyRates)
        QTest::newRow(qPrintable(QStringLiteral("16@%1").arg(rate))) << int(rate);
}

void tst_Search::lowAddressesInSeconds()
{
    // Address 16 at each rate, at the default allowance, the factory's place typed: found
    // within 1.2x of the floor of the tries before it, so in under 8 s.
    QFETCH(int, baudRate);
    Bench b(sensorAt(16, baudRate));
    QVERIFY(b.sensor.isValid());
    const SearchOptions o;
    QVERIFY(b.run(o));
    QCOMPARE(b.hits.size(), 1);
    const std::vector<SearchTry> order = SensorSearch::tryOrder(o);
    const auto at = std::find(order.begin(), order.end(), SearchTry {baudRate, 16});
    // The tries before it, its own, and the read that confirms it.
    QCOMPARE(b.search.requestsSent(), int(at - order.begin()) + 2);
    const qint64 floorMs
        = SensorSearch::floorOf(std::vector<SearchTry>(order.begin(), at), o.allowance).count()
        / 1000;
    const qint64 after = b.hits[0].after.count();
    const QByteArray said = QStringLiteral("%1 ms, floor %2").arg(after).arg(floorMs).toLatin1();
    QVERIFY2(after >= floorMs, said.constData());
    QVERIFY2(after <= floorMs * 12 / 10 + LoadSlackMs, said.constData());
    QVERIFY2(after < 8000 + LoadSlackMs, said.constData());
}

void tst_Search::waits()
{
    // Nobody answers: each try lasts its request's wire time plus the allowance.
    VirtualSensor::Options o = sensorAt(200, 9600);
    o.noReply = true;
    Bench b(o);
    QVERIFY(b.run(b.options(6)));
    QCOMPARE(b.hits.size(), 0);
    QCOMPARE(b.heard.size(), 30);
    const std::vector<SearchTry> order = SensorSearch::tryOrder(b.options(6));
    QList<qint64> overUs; // how much longer than its floor each try took
    for (int i = 1; i < b.heard.size(); ++i) {
        const SearchTry &t = order[std::size_t(i - 1)];
        if (order[std::size_t(i)].baudRate != t.baudRate)
            continue; // the port was reopened between them
        const qint64 us = (b.heard[i].atNs - b.heard[i - 1].atNs) / 1000;
        const qint64 floorUs = SensorSearch::tryFloor(t.baudRate, Allowance).count();
        // The sensor's own reading of the line may be late by a little, either way.
        QVERIFY2(
            us >= floorUs - 5000,
            qPrintable(QStringLiteral("%1: %2 us, floor %3").arg(tryName(t)).arg(us).arg(floorUs)));
        overUs << us - floorUs;
    }
    std::sort(overUs.begin(), overUs.end());
    const qint64 median = overUs[overUs.size() / 2];
    QVERIFY2(median >= -500 && median < 5000,
             qPrintable(QStringLiteral("median %1 us over the floor").arg(median)));
}

void tst_Search::severalDevices()
{
    VirtualSensor::Options o = sensorAt(5, 9600);
    o.neighbours = {{3, 9600, true, false}, {7, 2400, false, true}, {2, 4800, false, false}};
    Bench b(o);
    SearchOptions options = b.options(8);
    options.all = true;
    QVERIFY(b.run(options));

    QStringList found;
    for (const SearchHit &hit : b.hits)
        found << QStringLiteral("%1@%2 %3")
                     .arg(hit.address)
                     .arg(hit.baudRate)
                     .arg(QLatin1String(replyCheckName(hit.verdict.check)));
    QCOMPARE(
        found,
        (QStringList {"3@9600 exception reply", "5@9600 valid", "2@4800 valid", "7@2400 bad CRC"}));
    QCOMPARE(b.hits[0].reply, exceptionReply(3, ReadHoldingRegisters, 2));
    QCOMPARE(int(b.hits[0].verdict.exceptionCode), 2);
    QByteArray spoiled = readingReply(7, {253, 625});
    spoiled[8] = char(spoiled[8] ^ 0x5A); // as the virtual sensor spoils it
    QCOMPARE(b.hits[3].reply, spoiled);
    QCOMPARE(b.search.requestsSent(), 5 * 8 + 4); // all of them once, those found twice
    for (int i = 1; i < b.hits.size(); ++i)
        QVERIFY(b.hits[i].after > b.hits[i - 1].after);
    QCOMPARE(b.comm.BaudRate(), 9600);
}

// Five devices whose answers come in three pieces 16 ms apart, as a USB adapter hands them
// over: each found, each answer one, and no try written while an answer is coming.
void tst_Search::devicesAnsweringInPieces()
{
    VirtualSensor::Options o = sensorAt(1, 9600);
    o.pacing = false; // each piece whole, whatever holds this event loop up
    o.pieces = 3;
    o.pieceGap = 16ms;
    for (int address = 2; address <= 5; ++address)
        o.neighbours.push_back(VirtualSensor::Neighbour {address, 9600});
    Bench b(o);
    QList<std::pair<qint64, qint64>> answers;
    connect(&b.sensor, &VirtualSensor::replyOnLine, this,
            [&](const QByteArray &, qint64 firstNs, qint64 lastNs) {
                answers << std::pair {firstNs, lastNs};
            });
    SearchOptions options = b.options();
    options.all = true;
    for (int address = 1; address <= 5; ++address)
        options.places.push_back({9600, std::uint8_t(address)});
    QVERIFY(b.run(options));

    QStringList found;
    for (const SearchHit &hit : std::as_const(b.hits)) {
        found << tryName({hit.baudRate, hit.address});
        QCOMPARE(hit.verdict.check, ReplyCheck::Valid);
        QCOMPARE(hit.reply, readingReply(hit.address, {253, 625}));
    }
    QCOMPARE(found, (QStringList {"1@9600", "2@9600", "3@9600", "4@9600", "5@9600"}));
    QCOMPARE(b.search.requestsSent(), 10); // each place read twice
    QCOMPARE(b.search.lateAnswers(), 0);
    QCOMPARE(answers.size(), 10);
    for (const Frame &request : std::as_const(b.heard)) {
        for (const auto &[from, to] : std::as_const(answers))
            QVERIFY2(request.atNs < from || request.atNs > to,
                     qPrintable(QStringLiteral("a try came %1 ms into an answer")
                                    .arg((request.atNs - from) / 1e6)));
    }
}

void tst_Search::noiseIsTriedOnceMore_data()
{
    QTest::addColumn<QByteArray>("noise");
    QTest::newRow("three stray bytes") << QByteArray::fromHex("55aa01");
    QTest::newRow("an exception with a wrong CRC") << withBadCrc(exceptionReply(1, 3, 2));
    QTest::newRow("another address's reading") << readingReply(9, {253, 625});
    QTest::newRow("nine bytes of nothing") << QByteArray(9, '\0');
}

void tst_Search::noiseIsTriedOnceMore()
{
    QFETCH(QByteArray, noise);
    PseudoTerminal line;
    TComm comm;
    comm.CommName = line.slavePath();
    comm.OpenPort();
    SensorSearch search(comm);
    QSignalSpy finished(&search, &SensorSearch::finished);
    SearchOptions o;
    o.allowance = 30ms;
    search.start(o);

    QCOMPARE(line.awaitBytes(8, 1000ms), readRequest(1));
    line.write(noise);
    QCOMPARE(line.awaitBytes(8, 1000ms), readRequest(1)); // once more
    line.write(noise);
    QCOMPARE(line.awaitBytes(8, 1000ms), readRequest(1)); // on: address 1 at the next rate
    QCOMPARE(comm.BaudRate(), 19200);
    QCOMPARE(line.awaitBytes(8, 1000ms), readRequest(1)); // silence is not tried again
    QCOMPARE(comm.BaudRate(), 4800);
    search.cancel();
    QCOMPARE(finished.size(), 1);
    QVERIFY(search.hits().isEmpty());
}

void tst_Search::echoIsPassedOver()
{
    PseudoTerminal line;
    TComm comm;
    comm.CommName = line.slavePath();
    comm.OpenPort();
    SensorSearch search(comm);
    QSignalSpy found(&search, &SensorSearch::found);
    search.start({});
    for (int read = 0; read < 2; ++read) { // the try, then its confirmation
        const QByteArray request = line.awaitBytes(8, 1000ms);
        QCOMPARE(request, readRequest(1));
        line.write(request);
        line.write(readingReply(1, {-12, 400}));
    }
    QVERIFY(found.wait(1000));
    const auto hit = found.first().first().value<SearchHit>();
    QCOMPARE(hit.reply, readingReply(1, {-12, 400}));
    QCOMPARE(hit.verdict.reading.temperature(), -12);
    QTRY_VERIFY(!search.isRunning()); // once the line is quiet
}

void tst_Search::lateAnswerIsNoOtherTrys_data()
{
    QTest::addColumn<int>("delayMs"); // from the request's end to the answer's first byte
    QTest::addColumn<bool>("found");
    QTest::newRow("within the allowance: found") << 30 << true;
    QTest::newRow("65 ms, after the allowance: late") << 65 << false;
    QTest::newRow("90 ms, after the allowance: late") << 90 << false;
}

void tst_Search::lateAnswerIsNoOtherTrys()
{
    // The sensor at 1/9600 answers after the try at 9600 was given up, while the try at the
    // next rate waits: it is found at its own rate or not at all, never at the next one.
    QFETCH(int, delayMs);
    QFETCH(bool, found);
    VirtualSensor::Options o = sensorAt(1, 9600);
    o.turnaround = std::chrono::milliseconds(delayMs);
    Bench b(o);
    SearchOptions options = b.options(3);
    options.allowance = 50ms;
    QVERIFY(b.run(options));
    for (const SearchHit &hit : b.hits)
        QVERIFY2(hit.address == 1 && hit.baudRate == 9600,
                 qPrintable(QStringLiteral("found %1@%2").arg(hit.address).arg(hit.baudRate)));
    QCOMPARE(b.hits.size(), found ? 1 : 0);
    if (!found)
        QVERIFY(b.search.lateAnswers() >= 1);
    QCOMPARE(b.comm.BaudRate(), 9600);
}

void tst_Search::notFound()
{
    VirtualSensor::Options o = sensorAt(1, 9600);
    o.noReply = true;
    Bench b(o);
    b.comm.SetBaudRate(4800);
    QSignalSpy lost(&b.search, &SensorSearch::portLost);
    QSignalSpy finished(&b.search, &SensorSearch::finished);
    b.comm.OpenPort();
    b.search.start(b.options(3));
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().first().toBool(), false);
    QVERIFY(b.search.hits().isEmpty());
    QCOMPARE(b.heard.size(), 15);
    QCOMPARE(lost.size(), 0);
    QVERIFY(b.comm.IsOpen());
    QCOMPARE(b.comm.BaudRate(), 4800);
}

void tst_Search::cancel()
{
    VirtualSensor::Options o = sensorAt(1, 9600);
    o.noReply = true;
    Bench b(o);
    b.comm.SetBaudRate(19200);
    b.comm.OpenPort();
    QSignalSpy progress(&b.search, &SensorSearch::progress);
    QSignalSpy finished(&b.search, &SensorSearch::finished);
    b.search.start(b.options());
    QTRY_VERIFY_WITH_TIMEOUT(progress.size() >= 12, 10000);
    b.search.cancel();
    const int sent = b.search.requestsSent();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().toBool(), true);
    QVERIFY(!b.search.isRunning());
    QVERIFY(b.comm.IsOpen());
    QCOMPARE(b.comm.BaudRate(), 19200);
    // Nothing after the cancel: once the last request has reached the sensor, it hears no more.
    const auto heardBytes = [&b] {
        qsizetype n = 0;
        for (const Frame &f : b.heard)
            n += f.bytes.size();
        return n;
    };
    QTRY_COMPARE(heardBytes(), sent * 8);
    QSignalSpy heard(&b.sensor, &VirtualSensor::frameReceived);
    QVERIFY(!heard.wait(300));
    QCOMPARE(b.search.requestsSent(), sent);
    // Progress is for the whole sweep.
    QCOMPARE(progress.last().at(1).toInt(), 5 * 247);
    QCOMPARE(progress.last().at(0).toInt(), sent - 1);
}

void tst_Search::portLost()
{
    auto line = std::make_unique<PseudoTerminal>();
    TComm comm;
    comm.CommName = line->slavePath();
    comm.OpenPort();
    SensorSearch search(comm);
    QSignalSpy lost(&search, &SensorSearch::portLost);
    QSignalSpy finished(&search, &SensorSearch::finished);
    search.start({});
    QCOMPARE(line->awaitBytes(8, 1000ms), readRequest(1));
    line->hangUp();
    QVERIFY(finished.wait(3000));
    QCOMPARE(lost.size(), 1);
    QCOMPARE(lost.first().first().toString(), TComm::deviceName(comm.CommName));
    QVERIFY(!comm.IsOpen());
    QCOMPARE(comm.BaudRate(), 9600);
}

void tst_Search::putsThePortBack_data()
{
    QTest::addColumn<QString>("before"); // the port as the search finds it: at 4800 baud
    QTest::addColumn<QString>("end"); // "found" (the sensor at 1/2400), "silent", "cancel"
    QTest::addColumn<bool>("stayWhereFound");
    QTest::addColumn<QStringList>("putBack"); // the opens after the last request
    QTest::addColumn<QString>("after");

    const QStringList none;
    const QStringList sensorAtFound {"sensor@2400"};
    const QStringList sensorAsFound {"sensor@4800"};
    const QStringList otherAsFound {"other@4800"};
    const auto row = [](const char *name, const char *before, const char *end, bool stay,
                        const QStringList &putBack, const char *after) {
        QTest::newRow(name) << before << end << stay << putBack << after;
    };
    row("open, found, stays where found", "open", "found", true, sensorAtFound, "open sensor@2400");
    row("open, found, its rate put back", "open", "found", false, sensorAsFound,
        "open sensor@4800");
    row("open, nobody answered", "open", "silent", true, sensorAsFound, "open sensor@4800");
    row("open, cancelled", "open", "cancel", true, sensorAsFound, "open sensor@4800");
    row("closed, found, stays where found", "closed", "found", true, sensorAtFound,
        "open sensor@2400");
    row("closed, found, closed again", "closed", "found", false, none, "closed sensor@4800");
    row("closed, nobody answered", "closed", "silent", true, none, "closed sensor@4800");
    row("closed, cancelled", "closed", "cancel", true, none, "closed sensor@4800");
    row("another open, found, stays where found", "other", "found", true, sensorAtFound,
        "open sensor@2400");
    row("another open, found, that one reopened", "other", "found", false, otherAsFound,
        "open other@4800");
    row("another open, nobody answered", "other", "silent", true, otherAsFound, "open other@4800");
    row("another open, cancelled", "other", "cancel", true, otherAsFound, "open other@4800");
}

void tst_Search::putsThePortBack()
{
    // The port named is searched; what it hands back is opened by the search once, and by
    // nobody else.
    QFETCH(QString, before);
    QFETCH(QString, end);
    QFETCH(bool, stayWhereFound);
    QFETCH(QStringList, putBack);
    QFETCH(QString, after);

    VirtualSensor::Options o = sensorAt(1, 2400);
    o.noReply = end != u"found";
    Bench b(o);
    PseudoTerminal other;
    const auto name = [&](const QString &commName) {
        return commName == b.sensor.devicePath() ? QStringLiteral("sensor")
            : commName == other.slavePath()      ? QStringLiteral("other")
                                                 : commName;
    };
    b.comm.SetBaudRate(4800);
    if (before == u"other")
        b.comm.CommName = other.slavePath();
    if (before != u"closed")
        b.comm.OpenPort();
    QStringList events; // each open, and "request" for each request sent
    connect(&b.comm, &TComm::OnOpened, this, [&] {
        events << QStringLiteral("%1@%2").arg(name(b.comm.CommName)).arg(b.comm.BaudRate());
    });
    connect(&b.search, &SensorSearch::frameSent, this, [&] { events << "request"; });
    QSignalSpy progress(&b.search, &SensorSearch::progress);
    QSignalSpy finished(&b.search, &SensorSearch::finished);
    QSignalSpy lost(&b.search, &SensorSearch::portLost);

    SearchOptions options = b.options(2);
    options.port = b.sensor.devicePath();
    options.stayWhereFound = stayWhereFound;
    b.search.start(options);
    QCOMPARE(b.search.options().port, b.sensor.devicePath());
    if (end == u"cancel") {
        QTRY_VERIFY_WITH_TIMEOUT(progress.size() >= 3, 5000);
        b.search.cancel();
    }
    QVERIFY(finished.size() == 1 || finished.wait(10000));
    QCOMPARE(b.hits.size(), end == u"found" ? 1 : 0);
    QCOMPARE(lost.size(), 0);
    QVERIFY(events.contains("request"));
    QCOMPARE(events.mid(events.lastIndexOf("request") + 1), putBack);
    QCOMPARE(QStringLiteral("%1 %2@%3")
                 .arg(b.comm.IsOpen() ? "open" : "closed", name(b.comm.CommName))
                 .arg(b.comm.BaudRate()),
             after);
    // Nothing more after its end.
    const qsizetype seen = events.size();
    QTest::qWait(300);
    QCOMPARE(events.size(), seen);
}

void tst_Search::portThatWillNotOpenStartsNothing()
{
    PseudoTerminal other;
    TComm comm;
    comm.CommName = other.slavePath();
    comm.OpenPort();
    SensorSearch search(comm);
    QSignalSpy started(&search, &SensorSearch::started);
    SearchOptions options;
    options.port = other.slavePath() + QStringLiteral("-absent");
    QVERIFY_THROWS_EXCEPTION(ECommsError, search.start(options));
    QVERIFY(!search.isRunning());
    QCOMPARE(started.size(), 0);
    QVERIFY(!comm.IsOpen()); // closed, its name the one that would not open
    QCOMPARE(comm.CommName, options.port);
}

QTEST_GUILESS_MAIN(tst_Search)
#include "tst_search.moc"
