/*
 * Runs an image pull as a streamed request and turns its JSON lines into status texts. start()
 * opens the stream, line() handles each piece of output, and the end callback clears the stream
 * and reports the outcome. The held stream is what marks a pull as running, so a second start() is
 * refused until that callback has come.
 */
#include "ImagePull.h"

#include "containers/engine/ImagePullPath.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <cmath>

namespace tovra {

using engine::DockerClient;
using engine::DockerError;

// Sums bytes over all layers, so large layers weigh more. Layers at 50 of 100 and 25 of 100 give
// 75 of 200, shown as " 38%". The figure can fall when another layer first reports its total.
QString ImagePull::Progress::percentText() const {
    double current = 0, total = 0;
    for (const auto& [layerCurrent, layerTotal] : layers) {
        current += layerCurrent;
        total += layerTotal;
    }
    if (total <= 0) return {};
    return QStringLiteral(" %1%").arg(std::round(current / total * 100), 0, 'f', 0);
}

QString ImagePull::path(const QString& reference) {
    return engine::imagePullPath(reference);
}

ImagePull::ImagePull(QObject* parent) : QObject(parent) {}

ImagePull::~ImagePull() {
    cancel();
}

bool ImagePull::start(const std::shared_ptr<DockerClient>& client, const QString& reference) {
    if (!client || m_stream) return false;
    QPointer<ImagePull> self(this);
    // Owned by the line callback, so the figures last as long as the stream may deliver and each
    // pull starts with none.
    auto progress = std::make_shared<Progress>();
    m_stream = client->stream(
        QStringLiteral("POST"), path(reference), this,
        [self, reference, progress](const QByteArray& text) {
            if (self) self->line(reference, *progress, text);
        },
        [self, reference](std::optional<DockerClient::Response> response, std::optional<DockerError> error) {
            if (!self) return;
            // Cleared before finished() is emitted, so a slot can start the next pull at once.
            self->m_stream.reset();
            std::optional<QString> failure;
            if (error)
                failure = error->message();
            else if (response && !response->isSuccess())
                failure = response->errorMessage();
            emit self->finished(reference, failure);
        });
    return true;
}

void ImagePull::cancel() {
    // The stream is kept until its end callback, so isPulling() stays true for as long as the
    // cancelled pull has not reported its end.
    if (m_stream) m_stream->cancel();
}

void ImagePull::line(const QString& reference, Progress& progress, const QByteArray& line) {
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject()) return;
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("error")).isString()) {
        emit progressed(object.value(QStringLiteral("error")).toString(), true);
        return;
    }
    const QJsonValue id = object.value(QStringLiteral("id"));
    const QJsonValue detail = object.value(QStringLiteral("progressDetail"));
    if (id.isString() && detail.isObject()) {
        const QJsonValue total = detail.toObject().value(QStringLiteral("total"));
        // Lines without a positive total leave the layer's last figures in place, which also keeps
        // the division meaningful. insert() replaces the layer's earlier entry, so a layer is
        // counted once.
        if (total.isDouble() && total.toDouble() > 0)
            progress.layers.insert(id.toString(),
                                   {detail.toObject().value(QStringLiteral("current")).toDouble(0), total.toDouble()});
    }
    emit progressed(QStringLiteral("Pulling ") + reference + QStringLiteral("…") + progress.percentText() +
                        QStringLiteral("  ") + object.value(QStringLiteral("status")).toString(),
                    false);
}

} // namespace tovra
