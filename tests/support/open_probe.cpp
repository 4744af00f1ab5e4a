// SPDX-License-Identifier: MIT
// Opens one device with the serial component and prints what the person would be told:
// the message, then the detail; on standard error how long the open took, "ms: 12". For tests
// that need another user's rights, or that must survive an open that never returns. Before
// it, the most memory the probe held, "kB: 9000", and the bytes it read, "read: 70000".
// With --hold, a port that opened stays open that long, "opened" already said.
//
//   th-open-probe [--hold MS] DEVICE
#include "comm/SerialLink.h"
#include "platform/serial/TComm.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <cstdio>

#include <sys/resource.h>

using namespace thsensor;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    int holdMs = 0;
    if (arguments.size() == 3 && arguments.first() == u"--hold") {
        holdMs = arguments.at(1).toInt();
        arguments = arguments.mid(2);
    }
    if (arguments.size() != 1) {
        std::fputs("usage: th-open-probe [--hold MS] DEVICE\n", stderr);
        return 2;
    }
    TComm comm;
    comm.CommName = arguments.first();
    QElapsedTimer clock;
    clock.start();
    const auto took = [&] {
        const qint64 ms = clock.elapsed();
        struct rusage usage
        {
        };
        ::getrusage(RUSAGE_SELF, &usage);
        QFile io(QStringLiteral("/proc/self/io"));
        const QByteArray read
            = io.open(QIODevice::ReadOnly) ? io.readLine().mid(6).trimmed() : QByteArray("-1");
        std::fprintf(stderr, "kB: %ld\nread: %s\nms: %lld\n", usage.ru_maxrss, read.constData(),
                     ms);
    };
    try {
        openPort(comm);
        took();
        std::puts("opened");
        std::fflush(stdout);
    } catch (const ECommsError &error) {
        took();
        std::printf("%s\n%s\n", qPrintable(error.Message()), qPrintable(error.Detail()));
        return 0;
    }
    if (holdMs > 0) {
        QTimer::singleShot(holdMs, &app, &QCoreApplication::quit);
        app.exec();
    }
    return 0;
}
