#pragma once

#include "DockerRowView.h"
#include "ImageAction.h"
#include "containers/engine/DockerImage.h"

#include <functional>

namespace tovra {

// One image: its name, short id and extra tags, age / size / use, and the run and remove buttons.
class ImageRowView : public DockerRowView {
    Q_OBJECT
public:
    // `containers`: how many containers (of any state) use the image.
    ImageRowView(const engine::DockerImage& image, int containers, QWidget* parent = nullptr);

    const engine::DockerImage& image() const { return m_image; }
    // Shows another image in this row (rows are reused as the list scrolls).
    void setImage(const engine::DockerImage& image, int containers);
    int containerCount() const { return m_containerCount; }

    // Called by the buttons and by activate(). The owner holds itself weakly in it.
    std::function<void(ImageAction)> onAction;

    QString rowID() const override { return m_image.id; }
    QColor dotColor() const override;
    // Runs the image, like the first button.
    void activate() override;
    void applyColors() override;

private:
    void send(ImageAction action);

    engine::DockerImage m_image;
    int m_containerCount = 0;
};

} // namespace tovra
