#include "SerialLink.h"

#include "Conversions.h"
#include "TComm.h"

void Button10Click(TComm &comm, const QString &portText, const QString &baudText)
{
    comm.ClosePort();
    comm.CommName = portText;
    comm.SetBaudRate(StrToInt(baudText));
    comm.OpenPort();
}
