/*
 * Works out stage lengths from the moments a boot reached its stages, and keeps those moments as
 * JSON. load() accepts the shape save() writes and insists on rising stages with seconds that
 * never fall, so duration() on a loaded boot cannot be negative.
 */
#include "BootTimes.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace tovra::machines {

std::optional<double> BootTimes::duration(BootStage stage) const {
    // The last entry has no successor to measure against. With firmware at 0, kernel at 12.5 and
    // systemStart at 20, kernel lasted 7.5 and systemStart gives none.
    for (qsizetype i = 0; i + 1 < reached.size(); ++i)
        if (reached[i].stage == stage) return reached[i + 1].seconds - reached[i].seconds;
    return std::nullopt;
}

BootTimes BootTimes::load(const QString& path) {
    QFile file(path);
    // Small by nature; anything bigger is not ours.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 65536) return {};
    const QJsonArray stages = QJsonDocument::fromJson(file.readAll()).object().value("stages").toArray();
    BootTimes times;
    for (const QJsonValue& value : stages) {
        const QJsonObject entry = value.toObject();
        BootStage stage;
        // A missing or non-numeric time becomes -1, which the next check refuses along with the
        // whole file.
        const double seconds = entry.value("seconds").toDouble(-1);
        if (!BootStages::fromKey(entry.value("stage").toString(), &stage) || seconds < 0) return {};
        // A repeated stage is refused, but equal seconds pass: save() rounds to tenths, so two
        // close stages can share a time.
        if (!times.reached.isEmpty() &&
            (stage <= times.reached.last().stage || seconds < times.reached.last().seconds))
            return {};
        times.reached.append({stage, seconds});
    }
    return times;
}

bool BootTimes::save(const QString& path) const {
    QJsonArray stages;
    for (const Reached& entry : reached)
        stages.append(QJsonObject{{"stage", BootStages::key(entry.stage)},
                                  {"seconds", qRound64(entry.seconds * 10) / 10.0}});
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(QJsonDocument(QJsonObject{{"stages", stages}}).toJson());
    // A failed write makes commit() return false and leaves the old file in place, so write()
    // needs no check of its own.
    return file.commit();
}

} // namespace tovra::machines
