#include "ErrorBox.h"

#include "Exceptions.h"

#include <QCoreApplication>
#include <QMessageBox>

ErrorReporter &ErrorReporter::Instance()
{
    static ErrorReporter reporter;
    return reporter;
}

QString ErrorReporter::BoxText(const QString &message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

void ErrorReporter::Report(const QString &message)
{
    if (!BoxOpen()) {
        queueShow(message);
        return;
    }
    if (message != m_message && !m_waiting.contains(message))
        m_waiting << message;
}

void ErrorReporter::queueShow(const QString &message)
{
    m_message = message;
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
    box->setText(BoxText(m_message));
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
    m_message.clear();
    if (!m_waiting.isEmpty())
        queueShow(m_waiting.takeFirst());
}

bool RunHandler(const std::function<void()> &handler) noexcept
{
    QString message;
    try {
        handler();
        return true;
    } catch (const Exception &error) {
        message = error.Message();
    } catch (const std::exception &error) {
        message = QString::fromLocal8Bit(error.what());
    } catch (...) {
        message = QStringLiteral("Unknown error");
    }
    ErrorReporter::Instance().Report(message);
    return false;
}
