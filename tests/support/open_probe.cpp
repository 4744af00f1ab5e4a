// SPDX-License-Identifier: MIT
// Opens one device with the serial component and prints what the person would be told:
// the message, then the detail; on standard error how long the open took, "ms: 12". For tests
// that need another user's rights, or that must survive an open that never returns. Before
// it, the most memory the probe held, "kB: 9000", and the bytes it read, "read: 70000".
//
//   th-open-probe DEVICE
#include "comm/SerialLink.h"
#include "platform/serial/TComm.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>

#include <cstdio>

#include <sys/resource.h>

using namespace thsensor;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: th-open-probe DEVICE\n", stderr);
        return 2;
    }
    TComm comm;
    comm.CommName = QString::fromLocal8Bit(argv[1]);
    QElapsedTimer clock;
    clock.start();
    const auto took = qScopeGuard([&] {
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
    });
    try {
        openPort(comm);
        std::puts("opened");
    } catch (const ECommsError &error) {
        std::printf("%s\n%s\n", qPrintable(error.Message()), qPrintable(error.Detail()));
    }
    return 0;
}
