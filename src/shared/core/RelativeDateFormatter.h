#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

namespace tovra::RelativeDateFormatter {

// How long ago `date` was, seen from `now`, in the largest whole unit that fits, written out in full:
// "just now" (under a minute), "1 minute ago", "5 hours ago", "3 weeks ago", "2 years ago". Months
// and years count calendar months in UTC. A date in the future reads "in 5 minutes".
QString string(const QDateTime& date, const QDateTime& now = QDateTime::currentDateTimeUtc());

// The same for seconds since 1970 (UTC), as the engine reports creation times.
QString string(qint64 secondsSinceEpoch, const QDateTime& now = QDateTime::currentDateTimeUtc());

} // namespace tovra::RelativeDateFormatter
