// SPDX-License-Identifier: MIT
// Opens one device with the serial component and prints what the person would be told:
// the message, then the detail. For tests that need another user's rights.
//
//   th-open-probe DEVICE
#include "comm/SerialLink.h"
#include "platform/serial/TComm.h"

#include <QCoreApplication>

#include <cstdio>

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
    try {
        openPort(comm);
        std::puts("opened");
    } catch (const ECommsError &error) {
        std::printf("%s\n%s\n", qPrintable(error.Message()), qPrintable(error.Detail()));
    }
    return 0;
}
