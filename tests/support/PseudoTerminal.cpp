// SPDX-License-Identifier: MIT
#include "PseudoTerminal.h"

#include <QElapsedTimer>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

// Opens a pseudo-terminal pair, sets both ends raw and keeps the slave end open beside the master.
// Reads poll the master first, so a silent line costs a timeout and does not block. hangUp()
// closes both ends, and the destructor goes through it too.
PseudoTerminal::PseudoTerminal()
{
    char name[256] = {};
    int slave = -1;
    if (::openpty(&m_master, &slave, name, nullptr, nullptr) != 0) {
        m_master = -1;
        return;
    }
    // A program the test starts must not hold the line open behind the test's back.
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Raw mode stops the terminal layer from echoing bytes, translating line ends or acting on
    // control characters, so binary frames pass unchanged.
    termios raw {};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    ::tcgetattr(m_master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(m_master, TCSANOW, &raw);
    m_slaveKeeper = slave;
    m_slavePath = QString::fromLocal8Bit(name);
}

PseudoTerminal::~PseudoTerminal()
{
    hangUp();
}

void PseudoTerminal::write(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // One call may take only part of the bytes, so the loop goes on from where the last one
        // stopped.
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
}

QByteArray PseudoTerminal::read(int count, std::chrono::milliseconds timeout)
{
    QByteArray data;
    QElapsedTimer clock;
    clock.start();
    while (data.size() < count) {
        // The time left covers the whole call, not one chunk, and is held at zero because poll()
        // takes a negative timeout as "wait for ever".
        const qint64 left = std::max<qint64>(0, timeout.count() - clock.elapsed());
        pollfd p {m_master, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0 || !(p.revents & POLLIN))
            break;
        char chunk[4096];
        // Asks for no more than is still missing, so that later bytes stay in the line for the
        // next read.
        const ssize_t n
            = ::read(m_master, chunk, std::min(sizeof chunk, size_t(count - data.size())));
        if (n <= 0)
            break;
        data.append(chunk, n);
    }
    return data;
}

QByteArray PseudoTerminal::readUntilQuiet(std::chrono::milliseconds quiet)
{
    QByteArray data;
    for (;;) {
        pollfd p {m_master, POLLIN, 0};
        // The full quiet time starts again after each chunk; a line that keeps talking keeps this
        // loop running.
        if (::poll(&p, 1, int(quiet.count())) <= 0 || !(p.revents & POLLIN))
            return data;
        char chunk[4096];
        const ssize_t n = ::read(m_master, chunk, sizeof chunk);
        if (n <= 0)
            return data;
        data.append(chunk, n);
    }
}

QByteArray PseudoTerminal::awaitBytes(int count, std::chrono::milliseconds timeout)
{
    QByteArray seen;
    (void)QTest::qWaitFor(
        [&] {
            // A zero timeout takes what is there and returns at once, leaving the waiting to
            // qWaitFor, which runs the event loop.
            seen += read(count - int(seen.size()), std::chrono::milliseconds(0));
            return seen.size() >= count;
        },
        int(timeout.count()));
    return seen;
}

void PseudoTerminal::hangUp()
{
    if (m_slaveKeeper >= 0)
        ::close(m_slaveKeeper);
    if (m_master >= 0)
        ::close(m_master);
    // With both at -1 a second call, such as the destructor's, closes nothing.
    m_slaveKeeper = m_master = -1;
}
