// SPDX-License-Identifier: MIT
#include "support/Ser2net.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A port on 127.0.0.1 that nothing listens on now.
quint16 freeLocalPort()
{
    // Port 0 lets the kernel choose a free one. The probe stops listening when it goes out of
    // scope, which frees the number for the caller but reserves nothing.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Makes a port that neither accepts nor refuses: the filler takes up the only place in the queue,
// so on Linux a further connection attempt is left waiting until it times out.
FullListener::FullListener()
    : m_listener(::socket(AF_INET, SOCK_STREAM, 0))
    , m_filler(::socket(AF_INET, SOCK_STREAM, 0))
{
    // The port stays 0 for bind to choose. getsockname then writes the chosen one back into
    // `address`, so it has to run before the filler connects there. The && chain keeps that order
    // and stops at the first failure.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const auto at = reinterpret_cast<sockaddr *>(&address);
    // A backlog of 0 holds one connection: the filler's, never accepted.
    m_ready = ::bind(m_listener, at, sizeof address) == 0 && ::listen(m_listener, 0) == 0
        && ::getsockname(m_listener, at, &length) == 0
        && ::connect(m_filler, at, sizeof address) == 0;
    m_port = ntohs(address.sin_port);
}

FullListener::~FullListener()
{
    ::close(m_filler);
    ::close(m_listener);
}

namespace {

// Whether something listens on 127.0.0.1:port, read from the kernel's table: a probing
// connection would make ser2net open the line.
bool listening(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local
        = QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        // After the runs of spaces are collapsed, field 1 is the local address and field 3 the
        // state, where 0A means listening. The heading line matches neither, and the size check
        // passes over the empty last line.
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() > 3 && f.at(1) == local && f.at(3) == "0A")
            return true;
    }
    return false;
}

} // namespace

// Returns only when both ports listen, ser2net has exited or five seconds are up. Without ser2net
// or a temporary directory nothing is started, and the destructor's calls then find no process to
// act on.
Ser2net::Ser2net(const QString &device)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ser2net"), {"/usr/sbin", "/usr/bin"})
            .isEmpty()
        || !m_dir.isValid())
        return;
    {
        // Both held at once, so that they differ.
        QTcpServer raw;
        QTcpServer telnet;
        raw.listen(QHostAddress::LocalHost, 0);
        telnet.listen(QHostAddress::LocalHost, 0);
        // The numbers are read while both servers still listen; the end of this block closes them,
        // so that ser2net can bind the same ports.
        rawPort = raw.serverPort();
        rfc2217Port = telnet.serverPort();
    }
    const QString config = m_dir.filePath(QStringLiteral("ser2net.yaml"));
    QFile file(config);
    file.open(QIODevice::WriteOnly);
    // A client that comes while another holds the port is turned away, in words.
    file.write(QStringLiteral("connection: &raw\n"
                              "  accepter: tcp,127.0.0.1,%1\n"
                              "  connector: serialdev,%3,9600n81,local\n"
                              "  options:\n"
                              "    kickolduser: false\n"
                              "connection: &telnet\n"
                              "  accepter: telnet(rfc2217),tcp,127.0.0.1,%2\n"
                              "  connector: serialdev,%3,9600n81,local\n"
                              "  options:\n"
                              "    kickolduser: false\n")
                   .arg(rawPort)
                   .arg(rfc2217Port)
                   .arg(device)
                   .toUtf8());
    // Closing flushes the text to disk; ser2net, started below, could otherwise read an incomplete
    // configuration.
    file.close();
    m_process.setProgram(QStringLiteral("/usr/sbin/ser2net"));
    // -n keeps ser2net in the foreground, so m_process stays the process that serves the ports and
    // the destructor can end it.
    m_process.setArguments({QStringLiteral("-n"), QStringLiteral("-u"), QStringLiteral("-c"),
                            config, QStringLiteral("-P"),
                            m_dir.filePath(QStringLiteral("ser2net.pid"))});
    m_process.start();
    QElapsedTimer waited;
    waited.start();
    // qWait runs the event loop between looks, which also lets m_process notice an early exit and
    // end the wait.
    while (!(listening(rawPort) && listening(rfc2217Port)) && waited.elapsed() < 5000
           && m_process.state() != QProcess::NotRunning)
        QTest::qWait(20);
    // Looked up afresh, since the loop also ends on a timeout or an exit.
    m_ready = listening(rawPort) && listening(rfc2217Port);
}
Ser2net::~Ser2net()
{
    m_process.terminate();
    if (!m_process.waitForFinished(3000))
        m_process.kill();
    // Reaps the process after a kill; when it has already finished, this returns at once.
    m_process.waitForFinished(3000);
}
