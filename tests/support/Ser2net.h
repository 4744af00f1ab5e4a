// SPDX-License-Identifier: MIT
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A port on 127.0.0.1 that nothing listens on now.
quint16 freeLocalPort();

// A listening socket on 127.0.0.1 whose backlog is full: the kernel drops further SYNs, so a
// connection to it neither succeeds nor is refused.
class FullListener
{
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener &) = delete;
    FullListener &operator=(const FullListener &) = delete;

    bool isReady() const { return m_ready; }
    quint16 port() const { return m_port; }
    QString raw() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(m_port); }

private:
    int m_listener;
    int m_filler;
    quint16 m_port = 0;
    bool m_ready = false;
};

// ser2net in front of a device (the virtual sensor's pseudo-terminal), on 127.0.0.1 and free
// ports: a raw accepter and an RFC 2217 one, with a configuration in a folder of its own. Each
// takes one client at a time and turns the next away ("kickolduser: false").
class Ser2net
{
public:
    explicit Ser2net(const QString &device);
    ~Ser2net();
    Ser2net(const Ser2net &) = delete;
    Ser2net &operator=(const Ser2net &) = delete;

    bool isReady() const { return m_ready; }
    QString raw() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(rawPort); }
    QString rfc2217() const { return QStringLiteral("rfc2217://127.0.0.1:%1").arg(rfc2217Port); }
    quint16 rawPort = 0;
    quint16 rfc2217Port = 0;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    bool m_ready = false;
};
