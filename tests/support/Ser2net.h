// SPDX-License-Identifier: MIT
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A port on 127.0.0.1 that nothing listens on now.
quint16 freeLocalPort();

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
