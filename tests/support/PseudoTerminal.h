// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>

// A raw pseudo-terminal pair for tests: the program opens slavePath() as its serial port,
// the test reads and writes the master end.
class PseudoTerminal
{
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    bool isValid() const { return m_master >= 0; }
    QString slavePath() const { return m_slavePath; }
    int masterFd() const { return m_master; }

    void write(const QByteArray &bytes);
    // Reads until `count` bytes have come or `timeout` passes without reaching it.
    QByteArray read(int count, std::chrono::milliseconds timeout);
    // Waits for `count` bytes, running the event loop meanwhile so that the program under test
    // can write; what came by `timeout`.
    QByteArray awaitBytes(int count, std::chrono::milliseconds timeout);
    // Reads whatever arrives until the line has been quiet for `quiet`.
    QByteArray readUntilQuiet(std::chrono::milliseconds quiet);
    // Closes the master end: the far side sees a hang-up.
    void hangUp();

private:
    int m_master = -1;
    int m_slaveKeeper = -1; // keeps the slave side alive so no hang-up is seen before open
    QString m_slavePath;
};
