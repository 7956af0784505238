#pragma once

#include "containers/engine/EngineCatalog.h"

#include <QHash>
#include <QObject>
#include <QString>

class QMenu;

namespace tovra {

class EngineConnection;

// The Engine menu: "Automatic" and every engine the machine names, each with a dot that says whether
// it answers now (green), does not (red) or cannot be asked without connecting (grey, an ssh://
// engine the window is not on). Choosing one reconnects the window to it. The list is read again
// each time the menu opens.
class EngineMenu : public QObject {
    Q_OBJECT
public:
    EngineMenu(QMenu* menu, EngineConnection* connection, QObject* parent = nullptr);

    // Fills the menu now (it also does so as it opens) and asks each local engine for a ping.
    void refresh();
    // The dot of an engine by its key: "live", "dead" or "unknown".
    QString dotOf(const QString& key) const { return m_dots.value(key, QStringLiteral("unknown")); }
    QMenu* menu() const { return m_menu; }

signals:
    // A dot changed colour.
    void dotsChanged();

private:
    void rebuild();
    void choose(const std::optional<engine::EngineEndpoint>& endpoint);

    QMenu* m_menu;
    EngineConnection* m_connection;
    QList<engine::EngineChoice> m_choices;
    QHash<QString, QString> m_dots;
    qint64 m_generation = 0;
};

} // namespace tovra
