#pragma once

#include "containers/engine/DockerClient.h"
#include "containers/engine/DockerStream.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <utility>

namespace tovra {

// One image pull at a time through the engine's streamed image-create request: its progress lines
// become one status text with an overall percentage.
class ImagePull : public QObject {
    Q_OBJECT
public:
    // The running pull's per-layer figures: layer id → (current bytes, total bytes).
    struct Progress {
        QHash<QString, std::pair<double, double>> layers;

        // " 42%" over the layers that reported a total; empty before any did.
        QString percentText() const;
    };

    // The request path that pulls a typed reference: a digest reference whole, otherwise image and
    // tag split at the last ":" unless that colon belongs to a registry address.
    static QString path(const QString& reference);

    explicit ImagePull(QObject* parent = nullptr);
    ~ImagePull() override;

    // Starts pulling `reference` (already trimmed, not empty); false when a pull is running.
    bool start(const std::shared_ptr<engine::DockerClient>& client, const QString& reference);
    bool isPulling() const { return m_stream != nullptr; }
    // Cancels a running pull; its end is reported as usual.
    void cancel();

signals:
    // A progress line: "Pulling REF… 42%  Downloading", or the engine's "error" text (isError).
    void progressed(const QString& text, bool isError);
    // The stream ended: with the failure's text, or none when the engine accepted the request (which
    // may still have carried an "error" line).
    void finished(const QString& reference, const std::optional<QString>& failure);

private:
    void line(const QString& reference, Progress& progress, const QByteArray& line);

    std::shared_ptr<engine::DockerStream> m_stream;
};

} // namespace tovra
