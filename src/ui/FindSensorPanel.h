// SPDX-License-Identifier: MIT
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>

class QCheckBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QShortcut;
class QSpinBox;

namespace thsensor {

class SensorSearch;
class TComm;
struct SearchHit;

// What a device sent, in a few words: the reading, or why it is not one.
QString whatItSent(const SearchHit &hit);
// The seconds of a duration to a tenth, in the region's way of writing them: "12.3".
QString tenthsOfSeconds(std::chrono::milliseconds ms);

// "Find sensor" and what goes with it, in the free area right of the group boxes: the search's
// buttons, its progress and the devices that answered. The search puts the port back when it
// ends; the window hears through the signals what to hold while it runs and where the sensor
// was found.
class FindSensorPanel : public QWidget
{
    Q_OBJECT

public:
    // The rectangle of the window's client area that is the panel's, nothing outside it.
    static constexpr QRect Area {456, 136, 200, 200};

    explicit FindSensorPanel(QWidget *parent);
    ~FindSensorPanel() override;

    // The search over the window's port. Made once, after whoever must hear of the port's loss
    // before it does: the window, which leaves a loss to the search while one runs.
    SensorSearch &makeSearch(TComm &comm);
    const SensorSearch &search() const { return *m_search; }
    bool isSearching() const;

    QPushButton *button() const { return m_button; } // "Find sensor"
    // The panel's controls in the Tab order after `after`; the last of them.
    QWidget *appendTabOrder(QWidget *after);

    // A search on the port named, the address and rate texts tried first where they hold a
    // usable one. A port that will not open throws ECommsError, and nothing starts.
    void start(const QString &port, const QString &addressText, const QString &baudText);
    void cancel();
    // The port changed: what the last search found, and its progress, are no longer shown.
    void clearResult();

signals:
    // True from the start to the end of a search: nothing else may send meanwhile.
    void searchingChanged(bool searching);
    // At the end, a device answered: the port is open at the first one's rate.
    void found(const SearchHit &first, int devices);
    // At the end, cancelled before any answered: the port as it was found.
    void cancelled(std::chrono::milliseconds took);
    // At the end, nobody answered: the port as it was found; the panel says what to check.
    void nobodyAnswered(const QString &port); // the port it searched
    // The port died, or would not open again: the search has ended, the port is closed.
    void portLost(const QString &device, const QString &reason);

private:
    void setSearching(bool searching);
    void showProgress(int done, int total, std::int32_t baudRate, std::uint8_t address,
                      std::chrono::milliseconds left);
    void showHit(const SearchHit &hit);
    void searchFinished(bool byCancel);

    SensorSearch *m_search = nullptr;
    QPushButton *m_button;
    QPushButton *m_cancel;
    QCheckBox *m_all;
    QLabel *m_allowanceLabel;
    QSpinBox *m_allowance;
    QProgressBar *m_progress;
    QLabel *m_status;
    QListWidget *m_results;
    QShortcut *m_escape;
    bool m_lostPort = false;
};

} // namespace thsensor
