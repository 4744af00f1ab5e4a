// SPDX-License-Identifier: MIT
#include "platform/widgets/ErrorBox.h"

#include "platform/core/Exceptions.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>

namespace thsensor {

ErrorReporter &ErrorReporter::instance()
{
    static ErrorReporter reporter;
    return reporter;
}

QString ErrorReporter::boxText(const QString &message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

QStringList ErrorReporter::waiting() const
{
    QStringList messages;
    for (const Entry &report : m_waiting)
        messages << report.message;
    return messages;
}

void ErrorReporter::report(const QString &message, const QString &detail)
{
    ++m_reports;
    const Entry report {message, detail};
    if (!boxOpen()) {
        queueShow(report);
        return;
    }
    if (!(report == m_shown) && !m_waiting.contains(report))
        m_waiting << report;
}

void ErrorReporter::queueShow(const Entry &report)
{
    m_shown = report;
    m_showQueued = true;
    // Not from inside the click or tick that failed: from the event loop, once it is done.
    QMetaObject::invokeMethod(this, &ErrorReporter::showQueued, Qt::QueuedConnection);
}

void ErrorReporter::showQueued()
{
    m_showQueued = false;
    auto *box = new QMessageBox(QMessageBox::Critical, QCoreApplication::applicationName(),
                                QString(), QMessageBox::Ok, m_parent);
    // Messages quote what people typed: never let Qt guess that it is markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(boxText(m_shown.message));
    if (!m_shown.detail.isEmpty()) {
        box->setInformativeText(m_shown.detail);
        // setTextFormat covers the main text only.
        if (auto *detail = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
            detail->setTextFormat(Qt::PlainText);
    }
    box->setObjectName(QStringLiteral("ErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    m_box = box;
    connect(box, &QDialog::finished, this, &ErrorReporter::boxClosed);
    // open(), not exec(): modal without a nested event loop under the handlers.
    box->open();
}

void ErrorReporter::boxClosed()
{
    m_box = nullptr;
    m_shown = {};
    if (!m_waiting.isEmpty())
        queueShow(m_waiting.takeFirst());
}

bool runHandler(const std::function<void()> &handler) noexcept
{
    QString message;
    QString detail;
    try {
        handler();
        return true;
    } catch (const Exception &error) {
        message = error.Message();
        detail = error.Detail();
    } catch (const std::exception &error) {
        message = QString::fromLocal8Bit(error.what());
    } catch (...) {
        message = QStringLiteral("Unknown error");
    }
    ErrorReporter::instance().report(message, detail);
    return false;
}

} // namespace thsensor
