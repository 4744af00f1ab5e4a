// SPDX-License-Identifier: MIT
// th-bench-find: the program's own search, without its window, against a port; prints one
// JSON line with when it found what, how many tries it sent and the floor of those tries.
#include "comm/SensorSearch.h"
#include "platform/serial/TComm.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <algorithm>

using namespace thsensor;

// Runs one SensorSearch on a serial port without a window and reports it as a single line of JSON.
// The command line fills both the port object and the SearchOptions, and the port has to open
// before the search is built. From then on the event loop drives everything: each hit is added to
// an array, and the end of the search prints that array with the totals and quits. The try order
// is worked out beforehand, so a hit's measured time can be set beside the least time the tries
// before it need.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions({
        {"port", "The device to search on.", "device"},
        {"allowance", "Milliseconds a try waits after its request is on the wire.", "ms", "50"},
        {"address", "The address tried first (after it, address 1).", "n", "1"},
        {"baud", "The rate tried first.", "rate", "9600"},
        {"all", "Keep looking after the first answer."},
    });
    parser.process(app);

    TComm comm;
    comm.CommName = parser.value("port");
    comm.SetBaudRate(parser.value("baud").toInt());
    SearchOptions options;
    options.allowance = std::chrono::milliseconds(parser.value("allowance").toInt());
    options.all = parser.isSet("all");
    options.preferredAddress = std::uint8_t(parser.value("address").toInt());
    options.preferredBaud = parser.value("baud").toInt();
    try {
        comm.OpenPort();
    } catch (const ECommsError &error) {
        QTextStream(stderr) << "th-bench-find: " << error.Message() << '\n';
        return 2;
    }

    SensorSearch search(comm);
    // Must come from the same options that start() gets below; otherwise the positions and floors
    // looked up here would belong to another sequence.
    const std::vector<SearchTry> order = SensorSearch::tryOrder(options);
    QJsonArray hits;
    QObject::connect(&search, &SensorSearch::found, &app, [&](const SearchHit &hit) {
        // The floor of the tries before this one: what the line allowed at best.
        const auto at
            = std::find(order.begin(), order.end(), SearchTry {hit.baudRate, hit.address});
        // The hit's own try is left out: a sensor found on the third try has two entries here and
        // is reported as try 3.
        const std::vector<SearchTry> before(order.begin(), at);
        hits.append(QJsonObject {
            {"address", hit.address},
            {"baud", hit.baudRate},
            {"after_ms", qint64(hit.after.count())},
            {"try", qint64(at - order.begin()) + 1},
            {"floor_before_ms",
             double(SensorSearch::floorOf(before, options.allowance).count()) / 1000},
            {"verdict", QString::fromLatin1(replyCheckName(hit.verdict.check))},
        });
    });
    QObject::connect(
        &search, &SensorSearch::portLost, &app, [](const QString &device, const QString &reason) {
            QTextStream(stderr) << "th-bench-find: " << device << " lost: " << reason << '\n';
        });
    // The flag is ignored, because a search that found nothing still prints its line, with an
    // empty hits array.
    QObject::connect(&search, &SensorSearch::finished, &app, [&](bool) {
        const QJsonObject result {
            {"hits", hits},
            {"took_ms", qint64(search.took().count())},
            {"sent", search.requestsSent()},
            {"tries", qint64(order.size())},
            {"floor_all_ms",
             double(SensorSearch::floorOf(order, options.allowance).count()) / 1000},
            {"allowance_ms", qint64(options.allowance.count())},
        };
        QTextStream(stdout) << QJsonDocument(result).toJson(QJsonDocument::Compact) << '\n';
        app.quit();
    });
    // Started only after the handlers are connected, so no signal can be emitted before something
    // listens.
    search.start(options);
    return app.exec();
}
