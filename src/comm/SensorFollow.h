// SPDX-License-Identifier: MIT
#pragma once

#include "comm/RequestOutcome.h"
#include "comm/SensorSearch.h"

#include <QMetaType>
#include <QObject>

#include <chrono>
#include <optional>

namespace thsensor {

class RequestCycle;
class TComm;

// Where a sensor answers after a configuration request: at the place it was given, still at
// the place it had, or at neither.
struct FollowOutcome
{
    enum class Where {
        NewPlace, // it took the change
        OldPlace, // silent at the new place, still answering at the old: it did not take it
        Neither,
        PortLost,
    };
    Where where = Where::Neither;
    SearchTry newPlace {};
    SearchTry oldPlace {};
    std::optional<SearchHit> hit; // what answered, at the new or the old place
};

// Follows a sensor to the address and rate the latest configuration request gave it: one read
// there and, when nobody answers, one at the address and rate the request went out to. It
// hears of the request from the cycle as it goes out on the open port, whatever becomes of its
// answer, and forgets it when the port is lost or another one opened. It reads as the search
// does: nothing but the read request is sent, and the port is left open at the rate it had.
class SensorFollow : public QObject
{
    Q_OBJECT

public:
    SensorFollow(TComm &comm, const RequestCycle &cycle, QObject *parent = nullptr);

    // A configuration request has gone out on this port: there is a place to follow it to.
    bool isReady() const { return m_ready; }
    SearchTry newPlace() const { return m_newPlace; }
    SearchTry oldPlace() const { return m_oldPlace; }
    bool isRunning() const { return m_search.isRunning(); }
    // Whether a read ended in the sensor's copy of the latest configuration request: a sensor
    // that took the change confirms it so, and a poll sent before that came takes it.
    bool isCopyOfConfiguration(const RequestOutcome &outcome) const;
    // Its reads, for whoever shows them.
    SensorSearch &reads() { return m_search; }
    const SensorSearch &reads() const { return m_search; }

    // The port must be open; each read waits the allowance once its request is on the wire.
    void start(std::chrono::milliseconds allowance);
    void cancel(); // nothing more is sent, and nothing is told
    // The port was changed or closed: the configuration sent on it is no longer followed.
    void forget();

signals:
    void readyChanged(bool ready);
    void finished(const FollowOutcome &outcome);
    void portLost(const QString &device, const QString &reason);

private:
    void configurationSent(int sequence, RequestKind kind, const QByteArray &request);
    void setReady(bool ready);
    void searchFinished(bool cancelled);

    TComm &m_comm;
    SensorSearch m_search;
    QByteArray m_request; // the latest configuration request sent on the port
    QString m_port; // the port it went out on
    SearchTry m_newPlace {}; // the place it gives
    SearchTry m_oldPlace {}; // where it went out to
    bool m_ready = false;
    bool m_lost = false;
};

} // namespace thsensor

Q_DECLARE_METATYPE(thsensor::FollowOutcome)
