// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QTextDocument>

namespace thsensor {

// A tooltip that shows its text as it stands. Qt takes a tooltip that looks like markup for
// markup; such a text goes escaped instead, so typed names and device descriptions never are.
inline QString plainToolTip(const QString &text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

} // namespace thsensor
