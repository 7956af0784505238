/*
 * Puts the two dates in order, remembers which way round they were, and tries units from years
 * down to minutes until one gives at least 1. Years and months step through the UTC calendar
 * because their lengths vary; shorter units divide the elapsed seconds.
 */
#include "RelativeDateFormatter.h"

namespace tovra::RelativeDateFormatter {

namespace {

// Whole calendar steps (years or months) from `from` to `to`, where `from` is not after `to`.
template<typename Step>
qint64 wholeSteps(const QDateTime& from, const QDateTime& to, qint64 estimate, Step step) {
    // The estimate comes from the date fields alone and can be one too high, never too low. 31
    // January to 1 March gives 2 months, but two months on is 31 March, so it drops to 1.
    while (estimate > 0 && step(from, estimate) > to)
        --estimate;
    return estimate;
}

QString phrase(qint64 count, const char* unit, bool future) {
    QString text = QString::number(count) + u' ' + QLatin1String(unit);
    if (count != 1) text += u's';
    return future ? u"in "_qs + text : text + u" ago"_qs;
}

} // namespace

QString string(const QDateTime& date, const QDateTime& now) {
    const QDateTime a = date.toUTC();
    const QDateTime b = now.toUTC();
    const bool future = a > b;
    const QDateTime& from = future ? b : a;
    const QDateTime& to = future ? a : b;
    const qint64 seconds = from.secsTo(to);
    if (seconds < 60) return u"just now"_qs;

    const qint64 years = wholeSteps(from, to, to.date().year() - from.date().year(),
                                    [](const QDateTime& d, qint64 n) { return d.addYears(int(n)); });
    if (years >= 1) return phrase(years, "year", future);
    const qint64 months = wholeSteps(
        from, to, (to.date().year() - from.date().year()) * 12 + to.date().month() - from.date().month(),
        [](const QDateTime& d, qint64 n) { return d.addMonths(int(n)); });
    if (months >= 1) return phrase(months, "month", future);

    // Less than a whole month is left here, so weeks stop at 4; 10 days are 864000 / 604800 = 1
    // week.
    constexpr qint64 minute = 60, hour = 60 * minute, day = 24 * hour, week = 7 * day;
    if (seconds >= week) return phrase(seconds / week, "week", future);
    if (seconds >= day) return phrase(seconds / day, "day", future);
    if (seconds >= hour) return phrase(seconds / hour, "hour", future);
    return phrase(seconds / minute, "minute", future);
}

QString string(qint64 secondsSinceEpoch, const QDateTime& now) {
    return string(QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, Qt::UTC), now);
}

} // namespace tovra::RelativeDateFormatter
