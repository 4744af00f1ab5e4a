#pragma once

#include <QString>

class TComm;

// The port "Configure" command: reopen the port with the name and baud rate typed in the
// window. A baud text that is not a whole number, or not a positive one, throws, leaving the
// port closed with the new name recorded; an open failure throws ECommsError.
void Button10Click(TComm &comm, const QString &portText, const QString &baudText);
