// The QMP monitor of a run: connecting, QEMU's events and the guest's run state.
#include "QemuBackend.h"
#include "QemuRunRecord.h"

#include <QFileInfo>
#include <QJsonObject>

namespace tovra::machines {

void QemuBackend::connectMonitor() {
    if (m_qmp || !m_process || !m_process->isRunning()) return;
    // QEMU makes its monitor only once the program is connected to the console and the boot log.
    if (m_console < 0 || m_serial < 0) connectConsole();
    if (m_console < 0 || m_serial < 0) return;
    if (!QFileInfo::exists(m_launch.qmpSocket)) return;
    m_connectRetry.stop();
    m_qmp = new QmpClient(this);
    connect(m_qmp, &QmpClient::failedToConnect, this, [this] {
        // Listed but not yet listening: try again shortly.
        dropMonitor();
        m_connectRetry.start();
    });
    connect(m_qmp, &QmpClient::ready, this, &QemuBackend::monitorReady);
    connect(m_qmp, &QmpClient::event, this, &QemuBackend::monitorEvent);
    m_qmp->connectTo(m_launch.qmpSocket);
}

void QemuBackend::dropMonitor() {
    if (!m_qmp) return;
    // Whatever still waits for QEMU (a forward the user asked for) hears that it won't answer.
    m_qmp->abandon();
    m_qmp->disconnect(this);
    m_qmp->deleteLater();
    m_qmp = nullptr;
}

void QemuBackend::monitorEvent(const QString& name, const QJsonObject& data) {
    if (name == QLatin1String("SHUTDOWN")) {
        // A guest reboot ("guest-reset") resets in place; only a power-off ends the run.
        if (data.value("guest").toBool() && data.value("reason").toString() != QLatin1String("guest-reset")) {
            m_guestShutdown = true;
            emit guestShutdownSeen();
        }
    } else if (name == QLatin1String("BLOCK_IO_ERROR")) {
        // Comes before the STOP it causes; the STOP's status tells whether the guest was paused.
        m_ioError = data.value("nospace").toBool()
                        ? QStringLiteral("disk full")
                        : data.value("reason").toString(QStringLiteral("disk error"));
    } else if (name == QLatin1String("STOP")) {
        // Why it stopped is only in the status: an I/O error, KVM failing, or a stop of our own.
        if (m_qmp && m_qmp->isReady())
            m_qmp->execute(QStringLiteral("query-status"), {}, [this](const QJsonObject& answer) {
                statusChanged(answer.value("return").toObject().value("status").toString());
            });
    } else if (name == QLatin1String("RESUME")) {
        if (m_paused) {
            m_paused = false;
            emit resumed();
        }
    }
}

void QemuBackend::statusChanged(const QString& status) {
    if (m_ended || m_fallingBack || m_forced) return;
    if (status == QLatin1String("internal-error")) {
        if (kvmStartFailed()) {
            kvmCannotRunGuest();
            return;
        }
        // Nothing in the guest can continue from here; QEMU's words are read once it has ended.
        m_internalError = true;
        endWithError(QStringLiteral("QEMU stopped the guest after an internal error"));
    } else if (status == QLatin1String("io-error")) {
        m_paused = true;
        emit paused(m_ioError.isEmpty() ? QStringLiteral("disk error") : m_ioError);
    }
}

void QemuBackend::monitorReady() {
    checkRunning();
}

void QemuBackend::checkRunning() {
    if (!m_qmp || m_launchRunning || m_fallingBack) return;
    m_qmp->execute(QStringLiteral("query-status"), {}, [this](const QJsonObject& answer) {
        if (m_launchRunning || m_fallingBack || m_ended) return;
        const QString status = answer.value("return").toObject().value("status").toString();
        if (status == QLatin1String("running")) {
            m_launchRunning = true;
            m_startLimit.stop();
            if (!m_process->isAdopted())
                QemuRunRecord{m_process->pid(), QDateTime::currentDateTime()}.write(m_runRecord);
            if (!m_startReported) {
                m_startReported = true;
                if (!m_forced) emit started(true, {});
            }
            m_addressPoll.start();
            pollAddress();
        } else if (status == QLatin1String("internal-error")) {
            statusChanged(status);
        } else if (m_process && m_process->isAdopted()) {
            // A run taken over is past its start whatever it does now (paused by a full disk, say).
            m_launchRunning = true;
            m_addressPoll.start();
            pollAddress();
            statusChanged(status);
        } else {
            QTimer::singleShot(50, this, &QemuBackend::checkRunning);
        }
    });
}

} // namespace tovra::machines
